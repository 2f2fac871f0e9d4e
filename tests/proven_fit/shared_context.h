// The run-report context is process-wide and set once, and gtest runs every test of this
// program in one process unless ctest runs them one by one: every test that needs the
// context shares this data directory, configured on first use.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "proven_fit/run_report.h"
#include "support/temp_dir.h"

namespace ostrand::test {

inline const std::filesystem::path& shared_report_data_dir() {
  static TempDir dir;
  static const std::filesystem::path data = [] {
    std::filesystem::path path = dir / "data";
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), 0700);
    configure_proven_fit_context({path.string(), "chip-x", "desktop", "linux", 16, 8, true});
    return path;
  }();
  return data;
}

// Each test starts without library.json and without queued reports.
inline const std::filesystem::path& fresh_report_data_dir() {
  const auto& data = shared_report_data_dir();
  std::filesystem::remove(data / "library.json");
  std::filesystem::remove(data / "proven-fit-outbox.json");
  return data;
}

}  // namespace ostrand::test
