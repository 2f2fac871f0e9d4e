/*
 * Collects a model's stop strings and filters streamed reply text so that no stop string, whole or
 * partial, is passed on. collect_stop_strings renders the vocabulary's end-of-generation tokens as
 * text and adds fixed markers. stop_matcher_push appends each piece to `pending` and cuts at the
 * earliest complete stop. Otherwise it holds back the longest tail that could still grow into one,
 * starting at a character boundary.
 */
#include "stops.h"

#include <algorithm>
#include <utility>

#include <llama.h>

#include "text_util.h"

namespace ostrand {
namespace {

// Markers that some models write as text although their vocabulary does not declare them as
// end-of-generation tokens.
constexpr std::string_view kFixedStops[] = {"<|im_end|>", "<|eot_id|>", "<|end|>", "</s>",
                                            "<end_of_turn>"};

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_prefix_of_some_stop(std::string_view rest, const std::vector<std::string>& stops) {
  return std::any_of(stops.begin(), stops.end(),
                     [&](const std::string& stop) { return stop.starts_with(rest); });
}

}  // namespace

std::vector<std::string> collect_stop_strings(const llama_model* model) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const llama_token eos = llama_vocab_eos(vocab);
  const int32_t n_tokens = llama_vocab_n_tokens(vocab);
  std::vector<std::string> stops;
  for (llama_token token = 0; token < n_tokens; ++token) {
    if (!llama_vocab_is_eog(vocab, token) && token != eos) continue;
    char buf[512];
    // The final argument renders special tokens as their text. A negative count, which happens
    // when the buffer is too small, skips the token.
    const int32_t n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, true);
    if (n < 0) continue;
    std::string_view text(buf, static_cast<std::size_t>(n));
    text = text.substr(0, text.find('\0'));
    // Invalid UTF-8 is dropped because the matcher cuts only at character boundaries.
    if (!is_valid_utf8(text)) continue;
    stops.emplace_back(text);
  }
  stops.insert(stops.end(), std::begin(kFixedStops), std::end(kFixedStops));
  // An empty stop would be found at position 0 and end every reply at once.
  std::erase_if(stops, [](const std::string& s) { return s.empty(); });
  std::sort(stops.begin(), stops.end());
  stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
  return stops;
}

std::string stop_matcher_push(StopMatcher& matcher, std::string_view piece) {
  if (matcher.stopped) return {};
  std::string& pending = matcher.pending;
  pending.append(piece);

  // The earliest position over all stops wins: for "hi</s>x<|end|>" the reply ends as "hi".
  std::size_t first_stop = std::string::npos;
  for (const std::string& stop : matcher.stops) {
    first_stop = std::min(first_stop, pending.find(stop));
  }
  if (first_stop != std::string::npos) {
    std::string out = pending.substr(0, first_stop);
    pending.clear();
    matcher.stopped = true;
    return out;
  }

  // Hold back the longest tail that could still become a stop string.
  for (std::size_t h = 0; h < pending.size(); ++h) {
    if (is_continuation_byte(pending[h])) continue;
    if (is_prefix_of_some_stop(std::string_view(pending).substr(h), matcher.stops)) {
      std::string out = pending.substr(0, h);
      pending.erase(0, h);
      return out;
    }
  }
  return std::exchange(pending, std::string());
}

}  // namespace ostrand
