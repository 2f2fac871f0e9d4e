// The download road's plan: how an answer is judged, the rechecks with their lines and
// waits, the file choice and the texts of every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headless/download.h"
#include "net/endpoints.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

using test::FakeAnswer;
using test::FakeService;

// A 64-character lowercase hex digest, the shape a published SHA-256 must have for a file to be
// chosen; the choice test varies its length, letters and spacing against it.
const std::string kDigest(64, 'a');
// The fake service scripts answers by the decoded path; the request target stays encoded.
const std::string kPlanPath = "/api/v1/artifacts/acme/tiny/download-plan";
// The slash in the artifact id is sent as %2F, so each request's target must match this form even
// though answers are scripted under kPlanPath.
const std::string kPlanTarget = "/api/v1/artifacts/acme%2Ftiny/download-plan";

// A ready serve verdict with one downloadable GGUF file, and extra members spliced in.
std::string plan_with(const std::string& serve, const std::string& extra = "",
                      const std::string& files = "") {
  // Only an empty `files` gives the default one-file list; passing "[]" is a non-empty string, so
  // it yields a plan with no files at all, as the "ready without any download URL" case uses.
  std::string file_list =
      files.empty() ? R"([{"path":"tiny-Q4_K_M.gguf","sizeBytes":10,"format":"gguf","sha256":")" +
                          kDigest + R"(","downloadUrl":"https://files.invalid/tiny.gguf"}])"
                    : files;
  // `serve` and `extra` are spliced in raw, so `extra` must begin with a comma and `serve` may be
  // any JSON value.
  return R"({"serve":)" + serve + R"(,"files":)" + file_list + extra + "}";
}

// One judged answer: the readiness, the uncertain flag and the reason codes, in order, that
// read_download_plan must produce from `body`.
struct JudgeCase {
  std::string name;
  std::string body;
  Readiness readiness;
  bool uncertain;
  std::vector<std::string> reasons;
};

TEST(DownloadPlan, JudgesReadinessAndReasonCodes) {
  // Among the cases, a `downloadable` flag is ignored, non-string codes are dropped, serve codes
  // win over top-level ones unless none of them is a string, and a stale verdict appends
  // SERVE_CHECK_STALE after its own codes.
  const std::vector<JudgeCase> cases = {
      {"ready", plan_with(R"({"readiness":"ready"})"), Readiness::ready, false, {}},
      {"ready by flag", plan_with(R"({"downloadReady":true})"), Readiness::ready, false, {}},
      {"downloadable is not considered", plan_with(R"({"downloadable":true})"),
       Readiness::unknown, false, {}},
      {"blocked with serve codes",
       plan_with(R"({"downloadReady":false,"reasonCodes":[1,"LICENSE_GATED"]})",
                 R"(,"reasonCodes":["TOP"])"),
       Readiness::blocked, false, {"LICENSE_GATED"}},
      {"serve codes without texts fall back to the top level",
       plan_with(R"({"readiness":"blocked","reasonCodes":[7]})", R"(,"reasonCodes":["TOP",2])"),
       Readiness::blocked, false, {"TOP"}},
      {"no serve object", R"({"serve":"ready","files":[]})", Readiness::unknown, true,
       {"DOWNLOAD_CHECK_UNAVAILABLE"}},
      {"answer flagged", plan_with(R"({"readiness":"ready"})", R"(,"status":"degraded")"),
       Readiness::unknown, true, {"DOWNLOAD_CHECK_UNAVAILABLE"}},
      {"serve unconfirmed", plan_with(R"({"readiness":"ready","unconfirmed":true})"),
       Readiness::unknown, true, {"DOWNLOAD_CHECK_UNAVAILABLE"}},
      {"canonical reason",
       plan_with(R"({"readiness":"ready"})",
                 R"(,"canonicalState":{"reason":"search-primary-unavailable"})"),
       Readiness::unknown, true, {"DOWNLOAD_CHECK_UNAVAILABLE"}},
      {"canonical authority reason",
       plan_with(R"({"readiness":"ready"})",
                 R"(,"canonicalState":{"executionAuthorityReason":"canonical-state-budget-exhausted"})"),
       Readiness::unknown, true, {"DOWNLOAD_CHECK_UNAVAILABLE"}},
      {"canonical scope",
       plan_with(R"({"readiness":"ready"})",
                 R"(,"canonicalState":{"reason":"fine","scope":"canonical-postgres-snapshot-unavailable"})"),
       Readiness::unknown, true, {"DOWNLOAD_CHECK_UNAVAILABLE"}},
      {"canonical state that is fine", plan_with(R"({"readiness":"ready"})",
                                                 R"(,"canonicalState":{"reason":7,"scope":"all"})"),
       Readiness::ready, false, {}},
      {"stale verdict keeps its codes and adds its own",
       plan_with(R"({"readiness":"unknown","reasonCodes":["BUSY"]})",
                 R"(,"serve_verdict":{"freshness":"stale"})"),
       Readiness::unknown, true, {"BUSY", "SERVE_CHECK_STALE"}},
      {"ready without any download URL", plan_with(R"({"readiness":"ready"})", "", "[]"),
       Readiness::unknown, false, {"DOWNLOAD_CHECK_UNAVAILABLE"}},
      {"ready whose only file is not ready",
       plan_with(R"({"readiness":"ready"})", "",
                 R"([{"path":"a.gguf","format":"gguf","downloadUrl":"https://x.invalid/a","downloadReady":false}])"),
       Readiness::unknown, false, {"DOWNLOAD_CHECK_UNAVAILABLE"}},
  };
  // ASSERT stops the whole loop at the first body that fails to parse; each message carries the
  // case name so a failure points at its row.
  for (const auto& c : cases) {
    auto plan = read_download_plan(c.body);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
    EXPECT_EQ(plan->readiness, c.readiness) << c.name;
    EXPECT_EQ(plan->uncertain, c.uncertain) << c.name;
    EXPECT_EQ(plan->reason_codes, c.reasons) << c.name;
  }
}

// A blocked plan keeps its files but drops their URLs, and a string license "mit" is shown as
// "MIT"; an `artifact` that is an array instead of an object gives no label, and a ready plan
// keeps the URL.
TEST(DownloadPlan, FilesOfAPlanThatIsNotReadyKeepNoUrl) {
  auto plan = read_download_plan(plan_with(R"({"readiness":"blocked"})", R"(,"artifact":{"license":"mit"})"));
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->files.size(), 1u);
  EXPECT_FALSE(plan->files[0].download_url.has_value());
  EXPECT_EQ(plan->license_label, "MIT");
  auto without_artifact = read_download_plan(plan_with(R"({"readiness":"ready"})", R"(,"artifact":[])"));
  ASSERT_TRUE(without_artifact.has_value());
  EXPECT_EQ(without_artifact->license_label, std::nullopt);
  EXPECT_EQ(without_artifact->files.at(0).download_url, "https://files.invalid/tiny.gguf");
}

