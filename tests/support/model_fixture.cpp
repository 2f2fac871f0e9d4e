/*
 * Writes GGUF models for tests and benchmarks from the vocabulary files in
 * OSTRAND_LLAMA_MODELS_DIR, and hashes files with SHA-256. Both model writers copy a vocabulary's
 * key/value pairs into an empty gguf context, add llama-style architecture keys and the chat
 * template, plan the decoder's tensors as TensorPlans whose RowFill callbacks produce float rows,
 * and hand both to write_gguf. write_gguf lets ggml write the header and tensor infos, then
 * encodes and streams the data chunk by chunk. write_scripted_model sets weights that carry each
 * scripted source token's one-hot embedding to a logit for its successor; write_random_model fills
 * weights with seeded pseudo-random values.
 */
#include "support/model_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <openssl/evp.h>

#include "ggml.h"
#include "gguf.h"

namespace ostrand::test {
namespace {

// Deleters that release the gguf and ggml contexts and the FILE on every early return.
struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

struct GgmlFree {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using GgmlPtr = std::unique_ptr<ggml_context, GgmlFree>;

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// no_alloc makes gguf read only keys and tensor infos, not tensor data; a null context from
// gguf_init_from_file becomes an error naming the path.
std::expected<GgufPtr, std::string> open_vocab(Vocab vocab) {
  const std::filesystem::path path = vocab_file(vocab);
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  GgufPtr ctx(gguf_init_from_file(path.c_str(), params));
  if (!ctx) return std::unexpected("cannot read vocabulary file " + path.string());
  return ctx;
}

// Both Qwen vocabularies map to qwen2; every other vocabulary, and any value outside the enum,
// falls back to llama.
std::string_view architecture_for(Vocab vocab) {
  switch (vocab) {
    case Vocab::Qwen2:
    case Vocab::Qwen35:
      return "qwen2";
    case Vocab::LlamaSpm:
    case Vocab::Gemma4:
      break;
  }
  return "llama";
}

// A value outside the enum falls through to F32.
ggml_type ggml_type_of(WeightType type) {
  switch (type) {
    case WeightType::F32: return GGML_TYPE_F32;
    case WeightType::F16: return GGML_TYPE_F16;
    case WeightType::Q8_0: return GGML_TYPE_Q8_0;
    case WeightType::Q4_0: return GGML_TYPE_Q4_0;
  }
  return GGML_TYPE_F32;
}

// Fills one row (ne0 floats) of a tensor.
using RowFill = std::function<void(std::int64_t row, float* out)>;

// One tensor to write: ne0 is the row length in elements, ne1 the row count, and vector picks a
// 1-D tensor. write_gguf calls fill once per row with a buffer of ne0 floats that is already
// zeroed, so a fill may set only some entries.
struct TensorPlan {
  std::string name;
  std::int64_t ne0 = 0;
  std::int64_t ne1 = 1;  // 1 for vectors
  bool vector = false;
  ggml_type type = GGML_TYPE_F32;
  RowFill fill;
};

struct Hparams {
  std::string arch;
  std::uint32_t context_length = 0;
  std::uint32_t n_embd = 0;
  std::uint32_t n_layer = 0;
  std::uint32_t n_head = 0;
  std::uint32_t n_head_kv = 0;
  std::uint32_t n_ff = 0;
};

// Every numeric key is prefixed with the architecture name. rope.dimension_count is n_embd /
// n_head with integer division, so n_head must be nonzero; qwen2 gets a rope base of 1e6 and any
// other name 1e4.
void set_architecture_keys(gguf_context* ctx, const Hparams& hp, std::string_view name) {
  const std::string a = hp.arch;
  gguf_set_val_str(ctx, "general.architecture", a.c_str());
  gguf_set_val_str(ctx, "general.name", std::string(name).c_str());
  gguf_set_val_u32(ctx, (a + ".context_length").c_str(), hp.context_length);
  gguf_set_val_u32(ctx, (a + ".embedding_length").c_str(), hp.n_embd);
  gguf_set_val_u32(ctx, (a + ".block_count").c_str(), hp.n_layer);
  gguf_set_val_u32(ctx, (a + ".feed_forward_length").c_str(), hp.n_ff);
  gguf_set_val_u32(ctx, (a + ".attention.head_count").c_str(), hp.n_head);
  gguf_set_val_u32(ctx, (a + ".attention.head_count_kv").c_str(), hp.n_head_kv);
  gguf_set_val_f32(ctx, (a + ".attention.layer_norm_rms_epsilon").c_str(), 1e-6f);
  gguf_set_val_f32(ctx, (a + ".rope.freq_base").c_str(), a == "qwen2" ? 1000000.0f : 10000.0f);
  gguf_set_val_u32(ctx, (a + ".rope.dimension_count").c_str(), hp.n_embd / hp.n_head);
}

// Dispatches on the variant: u32, string, or else the u32-array alternative, which std::get would
// throw on if a fourth alternative existed.
void set_metadata(gguf_context* ctx, const std::vector<MetadataValue>& metadata) {
  for (const MetadataValue& m : metadata) {
    if (const auto* u = std::get_if<std::uint32_t>(&m.value)) {
      gguf_set_val_u32(ctx, m.key.c_str(), *u);
    } else if (const auto* text = std::get_if<std::string>(&m.value)) {
      gguf_set_val_str(ctx, m.key.c_str(), text->c_str());
    } else {
      const auto& values = std::get<std::vector<std::uint32_t>>(m.value);
      gguf_set_arr_data(ctx, m.key.c_str(), GGUF_TYPE_UINT32, values.data(), values.size());
    }
  }
}

// Must run after gguf_set_kv has copied the vocabulary's keys, since None removes a template that
// copy brought in.
void set_chat_template(gguf_context* ctx, const ChatTemplate& tmpl) {
  constexpr const char* key = "tokenizer.chat_template";
  switch (tmpl.kind) {
    case ChatTemplate::Kind::None:
      gguf_remove_key(ctx, key);
      break;
    case ChatTemplate::Kind::FromVocab:
      break;  // copied with the tokenizer keys (absent when the vocabulary has none)
    case ChatTemplate::Kind::Given:
      gguf_set_val_str(ctx, key, tmpl.text.c_str());
      break;
  }
}

// Reads errno when called, so it has to run before anything else, such as close, can change errno.
std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Writes the header, the key/value pairs and the tensor infos with ggml's writer, then the
// tensor data one chunk of rows at a time, so a benchmark-size model never sits in memory.
std::expected<ModelFile, std::string> write_gguf(const std::filesystem::path& path,
                                                 gguf_context* meta,
                                                 const std::vector<TensorPlan>& tensors) {
  ggml_init_params params{};
  // The context holds only tensor descriptors (no_alloc), so one tensor overhead per plan, plus
  // one, is enough memory.
  params.mem_size = ggml_tensor_overhead() * (tensors.size() + 1);
  params.mem_buffer = nullptr;
  params.no_alloc = true;
  GgmlPtr tctx(ggml_init(params));
  if (!tctx) return std::unexpected("ggml_init failed");
  for (const TensorPlan& t : tensors) {
    // ggml_blck_size is 1 for F32 and F16 and 32 for Q8_0 and Q4_0; ne0 = 48 passes as F16 but is
    // refused as Q4_0, before any file is created.
    if (t.ne0 % ggml_blck_size(t.type) != 0) {
      return std::unexpected("tensor " + t.name + ": row size " + std::to_string(t.ne0) +
                             " is not a multiple of the block size");
    }
    ggml_tensor* tensor = t.vector ? ggml_new_tensor_1d(tctx.get(), t.type, t.ne0)
                                   : ggml_new_tensor_2d(tctx.get(), t.type, t.ne0, t.ne1);
    ggml_set_name(tensor, t.name.c_str());
    // gguf_add_tensor records each tensor's offset after those added before it, each padded to the
    // alignment. The data loop below writes tensors in the same order with the same padding, so
    // data lands at those offsets.
    gguf_add_tensor(meta, tensor);
  }

  // Mode 0600 applies only when the file is created; the fchmod also narrows an existing file that
  // O_TRUNC emptied.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("open " + path.string()));
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return std::unexpected(errno_text("chmod " + path.string()));
  }
  // If fdopen fails the descriptor is still open and is closed here; on success FilePtr owns it.
  FilePtr file(::fdopen(fd, "wb"));
  if (!file) {
    ::close(fd);
    return std::unexpected(errno_text("fdopen"));
  }
  // With only_meta set ggml writes no tensor data; the loop below streams it after the header.
  if (!gguf_write_to_file_ptr(meta, file.get(), /*only_meta=*/true)) {
    return std::unexpected("cannot write the GGUF header of " + path.string());
  }

