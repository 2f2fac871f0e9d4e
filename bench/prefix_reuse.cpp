// The prefill time that prompt-prefix reuse saves: two replies on one loaded engine share a
// long system message; the second reply's prefill is timed with reuse off and on.
// usage: ostrand-bench-prefix-reuse MODEL [RUNS]
// Prints one line per setting: the median prefill ms of the second reply, its prompt tokens
// restored from the saved prefix, and the tokens it decoded.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/llama/generate.h"
#include "engine/llama/load.h"

namespace {

using namespace ostrand;

struct Second {
  std::uint64_t prefill_ms = 0;
  std::uint32_t restored = 0;
};

std::string reply_text(EventSink& sink) {
  std::string text;
  for (const EngineEvent& event : snapshot_events(sink)) {
    if (const auto* reply = std::get_if<ReplyText>(&event)) text += reply->text;
  }
  return text;
}

// Two replies of one conversation; the figures of the second.
std::optional<Second> conversation(LoadedEngine& engine, const std::string& system) {
  const std::atomic<bool> cancel{false};
  std::vector<ChatMessage> messages = {{"system", system}, {"user", "Hi"}};
  EventSink first_sink;
  const GenerateOutcome first =
      generate_reply(reply_engine(engine), {"bench", "1", messages, 4, true}, first_sink, cancel);
  if (!first) return std::nullopt;
  messages.push_back({"assistant", reply_text(first_sink)});
  messages.push_back({"user", "Tell me more."});
  EventSink second_sink;
  const GenerateOutcome second =
      generate_reply(reply_engine(engine), {"bench", "2", messages, 4, true}, second_sink, cancel);
  if (!second) return std::nullopt;
  return Second{second->prefill_ms, second->restored_tokens};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: ostrand-bench-prefix-reuse MODEL [RUNS]\n");
    return 2;
  }
  const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 3;
  LoadedEngine engine;
  const std::atomic<bool> cancel{false};
  const LoadOutcome loaded =
      load_model(engine, {"bench", "bench", argv[1], std::nullopt}, std::make_shared<EventSink>(),
                 cancel);
  if (!loaded) {
    std::fprintf(stderr, "load: %s\n", display_text(loaded.error()).c_str());
    return 1;
  }
  std::string system;
  for (int i = 0; i < 100; ++i) system += "The quick brown fox jumps over the lazy dog. ";

  for (const char* setting : {"0", "1"}) {
    ::setenv("QZ_BRASK_SPEED_PROFILE", setting, 1);
    std::vector<std::uint64_t> prefill;
    std::uint32_t restored = 0;
    for (int run = 0; run < runs; ++run) {
      engine.prefix_cache.clear();  // each conversation starts without saved prefixes
      auto second = conversation(engine, system);
      if (!second) {
        std::fprintf(stderr, "reply failed\n");
        return 1;
      }
      prefill.push_back(second->prefill_ms);
      restored = second->restored;
    }
    std::sort(prefill.begin(), prefill.end());
    std::printf("reuse %-3s second prefill %6llu ms, restored %u tokens\n",
                setting[0] == '1' ? "on" : "off",
                static_cast<unsigned long long>(prefill[prefill.size() / 2]), restored);
  }
  return 0;
}
