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
// Followed by why the lock file could not be used.
inline constexpr const char* kCannotLockTable = "cannot lock downloads.json.lock: ";
// How often a held lock is tried again.
inline constexpr std::chrono::milliseconds kTableLockPoll{100};

// "downloads.json.lock" beside downloads.json.
std::filesystem::path download_table_lock_path(const std::filesystem::path& downloads_json);

// Takes the exclusive flock on the lock file beside `downloads_json`, trying again every
// kTableLockPoll while another process holds it. Errors: kDownloadTimedOut once `deadline`
// has passed while another process holds it; kCannotLockTable followed by the refusal or the
// system's error text when the lock file cannot be opened privately or locked for any other
// reason (without the lock, jobs that a killed process left working could be served by
// nobody, or by two processes at once). The descriptor is never closed: a job thread may still
// be writing when the command returns, so the lock must last until the process ends.
std::expected<void, std::string> lock_download_table(
    const std::filesystem::path& downloads_json, std::chrono::steady_clock::time_point deadline);

// REQUIRES: the table lock held. Pauses every job left queued or active, which no other
// process can be serving now; a paused queued job no longer waits behind anyone. Returns the
// number of jobs paused.
std::size_t pause_stale_jobs(const DownloadManager& manager);

}  // namespace ostrand
