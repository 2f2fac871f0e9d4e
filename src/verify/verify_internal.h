// Helpers shared by the files of the verify module only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrand::verify_detail {

// The system's description of `err` followed by " (os error N)".
std::string system_error_text(int err);
std::string lower_hex(const unsigned char* bytes, std::size_t count);
// SHA-256 of a short text, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

}  // namespace ostrand::verify_detail
