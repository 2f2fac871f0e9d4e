// Verification and commit of a transferred file.
#pragma once

#include <string>

#include "download/manager.h"

namespace ostrand {

inline constexpr const char* kUnsafeModelFilePath = "Unsafe model file path.";
inline constexpr const char* kDownloadSizeMismatch =
    "The download size does not match the confirmed file.";
// Followed by the system's error text.
inline constexpr const char* kCannotCommitPrefix = "cannot commit verified file: ";
// Files above this size are refused before hashing (exactly this size passes).
inline constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{1} << 40;

// What finish_download does with a file whose digest is not the expected one.
enum class OnMismatch {
  record,     // the job becomes mismatch and the next queued job may start
  hand_back,  // the job is left checking, unchanged, for the caller to fetch the file again
};

enum class FinishOutcome { settled, mismatch_handed_back };

// Checks the job's paths and size, hashes its .part (or else final) file, and either records
// a mismatch or a failed check, or renames the .part file over the final path, makes the
// rename durable and marks the job ready. Every outcome is a job state, except a mismatch
// handed back; every exit that leaves the job inactive lets the next queued job start.
// Blocking: runs on a job task.
FinishOutcome finish_download(const DownloadManager& manager, const std::string& id,
                              OnMismatch on_mismatch = OnMismatch::record);

}  // namespace ostrand
