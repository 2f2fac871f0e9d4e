// The program entry: a safe process start, one command line, and an exit that does not run
// static destructors under threads that may still be working (download tasks outlive the
// command by design).
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "headless/headless.h"
#include "headless/output.h"
#include "private_files.h"

namespace {

// Writes to a closed pipe return an error instead of ending the process, and descriptors
// 0 to 2 always exist, so that no file we open later can land on one of them.
void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

int bin_main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ostrand::run_headless(args);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  // libcurl's global set-up is not thread-safe: run it once, before any thread starts.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("ostrand-desktop: could not initialise the network library\n", stderr);
    ::_exit(1);
  }
  int code = bin_main(argc, argv);
  // The result is written unbuffered; anything a library left in stdio's buffer still has to
  // reach standard output for the command to have succeeded.
  if (std::fflush(stdout) != 0 && code == 0) {
    ostrand::print_diagnostic_line("ostrand-desktop: " + ostrand::system_error_text(errno));
    code = 1;
  }
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that LeakSanitizer runs at a normal exit; run it here.
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}
