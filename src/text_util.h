// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>

namespace ostrand {

// Removes leading and trailing Unicode White_Space from UTF-8 text. Bytes that are not valid
// UTF-8 are never white space.
std::string_view trim_unicode_white_space(std::string_view text);

// ASCII lower- and upper-casing; other bytes are kept.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Two lower-case hex digits per byte.
std::string lower_hex(const unsigned char* bytes, std::size_t count);

bool is_valid_utf8(std::string_view text);

// `bytes` with each invalid or incomplete UTF-8 sequence replaced by U+FFFD, one per maximal
// invalid subpart, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);

// Hands back the complete UTF-8 text at the front of `pending` and keeps an incomplete
// sequence at its end for the next piece. When `pending` holds an invalid sequence, all of it
// is returned with U+FFFD in place of each invalid part and `pending` is emptied.
std::string take_complete_utf8(std::string& pending);

}  // namespace ostrand
