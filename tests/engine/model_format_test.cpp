// The GGUF header check on headers written byte by byte: what is accepted, what is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "engine/model_format.h"
#include "private_files.h"
#include "support/gguf_bytes.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

using namespace test;

using HeaderResult = std::expected<std::optional<std::string>, std::string>;

// Opens the file read-only and returns read_gguf_header's result: on success an optional
// architecture, on failure a message; fcntl with F_GETFD returns -1 on a closed descriptor, so the
// check shows the reader leaves the caller's descriptor open.
HeaderResult check_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  auto result = read_gguf_header(fd.get());
  EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1) << "the caller's descriptor must stay open";
  return result;
}

// Each call writes to its own temporary directory, which is removed when dir goes out of scope
// after the check.
HeaderResult check_bytes(const std::string& bytes) {
  TempDir dir;
  write_file(dir / "m.gguf", bytes);
  return check_file(dir / "m.gguf");
}

// One f32 tensor of 64 elements (8 bytes at one bit per element), architecture "llama".
GgufHeader base_header() {
  // The tensor entry is name, dimensions, type and offset; cases below change each of these and
  // data_size to move the tensor against alignment and file end.
  GgufHeader h;
  h.kvs = {kv_string("general.architecture", "llama")};
  h.tensors = {{"w", {64}, 0, 0}};
  h.data_size = 8;
  return h;
}

// architecture is compared only for accepted cases; nullopt there means the header is accepted but
// names no architecture.
struct HeaderCase {
  const char* name;
  std::function<void(GgufHeader&)> mutate;
  bool accepted;
  std::optional<std::string> architecture = std::nullopt;
};

