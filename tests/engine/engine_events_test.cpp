// Engine status texts, the event sink and the out-of-memory rule.
#include <gtest/gtest.h>

#include <thread>

#include "engine/engine.h"

namespace ostrand {
namespace {

// The boolean passed to load_failed and crashed does not change the display text; only the reason
// follows the fixed prefix.
TEST(EngineStatus, DisplayTexts) {
  EXPECT_EQ(display_text(EngineStatus::not_available("no GPU")), "engine not available: no GPU");
  EXPECT_EQ(display_text(EngineStatus::load_failed(false, "bad")), "load failed: bad");
  EXPECT_EQ(display_text(EngineStatus::load_failed(true, "bad")), "load failed: bad");
  EXPECT_EQ(display_text(EngineStatus::crashed(false, "decode: x")), "crashed: decode: x");
  EXPECT_EQ(display_text(EngineStatus::crashed(true, "decode: x")), "crashed: decode: x");
  EXPECT_EQ(display_text(EngineStatus::no_model()), "no model loaded");
}

// A snapshot is a copy of all events pushed so far. Taking it twice gives equal lists, and a later
// one extends an earlier one by exactly the new events.
TEST(EventSink, SnapshotsKeepEventsInPushOrder) {
  auto sink = std::make_shared<EventSink>();
  EXPECT_TRUE(snapshot_events(*sink).empty());

  sink->push(LoadStage{"headless", 0});
  sink->push(LoadProgress{"headless", 0.25f});
  auto first = snapshot_events(*sink);
  EXPECT_EQ(first, snapshot_events(*sink));

  sink->push(ReplyText{"headless", "answer", "Hi"});
  auto second = snapshot_events(*sink);
  ASSERT_EQ(second.size(), first.size() + 1);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
  EXPECT_EQ(second.back(), EngineEvent(ReplyText{"headless", "answer", "Hi"}));
}

// Four threads each push 1000 events at the same time; all 4000 must be in the snapshot.
TEST(EventSink, PushesFromManyThreadsAreAllKept) {
  auto sink = std::make_shared<EventSink>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([sink, t] {
      for (int i = 0; i < 1000; ++i) sink->push(LoadError{std::to_string(t), "m", false});
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(snapshot_events(*sink).size(), 4000u);
}

// The rows show matching on fragments regardless of case. Any word containing "oom", such as
// "zoom", counts, while "out of  memory" with two spaces and the empty string do not.
TEST(ClassifyOom, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"CUDA error: OUT OF Memory", true},
      {"ggml: failed to allocate buffer", true},
      {"Insufficient memory for KV cache", true},
      {"not enough memory", true},
      {"BLOOM tokenizer", true},
      {"zoom", true},
      {"null result from llama cpp", false},
      {"null reference from llama.cpp", false},
      {"out of  memory", false},
      {"", false},
  };
  for (const auto& [text, oom] : cases) EXPECT_EQ(classify_oom(text), oom) << text;
}

}  // namespace
}  // namespace ostrand