  const std::size_t alignment = gguf_get_alignment(meta);
  std::vector<float> rows;
  std::vector<std::uint8_t> encoded;
  for (const TensorPlan& t : tensors) {
    // Chunks hold about 1 Mi floats: with ne0 = 896, 1048576 / 896 gives 1170 rows per chunk. A
    // row longer than 1 Mi floats still gets one row per chunk.
    const std::int64_t chunk_rows = std::max<std::int64_t>(1, (1 << 20) / t.ne0);
    std::size_t written = 0;
    for (std::int64_t first = 0; first < t.ne1; first += chunk_rows) {
      const std::int64_t n = std::min(chunk_rows, t.ne1 - first);
      // Re-zeroed for every chunk, because fills write only the entries they set.
      rows.assign(static_cast<std::size_t>(n * t.ne0), 0.0f);
      for (std::int64_t r = 0; r < n; ++r) t.fill(first + r, rows.data() + r * t.ne0);
      // ggml_row_size gives one row's encoded bytes: 896 Q4_0 elements are 28 blocks of 18 bytes,
      // so 504 bytes.
      const std::size_t bytes = ggml_row_size(t.type, t.ne0) * static_cast<std::size_t>(n);
      encoded.resize(bytes);
      switch (t.type) {
        case GGML_TYPE_F32:
          std::memcpy(encoded.data(), rows.data(), bytes);
          break;
        case GGML_TYPE_F16:
          ggml_fp32_to_fp16_row(rows.data(), reinterpret_cast<ggml_fp16_t*>(encoded.data()),
                                n * t.ne0);
          break;
        default:
          // Quantizes n rows of ne0 values from the start of the buffer; nullptr passes no
          // importance matrix.
          ggml_quantize_chunk(t.type, rows.data(), encoded.data(), 0, n, t.ne0, nullptr);
          break;
      }
      if (std::fwrite(encoded.data(), 1, bytes, file.get()) != bytes) {
        return std::unexpected(errno_text("write " + path.string()));
      }
      written += bytes;
    }
    // Pads each tensor's bytes to the alignment: 504 bytes with alignment 32 need 8 zeros, and the
    // outer % gives an exact multiple none.
    const std::size_t pad = (alignment - written % alignment) % alignment;
    // Static, so the 256 zero bytes are allocated once; longer pads are written in steps of up to
    // 256.
    static const std::vector<std::uint8_t> zeros(256, 0);
    for (std::size_t left = pad; left > 0;) {
      const std::size_t step = std::min(left, zeros.size());
      if (std::fwrite(zeros.data(), 1, step, file.get()) != step) {
        return std::unexpected(errno_text("write " + path.string()));
      }
      left -= step;
    }
  }
  // Flushing before fstat makes st_size count every byte written through the FILE buffer.
  if (std::fflush(file.get()) != 0) return std::unexpected(errno_text("flush " + path.string()));
  struct stat st {};
  if (::fstat(::fileno(file.get()), &st) != 0) return std::unexpected(errno_text("fstat"));
  // The FILE is released from FilePtr before fclose so a failing close is reported and the deleter
  // does not close it a second time.
  FILE* raw = file.release();
  if (std::fclose(raw) != 0) return std::unexpected(errno_text("close " + path.string()));
  return ModelFile{path, static_cast<std::uint64_t>(st.st_size)};
}

// The tensors of a llama/qwen2 decoder. `matrix` fills one row of a 2-D weight by name.
std::vector<TensorPlan> decoder_tensors(const Hparams& hp, std::int64_t n_vocab, ggml_type matrix,
                                        ggml_type embedding, bool with_output,
                                        const std::function<RowFill(const std::string&)>& fill) {
  // head_dim uses integer division, so n_q equals n_embd only when n_head divides it.
  // write_random_model checks this; write_scripted_model gets it because n_embd is a multiple of
  // 64 and n_head is n_embd / 64.
  const std::int64_t head_dim = hp.n_embd / hp.n_head;
  const std::int64_t n_q = head_dim * hp.n_head;
  // With fewer key/value heads n_kv is narrower: the benchmark shape has head_dim 896 / 14 = 64,
  // n_q 896 and n_kv 2 * 64 = 128.
  const std::int64_t n_kv = head_dim * hp.n_head_kv;
  // Only qwen2 gets q, k and v bias vectors; any other architecture string, including a custom
  // one, gets none.
  const bool biases = hp.arch == "qwen2";
  std::vector<TensorPlan> out;
  auto matrix2d = [&](const std::string& name, std::int64_t ne0, std::int64_t ne1, ggml_type type) {
    // fill is called once per tensor name while planning; the RowFill it returns is called per row
    // later.
    out.push_back({name, ne0, ne1, false, type, fill(name)});
  };
  auto vec = [&](const std::string& name, std::int64_t ne0) {
    out.push_back({name, ne0, 1, true, GGML_TYPE_F32, fill(name)});
  };
  // ne0 is the input width and ne1 the output width, so the embedding and output matrices have one
  // row of n_embd values per vocabulary entry. They use the embedding type, the other matrices use
  // matrix, and vectors are always F32.
  matrix2d("token_embd.weight", hp.n_embd, n_vocab, embedding);
  vec("output_norm.weight", hp.n_embd);
  if (with_output) matrix2d("output.weight", hp.n_embd, n_vocab, embedding);
  for (std::uint32_t i = 0; i < hp.n_layer; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    vec(b + "attn_norm.weight", hp.n_embd);
    matrix2d(b + "attn_q.weight", hp.n_embd, n_q, matrix);
    matrix2d(b + "attn_k.weight", hp.n_embd, n_kv, matrix);
    matrix2d(b + "attn_v.weight", hp.n_embd, n_kv, matrix);
    if (biases) {
      vec(b + "attn_q.bias", n_q);
      vec(b + "attn_k.bias", n_kv);
      vec(b + "attn_v.bias", n_kv);
    }
    matrix2d(b + "attn_output.weight", n_q, hp.n_embd, matrix);
    vec(b + "ffn_norm.weight", hp.n_embd);
    matrix2d(b + "ffn_gate.weight", hp.n_embd, hp.n_ff, matrix);
    matrix2d(b + "ffn_up.weight", hp.n_embd, hp.n_ff, matrix);
    matrix2d(b + "ffn_down.weight", hp.n_ff, hp.n_embd, matrix);
  }
  return out;
}

// Matches output_norm, attn_norm and ffn_norm weights, which both writers fill with ones.
bool is_norm(std::string_view name) { return name.ends_with("norm.weight"); }

// Advances state and returns a mixed 64-bit value; the same start state always gives the same
// sequence, so a seed reproduces its model.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Gives each tensor name its own stream: XORed with the seed, two tensors of equal shape still get
// different values.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

// These names form the vocabulary file names built by vocab_file, and vocab_from_name maps them
// back over the same four values.
std::string_view vocab_name(Vocab vocab) {
  switch (vocab) {
    case Vocab::LlamaSpm: return "llama-spm";
    case Vocab::Qwen2: return "qwen2";
    case Vocab::Qwen35: return "qwen35";
    case Vocab::Gemma4: return "gemma-4";
  }
  return "llama-spm";
}

std::optional<Vocab> vocab_from_name(std::string_view name) {
  for (Vocab v : {Vocab::LlamaSpm, Vocab::Qwen2, Vocab::Qwen35, Vocab::Gemma4}) {
    if (vocab_name(v) == name) return v;
  }
  return std::nullopt;
}

std::filesystem::path vocab_file(Vocab vocab) {
  return std::filesystem::path(OSTRAND_LLAMA_MODELS_DIR) /
         ("ggml-vocab-" + std::string(vocab_name(vocab)) + ".gguf");
}

// Scans the token texts linearly and returns the index of the first exact match. It gives nullopt
// when the file cannot be read, has no token list or lacks the piece, and it reopens the file on
// every call.
std::optional<std::int32_t> vocab_token_id(Vocab vocab, std::string_view piece) {
  auto ctx = open_vocab(vocab);
  if (!ctx) return std::nullopt;
  const std::int64_t key = gguf_find_key(ctx->get(), "tokenizer.ggml.tokens");
  if (key < 0) return std::nullopt;
  const std::size_t n = gguf_get_arr_n(ctx->get(), key);
  for (std::size_t i = 0; i < n; ++i) {
    if (piece == gguf_get_arr_str(ctx->get(), key, i)) return static_cast<std::int32_t>(i);
  }
  return std::nullopt;
}

// Returns 0 for an unreadable file or one without a token list. write_scripted_model then rejects
// every scripted id as outside the vocabulary.
std::int32_t vocab_size(Vocab vocab) {
  auto ctx = open_vocab(vocab);
  if (!ctx) return 0;
  const std::int64_t key = gguf_find_key(ctx->get(), "tokenizer.ggml.tokens");
  return key < 0 ? 0 : static_cast<std::int32_t>(gguf_get_arr_n(ctx->get(), key));
}

// Three scripted steps on the llama-spm vocabulary, token ids 13 to 15043 to 3186 to 2, with no
// fallback.
ScriptedModelSpec hello_world_spec() {
  ScriptedModelSpec spec;
  spec.vocab = Vocab::LlamaSpm;
  spec.successors = {{13, 15043}, {15043, 3186}, {3186, 2}};
  return spec;
}

std::string_view weight_type_name(WeightType type) {
  switch (type) {
    case WeightType::F32: return "f32";
    case WeightType::F16: return "f16";
    case WeightType::Q8_0: return "q8_0";
    case WeightType::Q4_0: return "q4_0";
  }
  return "f32";
}

std::optional<WeightType> weight_type_from_name(std::string_view name) {
  for (WeightType t : {WeightType::F32, WeightType::F16, WeightType::Q8_0, WeightType::Q4_0}) {
    if (weight_type_name(t) == name) return t;
  }
  return std::nullopt;
}

RandomModelSpec tiny_random_spec() { return RandomModelSpec{}; }

// The shape passes write_random_model's checks (896 % 14 == 0), and 896 is a multiple of 32, as
// Q4_0 needs for every matrix, including the embedding.
RandomModelSpec benchmark_random_spec() {
  RandomModelSpec spec;
  spec.vocab = Vocab::Qwen2;
  spec.n_embd = 896;
  spec.n_layer = 24;
  spec.n_head = 14;
  spec.n_head_kv = 2;
  spec.n_ff = 4864;
  spec.context_length = 32768;
  spec.type = WeightType::Q4_0;
  spec.tied_embeddings = true;
  return spec;
}

std::expected<ModelFile, std::string> write_scripted_model(const std::filesystem::path& path,
                                                           const ScriptedModelSpec& spec) {
  // Opened once here for its keys, and again inside vocab_size for the token count.
  auto vocab = open_vocab(spec.vocab);
  if (!vocab) return std::unexpected(vocab.error());
  const std::int32_t n_vocab = vocab_size(spec.vocab);
  auto in_vocab = [&](std::int32_t id) { return id >= 0 && id < n_vocab; };
  // Every source and successor id must lie in [0, n_vocab); when vocab_size returns 0 every id
  // fails.
  for (const auto& [from, to] : spec.successors) {
    if (!in_vocab(from) || !in_vocab(to)) {
      return std::unexpected("scripted token outside the vocabulary: " + std::to_string(from) +
                             " -> " + std::to_string(to));
    }
  }
  if (spec.fallback && !in_vocab(*spec.fallback)) {
    return std::unexpected("fallback token outside the vocabulary");
  }
  if (spec.block_count == 0) return std::unexpected("block_count must be at least 1");

  // Dimension 0 carries the fallback; each scripted source token gets a dimension of its own.
  std::map<std::int32_t, std::int64_t> dim_of;
  // emplace keeps the first dimension of a repeated source, so distinct sources get 1, 2, 3 and so
  // on in the order successors is iterated.
  for (const auto& entry : spec.successors) {
    dim_of.emplace(entry.first, static_cast<std::int64_t>(dim_of.size()) + 1);
  }
  // Counts one dimension per distinct source plus dimension 0 for the fallback.
  const std::uint32_t needed = static_cast<std::uint32_t>(dim_of.size()) + 1;
  Hparams hp;
  hp.arch = std::string(architecture_for(spec.vocab));
  hp.context_length = spec.context_length;
  // n_embd is needed rounded up to a multiple of 64, at least 64. Three sources give needed 4 and
  // n_embd 64; 64 sources give needed 65 and n_embd 128, and heads are 64 wide.
  hp.n_embd = std::max<std::uint32_t>(64, (needed + 63) / 64 * 64);
  hp.n_layer = spec.block_count;
  hp.n_head = hp.n_embd / 64;
  hp.n_head_kv = hp.n_head;
  hp.n_ff = 64;

  // Rows of output.weight that receive a one, per successor token.
  std::map<std::int32_t, std::vector<std::int64_t>> output_dims;
  // Several sources may share a successor, so each successor keeps a list of dimensions; the
  // fallback token adds dimension 0.
  for (const auto& [from, to] : spec.successors) output_dims[to].push_back(dim_of.at(from));
  if (spec.fallback) output_dims[*spec.fallback].push_back(0);

  const std::int64_t n_embd = hp.n_embd;
  // The returned RowFills capture dim_of, output_dims and spec by reference; they run inside
  // write_gguf before this function returns, so those locals are still alive.
  auto fill = [&](const std::string& name) -> RowFill {
    if (name == "token_embd.weight") {
      // Embedding row r is token r. A scripted source gets a one in its own dimension; any other
      // token gets a one in dimension 0 when a fallback exists, and stays all zero otherwise.
      return [&](std::int64_t row, float* out) {
        const auto it = dim_of.find(static_cast<std::int32_t>(row));
        if (it != dim_of.end()) {
          out[it->second] = 1.0f;
        } else if (spec.fallback) {
          out[0] = 1.0f;
        }
      };
    }
    if (name == "output.weight") {
      // With attention and feed-forward weights all zero, the residual stream keeps the
      // embedding's one-hot. A 10 in each dimension of a source leading to row r scores token r
      // above every token whose output row is zero.
      return [&](std::int64_t row, float* out) {
        const auto it = output_dims.find(static_cast<std::int32_t>(row));
        if (it == output_dims.end()) return;
        for (std::int64_t d : it->second) out[d] = 10.0f;
      };
    }
    if (is_norm(name)) {
      // Norm weights of one leave the normalised one-hot unscaled; n_embd is captured by value.
      return [n_embd](std::int64_t, float* out) { std::fill(out, out + n_embd, 1.0f); };
    }
    return [](std::int64_t, float*) {};  // attention and feed-forward weights stay zero
  };

  GgufPtr meta(gguf_init_empty());
  // Copies every key of the vocabulary file, tokenizer keys included, before the architecture keys
  // and template are set.
  gguf_set_kv(meta.get(), vocab->get());
  set_architecture_keys(meta.get(), hp, "ostrand scripted fixture");
  set_chat_template(meta.get(), spec.chat_template);
  const auto tensors =
      decoder_tensors(hp, n_vocab, GGML_TYPE_F32, GGML_TYPE_F16, /*with_output=*/true, fill);
  return write_gguf(path, meta.get(), tensors);
}

std::expected<ModelFile, std::string> write_random_model(const std::filesystem::path& path,
                                                         const RandomModelSpec& spec) {
  auto vocab = open_vocab(spec.vocab);
  if (!vocab) return std::unexpected(vocab.error());
  // Heads that do not divide into groups are allowed: tests give llama.cpp such shapes.
  if (spec.n_head == 0 || spec.n_head_kv == 0 || spec.n_embd % spec.n_head != 0 ||
      spec.n_layer == 0 || spec.n_ff == 0) {
    return std::unexpected("inconsistent model shape");
  }
  const std::int32_t n_vocab = vocab_size(spec.vocab);
  Hparams hp;
  // An empty architecture takes the vocabulary's default. A custom name still gets llama-style
  // tensors and no biases unless it is qwen2.
  hp.arch = spec.architecture.empty() ? std::string(architecture_for(spec.vocab))
                                       : spec.architecture;
  hp.context_length = spec.context_length;
  hp.n_embd = spec.n_embd;
  hp.n_layer = spec.n_layer;
  hp.n_head = spec.n_head;
  hp.n_head_kv = spec.n_head_kv;
  hp.n_ff = spec.n_ff;

  const std::uint64_t seed = spec.seed;
  // Every fill is set below, where each tensor's row length is known.
  const auto no_fill = [](const std::string&) { return RowFill(); };
  const ggml_type type = ggml_type_of(spec.type);
  // The embedding uses spec.type as well, so a quantized model needs n_embd divisible by 32. With
  // tied embeddings, output.weight is left out.
  auto tensors = decoder_tensors(hp, n_vocab, type, type, !spec.tied_embeddings, no_fill);
  for (TensorPlan& t : tensors) {
    const std::int64_t ne0 = t.ne0;
    if (is_norm(t.name)) {
      t.fill = [ne0](std::int64_t, float* out) { std::fill(out, out + ne0, 1.0f); };
      continue;
    }
    // Bias vectors stay zero.
    if (t.name.ends_with(".bias")) {
      t.fill = [](std::int64_t, float*) {};
      continue;
    }
    // Uniform in [-a, a] with a = 1/sqrt(fan-in), so activations stay of order one. The token
    // embeddings get the same small scale: with larger ones the input token dominates the
    // residual stream and, through tied output weights, the model only echoes its last token.
    const float scale = 1.0f / std::sqrt(float(ne0));
    // Values depend only on seed, tensor name and row, so the chunking in write_gguf does not
    // change them and a spec always yields the same weights.
    const std::uint64_t base = seed ^ name_hash(t.name);
    t.fill = [ne0, scale, base](std::int64_t row, float* out) {
      // Each row starts its own stream from base plus a per-row offset, so row r never depends on
      // the rows before it.
      std::uint64_t state = base + static_cast<std::uint64_t>(row) * 0x632BE59BD9B4E019ull;
      for (std::int64_t i = 0; i < ne0; i += 2) {
        const std::uint64_t r = splitmix64(state);
        // One 64-bit draw gives two values: each 32-bit half over 2^32, times 2, minus 1, lies in
        // [-1, 1] and is then scaled. When ne0 is odd, the last high half is dropped.
        const float lo = float(r & 0xFFFFFFFFu) * (2.0f / 4294967296.0f) - 1.0f;
        const float hi = float(r >> 32) * (2.0f / 4294967296.0f) - 1.0f;
        out[i] = lo * scale;
        if (i + 1 < ne0) out[i + 1] = hi * scale;
      }
    };
  }

  GgufPtr meta(gguf_init_empty());
  gguf_set_kv(meta.get(), vocab->get());
  set_architecture_keys(meta.get(), hp, "ostrand random fixture");
  set_chat_template(meta.get(), spec.chat_template);
  // Extra metadata goes in last, after the vocabulary, architecture and chat-template keys.
  set_metadata(meta.get(), spec.metadata);
  return write_gguf(path, meta.get(), tensors);
}

std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path) {
  // Plain read in 1 MiB pieces hashes large model files without loading them whole.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("open " + path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return std::unexpected("EVP SHA-256 init failed");
  }
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read is retried; any other error captures errno's text before close can
      // change it.
      if (errno == EINTR) continue;
      const std::string err = errno_text("read " + path.string());
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len is 32 for SHA-256, and each byte becomes two lower-case hex digits, high nibble first, so
  // the text has 64 characters.
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

}  // namespace ostrand::test
