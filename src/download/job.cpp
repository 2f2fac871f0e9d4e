/*
 * Converts download jobs to and from their downloads.json form. job_json writes every field under
 * its kJobKeys spelling in Field order, and jobs_document wraps the list with schemaVersion 1.
 * read_jobs_document parses strictly, checks the root, then runs one JobReader per record: each
 * record fills a default Job field by field, stopping at the first type error and then at the
 * first missing required key. kStateNames maps each JobState number to its written word and its
 * debug name, and both directions rely on the order of its rows.
 */
#include "download/job.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "strict_json.h"

namespace ostrand {
namespace {

using Json = nlohmann::ordered_json;
// Parsed documents (key lookup); what we write keeps its field order.
using ReadJson = nlohmann::json;

// One row of kStateNames: the word read from and written to downloads.json, and the capitalised
// name returned by job_state_debug_name.
struct StateName {
  std::string_view word;
  std::string_view debug_name;
};

// Indexed by the state's number.
constexpr std::array<StateName, 18> kStateNames = {{
    {"queued", "Queued"},
    {"connecting", "Connecting"},
    {"getting", "Getting"},
    {"stalled", "Stalled"},
    {"paused", "Paused"},
    {"offline", "Offline"},
    {"diskFull", "DiskFull"},
    {"cancelled", "Cancelled"},
    {"failed", "Failed"},
    {"interrupted", "Interrupted"},
    {"partialVanished", "PartialVanished"},
    {"hashResume", "HashResume"},
    {"checking", "Checking"},
    {"ready", "Ready"},
    {"mismatch", "Mismatch"},
    {"checkFailed", "CheckFailed"},
    {"unwatched", "Unwatched"},
    {"checkUnavailable", "CheckUnavailable"},
}};

// Each value indexes both kJobKeys and is_required, in Job's field order. A new field needs an
// enumerator here, a key at the same place in kJobKeys, and a line in both JobReader::read and
// job_json.
enum Field : std::size_t {
  kId,
  kProgramId,
  kName,
  kFileName,
  kUrl,
  kExpectedSha256,
  kState,
  kBytesDone,
  kBytesTotal,
  kSpeedBps,
  kEtaSeconds,
  kEtaWithheld,
  kResumable,
  kBytesVerifiedOnDisk,
  kStrikes,
  kResumedAtPct,
  kQueuedBehind,
  kFailReason,
  kCheckProgress,
  kCheck,
  kHandoff,
  kNewVersion,
  kEtag,
  kPartPath,
  kFinalPath,
  kClearedBytes,
  kLibraryModelId,
  kManaged,
  kCreatedAt,
  kUpdatedAt,
  kLicenseLabel,
  kScanFlagged,
  kFieldCount,
};

// The writer emits keys in this order and the reader looks each one up by the same index, so
// renaming one here changes both sides.
constexpr std::array<std::string_view, kFieldCount> kJobKeys = {
    "id",           "programId",     "name",
    "fileName",     "url",           "expectedSha256",
    "state",        "bytesDone",     "bytesTotal",
    "speedBps",     "etaSeconds",    "etaWithheld",
    "resumable",    "bytesVerifiedOnDisk", "strikes",
    "resumedAtPct", "queuedBehind",  "failReason",
    "checkProgress", "check",        "handoff",
    "newVersion",   "etag",          "partPath",
    "finalPath",    "clearedBytes",  "libraryModelId",
    "managed",      "createdAt",     "updatedAt",
    "licenseLabel", "scanFlagged",
};

// Keys that the reader leaves at their default (or none) when absent.
constexpr bool is_required(std::size_t field) {
  // Any key not listed here, such as state or partPath, must appear in every record, or read()
  // reports it missing.
  switch (field) {
    case kExpectedSha256:
    case kBytesTotal:
    case kEtaSeconds:
    case kResumedAtPct:
    case kQueuedBehind:
    case kFailReason:
    case kCheck:
    case kEtag:
    case kClearedBytes:
    case kLibraryModelId:
    case kLicenseLabel:
    case kManaged:
    case kScanFlagged:
      return false;
    default:
      return true;
  }
}

// Index 0 is schemaVersion and index 1 is jobs.
constexpr std::array<std::string_view, 2> kRootKeys = {"schemaVersion", "jobs"};

template <typename T>
Json optional_json(const std::optional<T>& value) {
  // An empty optional becomes JSON null, which optional_text and optional_counter treat the same
  // as an absent key.
  return value ? Json(*value) : Json(nullptr);
}

// The shortest decimal that reads back to the same 32-bit float, carried as the double with
// that decimal form so that the writer (which prints doubles shortest, with a ".0" on whole
// numbers) prints exactly it.
double shortest_float_as_double(float value) {
  // Example: std::to_chars writes 0.1f as "0.1", and strtod turns that into the double 0.1, so the
  // file shows 0.1 rather than the float's exact value. If to_chars fails, the float is widened as
  // it is.
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(text, nullptr);
}

// The strict reader names a repeated key its own way; the record's message names the field.
std::string duplicate_field_error(std::string error) {
  // Example: `repeated key "state"` has the 14-character prefix and a closing quote, so it becomes
  // "duplicate field `state`". The size test stops a bare prefix, whose closing quote is its own,
  // from producing an underflowed length.
  constexpr std::string_view kPrefix = "repeated key \"";
  if (error.starts_with(kPrefix) && error.size() > kPrefix.size() && error.ends_with('"')) {
    return "duplicate field `" + error.substr(kPrefix.size(), error.size() - kPrefix.size() - 1) +
           "`";
  }
  return error;
}

// Holds a reference to the record, so it must not outlive it. Each helper stores its message in
// error_ and returns false, and read() stops at the first false.
class JobReader {
 public:
  explicit JobReader(const ReadJson& record) : record_(record) {}

