/*
 * Copies bytes into a new string, passing well-formed UTF-8 sequences through unchanged and
 * writing kReplacement in place of each ill-formed stretch, so the result is always valid UTF-8.
 */
#include "net/text_decode.h"

#include <cstdint>

namespace ostrand {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    std::uint8_t b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // lo and hi bound only the first continuation byte. They exclude overlong forms (after E0 or
    // F0), surrogates (after ED) and values past U+10FFFF (after F4). Later continuation bytes use
    // 80..BF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Bytes 80..C1 and F5..FF can never start a sequence, so each one becomes one replacement.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) break;
      std::uint8_t c = at(i + k);
      std::uint8_t low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
      if (c < low || c > high) break;
    }
    if (k == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      // k is the index of the offending byte, or the end of the input. The lead byte and any valid
      // continuations therefore become a single replacement. For example, E2 82 41 gives one
      // replacement and then "A".
      i += k;
    }
  }
  return out;
}

}  // namespace ostrand
