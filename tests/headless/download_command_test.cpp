// The download command through the real binary, its service and file host reached only
// through the loopback fake service's CONNECT proxy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

using test::FakeAnswer;
using test::FakeService;
using test::RunOptions;
using test::RunResult;

// The fake service scripts answers by the decoded path.
const std::string kPlanPath = "/api/v1/artifacts/acme/tiny/download-plan";
const std::string kFilePath = "/files/tiny-Q4_K_M.gguf";
const std::string kDigest(64, 'a');

FakeAnswer answer(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

std::string fails(const std::string& text) { return "ostrand-desktop: " + text + "\n"; }

class DownloadCommand : public ::testing::Test {
 protected:
  FakeService service;
  test::TempDir dir;
  std::filesystem::path data_dir = dir / "data";

  RunOptions options() const {
    RunOptions o;
    o.env = service.proxy_env();
    return o;
  }

  RunResult run_download(const std::vector<std::string>& words, RunOptions o) {
    std::vector<std::string> args{"--data-dir", data_dir.string(), "download", "acme/tiny"};
    args.insert(args.end(), words.begin(), words.end());
    return test::run_ostrand(args, o);
  }
  RunResult run_download(const std::vector<std::string>& words = {}) {
    return run_download(words, options());
  }

  std::string file_url(const std::string& path = kFilePath) const {
    return "https://api.ostrand.invalid" + path;
  }

  std::vector<test::ReceivedRequest> requests_to(const std::string& path) const {
    std::vector<test::ReceivedRequest> matching;
    for (auto& request : service.requests()) {
      if (request.path == path) matching.push_back(request);
    }
    return matching;
  }
};

TEST_F(DownloadCommand, PlanRefusalsPrintOneLineAndNothingOnStandardOutput) {
  const std::string ready_file = R"({"path":"tiny-Q4_K_M.gguf","sizeBytes":3,"format":"gguf",)"
                                 R"("sha256":")" + kDigest + R"(","downloadUrl":")" +
                                 file_url() + R"("})";
  auto ready_plan = [&](const std::string& more_files) {
    return R"({"serve":{"readiness":"ready"},"files":[)" + ready_file + more_files + "]}";
  };
  struct Case {
    std::string name;
    std::string plan;
    std::vector<std::string> exact;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"blocked without reasons", R"({"serve":{"readiness":"blocked"},"files":[]})", {},
       fails("download not ready (blocked): the server gave no reason")},
      {"blocked with codes",
       R"({"serve":{"downloadReady":false,"reasonCodes":["LICENSE_GATED","REGION"]}})", {},
       fails("download not ready (blocked): LICENSE_GATED, REGION")},
      {"no such file", ready_plan(""), {"TINY-Q4_K_M.gguf"},
       fails("GGUF file not found in download plan")},
      {"no gguf file to pick",
       R"({"serve":{"readiness":"ready"},"files":[{"path":"a.bin","format":"bin","downloadUrl":"https://x.invalid/a"}]})",
       {}, fails("GGUF file not found in download plan")},
      {"not gguf", ready_plan(R"(,{"path":"m.bin","format":"gguf2","sha256":")" + kDigest + R"("})"),
       {"m.bin"}, fails("expected a GGUF model")},
      {"no digest", ready_plan(R"(,{"path":"m.gguf","format":"GGUF"})"), {"m.gguf"},
       fails("no published SHA-256")},
      {"digest that is not hex",
       ready_plan(R"(,{"path":"m.gguf","format":"gguf","sha256":")" + std::string(64, 'z') +
                  R"("})"),
       {"m.gguf"}, fails("no published SHA-256")},
      {"no download URL",
       ready_plan(R"(,{"path":"m.gguf","format":"gguf","sha256":")" + kDigest + R"("})"),
       {"m.gguf"}, fails("no ready download URL")},
      {"not json", "{", {}, ""},
  };
  for (const auto& c : cases) {
    service.script(kPlanPath, {answer(200, c.plan)});
    RunResult result = run_download(c.exact);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(result.err.starts_with("ostrand-desktop: ")) << c.name << ": " << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err) << c.name;
    }
  }
  // Only plan requests were made; no file was asked for.
  EXPECT_EQ(requests_to(kPlanPath).size(), cases.size());
  EXPECT_EQ(service.requests().size(), cases.size());
  EXPECT_EQ(requests_to(kPlanPath).front().target, "/api/v1/artifacts/acme%2Ftiny/download-plan");
}

TEST_F(DownloadCommand, FailedPlanRequestEndsWithItsText) {
  service.script(kPlanPath, {answer(404, "{}")});
  RunResult result = run_download();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, fails("status 404"));
}

// The one case that waits for real: 5 + 10 + 15 seconds of rechecks.
TEST_F(DownloadCommand, ReadinessUnknownFourTimesRechecksThreeTimes) {
  service.script(kPlanPath,
                 {answer(200, R"({"serve":{"readiness":"ready"},"files":[]})")});
  const auto before = std::chrono::steady_clock::now();
  RunResult result = run_download();
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "download readiness unknown; checking again (1/3)\n"
            "download readiness unknown; checking again (2/3)\n"
            "download readiness unknown; checking again (3/3)\n" +
                fails("download readiness unknown (server busy, stale or degraded): "
                      "DOWNLOAD_CHECK_UNAVAILABLE; try again later"));
  EXPECT_EQ(requests_to(kPlanPath).size(), 4u);
  EXPECT_GE(waited, std::chrono::seconds(30));
}

}  // namespace
}  // namespace ostrand
