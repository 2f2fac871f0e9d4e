#include "engine/model_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "private_files.h"
#include "text_util.h"

namespace ostrand {
namespace {

constexpr std::uint64_t kMinFileSize = 24;
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 40;
constexpr std::uint64_t kMaxReadBudget = 64ull << 20;
constexpr std::uint64_t kMaxTensors = 65536;
constexpr std::uint64_t kMaxKeyValues = 65536;
constexpr std::uint64_t kMaxKeyLength = 4096;
constexpr std::uint64_t kMaxArchitectureLength = 128;
constexpr std::uint32_t kMaxAlignment = 4096;
constexpr std::uint64_t kDefaultAlignment = 32;
constexpr std::uint64_t kMaxSkippedString = 16ull << 20;
constexpr std::uint64_t kMaxArrayElements = 8'000'000;
constexpr std::uint64_t kMaxTensorNameLength = 63;
constexpr std::uint32_t kMaxDimensions = 4;
constexpr std::uint64_t kMaxElementCount = (std::uint64_t{1} << 63) - 1;
constexpr std::size_t kBufferSize = 8192;

constexpr std::uint32_t kTypeUint32 = 4;
constexpr std::uint32_t kTypeInt32 = 5;
constexpr std::uint32_t kTypeBool = 7;
constexpr std::uint32_t kTypeString = 8;
constexpr std::uint32_t kTypeArray = 9;

// llama.cpp's LLAMA_MAX_LAYERS and LLAMA_MAX_EXPERTS: its loader asserts (and so ends the
// process) on a block count of 0 or above the first, and on an expert count above the second.
constexpr std::uint32_t kMaxLayers = 512;
constexpr std::uint32_t kMaxExperts = 1024;

// Bytes of one value of a fixed-size GGUF type; 0 for string, array and unknown types.
std::uint64_t fixed_value_size(std::uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

// The ggml tensor types that the linked ggml defines (4, 5, 31-33 and 36-38 are retired).
bool is_known_ggml_type(std::uint32_t type) {
  if (type > 42) return false;
  return !(type == 4 || type == 5 || (type >= 31 && type <= 33) || (type >= 36 && type <= 38));
}

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Reads the file front to back through one 8 KiB buffer; every consumed byte is charged to
// the budget first, so the header can never make us read more than the budget allows.
class BoundedReader {
 public:
  BoundedReader(int fd, std::uint64_t budget) : fd_(fd), initial_(budget), remaining_(budget) {}

  std::uint64_t position() const { return initial_ - remaining_; }

  bool read(void* out, std::size_t n) {
    if (n > remaining_) return false;
    remaining_ -= n;
    auto* dest = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (begin_ == end_ && !fill()) return false;
      std::size_t take = std::min(n, end_ - begin_);
      std::memcpy(dest, buffer_.data() + begin_, take);
      begin_ += take;
      dest += take;
      n -= take;
    }
    return true;
  }

  bool skip(std::uint64_t n) {
    if (n > remaining_) return false;
    remaining_ -= n;
    while (n > 0) {
      if (begin_ == end_ && !fill()) return false;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
      begin_ += take;
      n -= take;
    }
    return true;
  }

  bool read_u32(std::uint32_t& v) {
    unsigned char b[4];
    if (!read(b, sizeof b)) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
    return true;
  }

  bool read_u64(std::uint64_t& v) {
    unsigned char b[8];
    if (!read(b, sizeof b)) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return true;
  }

  // A GGUF string of at most `limit` bytes.
  bool read_string(std::uint64_t limit, std::string& out) {
    std::uint64_t length = 0;
    if (!read_u64(length) || length > limit) return false;
    out.resize(static_cast<std::size_t>(length));
    return read(out.data(), out.size());
  }

 private:
  bool fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // a read error, or the file ended early
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::uint64_t initial_;
  std::uint64_t remaining_;
  std::array<unsigned char, kBufferSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

bool skip_string(BoundedReader& in) {
  std::uint64_t length = 0;
  return in.read_u64(length) && length <= kMaxSkippedString && in.skip(length);
}

bool skip_value(BoundedReader& in, std::uint32_t type) {
  if (type == kTypeString) return skip_string(in);
  if (type == kTypeArray) {
    std::uint32_t element_type = 0;
    std::uint64_t count = 0;
    if (!in.read_u32(element_type) || !in.read_u64(count)) return false;
    if (element_type == kTypeArray || count > kMaxArrayElements) return false;
    if (element_type == kTypeString) {
      for (std::uint64_t i = 0; i < count; ++i) {
        if (!skip_string(in)) return false;
      }
      return true;
    }
    std::uint64_t size = fixed_value_size(element_type);
    std::uint64_t total = 0;
    if (size == 0 || __builtin_mul_overflow(count, size, &total)) return false;
    return in.skip(total);
  }
  std::uint64_t size = fixed_value_size(type);
  return size != 0 && in.skip(size);
}


// The metadata keys, after their "{arch}." prefix, whose values llama.cpp's loader turns into
// the model's shape with assertions instead of errors. Their values are kept while the header
// is read (the architecture may come after them) and judged once it is known.
constexpr std::string_view kShapeSuffixes[] = {
    "block_count",           "nextn_predict_layers",      "embedding_length",
    "expert_count",          "expert_used_count",         "expert_group_count",
    "expert_group_used_count", "attention.head_count",    "attention.head_count_kv",
    "attention.key_length",  "attention.value_length",    "attention.key_length_swa",
    "attention.value_length_swa", "attention.shared_kv_layers", "rope.dimension_count",
    "rope.scaling.type",     "attention.sliding_window",  "attention.sliding_window_pattern",
};

// The longest rope scaling type llama.cpp knows ("longrope"); a longer text is kept cut,
// which still tells it apart from every known name.
constexpr std::uint64_t kMaxKeptText = 16;

bool is_shape_key(std::string_view key) {
  for (std::string_view suffix : kShapeSuffixes) {
    if (key.size() > suffix.size() && key.ends_with(suffix) &&
        key[key.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// A shape value as llama.cpp would read it: a uint32 scalar, an array of at most kMaxLayers
// uint32, int32 or bool elements (its per-layer form), or a string. Values of any other type
// or length make llama.cpp's loader throw, which it reports as a failed load; they are kept
// as `unreadable` and the rules that need them are not applied.
struct ShapeValue {
  enum class Kind { Unreadable, Scalar, PerLayer, Text };
  Kind kind = Kind::Unreadable;
  std::uint32_t scalar = 0;
  std::uint32_t element_type = 0;
  std::uint64_t count = 0;
  std::string bytes;  // the array's elements as stored, or the text (cut at kMaxKeptText)

  std::uint32_t element(std::uint64_t i) const {
    if (element_type == kTypeBool) return bytes[i] != 0 ? 1 : 0;
    std::uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[i * 4 + b]);
    return v;
  }
};

bool read_shape_value(BoundedReader& in, std::uint32_t type, ShapeValue& out) {
  if (type == kTypeUint32) {
    out.kind = ShapeValue::Kind::Scalar;
    return in.read_u32(out.scalar);
  }
  if (type == kTypeString) {
    std::uint64_t length = 0;
    if (!in.read_u64(length) || length > kMaxSkippedString) return false;
    const std::uint64_t kept = std::min(length, kMaxKeptText + 1);
    out.kind = ShapeValue::Kind::Text;
    out.bytes.resize(static_cast<std::size_t>(kept));
    return in.read(out.bytes.data(), out.bytes.size()) && in.skip(length - kept);
  }
  if (type == kTypeArray) {
    std::uint32_t element_type = 0;
    std::uint64_t count = 0;
    if (!in.read_u32(element_type) || !in.read_u64(count)) return false;
    const bool per_layer = element_type == kTypeUint32 || element_type == kTypeInt32 ||
                           element_type == kTypeBool;
    if (!per_layer || count > kMaxLayers) {
      // Refused or skipped exactly as any other array.
      if (element_type == kTypeArray || count > kMaxArrayElements) return false;
      if (element_type == kTypeString) {
        for (std::uint64_t i = 0; i < count; ++i) {
          if (!skip_string(in)) return false;
        }
        return true;
      }
      const std::uint64_t size = fixed_value_size(element_type);
      std::uint64_t total = 0;
      if (size == 0 || __builtin_mul_overflow(count, size, &total)) return false;
      return in.skip(total);
    }
    out.kind = ShapeValue::Kind::PerLayer;
    out.element_type = element_type;
    out.count = count;
    out.bytes.resize(static_cast<std::size_t>(count * fixed_value_size(element_type)));
    return in.read(out.bytes.data(), out.bytes.size());
  }
  return skip_value(in, type);
}

using ShapeValues = std::unordered_map<std::string, ShapeValue>;

// The architecture's shape values, read the way llama.cpp's loader reads them.
class ModelShape {
 public:
  ModelShape(const ShapeValues& values, std::string_view architecture)
      : values_(values), prefix_(std::string(architecture) + ".") {}

  // A uint32 key: its value, `fallback` when it is absent, nothing when it is unreadable.
  std::optional<std::uint32_t> scalar(std::string_view suffix, std::uint32_t fallback) const {
    const ShapeValue* v = find(suffix);
    if (v == nullptr) return fallback;
    if (v->kind != ShapeValue::Kind::Scalar) return std::nullopt;
    return v->scalar;
  }

  // A key given either once for all `n_layer` layers or as one value per layer, into `out`;
  // `out` is left as it is when the key is absent. False when llama.cpp would refuse its type
  // or length.
  bool per_layer(std::string_view suffix, std::uint32_t n_layer,
                 std::vector<std::uint32_t>& out) const {
    const ShapeValue* v = find(suffix);
    if (v == nullptr) return true;
    if (v->kind == ShapeValue::Kind::Scalar) {
      out.assign(n_layer, v->scalar);
      return true;
    }
    if (v->kind != ShapeValue::Kind::PerLayer || v->count != n_layer) return false;
    out.resize(n_layer);
    for (std::uint32_t i = 0; i < n_layer; ++i) out[i] = v->element(i);
    return true;
  }

  const ShapeValue* find(std::string_view suffix) const {
    const auto it = values_.find(prefix_ + std::string(suffix));
    return it == values_.end() ? nullptr : &it->second;
  }

 private:
  const ShapeValues& values_;
  std::string prefix_;
};

// Dense transformer families whose graphs llama.cpp builds with grouped-query attention and
// rotary positions: the first layer has heads, and each layer's query heads split evenly over
// its key/value heads (llama.cpp asserts on the split, or divides by the head count).
bool is_attention_family(std::string_view a) {
  return a == "llama" || a == "qwen2" || a == "qwen2moe" || a == "qwen3" || a == "qwen3moe" ||
         a == "gemma" || a == "gemma2" || a == "gemma3" || a == "gemma4";
}

// Of those, the ones whose graph asserts that key, value and rotary dimensions per head agree.
bool has_uniform_head_size(std::string_view a) {
  return a == "llama" || a == "qwen2" || a == "qwen2moe" || a == "qwen3" || a == "qwen3moe";
}

// The gemma families that keep a separate cache for their sliding-window layers: llama.cpp
// asserts, when it creates that cache, that at least one of the `n_layer` layers (those
// before the next-token layers) is such a layer.
bool has_sliding_window_layer(const ModelShape& shape, std::string_view a, std::uint32_t n_layer) {
  if (a == "gemma2" || a == "gemma3") {
    if (a == "gemma3") {
      // gemma3 has the separate cache only when its window is given and not 0.
      const auto window = shape.scalar("attention.sliding_window", 0);
      if (!window || *window == 0) return true;
    }
    // Read as a uint32 period p (an array is ignored and the default kept): every layer but
    // each p-th one has a sliding window, so p = 1 gives none; p = 0 gives all.
    const auto period = shape.scalar("attention.sliding_window_pattern", a == "gemma2" ? 2 : 6);
    return n_layer > 0 && (!period || *period != 1);
  }
  if (a == "gemma4") {
    // One flag per layer, or one value for all; llama.cpp refuses a missing or malformed one.
    std::vector<std::uint32_t> pattern;
    if (!shape.per_layer("attention.sliding_window_pattern", n_layer, pattern) ||
        shape.find("attention.sliding_window_pattern") == nullptr) {
      return true;
    }
    return std::any_of(pattern.begin(), pattern.end(), [](std::uint32_t v) { return v != 0; });
  }
  return true;
}

// True when llama.cpp can take the model's shape without an assertion failing (or a division
// by zero) while it loads the model, builds its graph or computes. Shape values that
// llama.cpp refuses with an error of its own are left to it.
bool shape_is_plausible(const ShapeValues& values, std::string_view architecture) {
  const ModelShape shape(values, architecture);
  const ShapeValue* block_count = shape.find("block_count");
  if (block_count == nullptr || block_count->kind != ShapeValue::Kind::Scalar) return true;
  const std::uint32_t n_layer = block_count->scalar;
  if (n_layer == 0 || n_layer > kMaxLayers) return false;

  const auto nextn = shape.scalar("nextn_predict_layers", 0);
  if (nextn && *nextn > n_layer) return false;

  // Experts: counts of experts, of experts used per layer and of expert groups.
  auto n_expert = shape.scalar("expert_count", 0);
  std::vector<std::uint32_t> used(n_layer, 0);
  const bool used_readable = shape.per_layer("expert_used_count", n_layer, used);
  const auto groups = shape.scalar("expert_group_count", 0);
  const auto group_used = shape.scalar("expert_group_used_count", 0);
  if (n_expert && used_readable && groups && group_used) {
    std::uint32_t used_max = 0;
    for (std::uint32_t u : used) used_max = std::max(used_max, u);
    if ((architecture == "hunyuan-dense" || architecture == "hunyuan_vl") && *n_expert <= 1) {
      n_expert = 0;  // llama.cpp reads these as dense models and drops the used counts
      used_max = 0;
    }
    if (*n_expert > kMaxExperts || used_max > *n_expert) return false;
    if (*n_expert > 0) {
      if (used_max == 0 || *groups >= *n_expert) return false;
      if (*groups > 1 &&
          (*n_expert % *groups != 0 || *group_used == 0 || *group_used >= *groups)) {
        return false;
      }
    } else if (used_max != 0 || *groups != 0) {
      return false;
    }
  }

  if (const ShapeValue* rope = shape.find("rope.scaling.type");
      rope != nullptr && rope->kind == ShapeValue::Kind::Text) {
    const std::string_view t = rope->bytes;
    if (t != "none" && t != "linear" && t != "yarn" && t != "longrope") return false;
  }

  if (nextn && !has_sliding_window_layer(shape, architecture, n_layer - *nextn)) return false;

  if (!is_attention_family(architecture) || shape.find("attention.head_count") == nullptr) {
    return true;
  }
  std::vector<std::uint32_t> heads(n_layer, 0);
  if (!shape.per_layer("attention.head_count", n_layer, heads)) return true;
  // Without head_count_kv every layer has as many key/value heads as query heads.
  std::vector<std::uint32_t> kv_heads = heads;
  const bool kv_readable = shape.per_layer("attention.head_count_kv", n_layer, kv_heads);
  // No heads in the first layer makes llama.cpp take the model for one without attention,
  // and some of these graphs then divide by that head count.
  if (heads[0] == 0) return false;
  for (std::uint32_t il = 0; il < n_layer; ++il) {
    if (kv_readable && kv_heads[il] != 0 && heads[il] % kv_heads[il] != 0) return false;
  }

  const ShapeValue* n_embd = shape.find("embedding_length");
  if (n_embd == nullptr || n_embd->kind != ShapeValue::Kind::Scalar) return true;
  const std::uint32_t head_size = n_embd->scalar / heads[0];
  const auto k = shape.scalar("attention.key_length", head_size);
  const auto v = shape.scalar("attention.value_length", head_size);
  if (!k || !v) return true;
  if (architecture == "gemma4") {
    const auto k_swa = shape.scalar("attention.key_length_swa", *k);
    const auto v_swa = shape.scalar("attention.value_length_swa", *v);
    const auto shared = shape.scalar("attention.shared_kv_layers", 0);
    if (*k != *v || (k_swa && v_swa && *k_swa != *v_swa)) return false;
    // The layers that keep their own key/value cache: llama.cpp needs at least two.
    return !shared || (*shared <= n_layer && n_layer - *shared >= 2);
  }
  const auto rot = shape.scalar("rope.dimension_count", *k);
  if (!rot) return true;
  if (has_uniform_head_size(architecture) && (*k != *v || *rot != *k)) return false;
  // Rotary dimensions are rotated in pairs within one head.
  return *rot % 2 == 0 && *rot <= *k;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

struct TensorExtent {
  std::uint64_t offset;
  std::uint64_t min_size;
};

// The whole check; nothing on any refusal.
std::optional<std::optional<std::string>> check_header(BoundedReader& in, std::uint64_t file_size) {
  char magic[4];
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, "GGUF", 4) != 0) return std::nullopt;
  std::uint32_t version = 0;
  if (!in.read_u32(version) || (version != 2 && version != 3)) return std::nullopt;
  std::uint64_t tensor_count = 0;
  std::uint64_t kv_count = 0;
  if (!in.read_u64(tensor_count) || !in.read_u64(kv_count)) return std::nullopt;
  if (tensor_count < 1 || tensor_count > kMaxTensors || kv_count > kMaxKeyValues) {
    return std::nullopt;
  }

  std::optional<std::string> architecture;
  std::uint64_t alignment = kDefaultAlignment;
  std::unordered_set<std::string> keys;
  ShapeValues shape_values;
  for (std::uint64_t i = 0; i < kv_count; ++i) {
    std::string key;
    if (!in.read_string(kMaxKeyLength, key) || key.empty() || has_nul(key)) return std::nullopt;
    if (!keys.insert(key).second) return std::nullopt;
    std::uint32_t type = 0;
    if (!in.read_u32(type)) return std::nullopt;
    if (key == "general.architecture") {
      std::string value;
      if (type != kTypeString || !in.read_string(kMaxArchitectureLength, value) ||
          value.empty() || has_nul(value) || !is_valid_utf8(value)) {
        return std::nullopt;
      }
      architecture = ascii_lower(value);
    } else if (key == "general.alignment") {
      std::uint32_t value = 0;
      if (type != kTypeUint32 || !in.read_u32(value) || value > kMaxAlignment ||
          !is_power_of_two(value)) {
        return std::nullopt;
      }
      alignment = value;
    } else if (is_shape_key(key)) {
      ShapeValue value;
      if (!read_shape_value(in, type, value)) return std::nullopt;
      shape_values.insert_or_assign(std::move(key), std::move(value));
    } else if (!skip_value(in, type)) {
      return std::nullopt;
    }
  }

  if (architecture && !shape_is_plausible(shape_values, *architecture)) return std::nullopt;

  std::unordered_set<std::string> names;
  std::vector<TensorExtent> extents;
  extents.reserve(static_cast<std::size_t>(tensor_count));
  for (std::uint64_t i = 0; i < tensor_count; ++i) {
    std::string name;
    if (!in.read_string(kMaxTensorNameLength, name) || name.empty() || has_nul(name)) {
      return std::nullopt;
    }
    if (!names.insert(std::move(name)).second) return std::nullopt;
    std::uint32_t dims = 0;
    if (!in.read_u32(dims) || dims < 1 || dims > kMaxDimensions) return std::nullopt;
    std::uint64_t elements = 1;
    for (std::uint32_t d = 0; d < dims; ++d) {
      std::uint64_t extent = 0;
      if (!in.read_u64(extent) || extent < 1) return std::nullopt;
      if (__builtin_mul_overflow(elements, extent, &elements)) return std::nullopt;
    }
    if (elements > kMaxElementCount) return std::nullopt;
    std::uint32_t type = 0;
    if (!in.read_u32(type) || !is_known_ggml_type(type)) return std::nullopt;
    std::uint64_t offset = 0;
    if (!in.read_u64(offset) || offset % alignment != 0) return std::nullopt;
    // One bit per element: a lower bound of the data size for every accepted type.
    extents.push_back({offset, elements / 8 + (elements % 8 != 0 ? 1 : 0)});
  }

  std::uint64_t data_start = 0;
  if (__builtin_add_overflow(in.position(), alignment - 1, &data_start)) return std::nullopt;
  data_start &= ~(alignment - 1);
  for (const TensorExtent& t : extents) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (__builtin_add_overflow(data_start, t.offset, &start) ||
        __builtin_add_overflow(start, t.min_size, &end) || end > file_size) {
      return std::nullopt;
    }
  }
  return architecture;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_gguf_header(int fd) {
  const auto refuse = std::unexpected(std::string(kInvalidGgufHeader));
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup || ::lseek(dup.get(), 0, SEEK_SET) != 0) return refuse;
  struct stat st{};
  if (::fstat(dup.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size < 0 || size < kMinFileSize || size > kMaxFileSize) return refuse;

  auto reader = std::make_unique<BoundedReader>(dup.get(), std::min(size, kMaxReadBudget));
  auto architecture = check_header(*reader, size);
  if (!architecture) return refuse;
  return std::move(*architecture);
}

bool is_encoder_only_architecture(std::string_view architecture) {
  return architecture == "t5" || architecture == "mt5" || architecture == "t5encoder";
}

}  // namespace ostrand