// Each case mutates a fresh base header and expects either acceptance with the architecture
// reported in lower case, or the single kInvalidGgufHeader message whatever the cause.
TEST(GgufHeader, MutationTable) {
  const std::string k4096(4096, 'k');
  // Boundaries the table pins: versions 2 and 3 pass while 1 and 4 fail, counts of 65537 fail,
  // keys must be unique byte for byte, non-empty, free of NUL and at most 4096 bytes, the
  // architecture must be a UTF-8 string of 1 to 128 bytes, strings may reach 16 MiB, arrays
  // 8,000,000 elements, tensor names 1 to 63 bytes, tensors 1 to 4 non-zero dimensions.
  const std::vector<HeaderCase> cases = {
      {"valid", [](GgufHeader&) {}, true, "llama"},
      {"wrong magic", [](GgufHeader& h) { h.magic = "GGUG"; }, false},
      {"version 1", [](GgufHeader& h) { h.version = 1; }, false},
      {"version 2", [](GgufHeader& h) { h.version = 2; }, true, "llama"},
      {"version 4", [](GgufHeader& h) { h.version = 4; }, false},
      {"no tensors", [](GgufHeader& h) { h.tensors.clear(); h.data_size = 64; }, false},
      {"65537 tensors claimed", [](GgufHeader& h) { h.tensor_count = 65537; }, false},
      {"65537 pairs claimed", [](GgufHeader& h) { h.kv_count = 65537; }, false},
      {"no pairs", [](GgufHeader& h) { h.kvs.clear(); }, true, std::nullopt},
      {"keys differing in case",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("a.b", 1)); h.kvs.push_back(kv_u32("A.b", 1)); },
       true, "llama"},
      {"repeated key",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("a.b", 1)); h.kvs.push_back(kv_u32("a.b", 2)); },
       false},
      {"empty key", [](GgufHeader& h) { h.kvs.push_back(kv_u32("", 1)); }, false},
      {"key with NUL",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32(std::string("a\0b", 3), 1)); }, false},
      {"key of 4096 bytes", [&](GgufHeader& h) { h.kvs.push_back(kv_u32(k4096, 1)); }, true,
       "llama"},
      {"key of 4097 bytes", [&](GgufHeader& h) { h.kvs.push_back(kv_u32(k4096 + "k", 1)); },
       false},
      {"unknown value type",
       [](GgufHeader& h) { h.kvs.push_back({"x", 13, le32(0)}); }, false},
      {"mixed-case architecture",
       [](GgufHeader& h) { h.kvs[0] = kv_string("general.architecture", "LLaMA"); }, true,
       "llama"},
      {"upper-case encoder-only architecture",
       [](GgufHeader& h) { h.kvs[0] = kv_string("general.architecture", "T5"); }, true, "t5"},
      {"architecture as u32",
       [](GgufHeader& h) { h.kvs[0] = kv_u32("general.architecture", 5); }, false},
      {"architecture as array",
       [](GgufHeader& h) {
         // The architecture must be a plain string; an array holding that same string is refused.
         h.kvs[0] = kv_array("general.architecture", kGgufString, 1, gguf_string("llama"));
       },
       false},
      {"empty architecture",
       [](GgufHeader& h) { h.kvs[0] = kv_string("general.architecture", ""); }, false},
      {"architecture of 128 bytes",
       [](GgufHeader& h) { h.kvs[0] = kv_string("general.architecture", std::string(128, 'a')); },
       true, std::string(128, 'a')},
      {"architecture of 129 bytes",
       [](GgufHeader& h) { h.kvs[0] = kv_string("general.architecture", std::string(129, 'a')); },
       false},
      {"architecture not UTF-8",
       [](GgufHeader& h) { h.kvs[0] = kv_string("general.architecture", "ll\xff"); }, false},
      {"alignment 64",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("general.alignment", 64)); h.alignment = 64; },
       true, "llama"},
      {"alignment 1 with odd offset",
       [](GgufHeader& h) {
         // With an alignment of 1 every offset is aligned, so offset 3 passes; the data grows to
         // 11 bytes, 3 of padding plus the tensor's 8.
         h.kvs.push_back(kv_u32("general.alignment", 1));
         h.tensors[0].offset = 3;
         h.data_size = 11;
       },
       true, "llama"},
      {"alignment 0", [](GgufHeader& h) { h.kvs.push_back(kv_u32("general.alignment", 0)); },
       false},
      {"alignment 48", [](GgufHeader& h) { h.kvs.push_back(kv_u32("general.alignment", 48)); },
       false},
      {"alignment 8192",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("general.alignment", 8192)); }, false},
      {"alignment as u64",
       [](GgufHeader& h) { h.kvs.push_back({"general.alignment", kGgufU64, le64(32)}); }, false},
      {"string of 16 MiB",
       [](GgufHeader& h) { h.kvs.push_back(kv_string("s", std::string(16 << 20, 'x'))); }, true,
       "llama"},
      {"string of 16 MiB + 1",
       [](GgufHeader& h) { h.kvs.push_back(kv_string("s", std::string((16 << 20) + 1, 'x'))); },
       false},
      {"array of 8,000,000 u8",
       [](GgufHeader& h) {
         // 8,000,000 elements is the largest u8 array accepted; the next case adds one element and
         // is refused.
         h.kvs.push_back(kv_array("a", kGgufU8, 8'000'000, std::string(8'000'000, '\0')));
       },
       true, "llama"},
      {"array of 8,000,001 u8",
       [](GgufHeader& h) {
         // One element past the array limit, with a payload that matches the count, so only the
         // length causes the refusal.
         h.kvs.push_back(kv_array("a", kGgufU8, 8'000'001, std::string(8'000'001, '\0')));
       },
       false},
      {"array of strings",
       [](GgufHeader& h) {
         // String arrays are walked element by element, here the length-prefixed "x" followed by
         // "yz".
         h.kvs.push_back(kv_array("a", kGgufString, 2, gguf_string("x") + gguf_string("yz")));
       },
       true, "llama"},
      {"array of arrays",
       [](GgufHeader& h) { h.kvs.push_back(kv_array("a", kGgufArray, 0, "")); }, false},
      {"array of unknown type",
       [](GgufHeader& h) { h.kvs.push_back(kv_array("a", 13, 0, "")); }, false},
      {"tensor dimension 0", [](GgufHeader& h) { h.tensors[0].dims = {64, 0}; }, false},
      {"tensor without dimensions", [](GgufHeader& h) { h.tensors[0].dims = {}; }, false},
      {"tensor with 5 dimensions", [](GgufHeader& h) { h.tensors[0].dims = {2, 2, 2, 2, 4}; },
       false},
      {"element count over 2^63-1",
       [](GgufHeader& h) { h.tensors[0].dims = {1ull << 62, 2}; }, false},
      {"element count overflows", [](GgufHeader& h) { h.tensors[0].dims = {1ull << 32, 1ull << 32}; },
       false},
      {"ggml type 4", [](GgufHeader& h) { h.tensors[0].type = 4; }, false},
      {"ggml type 31", [](GgufHeader& h) { h.tensors[0].type = 31; }, false},
      {"ggml type 41", [](GgufHeader& h) { h.tensors[0].type = 41; }, true, "llama"},
      {"ggml type 43", [](GgufHeader& h) { h.tensors[0].type = 43; }, false},
      {"tensor name of 63 bytes", [](GgufHeader& h) { h.tensors[0].name = std::string(63, 't'); },
       true, "llama"},
      {"tensor name of 64 bytes", [](GgufHeader& h) { h.tensors[0].name = std::string(64, 't'); },
       false},
      {"empty tensor name", [](GgufHeader& h) { h.tensors[0].name = ""; }, false},
      {"repeated tensor name",
       [](GgufHeader& h) { h.tensors.push_back(h.tensors[0]); h.tensors[1].offset = 32; h.data_size = 40; },
       false},
      {"two tensors", [](GgufHeader& h) {
         // The second tensor starts at offset 32, which the default alignment accepts where 16 is
         // refused, and ends at 40, matching data_size.
         h.tensors.push_back({"v", {64}, 0, 32});
         h.data_size = 40;
       }, true, "llama"},
      {"offset off the alignment", [](GgufHeader& h) { h.tensors[0].offset = 16; h.data_size = 24; },
       false},
      {"offset overflows",
       [](GgufHeader& h) { h.tensors[0].offset = ~std::uint64_t{31}; }, false},
      {"tensor ends exactly at the file end",
       [](GgufHeader& h) { h.tensors[0].dims = {81}; h.data_size = 11; }, true, "llama"},
      {"tensor one byte past the file end",
       [](GgufHeader& h) { h.tensors[0].dims = {81}; h.data_size = 10; }, false},
      {"pair count beyond the content", [](GgufHeader& h) { h.kv_count = 2; }, false},
      {"string longer than the file",
       [](GgufHeader& h) { h.kvs.push_back({"s", kGgufString, le64(1000)}); }, false},
  };
  // Every case restarts from base_header, so no mutation carries over into the next.
  for (const auto& c : cases) {
    GgufHeader h = base_header();
    c.mutate(h);
    // For "tensor ends exactly at the file end", 81 elements at one bit each need 11 bytes, so
    // data_size 11 passes and 10 falls one byte short; 2^62 by 2 elements reaches 2^63 and fails,
    // and 2^32 by 2^32 overflows 64 bits.
    auto result = check_bytes(gguf_bytes(h));
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, c.architecture) << c.name;
    } else {
      // Every refusal in the table must give the same message, not a cause-specific one.
      EXPECT_EQ(result, std::unexpected(std::string(kInvalidGgufHeader))) << c.name;
    }
  }
}

