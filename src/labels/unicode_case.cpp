/*
 * Converts UTF-8 text to upper or lower case and keeps invalid bytes as they were. map_case walks
 * the text, folds ASCII letters itself and hands each decoded non-ASCII code point to a callback
 * for one direction. Each callback applies its few full mappings first and otherwise the simple
 * mapping of the C.UTF-8 locale, then re-encodes the result with encode. The locale is created on
 * first use and shared by all later calls.
 */
#include "labels/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>

namespace ostrand {
namespace {

// The full upper-case mappings (Unicode SpecialCasing) whose expansion holds ASCII.
struct Expansion {
  char32_t from;
  std::string_view to;
};
// unicode_upper searches this linearly before the simple mapping, so an entry here wins over
// towupper_l for its code point.
constexpr Expansion kUpperExpansions[] = {
    {0x00DF, "SS"},
    {0x0149, "\xCA\xBC" "N"},
    {0x01F0, "J\xCC\x8C"},
    {0x1E96, "H\xCC\xB1"},
    {0x1E97, "T\xCC\x88"},
    {0x1E98, "W\xCC\x8A"},
    {0x1E99, "Y\xCC\x8A"},
    {0x1E9A, "A\xCA\xBE"},
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
};

// glibc's C.UTF-8 locale carries the Unicode simple case tables; made once, never freed.
locale_t utf8_locale() {
  // As a function-local static it is created once, even with concurrent first calls; when
  // newlocale fails the null handle is kept and simple_map leaves characters unchanged.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// Decodes one UTF-8 character at `pos`; nullopt (and one byte consumed) when invalid.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms; continuation
  // bytes and leads above 0xF4 take the else branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // A sequence cut off by the end of the text consumes only its lead byte, and its remaining bytes
  // are then met one at a time as invalid leads.
  if (pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return cp;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <typename MapNonAscii>
std::string map_case(std::string_view text, bool upper, MapNonAscii map_non_ascii) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    std::size_t start = pos;
    auto cp = decode(text, pos);
    if (!cp) {
      // decode advanced pos by exactly one byte, so that byte is copied unchanged and decoding
      // resumes right after it.
      out.append(text.substr(start, pos - start));
      continue;
    }
    map_non_ascii(*cp, out);
  }
  return out;
}

char32_t simple_map(char32_t cp, bool upper) {
  locale_t locale = utf8_locale();
  if (locale == static_cast<locale_t>(0)) return cp;
  auto wide = static_cast<wint_t>(cp);
  return static_cast<char32_t>(upper ? towupper_l(wide, locale) : towlower_l(wide, locale));
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  return map_case(text, true, [](char32_t cp, std::string& out) {
    for (const auto& expansion : kUpperExpansions) {
      if (expansion.from == cp) {
        out += expansion.to;
        return;
      }
    }
    encode(simple_map(cp, true), out);
  });
}

std::string unicode_lower(std::string_view text) {
  return map_case(text, false, [](char32_t cp, std::string& out) {
    // Handled before simple_map, which can only give back a single code point.
    if (cp == 0x0130) {
      out += "i\xCC\x87";
      return;
    }
    encode(simple_map(cp, false), out);
  });
}

}  // namespace ostrand
