// Helpers shared by the files of the verify module only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrand::verify_detail {

// SHA-256 of a short text, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

}  // namespace ostrand::verify_detail