  std::expected<Job, std::string> read() {
    if (!record_.is_object() && !record_.is_array()) return std::unexpected("job must be an object");
    Job job;
    // The checks run in Field order, so when two values are bad the error names the earlier key.
    // An absent key keeps the Job default here and is judged after the chain.
    if (!text(kId, job.id) || !text(kProgramId, job.program_id) || !text(kName, job.name) ||
        !text(kFileName, job.file_name) || !text(kUrl, job.url) ||
        !optional_text(kExpectedSha256, job.expected_sha256) || !state(job.state) ||
        !counter(kBytesDone, job.bytes_done) || !optional_counter(kBytesTotal, job.bytes_total) ||
        !counter(kSpeedBps, job.speed_bps) || !optional_counter(kEtaSeconds, job.eta_seconds) ||
        !flag(kEtaWithheld, job.eta_withheld) || !flag(kResumable, job.resumable) ||
        !flag(kBytesVerifiedOnDisk, job.bytes_verified_on_disk) ||
        !counter(kStrikes, job.strikes) || !optional_counter(kResumedAtPct, job.resumed_at_pct) ||
        !optional_text(kQueuedBehind, job.queued_behind) ||
        !optional_text(kFailReason, job.fail_reason) || !progress(job.check_progress) ||
        !check(job.check) || !flag(kHandoff, job.handoff) || !flag(kNewVersion, job.new_version) ||
        !optional_text(kEtag, job.etag) || !text(kPartPath, job.part_path) ||
        !text(kFinalPath, job.final_path) || !optional_counter(kClearedBytes, job.cleared_bytes) ||
        !optional_text(kLibraryModelId, job.library_model_id) ||
        !flag(kManaged, job.managed) || !text(kCreatedAt, job.created_at) ||
        !text(kUpdatedAt, job.updated_at) || !optional_text(kLicenseLabel, job.license_label) ||
        !flag(kScanFlagged, job.scan_flagged)) {
      return std::unexpected(error_);
    }
    // Like a streaming reader, a wrong value is met before the end of the object, where the
    // absent keys are noticed.
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      // Example: a record lacking both partPath and updatedAt reports "missing field `partPath`".
      if (is_required(i) && !present(i)) return std::unexpected(missing(i));
    }
    return job;
  }

