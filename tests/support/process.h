// Runs a program as a user would and captures what it prints.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrand::test {

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  // Environment changes on top of the test's own environment; nullopt unsets the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> cwd;
  std::optional<std::string> stdin_text;
  // Runs the child as this uid/gid (the test must be root).
  std::optional<unsigned> uid;
  std::optional<unsigned> gid;
};

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// The ostrand-desktop binary of this build.
RunResult run_ostrand(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace ostrand::test
