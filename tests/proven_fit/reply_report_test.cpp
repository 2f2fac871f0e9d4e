// A reply of a loaded model hands its figures to the run report: the whole way from
// generate_reply to the queued report in the outbox.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/llama/generate.h"
#include "engine/llama/load.h"
#include "proven_fit/outbox.h"
#include "shared_context.h"
#include "support/model_fixture.h"
#include "support/quiet_llama.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

using test::Vocab;

// A piece missing from the vocabulary fails the test but returns 0, so the remaining setup still
// runs.
llama_token qwen2_id(std::string_view piece) {
  auto token = test::vocab_token_id(Vocab::Qwen2, piece);
  EXPECT_TRUE(token.has_value()) << piece;
  return token.value_or(0);
}

// The file is reread on every call, so reports written by the detached thread are seen as they
// land.
std::size_t queued(const std::filesystem::path& data) { return read_outbox(data).queue.size(); }

// Sixteen generated tokens are the threshold: the 15-token reply must queue nothing and the
// 16-token reply exactly one report.
TEST(ReplyReport, SixteenTokensQueueAReportAndFifteenDoNot) {
  const auto& data = test::fresh_report_data_dir();

  // Every prompt ends in "\\n"; then "Hello world" repeats until the token limit.
  const llama_token hello = qwen2_id("Hello"), world = qwen2_id("\xC4\xA0world");
  test::ScriptedModelSpec spec;
  spec.vocab = Vocab::Qwen2;
  // Listed tokens lead to their successors and any other token to the fallback end token, so after
  // the prompt the model alternates Hello and world and never ends on its own.
  spec.successors = {{qwen2_id("\xC4\x8A"), hello}, {hello, world}, {world, hello}};
  spec.fallback = qwen2_id("<|im_end|>");
  spec.chat_template = test::ChatTemplate::from_vocab();
  test::TempDir models;
  // The Q8_0 in the file name is where the report's quant comes from.
  auto file = test::write_scripted_model(models / "scripted-chat-Q8_0.gguf", spec);
  ASSERT_TRUE(file) << file.error();
  auto sha = test::file_sha256(file->path);
  ASSERT_TRUE(sha) << sha.error();

  // The row's id matches the load id, it is checked, and its expectedSha256 is the file's real
  // digest; the run-report test shows such a row is needed before a report is queued.
  test::write_file(data / "library.json",
                   R"({"models":[{"id":"hf-scripted-chat","name":"n","path":"p","addedAt":"t",)"
                   R"("checked":true,"appManaged":true,"expectedSha256":")" + *sha + "\"}]}");
  ::chmod((data / "library.json").c_str(), 0600);

  test::quiet_llama_logs();
  LoadedEngine engine;
  const std::atomic<bool> cancel{false};
  const LoadOutcome loaded = load_model(
      engine, {"hf-scripted-chat", "owner", file->path, *sha}, std::make_shared<EventSink>(),
      cancel);
  ASSERT_TRUE(loaded.has_value()) << display_text(loaded.error());

  // Each call builds a new request capped at max_tokens with its own sink, on the one loaded
  // engine.
  const auto reply = [&](std::uint32_t max_tokens) {
    GenerateRequest request{"chat", "answer", {{"user", "Hi"}}, max_tokens, true};
    EventSink sink;
    return generate_reply(reply_engine(engine), request, sink, cancel);
  };
  // The script never produces the end token, so each reply stops exactly at its limit.
  const GenerateOutcome fifteen = reply(15);
  ASSERT_TRUE(fifteen.has_value());
  EXPECT_EQ(fifteen->tokens, 15u);
  const GenerateOutcome sixteen = reply(16);
  ASSERT_TRUE(sixteen.has_value());
  EXPECT_EQ(sixteen->tokens, 16u);
  ASSERT_TRUE(sixteen->first_text_ms.has_value());

  // The report is built on a detached thread; a report of the shorter reply would have been
  // started first.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls for up to a minute, then waits a further 200 ms so a report of the 15-token reply, had
  // one been made, would also have arrived.
  while (queued(data) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Outbox outbox = read_outbox(data);
  ASSERT_EQ(outbox.queue.size(), 1u);
  const nlohmann::json& report = outbox.queue[0];
  // The expected offload comes from the engine's own layer counts, since the test machine may or
  // may not use a GPU.
  const char* offload = engine.gpu_chosen && engine.offloaded_layers > 0 ? "full"
                        : engine.offloaded_layers > 0                    ? "partial"
                                                                         : "cpu";
  EXPECT_EQ(report["artifact_id"], "hf-scripted-chat");
  EXPECT_EQ(report["sha256"], *sha);
  EXPECT_EQ(report["quant"], "Q8_0");
  EXPECT_EQ(report["ctx_bucket"], 2048);  // the model's context of 2048 tokens
  EXPECT_EQ(report["offload"], offload);
  EXPECT_EQ(report["outcome"], "ok");
  EXPECT_EQ(report["failure"], "none");
  EXPECT_EQ(report["runtime"], "llama.cpp");
  EXPECT_EQ(report["runtime_version"], "0.2.113");
  // Time to first text is copied from the generate outcome, not measured again.
  EXPECT_EQ(report["ttft_ms"], *sixteen->first_text_ms);
  EXPECT_GE(report["tps_x10"].get<int>(), 1);
  EXPECT_EQ(report["chip"], "chip-x");
  EXPECT_EQ(report["ram_gb"], 16);
  // Nineteen fields, the same count as the full report in the run-report test.
  EXPECT_EQ(report.size(), 19u);
}

}  // namespace
}  // namespace ostrand
