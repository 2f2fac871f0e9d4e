// The command's two output streams. Standard output carries the result, so a result that
// could not be written fails the command; standard error carries notices, timings and the
// failure itself, and a write there that fails is dropped, since nothing is left to tell.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ostrand {

// Writes `text` and a newline to standard output, all of it, before returning. On failure
// the error is the system's error text ("No space left on device (os error 28)").
std::expected<void, std::string> print_result_line(std::string_view text);

// Writes `text` and a newline to standard error; a failure changes nothing.
void print_diagnostic_line(std::string_view text);

}  // namespace ostrand