// Shape values on which llama.cpp's loader or graph would assert: refused. Values that it
// reads without trouble, or refuses with an error of its own, pass.
TEST(GgufHeader, ModelShapeTable) {
  using Layers = std::vector<std::uint32_t>;
  // Encodes each value as a little-endian u32 and wraps them as a U32 array under the key.
  auto u32_array = [](const std::string& key, const Layers& values) {
    std::string payload;
    for (std::uint32_t v : values) payload += le32(v);
    return kv_array(key, kGgufU32, values.size(), payload);
  };
  // A two-block model of `arch` with 64-wide embeddings and 2 heads over 1 key/value head.
  auto shaped = [](const std::string& arch) {
    // The pairs sit at fixed indices: 0 architecture, 1 block count, 2 embedding length, 3 head
    // count, 4 key/value head count; mutations replace them by index. 64 wide over 2 heads gives a
    // head size of 32.
    GgufHeader h = base_header();
    h.kvs = {kv_string("general.architecture", arch), kv_u32(arch + ".block_count", 2),
             kv_u32(arch + ".embedding_length", 64), kv_u32(arch + ".attention.head_count", 2),
             kv_u32(arch + ".attention.head_count_kv", 1)};
    return h;
  };
  struct ShapeCase {
    const char* name;
    std::string arch;
    std::function<void(GgufHeader&)> mutate;
    bool accepted;
  };
  // Shape keys are read only under the architecture named by general.architecture, even when a key
  // comes before it, so the same value under another architecture's prefix is ignored; block
  // counts run from 1 to 512 and next-token layers may not exceed the blocks.
  const std::vector<ShapeCase> cases = {
      {"plausible llama", "llama", [](GgufHeader&) {}, true},
      {"block count 1", "llama", [](GgufHeader& h) { h.kvs[1] = kv_u32("llama.block_count", 1); }, true},
      {"block count 0", "llama", [](GgufHeader& h) { h.kvs[1] = kv_u32("llama.block_count", 0); }, false},
      {"block count 512", "mamba", [](GgufHeader& h) { h.kvs[1] = kv_u32("mamba.block_count", 512); }, true},
      {"block count 513", "mamba", [](GgufHeader& h) { h.kvs[1] = kv_u32("mamba.block_count", 513); }, false},
      {"block count 0 before the architecture", "llama",
       [](GgufHeader& h) { std::swap(h.kvs[0], h.kvs[1]); h.kvs[0] = kv_u32("llama.block_count", 0); },
       false},
      {"block count 0 of another architecture", "llama",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("qwen2.block_count", 0)); }, true},
      {"block count 0 as u64 (llama.cpp refuses the type itself)", "llama",
       [](GgufHeader& h) { h.kvs[1] = {"llama.block_count", kGgufU64, le64(0)}; }, true},
      {"next-token layers equal to the blocks", "llama",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("llama.nextn_predict_layers", 2)); }, true},
      {"next-token layers above the blocks", "llama",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("llama.nextn_predict_layers", 3)); }, false},
      {"1024 experts, 8 used", "llama",
       [](GgufHeader& h) {
         // Up to 1024 experts pass with 8 used; the next case shows 1025 is refused.
         h.kvs.push_back(kv_u32("llama.expert_count", 1024));
         h.kvs.push_back(kv_u32("llama.expert_used_count", 8));
       },
       true},
      {"1025 experts", "llama",
       [](GgufHeader& h) {
         h.kvs.push_back(kv_u32("llama.expert_count", 1025));
         h.kvs.push_back(kv_u32("llama.expert_used_count", 8));
       },
       false},
      {"more experts used than exist", "llama",
       [&](GgufHeader& h) {
         h.kvs.push_back(kv_u32("llama.expert_count", 4));
         // Per-layer used counts are checked each against the expert count: 5 used of 4 experts is
         // refused.
         h.kvs.push_back(u32_array("llama.expert_used_count", {2, 5}));
       },
       false},
      {"experts used per layer of the wrong length (llama.cpp refuses it itself)", "llama",
       [&](GgufHeader& h) { h.kvs.push_back(u32_array("llama.expert_used_count", {1, 1, 1})); },
       true},
      {"8 experts in 4 groups, 2 used", "llama",
       [](GgufHeader& h) {
         // Four groups of 2 experts each, with 2 of the 4 groups used, is accepted.
         h.kvs.push_back(kv_u32("llama.expert_count", 8));
         h.kvs.push_back(kv_u32("llama.expert_used_count", 2));
         h.kvs.push_back(kv_u32("llama.expert_group_count", 4));
         h.kvs.push_back(kv_u32("llama.expert_group_used_count", 2));
       },
       true},
      {"8 experts in 3 groups", "llama",
       [](GgufHeader& h) {
         // Three groups do not divide 8 experts, so the header is refused.
         h.kvs.push_back(kv_u32("llama.expert_count", 8));
         h.kvs.push_back(kv_u32("llama.expert_used_count", 2));
         h.kvs.push_back(kv_u32("llama.expert_group_count", 3));
         h.kvs.push_back(kv_u32("llama.expert_group_used_count", 1));
       },
       false},
      {"every group used", "llama",
       [](GgufHeader& h) {
         // Using all 4 groups is refused, while 2 of 4 passes.
         h.kvs.push_back(kv_u32("llama.expert_count", 8));
         h.kvs.push_back(kv_u32("llama.expert_used_count", 2));
         h.kvs.push_back(kv_u32("llama.expert_group_count", 4));
         h.kvs.push_back(kv_u32("llama.expert_group_used_count", 4));
       },
       false},
      {"one expert, one used, in a dense hunyuan", "hunyuan-dense",
       [](GgufHeader& h) {
         // This architecture passes with a single expert that is always used.
         h.kvs.push_back(kv_u32("hunyuan-dense.expert_count", 1));
         h.kvs.push_back(kv_u32("hunyuan-dense.expert_used_count", 1));
       },
       true},
      {"rope scaling longrope", "llama",
       [](GgufHeader& h) { h.kvs.push_back(kv_string("llama.rope.scaling.type", "longrope")); }, true},
      {"rope scaling with a longer name", "llama",
       [](GgufHeader& h) { h.kvs.push_back(kv_string("llama.rope.scaling.type", "longropes")); }, false},
      {"rope scaling empty", "llama",
       [](GgufHeader& h) { h.kvs.push_back(kv_string("llama.rope.scaling.type", "")); }, false},
      {"no heads", "qwen2",
       [](GgufHeader& h) { h.kvs[3] = kv_u32("qwen2.attention.head_count", 0); }, false},
      {"no heads in a model without attention", "mamba",
       [](GgufHeader& h) { h.kvs[3] = kv_u32("mamba.attention.head_count", 0); }, true},
      {"heads per layer, none in the second", "llama",
       [&](GgufHeader& h) { h.kvs[3] = u32_array("llama.attention.head_count", {2, 0}); }, true},
      {"heads per layer, none in the first", "gemma3",
       [&](GgufHeader& h) { h.kvs[3] = u32_array("gemma3.attention.head_count", {0, 2}); }, false},
      {"4 heads over 2", "qwen3",
       [](GgufHeader& h) {
         // Four heads over 2 key/value heads divides evenly; the head size drops to 64 / 4 = 16.
         h.kvs[3] = kv_u32("qwen3.attention.head_count", 4);
         h.kvs[4] = kv_u32("qwen3.attention.head_count_kv", 2);
       },
       true},
      {"key/value heads per layer that do not divide", "qwen3",
       [&](GgufHeader& h) { h.kvs[4] = u32_array("qwen3.attention.head_count_kv", {1, 3}); }, false},
      {"key/value heads of another architecture", "llama",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("qwen2.attention.head_count_kv", 3)); }, true},
      {"head size 32 given in full", "qwen2",
       [](GgufHeader& h) {
         // Key, value and rotary lengths of 32 all equal the derived head size of 64 / 2, so
         // stating them explicitly changes nothing.
         h.kvs.push_back(kv_u32("qwen2.attention.key_length", 32));
         h.kvs.push_back(kv_u32("qwen2.attention.value_length", 32));
         h.kvs.push_back(kv_u32("qwen2.rope.dimension_count", 32));
       },
       true},
      {"value length apart from the key length", "llama",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("llama.attention.value_length", 16)); }, false},
      {"rotary dimensions below the head size", "qwen3",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("qwen3.rope.dimension_count", 16)); }, false},
      {"gemma rotary dimensions below the head size", "gemma",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("gemma.rope.dimension_count", 16)); }, true},
      {"gemma3 rotary dimensions above the head size", "gemma3",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("gemma3.rope.dimension_count", 64)); }, false},
      {"gemma2 odd rotary dimensions", "gemma2",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("gemma2.rope.dimension_count", 31)); }, false},
      {"odd head size", "llama",
       [](GgufHeader& h) { h.kvs[2] = kv_u32("llama.embedding_length", 66); }, false},
      {"gemma4 with separate sliding-window head sizes", "gemma4",
       [](GgufHeader& h) {
         // Separate sliding-window key and value lengths pass when they are equal.
         h.kvs.push_back(kv_u32("gemma4.attention.key_length_swa", 16));
         h.kvs.push_back(kv_u32("gemma4.attention.value_length_swa", 16));
       },
       true},
      {"gemma4 sliding-window key length apart from its value length", "gemma4",
       [](GgufHeader& h) {
         // A sliding-window key length of 16 against a value length of 32 is refused.
         h.kvs.push_back(kv_u32("gemma4.attention.key_length_swa", 16));
         h.kvs.push_back(kv_u32("gemma4.attention.value_length_swa", 32));
       },
       false},
      {"gemma2 with every layer windowed", "gemma2",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("gemma2.attention.sliding_window_pattern", 0)); },
       true},
      {"gemma2 without a windowed layer", "gemma2",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("gemma2.attention.sliding_window_pattern", 1)); },
       false},
      {"gemma3 without a window, period 1", "gemma3",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("gemma3.attention.sliding_window_pattern", 1)); },
       true},
      {"gemma3 with a window but no windowed layer", "gemma3",
       [](GgufHeader& h) {
         // A 512 window with a period of 1 leaves no windowed layer and is refused, though a
         // period of 1 without a window passes.
         h.kvs.push_back(kv_u32("gemma3.attention.sliding_window", 512));
         h.kvs.push_back(kv_u32("gemma3.attention.sliding_window_pattern", 1));
       },
       false},
      {"gemma3 with its only windowed layers as next-token layers", "gemma3",
       [](GgufHeader& h) {
         // With 2 blocks and 2 next-token layers, the case's windowed layers are all next-token
         // layers, which is refused.
         h.kvs.push_back(kv_u32("gemma3.attention.sliding_window", 512));
         h.kvs.push_back(kv_u32("gemma3.nextn_predict_layers", 2));
       },
       false},
      {"gemma4 with a windowed layer", "gemma4",
       [](GgufHeader& h) {
         // A per-layer bool array marks the first of the 2 layers as windowed.
         h.kvs.push_back(kv_array("gemma4.attention.sliding_window_pattern", kGgufBool, 2,
                                  std::string("\x01\x00", 2)));
       },
       true},
      {"gemma4 without a windowed layer", "gemma4",
       [](GgufHeader& h) {
         // A bool array with no layer marked windowed is refused, as is the single value 0 in the
         // next case.
         h.kvs.push_back(kv_array("gemma4.attention.sliding_window_pattern", kGgufBool, 2,
                                  std::string("\x00\x00", 2)));
       },
       false},
      {"gemma4 without a windowed layer, given once", "gemma4",
       [](GgufHeader& h) { h.kvs.push_back(kv_u32("gemma4.attention.sliding_window_pattern", 0)); },
       false},
      {"gemma4 with one block", "gemma4",
       [](GgufHeader& h) { h.kvs[1] = kv_u32("gemma4.block_count", 1); }, false},
      {"gemma4 sharing all but two layers' caches", "gemma4",
       [](GgufHeader& h) {
         // Six blocks with 4 sharing caches leave 2 with caches of their own, which passes.
         h.kvs[1] = kv_u32("gemma4.block_count", 6);
         h.kvs.push_back(kv_u32("gemma4.attention.shared_kv_layers", 4));
       },
       true},
      {"gemma4 sharing all but one", "gemma4",
       [](GgufHeader& h) {
         // Sharing 5 of 6 leaves only one layer with its own cache and is refused.
         h.kvs[1] = kv_u32("gemma4.block_count", 6);
         h.kvs.push_back(kv_u32("gemma4.attention.shared_kv_layers", 5));
       },
       false},
  };
  for (const auto& c : cases) {
    GgufHeader h = shaped(c.arch);
    c.mutate(h);
    auto result = check_bytes(gguf_bytes(h));
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << c.name;
      // Accepted shape cases return the architecture exactly as written, all in lower case here.
      EXPECT_EQ(*result, std::optional<std::string>(c.arch)) << c.name;
    } else {
      EXPECT_EQ(result, std::unexpected(std::string(kInvalidGgufHeader))) << c.name;
    }
  }
}

