// Runs a program as a user would and captures what it prints.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrand::test {

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
  bool timed_out = false;  // ended by the helper after RunOptions::time_limit
};

// Where the program's standard output or standard error goes.
enum class OutputTo {
  capture,      // a pipe that the helper reads into RunResult
  full_device,  // /dev/full: every write fails with ENOSPC
  closed_pipe,  // a pipe whose reading end is already closed: every write fails with EPIPE
};

struct RunOptions {
  // Environment changes on top of the test's own environment; nullopt unsets the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> cwd;
  std::optional<std::string> stdin_text;
  // Runs the child as this uid/gid (the test must be root).
  std::optional<unsigned> uid;
  std::optional<unsigned> gid;
  OutputTo out = OutputTo::capture;
  OutputTo err = OutputTo::capture;
  // A program still running after this long is killed, and the run reports `timed_out`.
  std::chrono::seconds time_limit{300};
};

// `program` is a path; it is not looked up in PATH.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// The lines of captured output, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

// The ostrand-desktop binary of this build.
RunResult run_ostrand(const std::vector<std::string>& args, const RunOptions& options = {});

// Preloads the fault shim into the program, with `faults` as its switches, for instance
// {{"FAULT_SHIM_FLOCK", "37"}} (tests/support/fault_shim/fault_shim.c lists them).
void preload_faults(RunOptions& options, const std::map<std::string, std::string>& faults);

}  // namespace ostrand::test
