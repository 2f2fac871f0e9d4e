/*
 * Builds engine failure statuses and their display text, collects engine events under a lock, and
 * guesses from error text whether a failure was a memory shortage. EventSink::push and
 * snapshot_events take the same mutex, so a snapshot is a consistent copy of every event pushed
 * before it.
 */
#include "engine/engine.h"

#include <array>

#include "text_util.h"

namespace ostrand {

EngineStatus EngineStatus::not_available(std::string text) {
  return {Kind::NotAvailable, false, std::move(text)};
}

EngineStatus EngineStatus::load_failed(bool oom, std::string text) {
  return {Kind::LoadFailed, oom, std::move(text)};
}

EngineStatus EngineStatus::crashed(bool oom, std::string text) {
  return {Kind::Crashed, oom, std::move(text)};
}

EngineStatus EngineStatus::no_model() { return {Kind::NoModel, false, {}}; }

std::string display_text(const EngineStatus& status) {
  switch (status.kind) {
    case EngineStatus::Kind::NotAvailable:
      return "engine not available: " + status.text;
    case EngineStatus::Kind::LoadFailed:
      return "load failed: " + status.text;
    case EngineStatus::Kind::Crashed:
      return "crashed: " + status.text;
    case EngineStatus::Kind::NoModel:
      // NoModel leaves the switch so that the return after it also covers any value outside the
      // four enumerators.
      break;
  }
  return "no model loaded";
}

void EventSink::push(EngineEvent event) {
  std::scoped_lock guard(lock_);
  events_.push_back(std::move(event));
}

std::vector<EngineEvent> snapshot_events(const EventSink& sink) {
  std::scoped_lock guard(sink.lock_);
  // The copy is made while the lock is held, so concurrent pushes wait; the sink's vector itself
  // is left untouched.
  return sink.events_;
}

bool classify_oom(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kMarkers = {
      "out of memory", "failed to allocate", "insufficient memory", "not enough memory", "oom"};
  // Lower-cases first so that "Out Of Memory" matches the lower-case markers.
  const std::string lower = ascii_lower(text);
  for (std::string_view marker : kMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ostrand
