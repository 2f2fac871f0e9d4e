// The SHA-256 check of a download job's file, reporting its progress into the job.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "download/manager.h"
#include "verify/verify.h"

namespace ostrand {

// Progress reaches the job table at most once in this interval.
inline constexpr std::chrono::milliseconds kCheckProgressInterval{300};

// verify_model_sha256 of `path` against `expected` (none is the verdict failed), which also
// sets the job's checkProgress (hashed bytes / size) with a throttled save while it hashes.
// Changes nothing else in the job. Blocking.
CheckResult verify_file_cached(const std::filesystem::path& path,
                               const std::optional<std::string>& expected, const std::string& id,
                               DownloadManager manager);

}  // namespace ostrand
