// The job record, its states and the downloads.json document.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "download/job.h"
#include "download_fixture.h"
#include "text_util.h"

namespace ostrand {
namespace {

using test::kAbcSha;

// Every field is set away from its default, including the extremes: bytes_done at the largest
// 64-bit value, strikes at the largest 32-bit value, a fail reason holding a quote, a backslash
// and a newline, and an upper-case digest. A round trip that narrows, drops, escapes wrongly or
// re-cases any field therefore breaks the equality.
Job full_job() {
  Job job;
  job.id = "dl-org/m-170000000000000";
  job.program_id = "org/m";
  job.name = "Org M";
  job.file_name = "sub/m.Q4.gguf";
  job.url = "https://files.example/m.gguf";
  job.expected_sha256 = ascii_upper(kAbcSha);
  job.state = JobState::disk_full;
  job.bytes_done = 18446744073709551615ull;
  job.bytes_total = 3;
  job.speed_bps = 7;
  job.eta_seconds = 9;
  job.eta_withheld = true;
  job.resumable = true;
  job.bytes_verified_on_disk = true;
  job.strikes = 4294967295u;
  job.resumed_at_pct = 50;
  job.queued_behind = "Other";
  job.fail_reason = "quote \" and \\ and \n";
  job.check_progress = 0.1f;
  job.check = CheckResult{CheckVerdict::mismatched, std::string(64, 'b'), kAbcSha, 3,
                          "2024-01-02T03:04:05Z"};
  job.handoff = true;
  job.new_version = true;
  job.etag = "\"e\"";
  job.part_path = "/d/models/m.Q4.gguf.part";
  job.final_path = "/d/models/m.Q4.gguf";
  job.cleared_bytes = 12;
  job.library_model_id = "lib-1";
  // false is chosen because a reader that finds no "managed" key gives true.
  job.managed = false;
  job.created_at = "2024-01-02T03:04:05Z";
  job.updated_at = "2024-01-02T03:04:06Z";
  job.license_label = "MIT";
  job.scan_flagged = true;
  return job;
}

// A minimal job object with every required key, as text, with `drop` left out and `extra`
// appended.
std::string job_text(const std::vector<std::string>& drop, const std::string& extra = "") {
  // Every key listed here is needed: leaving one out makes the reader fail with "missing field".
  const std::vector<std::pair<std::string, std::string>> required = {
      {"id", "\"a\""},           {"programId", "\"p\""},    {"name", "\"n\""},
      {"fileName", "\"f\""},     {"url", "\"u\""},          {"state", "\"paused\""},
      {"bytesDone", "0"},        {"speedBps", "0"},         {"etaWithheld", "false"},
      {"resumable", "false"},    {"bytesVerifiedOnDisk", "false"},
      {"strikes", "0"},          {"checkProgress", "0.0"},  {"handoff", "false"},
      {"newVersion", "false"},   {"partPath", "\"x.part\""}, {"finalPath", "\"x\""},
      {"createdAt", "\"t\""},    {"updatedAt", "\"t\""}};
  std::string text = "{";
  for (const auto& [key, value] : required) {
    // A dropped key can come back through `extra` with a value chosen by the test.
    if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
    // Any length above 1 means an entry already follows "{", so commas appear only between
    // entries.
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + value;
  }
  // Example: job_text({"strikes"}, "\"strikes\":1") gives every required key except strikes, then
  // ,"strikes":1 at the end.
  if (!extra.empty()) text += (text.size() > 1 ? "," : "") + extra;
  return text + "}";
}

std::string document(const std::string& jobs) { return "{\"schemaVersion\":1,\"jobs\":[" + jobs + "]}"; }

TEST(JobState, WordsDebugNamesAndGroups) {
  const std::vector<std::string> words = {
      "queued",  "connecting",      "getting",    "stalled",  "paused",   "offline",
      "diskFull", "cancelled",      "failed",     "interrupted", "partialVanished",
      "hashResume", "checking",     "ready",      "mismatch", "checkFailed", "unwatched",
      "checkUnavailable"};
  // Each index is cast to JobState, so `words` must follow the enum order. The debug name is the
  // word with its first letter upper-cased, e.g. "diskFull" gives "DiskFull".
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto state = static_cast<JobState>(i);
    EXPECT_EQ(job_state_word(state), words[i]);
    EXPECT_EQ(job_state_from_word(words[i]), state);
    std::string debug = words[i];
    debug[0] = static_cast<char>(debug[0] - 'a' + 'A');
    EXPECT_EQ(job_state_debug_name(state), debug);
  }
  // Matching is case-sensitive, so the debug-style name is not accepted as a word.
  EXPECT_EQ(job_state_from_word("Ready"), std::nullopt);

  using enum JobState;
  // These five states count as both active and waiting; queued counts only as waiting.
  for (JobState s : {connecting, getting, stalled, interrupted, checking}) {
    EXPECT_TRUE(is_active_state(s)) << job_state_word(s);
    EXPECT_TRUE(is_waiting_state(s)) << job_state_word(s);
  }
  EXPECT_FALSE(is_active_state(queued));
  EXPECT_TRUE(is_waiting_state(queued));
  for (JobState s : {paused, failed, ready, offline, disk_full, check_failed}) {
    EXPECT_TRUE(is_reusable_state(s)) << job_state_word(s);
  }
  for (JobState s : {queued, mismatch, partial_vanished, hash_resume, cancelled, getting}) {
    EXPECT_FALSE(is_reusable_state(s)) << job_state_word(s);
  }
}

TEST(JobsDocument, WritesEveryKeyInOrderAndReadsBack) {
  const Job job = full_job();
  const auto json = jobs_document({job});
  const std::vector<std::string> keys = {
      "id", "programId", "name", "fileName", "url", "expectedSha256", "state", "bytesDone",
      "bytesTotal", "speedBps", "etaSeconds", "etaWithheld", "resumable", "bytesVerifiedOnDisk",
      "strikes", "resumedAtPct", "queuedBehind", "failReason", "checkProgress", "check",
      "handoff", "newVersion", "etag", "partPath", "finalPath", "clearedBytes", "libraryModelId",
      "managed", "createdAt", "updatedAt", "licenseLabel", "scanFlagged"};
  std::vector<std::string> written;
  // The keys must come out in this exact order, so the writer's key order is fixed.
  for (const auto& [key, value] : json["jobs"][0].items()) written.push_back(key);
  EXPECT_EQ(written, keys);
  std::vector<std::string> root;
  for (const auto& [key, value] : json.items()) root.push_back(key);
  EXPECT_EQ(root, (std::vector<std::string>{"schemaVersion", "jobs"}));

  const std::string text = json.dump(2);
  EXPECT_NE(text.find("\"state\": \"diskFull\""), std::string::npos);
  EXPECT_NE(text.find("\"checkProgress\": 0.1,"), std::string::npos);
  // With dump(2), the check's keys sit at eight spaces, and verdict is the first of them.
  EXPECT_NE(text.find("\"check\": {\n        \"verdict\": \"mismatched\",\n        \"actualSha256\""),
            std::string::npos);

  auto read = read_jobs_document(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front(), job);
  // Reading back and cloning must both reproduce every field exactly.
  EXPECT_EQ(clone_job(job), job);
}

TEST(JobsDocument, EmptyTableAndAbsentValues) {
  EXPECT_EQ(jobs_document({}).dump(), "{\"schemaVersion\":1,\"jobs\":[]}");
  Job job;
  // On a default Job, optional fields are written as explicit null instead of being left out.
  const auto json = job_json(job);
  for (const char* key : {"expectedSha256", "bytesTotal", "etaSeconds", "resumedAtPct",
                          "queuedBehind", "failReason", "check", "etag", "clearedBytes",
                          "libraryModelId", "licenseLabel"}) {
    EXPECT_TRUE(json.at(key).is_null()) << key;
  }
}

TEST(JobsDocument, CheckProgressIsTheShortestFloat) {
  // Each float is written with the fewest digits that read back to the same value: 1.0f / 3.0f
  // needs 0.33333334, 0.1f prints as 0.1, and whole values keep ".0".
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "0.0"}, {1.0f, "1.0"}, {0.25f, "0.25"}, {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"}, {0.7f, "0.7"}};
  for (const auto& [value, text] : cases) {
    Job job;
    job.check_progress = value;
    EXPECT_EQ(job_json(job)["checkProgress"].dump(), text) << text;
    auto read = read_jobs_document(jobs_document({job}).dump());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->front().check_progress, value) << text;
  }
}

TEST(JobsDocument, ReaderDefaultsAndTolerance) {
  // An unknown schemaVersion, unknown root keys and unknown job keys are all ignored.
  auto read = read_jobs_document("{\"schemaVersion\":7,\"extra\":[1,{\"x\":2}],\"jobs\":[" +
                                 job_text({}, "\"extra\":5,\"checkProgress2\":null") + "]}");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->front().managed);
  EXPECT_FALSE(read->front().scan_flagged);
  EXPECT_EQ(read->front().state, JobState::paused);

  // A document without "jobs" reads as an empty table.
  auto no_jobs = read_jobs_document("{}");
  ASSERT_TRUE(no_jobs.has_value());
  EXPECT_TRUE(no_jobs->empty());

  // An integer checkProgress is accepted and read as a float.
  auto integer_progress = read_jobs_document(document(job_text({"checkProgress"}, "\"checkProgress\":1")));
  ASSERT_TRUE(integer_progress.has_value());
  EXPECT_EQ(integer_progress->front().check_progress, 1.0f);
}

TEST(JobsDocument, ReaderErrors) {
  // When several keys are missing, the reported one is state, which comes first of the four in the
  // written key order. 4294967296 is one above the largest strikes value that full_job
  // round-trips.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {document(job_text({"strikes"})), "missing field `strikes`"},
      {document(job_text({"newVersion", "handoff", "strikes", "state"})), "missing field `state`"},
      {document(job_text({}, "\"name\":\"again\"")), "duplicate field `name`"},
      {"{\"jobs\":[],\"jobs\":[]}", "duplicate field `jobs`"},
      {document(job_text({"state"}, "\"state\":\"Ready\"")), "unknown variant `Ready`"},
      {document(job_text({"checkProgress"}, "\"checkProgress\":null")),
       "invalid type for `checkProgress`, expected a number"},
      {document(job_text({"strikes"}, "\"strikes\":4294967296")),
       "invalid type for `strikes`, expected a non-negative integer in range"},
      {document(job_text({"bytesDone"}, "\"bytesDone\":-1")),
       "invalid type for `bytesDone`, expected a non-negative integer in range"},
  };
  for (const auto& [text, error] : cases) {
    auto read = read_jobs_document(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), error) << text;
  }
  // A string schemaVersion, text after the object, an array root and jobs given as an object are
  // all rejected; the message is not checked.
  for (const std::string text : {"{\"schemaVersion\":\"1\",\"jobs\":[]}", "{\"jobs\":[]} x",
                                 "[\"1\"]", "{\"jobs\":{}}"}) {
    EXPECT_FALSE(read_jobs_document(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace ostrand
