/*
 * Tests the memory-fit estimate attached to catalog rows: the budget function, the local rule in
 * both device-guard modes, the rule that keeps only service fits for the current memory total, the
 * reading of fit-service answers, the batch URL, and the batched fetch phase. Rows are built with
 * row_with_file, whose file name follows from the id when a size is given. The phase is driven
 * through an injected FitFetcher, so batches, timeouts and failures are seen without a network.
 */
#include "catalog/fit.h"

#include <gtest/gtest.h>

#include <limits>

namespace ostrand {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// With a size and no name, the file name becomes id + ".gguf", so row_with_file("a", 5) names
// "a.gguf". Without a size, the row has a file name only if one is passed.
CatalogRow row_with_file(std::string id, std::optional<std::uint64_t> size,
                         std::optional<std::string> name = std::nullopt) {
  CatalogRow row;
  row.id = std::move(id);
  row.file_size_bytes = size;
  if (size && !name) name = row.id + ".gguf";
  row.file_name = std::move(name);
  return row;
}

// One row run through the local rule (service fits off); value() throws if the rule left the row
// without a fit.
FitEstimate local_fit(std::optional<std::uint64_t> size, std::uint64_t machine, bool guard) {
  std::vector<CatalogRow> rows{row_with_file("a", size)};
  // A size unlike the file's, so the expected needs in the cases below show that only the file's
  // size is weighed.
  rows[0].size_bytes = 1;  // the row's own size is never weighed
  apply_fit_rule(rows, machine, false, guard);
  return rows[0].fit.value();
}

TEST(FitBudget, ThreeQuartersOrAllButTheReserve) {
  // Three quarters of memory at 16 GiB, but 4 GiB leaves 2 and 2 GiB or less leaves nothing, so a
  // reserve is subtracted too.
  EXPECT_EQ(fit_budget(16 * GiB), 12 * GiB);
  EXPECT_EQ(fit_budget(4 * GiB), 2 * GiB);
  EXPECT_EQ(fit_budget(2 * GiB), 0u);
  EXPECT_EQ(fit_budget(GiB), 0u);
  EXPECT_EQ(fit_budget(0), 0u);
  EXPECT_EQ(fit_budget(100 * GiB), 75 * GiB);
  // Expecting kMax / 4 * 3 demands division before multiplication; multiplying first would wrap.
  EXPECT_EQ(fit_budget(kMax), kMax / 4 * 3);
}

TEST(LocalFitRule, SixteenGiBInBothDeviceGuardModes) {
  struct Case {
    std::optional<std::uint64_t> size;
    std::uint64_t machine;
    FitClass guard_off;
    FitClass guard_on;
    std::optional<std::uint64_t> needs;
  };
  // needs is ceil(size × 5 / 3): 9 GiB gives 15 GiB, and 1 byte gives 2. It saturates at kMax, and
  // kMax / 5 * 3 comes back as kMax / 5 * 5 exactly. A zero or missing size gives unknown with no
  // need. A zero machine gives unknown but keeps the need, and the guard changes only the class.
  const Case cases[] = {
      {9 * GiB, 16 * GiB, FitClass::fits, FitClass::fits, 15 * GiB},
      // 10 × 5 = 50 > 16 × 3 = 48, but 10 + 2 = 12 fits the 12 GiB budget.
      {10 * GiB, 16 * GiB, FitClass::tooBig, FitClass::fits, (50 * GiB + 2) / 3},
      {11 * GiB, 16 * GiB, FitClass::tooBig, FitClass::tooBig, (55 * GiB + 2) / 3},
      {std::nullopt, 16 * GiB, FitClass::unknown, FitClass::unknown, std::nullopt},
      {0, 16 * GiB, FitClass::unknown, FitClass::unknown, std::nullopt},
      {9 * GiB, 0, FitClass::unknown, FitClass::unknown, 15 * GiB},
      {1, 16 * GiB, FitClass::fits, FitClass::fits, 2},
      {kMax, kMax, FitClass::tooBig, FitClass::tooBig, kMax},
      {kMax / 5 * 3, kMax, FitClass::fits, FitClass::fits, kMax / 5 * 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size.value_or(0) << " machine " << c.machine);
    FitEstimate off = local_fit(c.size, c.machine, false);
    FitEstimate on = local_fit(c.size, c.machine, true);
    EXPECT_EQ(off.fit_class, c.guard_off);
    EXPECT_EQ(on.fit_class, c.guard_on);
    EXPECT_EQ(off.needs_bytes, c.needs);
    EXPECT_EQ(on.needs_bytes, c.needs);
    EXPECT_EQ(off.machine_bytes, c.machine);
    // The local rule never tags a source; only service fits carry one.
    EXPECT_FALSE(off.source.has_value());
  }
}

// Among the four rows, only a service fit recorded for 16 GiB survives. A service fit made for 8
// GiB, a fit without a source and no fit at all all become unknown with no need.
TEST(ServiceFitRule, KeepsOnlyServiceFitsForThisMemoryTotal) {
  std::vector<CatalogRow> rows{row_with_file("kept", 5), row_with_file("old", 5),
                               row_with_file("local", 5), row_with_file("none", 5)};
  rows[0].fit = FitEstimate{7, std::string(kFitServiceSource), 16 * GiB, FitClass::tight};
  rows[1].fit = FitEstimate{7, std::string(kFitServiceSource), 8 * GiB, FitClass::fits};
  rows[2].fit = FitEstimate{7, std::nullopt, 16 * GiB, FitClass::fits};
  apply_fit_rule(rows, 16 * GiB, true, false);
  const FitEstimate unknown{std::nullopt, std::nullopt, 16 * GiB, FitClass::unknown};
  EXPECT_EQ(rows[0].fit, (FitEstimate{7, std::string(kFitServiceSource), 16 * GiB, FitClass::tight}));
  EXPECT_EQ(rows[1].fit, unknown);
  EXPECT_EQ(rows[2].fit, unknown);
  EXPECT_EQ(rows[3].fit, unknown);
}

TEST(FitServiceAnswer, ResultsBecomeFits) {
  struct Case {
    const char* answer;
    std::optional<std::string> file_name;
    std::optional<FitEstimate> fit;  // nullopt: the row keeps having no fit
  };
  const std::string service(kFitServiceSource);
  const std::uint64_t m = 16 * GiB;
  // Only "fits", "tight" and "too-big" map to classes; "tooBig" or a missing verdict give unknown.
  // requiredBytes of 0 or a non-integer gives no need. Any qualification other than the exact one
  // shown, a non-array results, a non-string id or unparsable text leaves the row without a fit.
  const Case cases[] = {
      {R"({"qualification":"estimated-memory-only","results":[{"id":"a","requiredBytes":9,"verdict":"fits"}]})",
       std::nullopt, FitEstimate{9, service, m, FitClass::fits}},
      {R"({"qualification":"estimated-memory-only","results":[{"id":"a","requiredBytes":9,"verdict":"tight"}]})",
       std::nullopt, FitEstimate{9, service, m, FitClass::tight}},
      {R"({"qualification":"estimated-memory-only","results":[{"id":"a","requiredBytes":9,"verdict":"too-big"}]})",
       std::nullopt, FitEstimate{9, service, m, FitClass::tooBig}},
      {R"({"qualification":"estimated-memory-only","results":[{"id":"a","requiredBytes":9,"verdict":"tooBig"}]})",
       std::nullopt, FitEstimate{9, service, m, FitClass::unknown}},
      {R"({"qualification":"estimated-memory-only","results":[{"id":"a","requiredBytes":9}]})",
       std::nullopt, FitEstimate{9, service, m, FitClass::unknown}},
      {R"({"qualification":"estimated-memory-only","results":[{"id":"a","requiredBytes":0,"verdict":"fits"}]})",
       std::nullopt, FitEstimate{std::nullopt, service, m, FitClass::unknown}},
      {R"({"qualification":"estimated-memory-only","results":[{"id":"a","requiredBytes":9.5,"verdict":"fits"}]})",
       std::nullopt, FitEstimate{std::nullopt, service, m, FitClass::unknown}},
      // The first element with the id decides; a wrong file name ends the scan.
      {R"({"qualification":"estimated-memory-only","results":[
           {"id":"a","fileName":"other.gguf","requiredBytes":9,"verdict":"fits"},
           {"id":"a","fileName":"a.gguf","requiredBytes":9,"verdict":"fits"}]})",
       std::string("a.gguf"), std::nullopt},
      {R"({"qualification":"estimated-memory-only","results":[
           {"id":"b","requiredBytes":1,"verdict":"fits"},
           {"id":"a","fileName":"a.gguf","requiredBytes":9,"verdict":"fits"}]})",
       std::string("a.gguf"), FitEstimate{9, service, m, FitClass::fits}},
      {R"({"qualification":"estimated-memory","results":[{"id":"a","requiredBytes":9,"verdict":"fits"}]})",
       std::nullopt, std::nullopt},
      {R"({"qualification":"estimated-memory-only","results":{}})", std::nullopt, std::nullopt},
      {R"({"qualification":"estimated-memory-only","results":[{"id":7}]})", std::nullopt,
       std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A row given a file name also gets size 5; the others have neither, so a result's missing
    // fileName is not compared.
    std::vector<CatalogRow> rows{row_with_file("a", c.file_name ? std::optional<std::uint64_t>(5)
                                                                : std::nullopt,
                                               c.file_name)};
    apply_fit_service_answer(rows, c.answer, m);
    EXPECT_EQ(rows[0].fit, c.fit) << c.answer;
  }
}

// A service fit made for 8 GiB does not survive the rule at 16 GiB and becomes the plain unknown.
TEST(FitServiceAnswer, OldTotalIsReplacedByTheRule) {
  std::vector<CatalogRow> rows{row_with_file("a", 5)};
  apply_fit_service_answer(
      rows,
      R"({"qualification":"estimated-memory-only","results":[{"id":"a","fileName":"a.gguf","requiredBytes":9,"verdict":"fits"}]})",
      8 * GiB);
  ASSERT_EQ(rows[0].fit->source, std::string(kFitServiceSource));
  apply_fit_rule(rows, 16 * GiB, true, false);
  EXPECT_EQ(rows[0].fit, (FitEstimate{std::nullopt, std::nullopt, 16 * GiB, FitClass::unknown}));
}

TEST(FitServiceRequest, GpuTextAndEncodedParameters) {
  // GiB with two decimals, so 15.5 GiB prints as 15.50.
  EXPECT_EQ(fit_service_gpu_text(16 * GiB), "cpu 16.00gb");
  EXPECT_EQ(fit_service_gpu_text(15 * GiB + GiB / 2), "cpu 15.50gb");
  std::vector<CatalogRow> rows{row_with_file("z/m", 5, "m q4.gguf"), row_with_file("a,b", std::nullopt),
                               row_with_file("c", 5, "first.gguf"),
                               row_with_file("c", 5, "second.gguf")};
  // ids lists every row in order, duplicates and rows without a file included, with "/" and ","
  // encoded. files holds only rows with a file, keyed in sorted id order. The duplicate id "c"
  // keeps its later name, second.gguf.
  EXPECT_EQ(fit_batch_url("https://svc", rows, "cpu 15.50gb"),
            "https://svc/api/fit/batch?gpu=cpu%2015.50gb&ids=z%2Fm%2Ca%2Cb%2Cc%2Cc"
            "&files=%7B%22c%22%3A%22second.gguf%22%2C%22z%2Fm%22%3A%22m%20q4.gguf%22%7D");
  std::vector<CatalogRow> no_files{row_with_file("a", std::nullopt)};
  // With no files, the object is empty: %7B%7D.
  EXPECT_EQ(fit_batch_url("https://svc", no_files, "g"),
            "https://svc/api/fit/batch?gpu=g&ids=a&files=%7B%7D");
}

