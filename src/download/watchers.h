// What happens to a transfer that stopped for a reason that may pass by itself: a network
// failure is judged by probing the origin, and the offline and disk watchers bring the job
// back once the origin answers or the disk has room again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "download/manager.h"
#include "download/transfer.h"
#include "net/net_failure.h"

namespace ostrand {

inline constexpr std::chrono::seconds kOfflineWatchPeriod{10};
inline constexpr std::chrono::seconds kDiskWatchPeriod{5};
inline constexpr std::chrono::seconds kStallTimer{30};
inline constexpr std::chrono::seconds kOfflineAfterSilence{180};

// A request or body that failed without an answer to act on: a plain-text failure, or one
// whose origin still answers the probe, fails the job; otherwise the job goes offline and the
// offline watcher starts.
void settle_transport_failure(const DownloadManager& manager, const std::string& id,
                              const NetFailure& failure, const TransferEnv& env);

// Start the watcher as a job task of its own (through spawn_job_task); they return at once.
void spawn_offline_watcher(const DownloadManager& manager, const std::string& id,
                           const TransferEnv& env);
void spawn_disk_watcher(const DownloadManager& manager, const std::string& id,
                        const TransferEnv& env);

// The watcher task bodies: every period, while the job is still offline (diskFull), probe the
// job URL's origin (measure the free space for the rest of the file plus a tenth); when it
// is back, resume the job and run its transfer in this task.
void watch_offline(const DownloadManager& manager, const std::string& id, const TransferEnv& env);
void watch_disk_space(const DownloadManager& manager, const std::string& id,
                      const TransferEnv& env);

// In one hold of the table lock: when the job is still in `watched` and neither flag is set,
// it becomes interrupted (forced save) and the answer is yes; the caller then runs the
// transfer.
bool resume_after_wait(const DownloadManager& manager, const std::string& id, JobState watched);

// need + need / 10, or none when that overflows.
std::optional<std::uint64_t> space_with_margin(std::uint64_t need);

// The free space on the file system of `path`, or of its nearest existing ancestor; 0 when
// none exists or the query fails.
std::uint64_t free_space_near(const std::filesystem::path& path, const TransferEnv& env);

}  // namespace ostrand
