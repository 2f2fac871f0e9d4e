// GGUF model files made by the tests themselves, written through ggml's gguf writer with the
// tokenizer of one of llama.cpp's vocabulary-only files. Nothing is downloaded.
//
// Two kinds:
// - scripted models: one-hot token embeddings, zeroed attention and feed-forward outputs and
//   an output matrix that maps each scripted token to its successor, so a greedy decode
//   follows the successor map exactly;
// - random models: random weights of any shape (up to benchmark size), stored as F32, F16,
//   Q8_0 or Q4_0, for loads, speed measurements and the benchmark.
//
// The same code backs the `ostrand-make-model` tool of the build directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrand::test {

// A vocabulary-only file of llama.cpp's models/ directory. The architecture of a generated
// model follows it: "llama" for LlamaSpm and Gemma4, "qwen2" for Qwen2 and Qwen35 (their
// tokenizers load on any architecture; the real Qwen 3.5 and Gemma 4 graphs are not built).
enum class Vocab { LlamaSpm, Qwen2, Qwen35, Gemma4 };

// "llama-spm", "qwen2", "qwen35", "gemma-4" (the file name between "ggml-vocab-" and ".gguf").
std::string_view vocab_name(Vocab vocab);
std::optional<Vocab> vocab_from_name(std::string_view name);
std::filesystem::path vocab_file(Vocab vocab);

// The id of the token whose text is exactly `piece` ("▁Hello", "<|im_end|>"), or none.
std::optional<std::int32_t> vocab_token_id(Vocab vocab, std::string_view piece);
std::int32_t vocab_size(Vocab vocab);  // 0 when the vocabulary file cannot be read

// Which chat template the file carries under "tokenizer.chat_template".
struct ChatTemplate {
  enum class Kind { None, FromVocab, Given };
  Kind kind = Kind::None;
  std::string text;  // used only with Given

  static ChatTemplate none() { return {}; }
  static ChatTemplate from_vocab() { return {Kind::FromVocab, {}}; }
  static ChatTemplate given(std::string t) { return {Kind::Given, std::move(t)}; }
};

struct ScriptedModelSpec {
  Vocab vocab = Vocab::LlamaSpm;
  // token id -> the token a greedy decode produces after it. Ids must lie in the vocabulary.
  std::map<std::int32_t, std::int32_t> successors;
  // The successor of every token outside the map; none leaves those tokens with a zero
  // embedding, so all their logits tie (the reply after them is then undefined).
  std::optional<std::int32_t> fallback;
  ChatTemplate chat_template = ChatTemplate::none();
  std::uint32_t context_length = 2048;  // "<arch>.context_length"; 0 is allowed
  std::uint32_t block_count = 1;
};

// llama-spm: "\n" (13) -> "▁Hello" (15043) -> "▁world" (3186) -> "</s>" (2).
ScriptedModelSpec hello_world_spec();

// A metadata value written after the generated keys, replacing one of them or adding one: a
// uint32, a string, or a uint32 array (one value per layer).
struct MetadataValue {
  std::string key;
  std::variant<std::uint32_t, std::string, std::vector<std::uint32_t>> value;
};

enum class WeightType { F32, F16, Q8_0, Q4_0 };
std::string_view weight_type_name(WeightType type);  // "f32", "f16", "q8_0", "q4_0"
std::optional<WeightType> weight_type_from_name(std::string_view name);

struct RandomModelSpec {
  Vocab vocab = Vocab::LlamaSpm;
  std::uint32_t n_embd = 64;
  std::uint32_t n_layer = 2;
  std::uint32_t n_head = 2;
  std::uint32_t n_head_kv = 1;
  std::uint32_t n_ff = 128;
  std::uint32_t context_length = 2048;
  // Matrices use this type; norms and biases stay F32. n_embd and n_ff must be multiples of
  // 32 for the quantised types.
  WeightType type = WeightType::F16;
  bool tied_embeddings = false;  // no output.weight: llama.cpp reuses token_embd
  std::uint64_t seed = 1;
  ChatTemplate chat_template = ChatTemplate::none();
  // "general.architecture" and the prefix of the shape keys; empty: the vocabulary's.
  std::string architecture;
  std::vector<MetadataValue> metadata;  // written last, in this order
};

// A few MB, loads in well under a second.
RandomModelSpec tiny_random_spec();
// Qwen2.5-0.5B shapes (494 M parameters, qwen2 vocabulary, tied embeddings), Q4_0: ~284 MB.
RandomModelSpec benchmark_random_spec();

struct ModelFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// Both write `path` (replacing it) with mode 0600 and return its size, or an error text.
std::expected<ModelFile, std::string> write_scripted_model(const std::filesystem::path& path,
                                                           const ScriptedModelSpec& spec);
std::expected<ModelFile, std::string> write_random_model(const std::filesystem::path& path,
                                                         const RandomModelSpec& spec);

// Lower-case hex SHA-256 of a file (OpenSSL EVP), or an error text.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

}  // namespace ostrand::test
