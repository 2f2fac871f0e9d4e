// Removes secrets (private keys, bearer tokens, credential values, access tokens, 64-digit
// hex strings) from a text before the text is stored anywhere.
#pragma once

#include <string>
#include <string_view>

namespace ostrand {

// Applies the five redaction rules in order and returns the result; the input is not changed.
// Bytes that are not valid UTF-8 are replaced by U+FFFD first. Safe to call from any thread.
std::string redact(std::string_view text);

}  // namespace ostrand
