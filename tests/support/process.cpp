/*
 * Starts a program in a child process with a prepared argument vector and environment, feeds it
 * optional standard input, and collects its standard output and error through pipes until both
 * close or the deadline passes. It then reaps the child and reports its exit code. run_program
 * builds every buffer before fork, so the child only calls dup2, chdir, setgid, setuid, execve and
 * _exit. One deadline, computed just before fork, bounds both the read loop and the wait loop.
 * run_ostrand and preload_faults only supply the binary path and environment changes that
 * run_program consumes.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

// The test process's environment array, walked entry by entry to build the child's.
extern char** environ;

namespace ostrand::test {
namespace {

// The test's environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  // A variable named in `changes` is dropped here whether its change sets or unsets it; an entry
  // with no '=' uses its whole text as the name, since find returns npos and substr then takes
  // everything.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (!changes.contains(name)) env.emplace_back(text);
  }
  // Set values are appended after the kept entries; a nullopt value adds nothing, which is how a
  // variable ends up unset in the child.
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Builds the null-terminated char* array that execve expects; the pointers point into `texts`,
// which must outlive them and must not be resized meanwhile.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The two descriptors of one of the child's output streams: `child` becomes its stream,
// `parent` is read by the helper (or -1 when nothing is captured).
struct Stream {
  int child = -1;
  int parent = -1;
};

// full_device gives the child /dev/full and leaves parent at -1, so nothing is read; closed_pipe
// closes the read end at once so child writes get EPIPE; capture keeps the read end for the poll
// loop. O_CLOEXEC keeps these descriptors out of the executed program, while dup2 onto 0, 1 and 2
// yields copies without the flag.
bool open_stream(OutputTo to, Stream& stream) {
  if (to == OutputTo::full_device) {
    stream.child = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    return stream.child >= 0;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  stream.child = fds[1];
  if (to == OutputTo::closed_pipe) {
    ::close(fds[0]);
  } else {
    stream.parent = fds[0];
  }
  return true;
}

// Milliseconds left until `deadline`, used as poll's timeout and clamped at 0 once past, so poll
// returns at once instead of getting a negative timeout, which would wait forever.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  // Everything the child needs is made here: between fork and exec the child of a threaded
  // process may only call async-signal-safe functions, so it neither allocates nor touches
  // the environment.
  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers_to(argv_storage);
  std::vector<std::string> env_storage = child_environment(options.env);
  std::vector<char*> envp = pointers_to(env_storage);
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;

  int in_pipe[2] = {-1, -1};
  Stream out, err;
  // If any descriptor cannot be made, every one already opened is closed and a default RunResult
  // (exit_code -1, nothing captured) is returned without starting a child.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || !open_stream(options.out, out) ||
      !open_stream(options.err, err)) {
    for (int fd : {in_pipe[0], in_pipe[1], out.child, out.parent, err.child, err.parent}) {
      if (fd >= 0) ::close(fd);
    }
    return {};
  }

  // Taken just before fork, so the time limit covers reading output and waiting for exit together.
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out.child, 1);
    ::dup2(err.child, 2);
    // Exit status 127 marks any set-up failure, including a failed execve. setgid runs before
    // setuid because once the uid is dropped the process may no longer change its group.
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(127);
    if (options.gid && ::setgid(*options.gid) != 0) ::_exit(127);
    if (options.uid && ::setuid(*options.uid) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out.child);
  ::close(err.child);
  // The child's ends were closed above before fork failure is checked, so only the parent's ends
  // remain to close here.
  if (pid < 0) {
    ::close(in_pipe[1]);
    if (out.parent >= 0) ::close(out.parent);
    if (err.parent >= 0) ::close(err.parent);
    return {};
  }
  // Input goes in one write before any output is read, and its result is ignored; closing
  // in_pipe[1] afterwards gives the child end of file.
  if (options.stdin_text) {
    (void)!::write(in_pipe[1], options.stdin_text->data(), options.stdin_text->size());
  }
  ::close(in_pipe[1]);

  RunResult result;
  // poll ignores entries with a negative fd, so an uncaptured stream just sits as a -1 slot;
  // sinks[i] is the string that fds[i] fills.
  pollfd fds[2] = {{out.parent, POLLIN, 0}, {err.parent, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = (out.parent >= 0 ? 1 : 0) + (err.parent >= 0 ? 1 : 0);
  char buf[65536];
  while (open_count > 0 && !result.timed_out) {
    int ready = ::poll(fds, 2, remaining_ms(deadline));
    // A signal interrupting poll retries with a fresh remaining time; ready 0 marks a timeout,
    // while any other poll error ends reading without one.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = ready == 0;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // One read of up to 64 KiB per ready stream per round; a hang-up with no data makes read
      // return 0, which closes that stream.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // EINTR on read leaves the stream open for the next round; end of file or any other error
      // closes it and sets its slot to -1 so poll skips it.
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Streams still open after a timeout or poll error are closed here.
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }

  // The streams are closed (or nothing was captured); the child may still be running.
  if (result.timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  for (;;) {
    // After a timeout the child has already had SIGKILL, so waitpid blocks; otherwise it checks
    // with WNOHANG every 5 ms, letting the deadline still end a child that closed its streams but
    // keeps running.
    pid_t done = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      // A waitpid error other than EINTR returns what was captured, with exit_code still -1.
      return result;
    }
    // When the deadline passes during the wait, the child is killed and the next round waits
    // blocking.
    if (remaining_ms(deadline) == 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      continue;
    }
    ::poll(nullptr, 0, 5);
  }
  // A timed-out run reports -1 even if the child exited normally, as does a death by signal;
  // exit(3) before the deadline gives 3.
  result.exit_code = WIFEXITED(status) && !result.timed_out ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult run_ostrand(const std::vector<std::string>& args, const RunOptions& options) {
  return run_program(OSTRAND_BINARY, args, options);
}

// Splits on '\n' only: a final newline adds no empty line but an inner blank line does, so
// "a\n\nb\n" gives {"a", "", "b"} and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void preload_faults(RunOptions& options, const std::map<std::string, std::string>& faults) {
  // LD_PRELOAD is replaced, not extended, so a preload from the test's own environment does not
  // reach the child.
  options.env["LD_PRELOAD"] = OSTRAND_FAULT_SHIM;
  // Under AddressSanitizer its runtime must otherwise be the first library loaded.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // An existing ASAN_OPTIONS is kept and the new switch appended after a ':' separator; an unset
  // or empty one yields just verify_asan_link_order=0.
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  options.env["ASAN_OPTIONS"] = asan_options + "verify_asan_link_order=0";
  // The fault switches are set last, so a switch named LD_PRELOAD or ASAN_OPTIONS would override
  // the values above.
  for (const auto& [name, value] : faults) options.env[name] = value;
}

}  // namespace ostrand::test
