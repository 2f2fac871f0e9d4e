// Speed receipts: after every reply that produced tokens, how fast the model ran (prefill
// time, decode rate, time to first text), keyed by the model and the exact load settings, in
// speed-receipts.json of the data directory. The newest receipt for a key replaces the older.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/llama/load_plan.h"

namespace ostrand {

inline constexpr const char* kSpeedReceiptsFile = "speed-receipts.json";

struct SpeedReceipt {
  std::string sha256;  // the expected digest the model was loaded with, else its load id
  std::string planHash;  // lower-case hex SHA-256 of load_params_json
  std::uint64_t prefillMs = 0;
  double decodeTokS = 0.0;
  std::optional<double> coldStartS;  // none when there was no first text
  double ssdMbps = 0.0;
  std::string recordedAt;  // UTC time text of the write

  bool operator==(const SpeedReceipt&) const = default;
};

// The plan's load settings as compact JSON. The "expected" object always carries the same
// constant values, so the hash depends only on the settings.
std::string load_params_json(const LoadPlan& plan);
// Lower-case hex SHA-256 of load_params_json.
std::string load_plan_hash(const LoadPlan& plan);

// "{identity}|{plan hash}", the identity made valid UTF-8.
std::string speed_receipt_key(std::string_view identity, std::string_view plan_hash);

// Reads speed-receipts.json of `data_dir` (a missing, unreadable or invalid file counts as
// empty), puts `receipt` under `key` and writes the whole file again atomically.
std::expected<void, std::string> record_speed_receipt(const std::filesystem::path& data_dir,
                                                      const std::string& key,
                                                      const SpeedReceipt& receipt);

}  // namespace ostrand
