// Stop strings: end-of-turn markers that a model writes as plain text instead of producing an
// end-of-generation token. The matcher sits between token-to-text conversion and everything
// the caller sees, so a marker never reaches the user, not even in part.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct llama_model;

namespace ostrand {

// The stop list of a loaded model: the texts of its end-of-generation tokens plus the common
// end-of-turn markers, without empty texts, sorted by bytes and without duplicates.
std::vector<std::string> collect_stop_strings(const llama_model* model);

// Streaming matcher over one reply. `pending` holds text that may still grow into a stop
// string; it is never flushed: a reply that ends another way drops it.
struct StopMatcher {
  explicit StopMatcher(std::vector<std::string> stop_list) : stops(std::move(stop_list)) {}

  std::vector<std::string> stops;
  std::string pending;
  bool stopped = false;
};

// Takes one piece of decoded text and returns what may be shown now (possibly empty).
// Sets `stopped` at the first complete stop string; the stop string and everything after it
// are dropped, and later pushes return nothing.
// REQUIRES: pieces are valid UTF-8 (the hold-back point is a character boundary).
std::string stop_matcher_push(StopMatcher& matcher, std::string_view piece);

}  // namespace ostrand
