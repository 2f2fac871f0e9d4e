// Writes GGUF headers byte by byte, including malformed ones that ggml's own writer refuses
// to produce: counts that disagree with the content, unknown types, bad alignments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::test {

// GGUF value types.
enum GgufType : std::uint32_t {
  kGgufU8 = 0, kGgufI8 = 1, kGgufU16 = 2, kGgufI16 = 3, kGgufU32 = 4, kGgufI32 = 5,
  kGgufF32 = 6, kGgufBool = 7, kGgufString = 8, kGgufArray = 9, kGgufU64 = 10,
  kGgufI64 = 11, kGgufF64 = 12,
};

std::string le32(std::uint32_t v);
std::string le64(std::uint64_t v);
// u64 length, then the bytes.
std::string gguf_string(std::string_view s);

struct GgufKv {
  std::string key;
  std::uint32_t type = kGgufString;
  std::string value;  // the value's encoded bytes, written as given
};

GgufKv kv_string(std::string key, std::string_view value);
GgufKv kv_u32(std::string key, std::uint32_t value);
// An array header (element type, count) followed by `payload` as given.
GgufKv kv_array(std::string key, std::uint32_t element_type, std::uint64_t count,
                std::string payload);

struct GgufTensor {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t type = 0;  // ggml type number (0 = f32)
  std::uint64_t offset = 0;
};

struct GgufHeader {
  std::string magic = "GGUF";
  std::uint32_t version = 3;
  std::optional<std::uint64_t> tensor_count;  // default: tensors.size()
  std::optional<std::uint64_t> kv_count;      // default: kvs.size()
  std::vector<GgufKv> kvs;
  std::vector<GgufTensor> tensors;
  std::uint64_t alignment = 32;  // the data section starts at the next multiple
  std::uint64_t data_size = 0;   // zero bytes after the aligned header
};

// The header's bytes, padded to `alignment`, followed by `data_size` zero bytes.
std::string gguf_bytes(const GgufHeader& header);

// A header-valid GGUF file: the key general.architecture and one small f32 tensor whose data
// lies inside the file.
std::string tiny_gguf_with_architecture(std::string_view architecture);

}  // namespace ostrand::test