TEST(GgufHeader, FileSizeBounds) {
  std::string valid = gguf_bytes(base_header());
  // A 24-byte prefix holds GGUF's fixed fields (magic, version and two 64-bit counts) but none of
  // the declared pairs or tensors, so it is refused like the 23-byte one.
  EXPECT_EQ(check_bytes(valid.substr(0, 23)), std::unexpected(std::string(kInvalidGgufHeader)));
  EXPECT_EQ(check_bytes(valid.substr(0, 24)), std::unexpected(std::string(kInvalidGgufHeader)));
  // Pins the refusal text at 35 characters.
  EXPECT_EQ(std::string(kInvalidGgufHeader).size(), 35u);

  // A directory is not a regular file.
  TempDir dir;
  // O_DIRECTORY makes the open succeed only on a directory, which the reader must refuse as not a
  // regular file.
  UniqueFd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(read_gguf_header(d.get()).has_value());
}

// Only the first 64 MiB are ever read: four skipped strings of 16 MiB push the tensor infos
// past it even though the file is larger, while three leave them inside.
TEST(GgufHeader, ReadBudgetOf64MiB) {
  // Three 16 MiB strings plus the rest of the header stay within the 64 MiB read limit; four push
  // the tensor infos past it.
  for (int strings : {3, 4}) {
    GgufHeader h = base_header();
    for (int i = 0; i < strings; ++i) {
      h.kvs.push_back(kv_string("s" + std::to_string(i), std::string(16 << 20, 'x')));
    }
    // 16 MiB of tensor data makes the file larger than 64 MiB in both cases, so only the read
    // limit decides.
    h.data_size = 16 << 20;  // the file is well over 64 MiB either way
    auto result = check_bytes(gguf_bytes(h));
    if (strings == 3) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, std::optional<std::string>("llama"));
    } else {
      EXPECT_EQ(result, std::unexpected(std::string(kInvalidGgufHeader)));
    }
  }
}

TEST(GgufHeader, EncoderOnlyArchitectures) {
  // Names must match exactly: a longer name such as "t5x", or an empty one, is not encoder-only.
  for (const char* name : {"t5", "mt5", "t5encoder"}) EXPECT_TRUE(is_encoder_only_architecture(name));
  for (const char* name : {"llama", "qwen2", "t5x", ""}) EXPECT_FALSE(is_encoder_only_architecture(name));
}

}  // namespace
}  // namespace ostrand
