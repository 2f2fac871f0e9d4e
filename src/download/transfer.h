// The transfer of a job's file into its .part file.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "download/manager.h"
#include "private_files.h"

namespace ostrand {

// The clocks, waits and measurements that a transfer and its watchers depend on. Tests put
// their own here so that nothing waits for real.
struct TransferEnv {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Dates in Retry-After are counted from this clock.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // Busy waits (in steps of at most 100 ms) and the watchers' periods.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Bytes available to the user on the file system holding `path`; none when unknown.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& path)> free_space;
  // One random bit: the extra second of a busy wait.
  std::function<bool()> random_bit;
};

// The real clocks, sleeps, statvfs and the system's random source.
TransferEnv system_transfer_env();

struct SpeedReading {
  std::uint64_t speed_bps = 0;
  std::optional<std::uint64_t> eta_seconds;
  bool eta_withheld = false;
};

// The speed and time estimate of one body: the recent rate over the last 5 seconds of
// samples, the average since the body began, no estimate in the first 15 seconds, and the
// estimate withheld while the recent rate lags far behind the average.
class SpeedMeter {
 public:
  void start(std::chrono::steady_clock::time_point now, std::uint64_t bytes);
  // After a piece: `written` bytes of the file on disk, `remaining` still to come (0 when
  // the total is unknown).
  SpeedReading step(std::chrono::steady_clock::time_point now, std::uint64_t written,
                    std::uint64_t remaining);

 private:
  std::chrono::steady_clock::time_point start_instant_{};
  std::uint64_t start_bytes_ = 0;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
  std::optional<std::chrono::steady_clock::time_point> slow_since_, back_since_;
  bool withheld_ = false;
};

inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{1} << 40;
inline constexpr const char* kUrlNotAllowed = "url not allowed";
inline constexpr const char* kUnsupportedDownloadSize = "Unsupported download size.";
inline constexpr const char* kDownloadTooLarge = "download exceeds the expected or maximum size";
inline constexpr const char* kConnectionBroke = "the connection broke";

// Runs one transfer of the job `id` to its end; every outcome is a job state. Safe to run on
// a detached thread: it owns its copy of the manager.
void transfer_file(DownloadManager manager, std::string id);
void transfer_file_with(const DownloadManager& manager, const std::string& id,
                        const TransferEnv& env);

// Honours the job's cancel flag (state cancelled), else its pause flag (paused). True when it
// changed the state.
bool check_pause_or_cancel(const DownloadManager& manager, std::string_view id);

// ENOSPC makes the job diskFull and starts the disk watcher; any other error fails the job
// with "couldn't {operation} the file: {error}" and lets the next queued job start.
void fail_on_file_error(const DownloadManager& manager, const std::string& id,
                        std::string_view operation, const IoError& error, const TransferEnv& env);

}  // namespace ostrand
