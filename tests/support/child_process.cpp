/*
 * Forks a child that applies the requested umask, working directory and user id, runs the body and
 * writes its text into a pipe. The parent reads the pipe to end of file, reaps the child, and
 * returns the text only when the child exited with status zero.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace ostrand::test {

std::string run_in_child(const std::function<std::string()>& body, const ChildOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "child failed: pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "child failed: fork";
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);
    if (options.umask) ::umask(*options.umask);
    // Exit codes 120, 121 and 122 mark a failed chdir, a failed drop of ids and a failed pipe
    // write, and come back as "child failed: exit N".
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(120);
    if (options.uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 ||
          ::setuid(*options.uid) != 0) {
        ::_exit(121);
      }
    }
    std::string text = body();
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(122);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once the child exits or its write end closes, because the parent closed
    // its own copy of that end just above.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "child failed: signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "child failed: exit " + std::to_string(WEXITSTATUS(status));
  return text;
}

}  // namespace ostrand::test
