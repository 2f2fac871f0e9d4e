// What the engine's blocking operations report: a failure status returned at the end, and the
// events pushed into a caller-owned sink while they run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrand {

// The engine's failure state.
struct EngineStatus {
  enum class Kind : std::uint8_t { NotAvailable, LoadFailed, Crashed, NoModel };

  Kind kind = Kind::NoModel;
  bool oom = false;  // LoadFailed and Crashed: the failure was a shortage of memory
  std::string text;  // empty for NoModel

  static EngineStatus not_available(std::string text);
  static EngineStatus load_failed(bool oom, std::string text);
  static EngineStatus crashed(bool oom, std::string text);
  static EngineStatus no_model();

  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

// "engine not available: {}", "load failed: {}", "crashed: {}" or "no model loaded"; the oom
// flag is never shown.
std::string display_text(const EngineStatus& status);

// Load stages: 0 header and architecture checked, 1 streaming experts, 2 weights loaded.
struct LoadStage {
  std::string load_id;
  std::uint8_t stage = 0;
  friend bool operator==(const LoadStage&, const LoadStage&) = default;
};
// 0.0 to 0.25 while hashing, 0.25 to 1.0 while the weights load.
struct LoadProgress {
  std::string load_id;
  float progress = 0.0f;
  friend bool operator==(const LoadProgress&, const LoadProgress&) = default;
};
struct LoadError {
  std::string load_id;
  std::string message;
  bool oom = false;
  friend bool operator==(const LoadError&, const LoadError&) = default;
};
// One piece of visible reply text, in order.
struct ReplyText {
  std::string chat_id;
  std::string message_id;
  std::string text;
  friend bool operator==(const ReplyText&, const ReplyText&) = default;
};

using EngineEvent = std::variant<LoadStage, LoadProgress, LoadError, ReplyText>;

// The receiving end of the events, shared (std::shared_ptr) between the caller and the running
// operation. Events are kept in push order and never removed; pushes from any thread are safe.
class EventSink {
 public:
  void push(EngineEvent event);

 private:
  friend std::vector<EngineEvent> snapshot_events(const EventSink& sink);
  mutable std::mutex lock_;
  std::vector<EngineEvent> events_;  // guarded by lock_
};

// A copy of every event pushed so far, in order; the sink keeps them.
std::vector<EngineEvent> snapshot_events(const EventSink& sink);

// True when `text`, ASCII-lower-cased, contains "out of memory", "failed to allocate",
// "insufficient memory", "not enough memory" or "oom".
bool classify_oom(std::string_view text);

}  // namespace ostrand
