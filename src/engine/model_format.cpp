#include "engine/model_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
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

constexpr std::uint32_t kTypeString = 8;
constexpr std::uint32_t kTypeArray = 9;
constexpr std::uint32_t kTypeUint32 = 4;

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
    } else if (!skip_value(in, type)) {
      return std::nullopt;
    }
  }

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
