// One download command at a time per data directory: an exclusive lock beside downloads.json,
// and the pause of jobs that an earlier process left working.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "download/manager.h"

namespace ostrand {

inline constexpr const char* kDownloadTimedOut =
    "download timed out after 1200 seconds; partial bytes kept";
// How often a held lock is tried again.
inline constexpr std::chrono::milliseconds kTableLockPoll{100};

enum class TableLock {
  held,         // this process holds the lock until it ends
  unavailable,  // the lock file could not be opened or locked for another reason than a holder
};

// "downloads.json.lock" beside downloads.json.
std::filesystem::path download_table_lock_path(const std::filesystem::path& downloads_json);

// Takes the exclusive flock on the lock file beside `downloads_json`, trying again every
// kTableLockPoll while another process holds it. Fails with kDownloadTimedOut once
// `deadline` has passed. The descriptor is never closed: a job thread may still be writing
// when the command returns, so the lock must last until the process ends.
std::expected<TableLock, std::string> lock_download_table(
    const std::filesystem::path& downloads_json, std::chrono::steady_clock::time_point deadline);

// REQUIRES: the table lock held. Pauses every job left queued or active, which no other
// process can be serving now; a paused queued job no longer waits behind anyone. Returns the
// number of jobs paused.
std::size_t pause_stale_jobs(const DownloadManager& manager);

}  // namespace ostrand