// The body is cut off after `"serve":`; the text comes from the JSON reader, so only its presence
// is checked.
TEST(DownloadPlan, InvalidJsonFailsWithTheReadersText) {
  auto plan = read_download_plan("{\"serve\":");
  ASSERT_FALSE(plan.has_value());
  EXPECT_FALSE(plan.error().empty());
}

TEST(DownloadPlan, NotDownloadableTexts) {
  struct Case {
    std::string body;
    std::string text;
  };
  // The rows show the order of preference: serve reason codes joined by ", ", then a non-empty
  // `reason`, then `serveExplanation`, then a fixed text; an unknown verdict with no codes reports
  // DOWNLOAD_CHECK_UNAVAILABLE.
  const std::vector<Case> cases = {
      {R"({"serve":{"readiness":"blocked"},"files":[]})",
       "download not ready (blocked): the server gave no reason"},
      {R"({"serve":{"readiness":"blocked"},"reason":"","serveExplanation":"held for review"})",
       "download not ready (blocked): held for review"},
      {R"({"serve":{"readiness":"blocked"},"reason":"gated","serveExplanation":"held"})",
       "download not ready (blocked): gated"},
      {R"({"serve":{"readiness":"blocked","reasonCodes":["A","B"]},"reason":"gated"})",
       "download not ready (blocked): A, B"},
      {R"({"serve":{"readiness":"unknown"}})",
       "download readiness unknown (server busy, stale or degraded): "
       "DOWNLOAD_CHECK_UNAVAILABLE; try again later"},
  };
  for (const auto& c : cases) {
    auto plan = read_download_plan(c.body);
    ASSERT_TRUE(plan.has_value()) << c.body;
    EXPECT_EQ(not_downloadable_text(*plan), c.text) << c.body;
  }
}

