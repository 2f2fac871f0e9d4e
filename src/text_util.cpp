/*
 * Implements the shared text helpers: UTF-8 decoding and validation, Unicode white-space trimming,
 * ASCII case mapping, hex encoding, and lossy or incremental UTF-8 conversion. There are two
 * decoders in anonymous namespaces. decode_at builds a code point first and then rejects overlong,
 * surrogate and out-of-range values; trimming and is_valid_utf8 use it. scan_utf8 checks each
 * byte's range as it goes, so it can also report how long an invalid or unfinished prefix is;
 * utf8_lossy and take_complete_utf8 use it. Only take_complete_utf8 changes its argument, and no
 * function keeps state between calls.
 */
#include "text_util.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace ostrand {
namespace {

// The White_Space property of the Unicode Character Database.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the UTF-8 sequence at `pos`; nothing for an invalid or truncated one.
std::optional<Decoded> decode_at(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // This is checked before any continuation byte is read, so a sequence cut off by the end of the
  // text fails without reading past it.
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The per-length minimum rejects overlong forms: C0 80 assembles 0, which is below 0x80. The
  // other two tests reject values above U+10FFFF and surrogates, which are not scalar values.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

// Length of the white-space character ending at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Tries lengths 1 to 4 backwards, and the first length at which a character decodes with exactly
  // that length decides. Example: for "a" followed by E3 80 80 (U+3000), lengths 1 and 2 start on
  // continuation bytes and fail, length 3 decodes U+3000, and 3 is returned.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    auto d = decode_at(s, end - len);
    if (d && d->length == len) return is_white_space(d->code_point) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    // An undecodable byte also stops the scan, because invalid bytes never count as white space.
    if (!d || !is_white_space(d->code_point)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  // Stopping at begin makes an all-white-space text give an empty view without the two ends
  // crossing.
  while (end > begin) {
    std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  // The result is a view into `text` and is valid only while that storage lives.
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each byte becomes two characters, high nibble first; a count of 0 gives an empty string.
  std::string out(count * 2, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class SeqKind { Valid, Incomplete, Invalid };
struct Seq {
  SeqKind kind;
  std::size_t length;  // bytes of the character, of the incomplete tail, or of the bad part
};

// Classifies the sequence at `pos`. An invalid part is its maximal well-formed prefix (at
// least one byte), which becomes one U+FFFD.
Seq scan_utf8(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {SeqKind::Valid, 1};
  std::size_t len = 0;
  // E0 and F0 raise the second byte's minimum to exclude overlong forms. ED lowers its maximum to
  // exclude surrogates, and F4 lowers it to exclude code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 onward never start a sequence, so each one is a one-byte
    // invalid part.
    return {SeqKind::Invalid, 1};
  }
  std::size_t good = 1;
  for (; good < len && pos + good < s.size(); ++good) {
    const unsigned char b = byte(pos + good);
    const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // `good` counts the bytes accepted so far. E2 28 gives Invalid of length 1, so 28 is scanned
    // again as its own character.
    if (!ok) return {SeqKind::Invalid, good};
  }
  // The text ran out before the sequence ended, which is the only way Incomplete arises.
  if (good < len) return {SeqKind::Incomplete, good};
  return {SeqKind::Valid, len};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Seq seq = scan_utf8(bytes, pos);
    if (seq.kind == SeqKind::Valid) {
      out.append(bytes.substr(pos, seq.length));
    } else {
      // Each invalid part gets one replacement: FF becomes one U+FFFD, and a trailing E2 82
      // becomes one.
      out.append(kReplacement);
    }
    pos += seq.length;
  }
  return out;
}

std::string take_complete_utf8(std::string& pending) {
  for (std::size_t pos = 0; pos < pending.size();) {
    const Seq seq = scan_utf8(pending, pos);
    if (seq.kind == SeqKind::Valid) {
      pos += seq.length;
      continue;
    }
    if (seq.kind == SeqKind::Incomplete) {  // only possible at the end
      // Example: for pending "ab" E2 82, pos stops at 2, "ab" is returned, and E2 82 stays for the
      // next piece.
      std::string ready = pending.substr(0, pos);
      pending.erase(0, pos);
      return ready;
    }
    // Once an invalid part is found, the whole buffer goes through utf8_lossy, including any
    // trailing incomplete sequence, so nothing is held back.
    std::string converted = utf8_lossy(pending);
    pending.clear();
    return converted;
  }
  // Everything was complete, so the whole buffer is moved out and `pending` is left empty.
  return std::exchange(pending, std::string());
}

}  // namespace ostrand