 private:
  // A null result counts as an absent key.
  const ReadJson* field(std::size_t i) const { return record_field(record_, kJobKeys, i); }
  bool present(std::size_t i) const { return field(i) != nullptr; }
  static std::string missing(std::size_t i) {
    return "missing field `" + std::string(kJobKeys[i]) + "`";
  }
  // Returns false, so callers can return its result directly.
  bool wrong(std::size_t i, std::string_view expected) {
    error_ = "invalid type for `" + std::string(kJobKeys[i]) + "`, expected " +
             std::string(expected);
    return false;
  }

  bool text(std::size_t i, std::string& out) {
    const ReadJson* value = field(i);
    // JSON null is a type error for a required string, unlike in optional_text.
    if (!value) return true;
    if (!value->is_string()) return wrong(i, "a string");
    out = value->get<std::string>();
    return true;
  }
  bool optional_text(std::size_t i, std::optional<std::string>& out) {
    const ReadJson* value = field(i);
    if (!value || value->is_null()) return true;
    if (!value->is_string()) return wrong(i, "a string or null");
    out = value->get<std::string>();
    return true;
  }
  template <typename T>
  bool counter_value(std::size_t i, const ReadJson& value, T& out) {
    // Only an integer held as unsigned passes, so negatives, fractions and strings fail. Example:
    // strikes is std::uint32_t, so 4294967295 is read and 4294967296 is refused.
    if (!value.is_number_unsigned() ||
        value.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
      return wrong(i, "a non-negative integer in range");
    }
    out = static_cast<T>(value.get<std::uint64_t>());
    return true;
  }
  template <typename T>
  bool counter(std::size_t i, T& out) {
    const ReadJson* value = field(i);
    return !value || counter_value(i, *value, out);
  }
  template <typename T>
  bool optional_counter(std::size_t i, std::optional<T>& out) {
    const ReadJson* value = field(i);
    if (!value || value->is_null()) return true;
    // Read into a local first, so out stays empty when the value is refused.
    T number{};
    if (!counter_value(i, *value, number)) return false;
    out = number;
    return true;
  }
  bool flag(std::size_t i, bool& out) {
    const ReadJson* value = field(i);
    if (!value) return true;
    if (!value->is_boolean()) return wrong(i, "a boolean");
    out = value->get<bool>();
    return true;
  }
  bool state(JobState& out) {
    const ReadJson* value = field(kState);
    if (!value) return true;
    // Words are matched exactly, so the debug name "Queued" is an unknown variant.
    if (!value->is_string()) return wrong(kState, "a state word");
    auto parsed = job_state_from_word(value->get_ref<const std::string&>());
    if (!parsed) {
      error_ = "unknown variant `" + value->get<std::string>() + "`";
      return false;
    }
    out = *parsed;
    return true;
  }
  bool progress(float& out) {
    const ReadJson* value = field(kCheckProgress);
    if (!value) return true;
    // Any JSON number is accepted and narrowed to float, with no range check.
    if (!value->is_number()) return wrong(kCheckProgress, "a number");
    out = static_cast<float>(value->get<double>());
    return true;
  }
  bool check(std::optional<CheckResult>& out) {
    const ReadJson* value = field(kCheck);
    // The error text of read_check_result_json is passed through unchanged.
    if (!value || value->is_null()) return true;
    auto result = read_check_result_json(*value);
    if (!result) {
      error_ = result.error();
      return false;
    }
    out = std::move(*result);
    return true;
  }

  const ReadJson& record_;
  std::string error_;
};

}  // namespace

// Indexed by the enum's number, so the rows must stay in JobState order.
std::string_view job_state_word(JobState state) {
  return kStateNames[static_cast<std::size_t>(state)].word;
}

std::string_view job_state_debug_name(JobState state) {
  return kStateNames[static_cast<std::size_t>(state)].debug_name;
}

// The index of the matching row is the state's number.
std::optional<JobState> job_state_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i].word == word) return static_cast<JobState>(i);
  }
  return std::nullopt;
}

bool is_active_state(JobState state) {
  switch (state) {
    case JobState::connecting:
    case JobState::getting:
    case JobState::stalled:
    case JobState::interrupted:
    case JobState::checking:
      return true;
    default:
      return false;
  }
}

