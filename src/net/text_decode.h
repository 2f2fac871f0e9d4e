// Lossy UTF-8 decoding of bytes received from the network.
#pragma once

#include <string>
#include <string_view>

namespace ostrand {

// Returns `bytes` with each invalid UTF-8 sequence replaced by U+FFFD (one per maximal
// invalid subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrand
