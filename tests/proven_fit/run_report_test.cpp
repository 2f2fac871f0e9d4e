/*
 * Tests how run reports are built and queued. build_run_report turns a run's figures and the
 * process-wide hardware context into a flat JSON report, bounding and rounding each figure, and
 * returns nothing when a figure is out of range. quant_from_file_name and is_quant_label find the
 * quantisation label in a model file name. proven_fit_report_main checks library.json and queues a
 * report only for a checked row carrying an expected digest. spawn_proven_fit_report does the same
 * work on a detached thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "proven_fit/outbox.h"
#include "proven_fit/run_report.h"
#include "shared_context.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

// Lowercase form of the digest; the uppercase variants below must be reported as this.
const std::string kSha = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The report shows 16 as ram_gb and 8 as gpu_vram_gb.
ProvenFitContext context_in(const std::filesystem::path& dir) {
  return {dir.string(), "chip-x", "desktop", "linux", 16, 8, true};
}

// A successful run. Its 40 GiB process memory, 40960 MiB, is reported as peak_mem_mb 24576, so the
// figure is bounded rather than copied.
RunReportInput input_for(const std::string& load_id) {
  RunReportInput input;
  input.load_id = load_id;
  input.file_name = "chat-7b-instruct-Q4_K_M.gguf";
  input.expected_sha256 = kSha;
  input.decode_rate = 12.34;
  input.first_text_ms = 120;
  input.process_memory = 40ull << 30;
  input.context_size = 4096;
  return input;
}

// The label is taken from a dot- or dash-separated part and upper-cased; "q4-k-m" shows that
// dashes become underscores. Directory parts, including backslash ones, and a repeated .gguf are
// dropped. A name with no valid label gives "unknown".
TEST(RunReport, QuantisationFromFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"chat-7b-instruct-Q4_K_M.gguf", "Q4_K_M"}, {"model-q4-k-m.gguf", "Q4_K_M"},
      {"chat-8b-IQ2_XXS.gguf", "IQ2_XXS"},        {"x-bf16.gguf", "BF16"},
      {"model.Q8_0.gguf", "Q8_0"},                {"model.gguf", "unknown"},
      {"Q4_K_Z.gguf", "unknown"},                 {"dir/sub\\a-Q5_1.gguf.gguf", "Q5_1"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(quant_from_file_name(name), label) << name;
  // Lowercase "f16", an empty or dangling suffix, a doubled underscore and an over-long number are
  // all refused.
  for (std::string ok : {"F16", "Q4_0", "IQ3_XS", "Q6_K", "Q2_K_S"}) EXPECT_TRUE(is_quant_label(ok)) << ok;
  for (std::string bad : {"Q", "IQ", "QK", "Q4_", "Q4_X", "Q4__K", "Q123456789012", "f16"}) {
    EXPECT_FALSE(is_quant_label(bad)) << bad;
  }
}

// dump gives keys in sorted order. tps_x10 is 12.34 × 10 rounded to 123. offload is "cpu" because
// nothing was offloaded on a non-Apple class.
TEST(RunReport, ReportFields) {
  test::TempDir dir;
  auto report = build_run_report(input_for("hf-chat-7b_v2.1"), context_in(dir.path()),
                                 "2026-12-13", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->dump(),
            R"({"artifact_id":"hf-chat-7b_v2.1","chip":"chip-x","ctx_bucket":4096,)"
            R"("day":"2026-12-13","failure":"none","gpu_vram_gb":8,"hw_class":"desktop",)"
            R"("offload":"cpu","os":"linux","outcome":"ok","peak_mem_mb":24576,"quant":"Q4_K_M",)"
            R"("ram_gb":16,"run_id":"0123456789abcdef0123456789abcdef","runtime":"llama.cpp",)"
            R"("runtime_version":"0.2.113","sha256":")" +
                kSha + R"(","tps_x10":123,"ttft_ms":120})");
}

TEST(RunReport, FigureRules) {
  test::TempDir dir;
  auto ctx = context_in(dir.path());
  auto field = [&](RunReportInput input, const char* key) {
    auto report = build_run_report(input, ctx, "d", "r");
    return report ? (*report)[key] : nlohmann::json();
  };
  // Only lowercase ids beginning with "hf-" and followed by more text are kept; "hf-" plus 198
  // characters, 201 in all, is too long and becomes "unknown".
  for (auto [id, expected] : std::initializer_list<std::pair<std::string, std::string>>{
           {"hf-chat-7b_v2.1", "hf-chat-7b_v2.1"}, {"hf-Chat", "unknown"}, {"hf", "unknown"},
           {"local-model", "unknown"}, {"hf-" + std::string(198, 'a'), "unknown"}}) {
    EXPECT_EQ(field(input_for(id), "artifact_id"), expected) << id;
  }
  // The context rounds up to a power of two: 4097 gives 8192. Zero is raised to the floor of 2048,
  // and 262144 is held to the cap of 131072.
  for (auto [size, bucket] : std::initializer_list<std::pair<std::uint32_t, int>>{
           {4096, 4096}, {4097, 8192}, {0, 2048}, {262144, 131072}}) {
    auto input = input_for("x");
    input.context_size = size;
    EXPECT_EQ(field(input, "ctx_bucket"), bucket) << size;
  }
  // tps_x10 is the rate times 10, with halves rounded up. 1.25 gives 12.5, then 13; 0.04 gives
  // 0.4, raised to the minimum of 1; 5000 gives 50000, held to 30000.
  for (auto [rate, tps] : std::initializer_list<std::pair<double, int>>{
           {12.34, 123}, {0.04, 1}, {5000, 30000}, {0.05, 1}, {1.25, 13}}) {
    auto input = input_for("x");
    input.decode_rate = rate;
    EXPECT_EQ(field(input, "tps_x10"), tps) << rate;
  }
  // A zero, infinite or negative rate on a successful run yields no report at all.
  for (double rate : {0.0, std::numeric_limits<double>::infinity(), -1.0}) {
    auto input = input_for("x");
    input.decode_rate = rate;
    EXPECT_FALSE(build_run_report(input, ctx, "d", "r")) << rate;
  }
  auto slow = input_for("x");
  // Time to first text is capped at 600000 ms.
  slow.first_text_ms = 700000;
  EXPECT_EQ(field(slow, "ttft_ms"), 600000);
  // The apple_silicon class reports "full" offload although the input sets no offload.
  auto apple = ctx;
  apple.hardware_class = "apple_silicon";
  EXPECT_EQ((*build_run_report(input_for("x"), apple, "d", "r"))["offload"], "full");
  auto partial = input_for("x");
  partial.any_offload = true;
  EXPECT_EQ(field(partial, "offload"), "partial");
  // An uppercase digest is lowercased; a digest with 63 digits or a non-hex digit refuses the
  // whole report.
  auto upper = input_for("x");
  upper.expected_sha256 = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  EXPECT_EQ(field(upper, "sha256"), kSha);
  for (std::string bad : {kSha.substr(1), kSha.substr(1) + "g"}) {
    auto input = input_for("x");
    input.expected_sha256 = bad;
    EXPECT_FALSE(build_run_report(input, ctx, "d", "r")) << bad;
  }
  // A failed run reports outcome "failed" and a zero rate. A failure kind of "oom" is accepted and
  // "other" is refused.
  auto failed = input_for("x");
  failed.success = false;
  failed.failure_kind = "oom";
  EXPECT_EQ(field(failed, "outcome"), "failed");
  EXPECT_EQ(field(failed, "tps_x10"), 0);
  failed.failure_kind = "other";
  EXPECT_FALSE(build_run_report(failed, ctx, "d", "r"));
}

TEST(RunReport, QueuesOnlyForCheckedLibraryModels) {
  const auto& data = test::fresh_report_data_dir();
  ASSERT_TRUE(proven_fit_configured());

  auto library = [&](const std::string& row_tail) {
    test::write_file(data / "library.json",
                     R"({"models":[{"id":"hf-m","name":"n","path":"p","addedAt":"t",)" + row_tail +
                         "}]}");
    ::chmod((data / "library.json").c_str(), 0600);
  };
  auto queued = [&] { return read_outbox(data).queue.size(); };

  // With no library.json nothing is queued, and nothing fails.
  proven_fit_report_main(input_for("hf-m"));  // no library.json
  EXPECT_EQ(queued(), 0u);
  // A checked row with only sha256 and no expected digest is not enough.
  library(R"("checked":true,"appManaged":false,"sha256":")" + kSha + "\"");
  proven_fit_report_main(input_for("hf-m"));
  EXPECT_EQ(queued(), 0u);
  // With importCheck matched and an uppercase expectedSha256, the report is queued with the
  // lowercased expected digest, and the row's own sha256 is ignored.
  library(R"("checked":true,"appManaged":false,"importCheck":"matched","expectedSha256":")" +
          std::string("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF") +
          R"(","sha256":"ignored")");
  proven_fit_report_main(input_for("hf-m"));
  ASSERT_EQ(queued(), 1u);
  auto report = read_outbox(data).queue[0];
  EXPECT_EQ(report["sha256"], kSha);
  EXPECT_EQ(report["run_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(report["peak_mem_mb"], 24576);

  // The detached thread does the same work off the caller's thread.
  spawn_proven_fit_report(input_for("hf-m"));
  // Bounded generously: a loaded machine may take its time to run the thread.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for the second report, written by the detached thread, for up to a minute.
  while (queued() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(queued(), 2u);
}

}  // namespace
}  // namespace ostrand
