// The run-report outbox (proven-fit-outbox.json): queued reports with per-day limits and a
// key seed renewed every 30 days. This program only adds to the queue.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "private_files.h"

namespace ostrand {

struct Outbox {
  std::string key_seed_hex;  // 64 lower-case hex digits
  std::string key_day;       // day text of the seed
  std::vector<nlohmann::json> queue;  // oldest first; keys print in byte order
  std::string day;           // the day the two counters below belong to
  std::uint32_t sent_today = 0;
  std::map<std::string, std::uint32_t> per_file_today;  // by the report's "sha256"
  std::uint64_t last_sent_secs = 0;
};

inline constexpr std::size_t kOutboxQueueLimit = 50;
inline constexpr std::uint32_t kOutboxPerModelPerDay = 3;
inline constexpr std::uint32_t kOutboxPerDay = 20;

// Days since 1970-01-01 of a "Y-M-D" text (each part decimal with an optional "+", ranges not
// checked); none for any other text.
std::optional<std::int64_t> day_number(std::string_view day_text);

// Serialises every read-modify-write of the outbox within the process.
std::mutex& outbox_lock();

// Reads the outbox of `data_dir`; a missing, refused or invalid file is the empty outbox.
Outbox read_outbox(const std::filesystem::path& data_dir);
Outbox parse_outbox(std::string_view text);

// Keeps the key seed while it is at most 29 days old; otherwise makes `bytes` the new seed.
void rotate_outbox_key(Outbox& outbox, std::string_view today,
                       std::span<const std::uint8_t, 32> bytes);

// Queues `report` unless a limit refuses it; resets the day counters on a new day.
bool enqueue_run_report(Outbox& outbox, nlohmann::json report, std::string_view today);

nlohmann::ordered_json outbox_to_json(const Outbox& outbox);
std::expected<void, IoError> write_outbox(const std::filesystem::path& data_dir,
                                          const Outbox& outbox);

}  // namespace ostrand
