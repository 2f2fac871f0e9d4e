// The completion report: when it is due, where it goes, what it says, and that a committed
// managed job sends it.
#include <gtest/gtest.h>

#include <functional>

#include "download/completion_report.h"
#include "download/download_fixture.h"
#include "download/finish.h"
#include "support/fake_service.h"
#include "text_util.h"

namespace ostrand {
namespace {

using test::DownloadFixture;
using test::FakeService;
using test::kAbcSha;

// The job's first segment after the downloads endpoint carries an escaped slash. The report target
// re-escapes that segment and joins the rest of the path into a single segment, so the slash in
// models/x.gguf also becomes %2F.
const std::string kJobPath = "/api/downloads/abc%2Fdef/models/x.gguf";
const std::string kReportTarget = "/api/download-completions/abc%2Fdef/models%2Fx.gguf";

class CompletionReport : public ::testing::Test {
 protected:
  // The service sees the decoded path.
  void SetUp() override {
    // The fake service compares each request with the egress ledger in the fixture directory;
    // TearDown then requires that every request was logged first.
    service.watch_ledger(fixture.dir / "egress.jsonl");
    test::FakeAnswer accepted;
    accepted.status = 204;
    // The route is given decoded, because the fake service matches requests on the decoded path; a
    // 204 answers every report there.
    service.script("/api/download-completions/abc/def/models/x.gguf", {accepted});
  }

  // The job is managed, ready and sits under the downloads endpoint of the fake service. Its total
  // of 3 equals bytes_hashed in matched(), so together they meet every condition for a report.
  Job job() const {
    Job job = fixture.job("dl-org/model-1", JobState::ready, "x.gguf");
    job.url = service.http_url(kJobPath);
    job.bytes_total = 3;
    return job;
  }

  // The verdict is matched and the actual and expected digests are equal, both 64 lower-case hex
  // digits, with 3 bytes hashed.
  static CheckResult matched() {
    CheckResult result;
    result.verdict = CheckVerdict::matched;
    result.actual_sha256 = kAbcSha;
    result.expected_sha256 = kAbcSha;
    result.bytes_hashed = 3;
    result.checked_at = "2024-01-02T03:04:05Z";
    return result;
  }

  // Every request had its own ledger line written before it arrived.
  void TearDown() override {
    service.expect_ledger_kept();
  }

  std::size_t ledger_lines() const { return test::count_lines(fixture.dir / "egress.jsonl"); }

