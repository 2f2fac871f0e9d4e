// Whole-file replacement of JSON state files, and the UTC time texts the program writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "private_files.h"

namespace ostrand {

enum class JsonLayout { pretty, compact };

// Temporary file names beside the target: ".qz-XXXXXX.tmp" for the pretty state files,
// ".tmpXXXXXX" for verified-files entries.
enum class TempName { qz_prefix, tmp_prefix };

// check_data_dir on the target's directory, an exclusively created 0600 temporary file there,
// the text written and synced, then renamed over the target. On failure the temporary file
// is removed and the target keeps its old content. No trailing newline is written. Texts
// that are not valid UTF-8 are written with U+FFFD in place of each invalid sequence.
std::expected<void, IoError> write_json_atomic(const std::filesystem::path& target,
                                               const nlohmann::ordered_json& value,
                                               JsonLayout layout, TempName temp_name);

// "YYYY-MM-DDTHH:MM:SSZ" (the year grows to five digits from 10000 on).
std::string utc_text_from_unix_seconds(std::uint64_t seconds);
// The current wall-clock time, whole seconds; a clock before 1970 reads as 0.
std::string utc_date_time_now();

}  // namespace ostrand
