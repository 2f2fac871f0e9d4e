// The catalog command through the real binary, its service reached only through the loopback
// fake service's CONNECT proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>

#include "atomic_json.h"
#include "catalog/query.h"
#include "engine/llama/system_info.h"
#include "support/fake_service.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

using test::FakeAnswer;
using test::FakeService;
using test::RunOptions;
using test::RunResult;

constexpr const char* kSearchPath = "/api/v1/search";
constexpr const char* kFitPath = "/api/fit/batch";

FakeAnswer answer(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

class CatalogCommand : public ::testing::Test {
 protected:
  // The constructor body runs after every member is initialised, so data_dir already holds dir /
  // "data" here even though service is declared first; the ledger watched is the egress.jsonl
  // inside the directory that run_catalog passes as --data-dir.
  CatalogCommand() { service.watch_ledger(data_dir / "egress.jsonl"); }

  // Every request had its own ledger line written before it arrived.
  void TearDown() override {
    service.expect_ledger_kept();
  }

  FakeService service;
  test::TempDir dir;
  // Members are initialised in declaration order, so dir must stay above data_dir or this line
  // would read a TempDir not yet constructed.
  std::filesystem::path data_dir = dir / "data";

  // Runs the real binary as "--data-dir <data_dir> catalog <query_args...>", always through the
  // fake service's proxy, with the device guard off and the fit service variable given no value
  // unless the env argument says otherwise.
  RunResult run_catalog(const std::vector<std::string>& query_args,
                        std::map<std::string, std::optional<std::string>> env = {},
                        RunOptions options = {}) {
    // Assigning rather than merging discards any env a caller put in options, so overrides must
    // come through the env parameter.
    options.env = service.proxy_env();
    options.env["QZ_DEVICE_GUARD"] = "0";
    // PrintsTheSummaryAsOneExactLine relies on this default to see no fit requests;
    // FitServiceAnswersInBatchesOfTwelve turns the fit phase on by passing "1" through env.
    options.env["QZ_FIT_SERVICE"] = std::nullopt;
    // Applied last so the caller's entries win; for example,
    // DeviceGuardSelectsTheStricterOrLooserRule replaces the "0" above with "1".
    for (auto& [name, value] : env) options.env[name] = value;
    std::vector<std::string> args{"--data-dir", data_dir.string(), "catalog"};
    args.insert(args.end(), query_args.begin(), query_args.end());
    return test::run_ostrand(args, options);
  }

  // Matches on the path alone, without the query string, so a test can count searches whatever
  // their parameters and then check each full target; matches keep the order service.requests()
  // gives.
  std::vector<test::ReceivedRequest> requests_to(const std::string& path) const {
    std::vector<test::ReceivedRequest> matching;
    for (auto& request : service.requests()) {
      if (request.path == path) matching.push_back(request);
    }
    return matching;
  }
};

// The duration line, and nothing else, on standard error.
void expect_duration_line(const std::string& err) {
  // regex_match must cover the whole text, so any warning or second line on standard error fails
  // the check.
  EXPECT_TRUE(std::regex_match(err, std::regex("catalog_ms=[0-9]+\n"))) << err;
}

// Splits off the time members, which the test cannot know in advance, after checking them.
std::string without_time(const std::string& line, std::uint64_t not_before) {
  // The two time members must open the object, fetchedAt before fetchedAtEpoch; the epoch must be
  // no earlier than not_before and the text must be that epoch's UTC rendering.
  std::smatch match;
  // Static so the pattern is compiled once for all calls.
  static const std::regex kTime(R"re(^\{"fetchedAt":"([^"]*)","fetchedAtEpoch":([0-9]+),)re");
  if (!std::regex_search(line, match, kTime)) {
    ADD_FAILURE() << "no time members: " << line;
    // The line comes back unchanged, so the caller's comparison also fails and shows the whole
    // line.
    return line;
  }
  std::uint64_t epoch = std::stoull(match[2].str());
  EXPECT_GE(epoch, not_before);
  EXPECT_EQ(match[1].str(), utc_text_from_unix_seconds(epoch));
  // The match ends at the comma after the epoch digits, so
  // {"fetchedAt":"…","fetchedAtEpoch":5,"total":7,…} becomes {"total":7,…}.
  return "{" + line.substr(static_cast<std::size_t>(match.length(0)));
}

// Whole seconds, truncated; sampled before a run, it gives the lower bound without_time checks the
// printed epoch against.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// In the expected line, acme/tiny comes before acme/old, the reverse of the answer's order. The
// row with an empty id is dropped, and the non-string tag 1 is left out.
TEST_F(CatalogCommand, PrintsTheSummaryAsOneExactLine) {
  // 64 hex characters, the length of a SHA-256 hex digest; the expected output still prints sha256
  // as null for that file.
  const std::string digest(64, 'c');
  service.script(kSearchPath, {answer(200, R"({"total":7,"retryAfterSeconds":3,"rows":[
      {"id":"acme/old","name":"Old","readiness":"blocked","license":"other",
       "licenseLabel":"License: Acme Terms","scanLabel":"hidden"},
      {"id":"","name":"dropped"},
      {"id":"acme/tiny","name":"Tiny \"One\"","owner":"acme","repo":"tiny","task":"Text-Generation",
       "license":"llama3.1","downloadReady":true,"sizeBytes":3000,"tags":["code",1],
       "hosting":{"mirroredFiles":1,"mirroredBytes":1000},
       "sampleFiles":[{"path":"tiny-Q8_0.gguf","sizeBytes":2000,"format":"gguf"},
                      {"path":"tiny-Q4_K_M.gguf","sizeBytes":1000,"format":"GGUF","sha256":")" +
                                                  digest + R"("}]}]})")});
  const std::uint64_t before = now_seconds();
  RunResult result = run_catalog({});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  expect_duration_line(result.err);

  // Memory depends on the host, so the expected text is built from the same call the command's
  // output reflects.
  const std::string machine = std::to_string(total_memory_bytes());
  // needsBytes is ceil(1000 × 5 / 3) = 1667, computed from the 1000-byte file the row names. With
  // a memory total of 0, the class is unknown but the need is still printed.
  const std::string tiny_fit =
      total_memory_bytes() == 0
          ? R"({"class":"unknown","needsBytes":1667,"machineBytes":0})"
          : R"({"class":"fits","needsBytes":1667,"machineBytes":)" + machine + "}";
  const std::string expected =
      R"({"total":7,"programs":[)"
      R"({"id":"acme/tiny","name":"Tiny \"One\"","owner":"acme","repo":"tiny",)"
      R"("task":"Text-Generation","purpose":"Describe what you need. Get code to try.",)"
      R"("license":"llama3.1","licenseLabel":"Llama3.1","scanFlagged":false,"sizeBytes":3000,)"
      R"("downloadReadyHint":true,"readiness":"ready","bytesOnStorage":true,"tags":["code"],)"
      R"("fileSizeBytes":1000,"fileName":"tiny-Q4_K_M.gguf","sampleFiles":[)"
      R"({"path":"tiny-Q8_0.gguf","sizeBytes":2000,"sha256":null,"format":"gguf",)"
      R"("downloadUrl":null,"fit":null,"scanFlagged":false},)"
      R"({"path":"tiny-Q4_K_M.gguf","sizeBytes":1000,"sha256":null,"format":"GGUF",)"
      R"("downloadUrl":null,"fit":null,"scanFlagged":false}],)"
      R"("fit":)" + tiny_fit + R"(,"firstSeenEpoch":null},)"
      R"({"id":"acme/old","name":"Old","owner":"","repo":"","task":"",)"
      R"("purpose":"Device compatibility is unknown. Open it to see what it does.",)"
      R"("license":"other","licenseLabel":"Acme Terms","scanFlagged":true,"sizeBytes":null,)"
      R"("downloadReadyHint":false,"readiness":"blocked","bytesOnStorage":false,"tags":[],)"
      R"("fileSizeBytes":null,"fileName":null,"sampleFiles":[],)"
      R"("fit":{"class":"unknown","needsBytes":null,"machineBytes":)" + machine + R"(},)"
      R"("firstSeenEpoch":null}],)"
      R"("query":null,"partial":false,"degraded":false,"stale":false,"retryAfterSeconds":3})"
      "\n";
  EXPECT_EQ(without_time(result.out, before), expected);

  auto searches = requests_to(kSearchPath);
  ASSERT_EQ(searches.size(), 1u);
  // No query argument, so the target carries no q parameter.
  EXPECT_EQ(searches[0].target, "/api/v1/search?format=gguf&sort=ready&limit=48&summary=0");
  EXPECT_EQ(searches[0].header("user-agent"), "OstrandDesktop/0.2.113");
  // run_catalog left QZ_FIT_SERVICE without a value, so no fit batch is asked for.
  EXPECT_TRUE(requests_to(kFitPath).empty());
}

TEST_F(CatalogCommand, RecordsTheRequestInTheLedgerBeforeSendingIt) {
  service.script(kSearchPath, {answer(200, R"({"rows":[]})")});
  service.watch_ledger(data_dir / "egress.jsonl");
  RunResult result = run_catalog({"tiny llama"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto searches = requests_to(kSearchPath);
  ASSERT_EQ(searches.size(), 1u);
  // ledger_lines counts the ledger lines present when the request arrived; 1 means the command
  // wrote its line before sending.
  EXPECT_EQ(searches[0].ledger_lines, 1u);
  EXPECT_EQ(searches[0].target,
            "/api/v1/search?format=gguf&sort=ready&limit=48&summary=0&q=tiny%20llama");
  std::string ledger = test::read_file(data_dir / "egress.jsonl");
  // regex_match over the whole file: exactly one entry, of kind "catalog", for the search.
  EXPECT_TRUE(std::regex_match(
      ledger, std::regex(R"(\{"ts":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",)"
                         R"("destination":"api\.ostrand\.invalid","kind":"catalog",)"
                         R"("what":"the model list"\}\n)")))
      << ledger;
  EXPECT_NE(result.out.find(R"("programs":[],"query":"tiny llama",)"), std::string::npos)
      << result.out;
}

// A query of only spaces and a tab adds no q parameter, yet the raw text is echoed in the output.
TEST_F(CatalogCommand, BlankQueryIsPrintedButNotSent) {
  service.script(kSearchPath, {answer(200, R"({"rows":[]})")});
  RunResult result = run_catalog({"  \t"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(requests_to(kSearchPath).at(0).target,
            "/api/v1/search?format=gguf&sort=ready&limit=48&summary=0");
  // Inside the raw string, \t is a backslash and a t, the JSON escape of the tab the command
  // received. With no total in the answer, the printed total matches the row count here and in
  // RetriesABusyAnswer.
  EXPECT_NE(result.out.find(R"("total":0,"programs":[],"query":"  \t",)"), std::string::npos)
      << result.out;
}

TEST_F(CatalogCommand, RetriesABusyAnswer) {
  service.script(kSearchPath, {answer(503, R"({"retry_after_s":1})"),
                               answer(200, R"({"rows":[{"id":"a"}]})")});
  RunResult result = run_catalog({});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  expect_duration_line(result.err);
  EXPECT_EQ(requests_to(kSearchPath).size(), 2u);
  EXPECT_NE(result.out.find(R"("total":1,"programs":[{"id":"a",)"), std::string::npos);
}

// Each case re-scripts the search path on the same fixture and runs the command again. Every
// failure must exit with 1, leave standard output empty and print exactly the one error line.
TEST_F(CatalogCommand, FailuresPrintOneLineAndNothingOnStandardOutput) {
  struct Case {
    FakeAnswer answer;
    std::string err;
  };
  const Case cases[] = {
      {answer(404, "{}"), "ostrand-desktop: status 404\n"},
      {answer(200, R"({"rows":[],"degraded":true})"),
       "ostrand-desktop: degraded catalog answer (retry after 5 s)\n"},
      {answer(200, R"({"rows":{}})"), "ostrand-desktop: no rows\n"},
  };
  for (const auto& c : cases) {
    service.script(kSearchPath, {c.answer});
    RunResult result = run_catalog({});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(CatalogCommand, UnreachableProxyFailsWithTheClassifiedText) {
  // The proxy refuses the CONNECT, so the command never reaches the search path; the error must
  // name the host and the proxy's loopback address, whose port varies.
  service.refuse_connect(502);
  RunResult result = run_catalog({});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex(R"(ostrand-desktop: unreachable: HTTP request at api\.ostrand\.invalid )"
                             R"(\(proxy 127\.0\.0\.1:[0-9]+\): [^\n]+\n)")))
      << result.err;
}

// A document that cannot be written fails the command with the system's error, and no
// duration line follows; a standard error that cannot be written changes nothing.
TEST_F(CatalogCommand, AFailedWriteOfTheDocumentFailsTheCommand) {
  service.script(kSearchPath, {answer(200, R"({"total":3,"rows":[]})")});
  struct Case {
    const char* name;
    test::OutputTo out, err;
    int exit_code;
    // Empty when standard error is not captured, because result.err then stays empty.
    std::string err_text;  // when standard error is captured
  };
  using enum test::OutputTo;
  const Case cases[] = {
      {"standard output on /dev/full", full_device, capture, 1,
       "ostrand-desktop: No space left on device (os error 28)\n"},
      {"standard output into a closed pipe", closed_pipe, capture, 1,
       "ostrand-desktop: Broken pipe (os error 32)\n"},
      {"standard error on /dev/full", capture, full_device, 0, ""},
      {"standard error into a closed pipe", capture, closed_pipe, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.out = c.out;
    options.err = c.err;
    RunResult result = run_catalog({}, {}, options);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err_text);
    // Only a captured standard output can be searched for the document; the other cases must show
    // nothing there.
    if (c.out == capture) {
      EXPECT_NE(result.out.find(R"("total":3,"programs":[],"query":null,)"), std::string::npos)
          << result.out;
    } else {
      EXPECT_EQ(result.out, "");
    }
  }
  // Four searches even though two runs fail, because the failure comes after the answer arrives,
  // while writing the document.
  EXPECT_EQ(requests_to(kSearchPath).size(), 4u);
}

TEST_F(CatalogCommand, FitServiceAnswersInBatchesOfTwelve) {
  std::string rows;
  // Thirty rows of one 1000-byte file each, so the fit phase must split them 12 + 12 + 6.
  for (int i = 0; i < 30; ++i) {
    if (i) rows += ',';
    rows += R"({"id":"r)" + std::to_string(i) + R"(","sampleFiles":[{"path":"r)" +
            std::to_string(i) + R"(.Q4_0.gguf","sizeBytes":1000,"format":"gguf"}]})";
  }
  service.script(kSearchPath, {answer(200, R"({"rows":[)" + rows + "]}")});
  // The answers are used in order, one per batch. The first gives r0 a matching file and r1 a
  // mismatched one, the second is a failure for r12..r23, and the third gives r29 a too-big
  // verdict.
  service.script(kFitPath,
                 {answer(200, R"({"qualification":"estimated-memory-only","results":[
                     {"id":"r0","fileName":"r0.Q4_0.gguf","requiredBytes":5000,"verdict":"tight"},
                     {"id":"r1","fileName":"other.gguf","requiredBytes":5000,"verdict":"fits"}]})"),
                  answer(500, ""),
                  answer(200, R"({"qualification":"estimated-memory-only","results":[
                     {"id":"r29","fileName":"r29.Q4_0.gguf","requiredBytes":7,"verdict":"too-big"}]})")});
  service.watch_ledger(data_dir / "egress.jsonl");
  RunResult result = run_catalog({}, {{"QZ_FIT_SERVICE", "1"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::uint64_t machine = total_memory_bytes();
  // The gpu text and machineBytes below need a nonzero total, so the checks are skipped after the
  // run when there is none.
  if (machine == 0) GTEST_SKIP() << "this machine reports no memory total";

  auto fits = requests_to(kFitPath);
  ASSERT_EQ(fits.size(), 3u);
  char gpu[64];
  // %% puts a literal % in the output, giving the encoded space; 16 GiB yields "cpu%2016.00gb".
  std::snprintf(gpu, sizeof gpu, "cpu%%20%.2fgb", static_cast<double>(machine) / (1 << 30));
  // ids keep row order, joined by %2C. The files object is keyed by sorted id, so for the first
  // batch the keys run r0, r1, r10, r11, r2, … while ids run r0, r1, r2, ….
  auto expected_target = [&](int first, int count) {
    std::string ids;
    std::vector<std::string> sorted;
    for (int i = first; i < first + count; ++i) {
      ids += (i > first ? "%2C" : "") + ("r" + std::to_string(i));
      sorted.push_back("r" + std::to_string(i));
    }
    std::sort(sorted.begin(), sorted.end());
    std::string files = "%7B";
    for (std::size_t k = 0; k < sorted.size(); ++k) {
      files += (k ? "%2C" : "") + ("%22" + sorted[k] + "%22%3A%22" + sorted[k] + ".Q4_0.gguf%22");
    }
    files += "%7D";
    return std::string("/api/fit/batch?gpu=") + gpu + "&ids=" + ids + "&files=" + files;
  };
  EXPECT_EQ(fits[0].target, expected_target(0, 12));
  EXPECT_EQ(fits[1].target, expected_target(12, 12));
  EXPECT_EQ(fits[2].target, expected_target(24, 6));
  // One ledger line per request, each written before its request.
  EXPECT_EQ(fits[0].ledger_lines, 2u);
  EXPECT_EQ(fits[2].ledger_lines, 4u);

  const std::string m = std::to_string(machine);
  // Cuts out the row-level "fit":… member of the row with the given id, up to the member after it.
  auto fit_of = [&](const std::string& id) {
    auto start = result.out.find(R"({"id":")" + id + R"(",)");
    // The row's own fit follows its sample files.
    auto fit = result.out.find(R"(],"fit":)", start) + 2;
    return result.out.substr(fit, result.out.find(R"(,"firstSeenEpoch")", fit) - fit);
  };
  EXPECT_EQ(fit_of("r0"), R"("fit":{"class":"tight","needsBytes":5000,"machineBytes":)" + m +
                              R"(,"source":"catalog-fit-service.v1"})");
  // r1's answer named other.gguf, not r1.Q4_0.gguf, so it got no service fit. With the fit service
  // on, such rows print as unknown with no need.
  EXPECT_EQ(fit_of("r1"), R"("fit":{"class":"unknown","needsBytes":null,"machineBytes":)" + m + "}");
  // r12's batch got the 500, so it ends up like r1.
  EXPECT_EQ(fit_of("r12"), R"("fit":{"class":"unknown","needsBytes":null,"machineBytes":)" + m + "}");
  // The service's "too-big" verdict prints as tooBig, with the service's source tag.
  EXPECT_EQ(fit_of("r29"), R"("fit":{"class":"tooBig","needsBytes":7,"machineBytes":)" + m +
                               R"(,"source":"catalog-fit-service.v1"})");
}

TEST_F(CatalogCommand, DeviceGuardSelectsTheStricterOrLooserRule) {
  const std::uint64_t machine = total_memory_bytes();
  // fit_test expects a budget of only 2 GiB at 4 GiB, well under 3/4 of memory, so on small
  // machines the guarded case would not fit.
  if (machine < (std::uint64_t{8} << 30)) GTEST_SKIP() << "needs at least 8 GiB of memory";
  // 61 % of memory: more than 3/5 of it (too big without the guard), but with its 20 %
  // margin still inside the guard's budget of 3/4.
  const std::uint64_t size = machine / 100 * 61;
  service.script(kSearchPath, {answer(200, R"({"rows":[{"id":"big","sampleFiles":[)"
                                           R"({"path":"big.gguf","format":"gguf","sizeBytes":)" +
                                               std::to_string(size) + "}]}]}")});
  // Both runs reuse the one scripted answer; only the guard variable changes.
  for (const auto& [guard, fit_class] : {std::pair{"0", "tooBig"}, std::pair{"1", "fits"}}) {
    RunResult result = run_catalog({}, {{"QZ_DEVICE_GUARD", guard}});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(std::string(R"("fit":{"class":")") + fit_class + R"(","needsBytes":)"),
              std::string::npos)
        << "QZ_DEVICE_GUARD=" << guard << ": " << result.out;
  }
}

// The base URL comes back unchanged when there is no query or only whitespace. Outer spaces are
// trimmed and inner ones become %20. Comma and ampersand are encoded so they cannot split the
// parameter list.
TEST(CatalogSearchUrl, QueryIsTrimmedAndEncoded) {
  const std::string base = "https://svc/api/v1/search?format=gguf&sort=ready&limit=48&summary=0";
  EXPECT_EQ(catalog_search_url("https://svc", std::nullopt), base);
  EXPECT_EQ(catalog_search_url("https://svc", std::string(" \t ")), base);
  EXPECT_EQ(catalog_search_url("https://svc", std::string("  qwen coder ")),
            base + "&q=qwen%20coder");
  EXPECT_EQ(catalog_search_url("https://svc", std::string("a,b&c")), base + "&q=a%2Cb%26c");
}

}  // namespace
}  // namespace ostrand