  // The reports go to 127.0.0.1 directly, whatever proxy the caller's environment names.
  test::ScopedEnv direct_{FakeService::direct_env()};
  FakeService service;
  DownloadFixture fixture;
};

// Each case breaks exactly one condition of a setup that would otherwise report. Then nothing may
// be queued, no ledger line may be written and no request may arrive.
TEST_F(CompletionReport, NoReportUnlessEveryConditionHolds) {
  struct Case {
    std::string what;
    std::function<void(std::string& base, Job&, std::optional<std::string>& token,
                       CheckResult&, bool& permitted)>
        change;
  };
  const std::vector<Case> cases = {
      {"no endpoint configured", [](auto& base, auto&, auto&, auto&, auto&) { base.clear(); }},
      {"no token", [](auto&, auto&, auto& token, auto&, auto&) { token.reset(); }},
      {"empty token", [](auto&, auto&, auto& token, auto&, auto&) { token = ""; }},
      {"actual digest of 63 digits",
       [](auto&, auto&, auto&, auto& r, auto&) { r.actual_sha256 = kAbcSha.substr(1); }},
      {"actual digest with a g",
       [](auto&, auto&, auto&, auto& r, auto&) { r.actual_sha256 = "g" + kAbcSha.substr(1); }},
      {"no actual digest", [](auto&, auto&, auto&, auto& r, auto&) { r.actual_sha256.reset(); }},
      {"unmanaged job", [](auto&, auto& job, auto&, auto&, auto&) { job.managed = false; }},
      {"verdict mismatched",
       [](auto&, auto&, auto&, auto& r, auto&) { r.verdict = CheckVerdict::mismatched; }},
      {"no expected digest",
       [](auto&, auto& job, auto&, auto&, auto&) { job.expected_sha256.reset(); }},
      {"expected digest with a prefix",
       [](auto&, auto& job, auto&, auto&, auto&) { job.expected_sha256 = "sha256:" + kAbcSha; }},
      {"nothing hashed", [](auto&, auto&, auto&, auto& r, auto&) { r.bytes_hashed = 0; }},
      {"hashed size differs from the total",
       [](auto&, auto& job, auto&, auto&, auto&) { job.bytes_total = 4; }},
      {"job on another port",
       [this](auto&, auto& job, auto&, auto&, auto&) {
         // Same host, with the port one above the endpoint's: the job and the endpoint must share
         // both host and port.
         job.url = "http://127.0.0.1:" + std::to_string(service.http_port() + 1) + kJobPath;
       }},
      {"job on another host",
       [this](auto&, auto& job, auto&, auto&, auto&) {
         // The host is the same machine but spelled differently from the endpoint's host, which is
         // enough to stop the report.
         job.url = service.http_url(kJobPath, "localhost");
       }},
      {"job URL that does not parse",
       [](auto&, auto& job, auto&, auto&, auto&) { job.url = "not a url"; }},
      {"path outside the downloads endpoint",
       [this](auto&, auto& job, auto&, auto&, auto&) {
         job.url = service.http_url("/files/abc/x.gguf");
       }},
      {"no second segment",
       [this](auto&, auto& job, auto&, auto&, auto&) {
         job.url = service.http_url("/api/downloads/abc");
       }},
      {"empty first segment",
       [this](auto&, auto& job, auto&, auto&, auto&) {
         job.url = service.http_url("/api/downloads//x.gguf");
       }},
      {"bad escape",
       [this](auto&, auto& job, auto&, auto&, auto&) {
         job.url = service.http_url("/api/downloads/%zz/x");
       }},
      {"escape that is not UTF-8",
       [this](auto&, auto& job, auto&, auto&, auto&) {
         job.url = service.http_url("/api/downloads/%ff/x");
       }},
      {"segment that decodes to ..",
       [this](auto&, auto& job, auto&, auto&, auto&) {
         // Escaped dots are decoded before the check, so "%2E%2E" is refused as "..", just as
         // "%2e" is refused as "." below.
         job.url = service.http_url("/api/downloads/tok/%2E%2E");
       }},
      {"segment that decodes to .",
       [this](auto&, auto& job, auto&, auto&, auto&) {
         job.url = service.http_url("/api/downloads/%2e/x.gguf");
       }},
      {"permission refused", [](auto&, auto&, auto&, auto&, auto& ok) { ok = false; }},
  };
  for (const auto& c : cases) {
    DownloadManager manager = fixture.open();
    std::string base = service.http_url("/");
    Job reported = job();
    std::optional<std::string> token = "tok-1";
    CheckResult result = matched();
    bool permitted = true;
    c.change(base, reported, token, result, permitted);
    // An empty base leaves no endpoint set at all. Otherwise the permission callback returns the
    // case's flag.
    if (!base.empty()) set_completion_endpoint(manager, base, [permitted] { return permitted; });

    report_download_completion(manager, reported, token, result);
    // This is checked before run_tasks: refusing must happen when the report is asked for, not
    // later in a queued task.
    EXPECT_TRUE(fixture.tasks->empty()) << c.what;
    fixture.run_tasks();
    EXPECT_EQ(ledger_lines(), 0u) << c.what;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CompletionReport, PostsTheTokenDigestAndSize) {
  DownloadManager manager = fixture.open();
  set_completion_endpoint(manager, service.http_url("/"), [] { return true; });
  Job reported = job();
  // The expected digest is compared without regard to case, and an unknown total is not compared
  // with bytes_hashed.
  reported.expected_sha256 = ascii_upper(kAbcSha);  // upper-case hex matches
  reported.bytes_total.reset();                    // an unknown total does not block it

  report_download_completion(manager, reported, "tok-1", matched());
  // Exactly one task is queued, and the POST is only sent once it runs.
  ASSERT_EQ(fixture.tasks->size(), 1u);
  fixture.run_tasks();

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kReportTarget);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The body has exactly the three members in this order, and sizeBytes comes from bytes_hashed.
  EXPECT_EQ(requests[0].body,
            R"({"completionToken":"tok-1","sha256":")" + kAbcSha + R"(","sizeBytes":3})");
  EXPECT_EQ(ledger_lines(), 1u);
  EXPECT_NE(test::read_file(fixture.dir / "egress.jsonl").find("download complete"),
            std::string::npos);
}

TEST_F(CompletionReport, BasePathIsKeptAndItsQueryDropped) {
  const std::string base = service.http_url("/svc//?key=secret#frag");
  // completion_report only builds the report without sending it. The base's query and fragment are
  // dropped, and its path is kept, with the doubled slash collapsing so that /svc leads the report
  // path.
  auto report = completion_report(base, job(), "tok-1", matched());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->url,
            service.http_url("/svc/api/download-completions/abc%2Fdef/models%2Fx.gguf"));

  // A base path that starts like an authority stays a path on the base's host.
  report = completion_report(service.http_url("//elsewhere.test/"), job(), "t", matched());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->url, service.http_url("//elsewhere.test/api/download-completions/"
                                          "abc%2Fdef/models%2Fx.gguf"));

  // Sent there: the escaping keeps unreserved marks and escapes everything else.
  Job marks = job();
  // The marks stay unescaped in the report URL, while %20 is decoded and then escaped again.
  marks.url = service.http_url("/api/downloads/a.b-c_d!e~f*g'h(i)j%20k/x");
  report = completion_report(service.http_url("/svc"), marks, "t", matched());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->url,
            service.http_url("/svc/api/download-completions/a.b-c_d!e~f*g'h(i)j%20k/x"));
}

TEST_F(CompletionReport, ACommittedManagedJobReportsOnce) {
  // finish_download needs the .part file holding the three bytes "abc", whose digest is kAbcSha,
  // and a saved job in the getting state.
  test::create_private_dirs(fixture.models);
  Job saved = job();
  saved.state = JobState::getting;
  test::write_private_file(saved.part_path, "abc");
  fixture.save({saved});

  DownloadManager manager = fixture.open();
  set_completion_endpoint(manager, service.http_url("/"), [] { return true; });
  // The token is stored under the job id before the finish; the report reads it from there.
  put_completion_token(manager, saved.id, CompletionToken{"tok-9"});
  finish_download(manager, saved.id);
  EXPECT_EQ(find_job(manager, saved.id)->state, JobState::ready);
  // The report is sent only when the queued tasks run, after the job has been committed as ready.
  fixture.run_tasks();

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kReportTarget);
  EXPECT_EQ(requests[0].body,
            R"({"completionToken":"tok-9","sha256":")" + kAbcSha + R"(","sizeBytes":3})");
  // The report consumed the token, so none is left to take.
  EXPECT_FALSE(take_completion_token(manager, saved.id));
}

}  // namespace
}  // namespace ostrand