bool is_waiting_state(JobState state) { return state == JobState::queued || is_active_state(state); }

bool is_reusable_state(JobState state) {
  switch (state) {
    case JobState::paused:
    case JobState::failed:
    case JobState::ready:
    case JobState::offline:
    case JobState::disk_full:
    case JobState::check_failed:
      return true;
    default:
      return false;
  }
}

Job clone_job(const Job& job) { return job; }

// The keys come out in the order put is called, which follows Field. Every key is written,
// optional ones as null, so this output always carries the keys that read_jobs_document requires.
nlohmann::ordered_json job_json(const Job& job) {
  Json json = Json::object();
  auto put = [&json](std::size_t field, Json value) {
    json[std::string(kJobKeys[field])] = std::move(value);
  };
  put(kId, job.id);
  put(kProgramId, job.program_id);
  put(kName, job.name);
  put(kFileName, job.file_name);
  put(kUrl, job.url);
  put(kExpectedSha256, optional_json(job.expected_sha256));
  put(kState, job_state_word(job.state));
  put(kBytesDone, job.bytes_done);
  put(kBytesTotal, optional_json(job.bytes_total));
  put(kSpeedBps, job.speed_bps);
  put(kEtaSeconds, optional_json(job.eta_seconds));
  put(kEtaWithheld, job.eta_withheld);
  put(kResumable, job.resumable);
  put(kBytesVerifiedOnDisk, job.bytes_verified_on_disk);
  put(kStrikes, job.strikes);
  put(kResumedAtPct, optional_json(job.resumed_at_pct));
  put(kQueuedBehind, optional_json(job.queued_behind));
  put(kFailReason, optional_json(job.fail_reason));
  put(kCheckProgress, shortest_float_as_double(job.check_progress));
  put(kCheck, job.check ? check_result_json(*job.check) : Json(nullptr));
  put(kHandoff, job.handoff);
  put(kNewVersion, job.new_version);
  put(kEtag, optional_json(job.etag));
  put(kPartPath, job.part_path);
  put(kFinalPath, job.final_path);
  put(kClearedBytes, optional_json(job.cleared_bytes));
  put(kLibraryModelId, optional_json(job.library_model_id));
  put(kManaged, job.managed);
  put(kCreatedAt, job.created_at);
  put(kUpdatedAt, job.updated_at);
  put(kLicenseLabel, optional_json(job.license_label));
  put(kScanFlagged, job.scan_flagged);
  return json;
}

nlohmann::ordered_json jobs_document(const std::vector<Job>& jobs) {
  Json list = Json::array();
  for (const Job& job : jobs) list.push_back(job_json(job));
  Json document = Json::object();
  document["schemaVersion"] = 1;
  document["jobs"] = std::move(list);
  return document;
}

std::expected<std::vector<Job>, std::string> read_jobs_document(std::string_view bytes) {
  // Parse errors come back as they are, except the repeated-key error, which duplicate_field_error
  // rewrites.
  auto document = parse_strict_json(bytes);
  if (!document) return std::unexpected(duplicate_field_error(document.error()));
  if (!document->is_object() && !document->is_array()) {
    return std::unexpected("downloads.json must hold an object");
  }
  // schemaVersion may be absent. When present, it must be an unsigned integer no larger than
  // 4294967295, and its value is not otherwise compared.
  if (const ReadJson* version = record_field(*document, kRootKeys, 0);
      version && (!version->is_number_unsigned() ||
                  version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected("invalid type for `schemaVersion`, expected a 32-bit unsigned number");
  }
  std::vector<Job> jobs;
  const ReadJson* list = record_field(*document, kRootKeys, 1);
  // A document with no jobs key gives an empty table, not an error.
  if (!list) return jobs;
  if (!list->is_array()) return std::unexpected("invalid type for `jobs`, expected an array");
  jobs.reserve(list->size());
  for (const ReadJson& record : *list) {
    auto job = JobReader(record).read();
    // One bad record fails the whole document, and no jobs are returned.
    if (!job) return std::unexpected(job.error());
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

}  // namespace ostrand