TEST(FitServicePhase, BatchesOfTwelveAndSkippedFailures) {
  std::vector<CatalogRow> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(row_with_file("r" + std::to_string(i), 5));
  std::vector<std::string> urls;
  std::vector<std::chrono::milliseconds> timeouts;
  // Records each URL and timeout. The second call returns nullopt as a failed batch; the others
  // all get the same answer naming r0, r29 and r12.
  FitFetcher fetch = [&](const std::string& url, std::chrono::milliseconds timeout)
      -> std::optional<std::string> {
    urls.push_back(url);
    timeouts.push_back(timeout);
    if (urls.size() == 2) return std::nullopt;  // the second batch fails
    return R"({"qualification":"estimated-memory-only","results":[{"id":"r0","fileName":"r0.gguf","requiredBytes":3,"verdict":"fits"},{"id":"r29","fileName":"r29.gguf","requiredBytes":4,"verdict":"tight"},{"id":"r12","fileName":"r12.gguf","requiredBytes":4,"verdict":"tight"}]})";
  };
  run_fit_service_phase(rows, 16 * GiB, "https://svc", fetch, std::chrono::steady_clock::now() + 1h);
  ASSERT_EQ(urls.size(), 3u);
  auto ids_of = [](const std::string& url) {
    auto start = url.find("&ids=") + 5;
    std::string ids = url.substr(start, url.find("&files=") - start);
    // Row ids here need no other encoding, so each % starts a %2C separator and the count plus one
    // is the id count.
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), '%') + 1);  // "%2C"
  };
  EXPECT_EQ(ids_of(urls[0]), 12u);
  EXPECT_EQ(ids_of(urls[1]), 12u);
  EXPECT_EQ(ids_of(urls[2]), 6u);
  EXPECT_NE(urls[0].find("ids=r0%2Cr1%2Cr2%2C"), std::string::npos);
  // The trailing & shows r29 is the batch's last id.
  EXPECT_NE(urls[2].find("ids=r24%2Cr25%2Cr26%2Cr27%2Cr28%2Cr29&"), std::string::npos);
  // With the deadline an hour away, every fetch gets the full 10 s.
  for (auto timeout : timeouts) EXPECT_EQ(timeout, std::chrono::milliseconds(10s));
  EXPECT_EQ(rows[0].fit->fit_class, FitClass::fits);
  // r12 appears in the answers of batches one and three yet gets no fit, so an answer is applied
  // only to the rows of its own batch.
  EXPECT_FALSE(rows[12].fit.has_value());  // its batch failed
  EXPECT_EQ(rows[29].fit->fit_class, FitClass::tight);
  // The phase leaves rows an answer does not mention without any fit; it applies no rule of its
  // own.
  EXPECT_FALSE(rows[1].fit.has_value());
}

TEST(FitServicePhase, DeadlineEndsThePhase) {
  std::vector<CatalogRow> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(row_with_file("r" + std::to_string(i), 5));
  int calls = 0;
  FitFetcher fetch = [&](const std::string&, std::chrono::milliseconds timeout)
      -> std::optional<std::string> {
    ++calls;
    EXPECT_LE(timeout, std::chrono::milliseconds(10s));
    return std::nullopt;
  };
  // A deadline already past means no batch is fetched at all.
  run_fit_service_phase(rows, 16 * GiB, "https://svc", fetch, std::chrono::steady_clock::now() - 1ms);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace ostrand
