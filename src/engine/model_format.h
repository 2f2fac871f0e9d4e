// A strictly bounded reader of GGUF headers: the engine checks a model file with it before
// llama.cpp's own parser ever sees the file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand {

// The one refusal of a header, whatever its cause (35 bytes).
inline constexpr const char* kInvalidGgufHeader = "Invalid or unsupported GGUF header.";
inline constexpr const char* kEncoderOnlyModel =
    "This model cannot chat in this app. Choose the recommended Qwen chat model instead.";

// Checks the GGUF header of the open file `fd` through a duplicate descriptor of its own
// (the caller's descriptor stays open; its file position is left unspecified, since the
// duplicate shares it). Result: the "general.architecture" value, ASCII-lower-cased, or
// nothing when the header has none; or kInvalidGgufHeader. Reads at most 64 MiB and never
// writes.
std::expected<std::optional<std::string>, std::string> read_gguf_header(int fd);

// The architectures that only encode ("t5", "mt5", "t5encoder"), compared after the
// lower-casing of read_gguf_header; load_model refuses them with kEncoderOnlyModel.
bool is_encoder_only_architecture(std::string_view architecture);

}  // namespace ostrand