TEST(DownloadPlan, ChoosesTheFileOrSaysWhyNot) {
  const std::string other(64, 'B');
  // Nine files that differ in one point each: name, format spelling, digest length, hex letters, a
  // leading space, or a missing URL.
  const std::string files =
      R"([{"path":"m-Q8_0.gguf","sizeBytes":20,"format":"gguf","sha256":")" + kDigest +
      R"(","downloadUrl":"https://x.invalid/8"},
          {"path":"m-Q4_K_M.gguf","sizeBytes":10,"format":"GGUF","sha256":")" + other +
      R"(","downloadUrl":"https://x.invalid/4"},
          {"path":"m.bin","format":"bin","sha256":")" + kDigest + R"("},
          {"path":"m2.gguf","format":"gguf2","sha256":")" + kDigest + R"("},
          {"path":"bare.gguf","format":"gguf"},
          {"path":"short.gguf","format":"gguf","sha256":")" + std::string(63, 'a') + R"("},
          {"path":"nothex.gguf","format":"gguf","sha256":")" + std::string(64, 'g') + R"("},
          {"path":"spaced.gguf","format":"gguf","sha256":" )" + std::string(63, 'a') + R"("},
          {"path":"nourl.gguf","format":"gguf","sha256":")" + kDigest + R"("}])";
  auto plan = read_download_plan(plan_with(R"({"readiness":"ready"})", "", files));
  ASSERT_TRUE(plan.has_value());
  // The plan counts as downloadable because its readiness is ready and at least one file carries a
  // URL.
  ASSERT_TRUE(plan->downloadable());

  // With no exact name, the Q4_K_M file is picked even though it is listed after Q8_0, and the
  // format "GGUF" in capitals is accepted.
  auto picked = choose_plan_file(*plan, std::nullopt);
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ(picked->path, "m-Q4_K_M.gguf");
  // The published digest of 64 capital B comes back lowercase.
  EXPECT_EQ(picked->sha256, std::string(64, 'b'));

  struct Case {
    std::string exact;
    std::string outcome;  // the chosen path, or the error text
  };
  // Exact names match case-sensitively and need the extension; a file with no URL can still be
  // chosen by name, while format "gguf2" or a digest that is short, not hex or padded is refused.
  const std::vector<Case> cases = {
      {"m-Q8_0.gguf", "m-Q8_0.gguf"},
      {"M-Q8_0.GGUF", "GGUF file not found in download plan"},
      {"m-Q8_0", "GGUF file not found in download plan"},
      {"m.bin", "expected a GGUF model"},
      {"m2.gguf", "expected a GGUF model"},
      {"bare.gguf", "no published SHA-256"},
      {"short.gguf", "no published SHA-256"},
      {"nothex.gguf", "no published SHA-256"},
      {"spaced.gguf", "no published SHA-256"},
      {"nourl.gguf", "nourl.gguf"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_plan_file(*plan, c.exact);
    // Compares either the chosen path or the error text against the single expected outcome.
    EXPECT_EQ(chosen ? chosen->path : chosen.error(), c.outcome) << c.exact;
  }
  // A plan built by hand with only its files set; with no GGUF file the default choice reports the
  // same not-found text as an unknown exact name.
  DownloadPlan no_gguf;
  CatalogFile bin;
  bin.path = "a.bin";
  bin.format = "bin";
  no_gguf.files = {bin};
  EXPECT_EQ(choose_plan_file(no_gguf, std::nullopt).error(), "GGUF file not found in download plan");
}

// The slash becomes %2F and the space %20, while the tilde stays as is.
TEST(DownloadPlan, UrlEncodesTheArtifactId) {
  EXPECT_EQ(download_plan_url("https://svc", "acme/tiny model~1"),
            "https://svc/api/v1/artifacts/acme%2Ftiny%20model~1/download-plan");
}

TEST(DownloadPlan, FailReasonInDebugForm) {
  EXPECT_EQ(fail_reason_debug_text(std::nullopt), "None");
  EXPECT_EQ(fail_reason_debug_text("Unsupported download size."),
            "Some(\"Unsupported download size.\")");
  EXPECT_EQ(fail_reason_debug_text("a \"q\" \\ b\nc\td\r\x01\x7f\xc2\x85 é"),
            "Some(\"a \\\"q\\\" \\\\ b\\nc\\td\\r\\u{1}\\u{7f}\\u{85} é\")");
}

TEST(DownloadPlan, ResultLineHasItsMembersInSortedOrder) {
  // The members come out in alphabetical key order, with no spaces, and `verified` is written as
  // true.
  EXPECT_EQ(download_result_line(12, 345, "/d/models/m.gguf", kDigest),
            R"({"bytes":12,"elapsedMs":345,"path":"/d/models/m.gguf","sha256":")" + kDigest +
                R"(","verified":true})");
}

// The plan request through the fake service's proxy, with recorded waits.
class PlanRequest : public ::testing::Test {
 protected:
  // `service` is declared before `env_`, so it is already constructed when its proxy environment
  // is taken; `env_` keeps that environment for the fixture's life.
  PlanRequest() : env_(service.proxy_env()) {
    // The ledger watched here lies in the same data directory that fetch() passes to NetContext.
    service.watch_ledger(dir / "data" / "egress.jsonl");
  }

