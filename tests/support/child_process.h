// Runs part of a test in a forked child, so that process-wide changes (user id, umask, working
// directory, resource limits) never reach the test process itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ostrand::test {

struct ChildOptions {
  std::optional<unsigned> uid;  // drops to this uid (and the same gid); the test must be root
  std::optional<mode_t> umask;
  std::optional<std::filesystem::path> cwd;
};

// The text that `body` returns in the child, or "child failed: ..." when the child did not
// finish normally. A child that blocks is ended by an alarm after 60 seconds.
std::string run_in_child(const std::function<std::string()>& body,
                         const ChildOptions& options = {});

}  // namespace ostrand::test
