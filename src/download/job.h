// A download job: the record of one model file being fetched, resumed, verified and
// committed, its states, and the downloads.json document that mirrors the job table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "verify/verify.h"

namespace ostrand {

// Stored as one byte; the numbers are part of the record's meaning.
enum class JobState : std::uint8_t {
  queued = 0,
  connecting = 1,
  getting = 2,
  stalled = 3,
  paused = 4,
  offline = 5,
  disk_full = 6,
  cancelled = 7,
  failed = 8,
  interrupted = 9,
  partial_vanished = 10,
  hash_resume = 11,
  checking = 12,
  ready = 13,
  mismatch = 14,
  check_failed = 15,
  unwatched = 16,
  check_unavailable = 17,
};

// "queued", "diskFull", ...: the word written in downloads.json.
std::string_view job_state_word(JobState state);
// "Queued", "DiskFull", ...: the word with its first letter in upper case.
std::string_view job_state_debug_name(JobState state);
std::optional<JobState> job_state_from_word(std::string_view word);

// A job in one of these holds the single transfer slot: connecting, getting, stalled,
// interrupted, checking.
bool is_active_state(JobState state);
// The download command keeps polling: queued and the active states.
bool is_waiting_state(JobState state);
// A saved job in one of these is taken up again for the same file instead of a new job:
// paused, failed, ready, and the states that still hold the job's bytes (offline, diskFull,
// checkFailed).
bool is_reusable_state(JobState state);

// Fields in declaration order, which is also the key order of downloads.json.
struct Job {
  std::string id;
  std::string program_id;
  std::string name;
  std::string file_name;
  std::string url;
  std::optional<std::string> expected_sha256;  // as the request carried it, not normalised
  JobState state = JobState::queued;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;
  std::uint64_t speed_bps = 0;
  std::optional<std::uint64_t> eta_seconds;
  bool eta_withheld = false;
  bool resumable = false;
  bool bytes_verified_on_disk = false;
  std::uint32_t strikes = 0;
  std::optional<std::uint32_t> resumed_at_pct;
  std::optional<std::string> queued_behind;
  std::optional<std::string> fail_reason;
  float check_progress = 0.0f;
  std::optional<CheckResult> check;
  bool handoff = false;
  bool new_version = false;
  std::optional<std::string> etag;
  std::string part_path;
  std::string final_path;
  std::optional<std::uint64_t> cleared_bytes;
  std::optional<std::string> library_model_id;
  bool managed = true;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> license_label;
  bool scan_flagged = false;

  friend bool operator==(const Job&, const Job&) = default;
};

// An exact copy; the job table hands out copies only.
Job clone_job(const Job& job);

// One job as its downloads.json object: all 32 keys in order, absent values as null.
nlohmann::ordered_json job_json(const Job& job);
// {"schemaVersion": 1, "jobs": [...]}.
nlohmann::ordered_json jobs_document(const std::vector<Job>& jobs);

// Reads the bytes of downloads.json. Errors: the JSON reader's text, "duplicate field `k`",
// "missing field `k`" (the first absent required key in declaration order), "unknown variant
// `w`", or a type error naming the key.
std::expected<std::vector<Job>, std::string> read_jobs_document(std::string_view bytes);

}  // namespace ostrand