  // Every request had its own ledger line written before it arrived.
  void TearDown() override {
    service.expect_ledger_kept();
  }

  // Replaces every wait with a recorder, so rechecks and busy retries cost no real time and their
  // order and lengths can be checked.
  std::expected<DownloadPlan, std::string> fetch() {
    DownloadWaits waits;
    waits.notice = [this](std::string_view line) { notices_ += std::string(line) + "\n"; };
    // Recheck waits are recorded as whole seconds, busy waits below as nanoseconds.
    waits.recheck_sleep = [this](std::chrono::seconds s) { rechecks.push_back(s.count()); };
    waits.busy_sleep = [this](std::chrono::nanoseconds n) { busy_waits.push_back(n); };
    return fetch_downloadable_plan(NetContext::for_data_dir(dir / "data"), "acme/tiny", waits);
  }

  const std::string& notices() const { return notices_; }

  FakeService service;
  test::TempDir dir;
  std::vector<long> rechecks;
  std::vector<std::chrono::nanoseconds> busy_waits;

 private:
  test::ScopedEnv env_;
  std::string notices_;
};

FakeAnswer answer(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

TEST_F(PlanRequest, RechecksThreeTimesThenGivesUp) {
  // The single scripted answer serves all four requests: the first and three rechecks.
  service.script(kPlanPath, {answer(200, R"({"serve":{"readiness":"unknown"}})")});
  auto plan = fetch();
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(),
            "download readiness unknown (server busy, stale or degraded): "
            "DOWNLOAD_CHECK_UNAVAILABLE; try again later");
  EXPECT_EQ(notices(),
            "download readiness unknown; checking again (1/3)\n"
            "download readiness unknown; checking again (2/3)\n"
            "download readiness unknown; checking again (3/3)\n");
  // Each recheck waits 5 seconds longer than the one before: 5, 10, 15.
  EXPECT_EQ(rechecks, (std::vector<long>{5, 10, 15}));
  auto requests = service.requests();
  // One first request plus three rechecks gives four.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, kPlanTarget);
    // The host is the service's own name even though each request goes through the proxy.
    EXPECT_EQ(request.host, "api.ostrand.invalid");
  }
  // Each request is recorded with the artifact id as given, not encoded.
  const std::string ledger = test::read_file(dir / "data" / "egress.jsonl");
  // The raw string uses the delimiter x because its text contains `)"`, which would end a plain
  // raw string.
  const std::string what = R"x("kind":"serve-check","what":"checking a download will work (acme/tiny)"})x";
  std::size_t lines = 0;
  // Counts non-overlapping matches that end in a newline, so each counted match is the end of a
  // ledger line; ++at moves past the match just found.
  for (std::size_t at = 0; (at = ledger.find(what + "\n", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 4u) << ledger;
}

TEST_F(PlanRequest, ARecheckThatTurnsReadyEndsTheRechecks) {
  // Unknown first, then a 503 busy answer to the recheck, then ready on the busy retry.
  service.script(kPlanPath, {answer(200, R"({"serve":{"readiness":"unknown"}})"),
                             answer(503, R"({"retry_after_s":1})"),
                             answer(200, plan_with(R"({"readiness":"ready"})"))});
  auto plan = fetch();
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_TRUE(plan->downloadable());
  EXPECT_EQ(notices(), "download readiness unknown; checking again (1/3)\n");
  // Only one recheck wait, since the 503 was retried as a busy wait inside the same recheck: three
  // requests in all.
  EXPECT_EQ(rechecks, (std::vector<long>{5}));
  // The recheck's request had its own busy retry.
  EXPECT_EQ(busy_waits.size(), 1u);
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST_F(PlanRequest, BlockedAndFailedRequestsEndAtOnce) {
  service.script(kPlanPath, {answer(200, R"({"serve":{"readiness":"blocked"},"reason":"gated"})")});
  // A blocked answer returns its text at once, with no recheck.
  EXPECT_EQ(fetch().error(), "download not ready (blocked): gated");
  service.script(kPlanPath, {answer(404, "{}")});
  // A non-success status fails with the bare status text.
  EXPECT_EQ(fetch().error(), "status 404");
  service.script(kPlanPath, {answer(200, "not json")});
  EXPECT_FALSE(fetch().error().empty());
  // None of the three outcomes started a recheck wait.
  EXPECT_TRUE(rechecks.empty());
}

}  // namespace
}  // namespace ostrand
