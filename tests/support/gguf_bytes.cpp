/*
 * Builds GGUF file images as byte strings, including headers whose stated counts disagree with
 * their content. Little-endian helpers feed length-prefixed strings and key/value records, and
 * gguf_bytes joins magic, version, counts, records, tensor infos, zero padding and a zero-filled
 * data section.
 */
#include "support/gguf_bytes.h"

namespace ostrand::test {

// Byte i holds bits 8i to 8i+7, so le32(1) is 01 00 00 00 whatever the host's byte order.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string gguf_string(std::string_view s) { return le64(s.size()) + std::string(s); }

GgufKv kv_string(std::string key, std::string_view value) {
  return {std::move(key), kGgufString, gguf_string(value)};
}

GgufKv kv_u32(std::string key, std::uint32_t value) {
  return {std::move(key), kGgufU32, le32(value)};
}

GgufKv kv_array(std::string key, std::uint32_t element_type, std::uint64_t count,
                std::string payload) {
  return {std::move(key), kGgufArray, le32(element_type) + le64(count) + std::move(payload)};
}

std::string gguf_bytes(const GgufHeader& h) {
  // Explicit counts win over the vectors: two kvs with kv_count 5 still announce 5 records while
  // only two follow.
  std::string out = h.magic + le32(h.version) + le64(h.tensor_count.value_or(h.tensors.size())) +
                    le64(h.kv_count.value_or(h.kvs.size()));
  for (const auto& kv : h.kvs) out += gguf_string(kv.key) + le32(kv.type) + kv.value;
  for (const auto& t : h.tensors) {
    out += gguf_string(t.name) + le32(static_cast<std::uint32_t>(t.dims.size()));
    for (auto d : t.dims) out += le64(d);
    out += le32(t.type) + le64(t.offset);
  }
  // Alignment 0 skips padding; a 70-byte header with alignment 32 gets 26 zero bytes, ending at
  // 96.
  if (h.alignment > 0 && out.size() % h.alignment != 0) {
    out.append(h.alignment - out.size() % h.alignment, '\0');
  }
  out.append(h.data_size, '\0');
  return out;
}

std::string tiny_gguf_with_architecture(std::string_view architecture) {
  GgufHeader header;
  header.kvs = {kv_string("general.architecture", architecture)};
  // Eight f32 values fill exactly the 32 data bytes at offset 0, so the tensor's data ends at the
  // file's end.
  header.tensors = {GgufTensor{"w", {8}, 0, 0}};
  header.data_size = 32;
  return gguf_bytes(header);
}

}  // namespace ostrand::test
