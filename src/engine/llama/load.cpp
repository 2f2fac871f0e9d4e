#include "engine/llama/load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <llama.h>

#include "data_dir.h"
#include "engine/llama/backend_choice.h"
#include "engine/model_format.h"
#include "private_files.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHashProgressInterval = std::chrono::milliseconds(300);
constexpr auto kWatchdogStep = std::chrono::milliseconds(50);

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The last component of the path in UTF-8, or empty when there is none (as for "..").
std::string model_file_name(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  while (p.has_filename() && p.filename() == "." && p.has_parent_path() && p.parent_path() != p) {
    p = p.parent_path();
  }
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return {};
  return name;
}

// Pushes the events of one load.
class LoadEvents {
 public:
  LoadEvents(std::shared_ptr<EventSink> sink, std::string load_id)
      : sink_(std::move(sink)), load_id_(std::move(load_id)) {}

  void stage(std::uint8_t stage) const { sink_->push(EngineEvent{LoadStage{load_id_, stage}}); }
  void progress(float value) const { sink_->push(EngineEvent{LoadProgress{load_id_, value}}); }
  void error(const std::string& message, bool oom) const {
    sink_->push(EngineEvent{LoadError{load_id_, message, oom}});
  }
  const std::shared_ptr<EventSink>& sink() const { return sink_; }
  const std::string& load_id() const { return load_id_; }

 private:
  std::shared_ptr<EventSink> sink_;
  std::string load_id_;
};

// A failure of the digest gate: its text, unless the cancel flag ended it.
struct GateFailure {
  std::string text;
};

std::expected<void, GateFailure> seek_to_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(GateFailure{system_error_text(errno)});
  return {};
}

// Hashes the whole open file, reporting the first quarter of the load's progress at most
// about every 300 ms and stopping when the cancel flag is set.
std::expected<std::string, GateFailure> hash_for_gate(int fd, const FileStamp& stamp,
                                                      const LoadEvents& events,
                                                      Clock::time_point& progress_timer,
                                                      const std::atomic<bool>& cancel) {
  auto hashed = hash_model_file(fd, stamp, [&](std::uint64_t done, std::uint64_t size) {
    if (size > 0) {
      const auto now = Clock::now();
      if (done == size || now - progress_timer >= kHashProgressInterval) {
        const float fraction = std::min(1.0f, static_cast<float>(done) / static_cast<float>(size));
        events.progress(0.25f * fraction);
        progress_timer = now;
      }
    }
    return !cancel.load();
  });
  if (!hashed) return std::unexpected(GateFailure{hashed.error()});
  return std::move(hashed->sha256);
}

// Accepts the open file only when its SHA-256 digest matches the expected one, using the
// verified-files cache to skip hashing an unchanged file.
std::expected<std::string, GateFailure> digest_gate(int fd, const std::optional<std::string>& expected,
                                             const LoadEvents& events,
                                             Clock::time_point& progress_timer,
                                             const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(GateFailure{kHashCancelled});
  auto stamp = file_stamp(fd);
  if (!stamp) return std::unexpected(GateFailure{stamp.error()});

  std::string digest;
  if (auto hit = cached_verified_digest(*stamp, expected)) {
    if (auto sought = seek_to_start(fd); !sought) return std::unexpected(sought.error());
    digest = std::move(*hit);
  } else {
    // The hash leaves the file at offset 0 and fails when the stamp changed meanwhile.
    auto hashed = hash_for_gate(fd, *stamp, events, progress_timer, cancel);
    if (!hashed) return std::unexpected(hashed.error());
    digest = std::move(*hashed);
    if (expected && !expected_sha256_matches(*expected, digest)) {
      return std::unexpected(GateFailure{kDigestMismatch});
    }
    if (auto path = verified_entry_path(*stamp)) {
      (void)write_verified_cache_entry(*path, VerifiedFile{*stamp, digest});
    }
  }
  return digest;
}

// The final comparison, made on both the cached and the hashed path. It compares the
// normalised expected digest, the same form the command's pre-check and the cache use.
bool final_digest_matches(const std::optional<std::string>& expected, const std::string& digest) {
  return !expected || expected_sha256_matches(*expected, digest);
}

// What llama.cpp's progress callback sees during the weights load.
struct ProgressState {
  std::string load_id;
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<std::atomic<bool>> abort;
  float last = -1.0f;
};

bool on_weights_progress(float p, void* user_data) {
  auto* state = static_cast<ProgressState*>(user_data);
  if (p >= 1.0f || p - state->last >= 0.02f) {
    state->last = p;
    state->sink->push(
        EngineEvent{LoadProgress{state->load_id, 0.25f + 0.75f * std::clamp(p, 0.0f, 1.0f)}});
  }
  return !state->abort->load();
}

// Watches the caller's cancel flag while llama.cpp loads the weights and turns it into the
// abort flag that the progress callback hands back to the loader.
class LoadWatchdog {
 public:
  LoadWatchdog(const std::atomic<bool>& cancel, std::shared_ptr<std::atomic<bool>> abort)
      : done_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([&cancel, abort = std::move(abort), done = done_] {
      for (;;) {
        if (done->load()) return;
        if (cancel.load()) {
          abort->store(true);
          return;
        }
        // sleep_for resumes the remaining time after a signal interrupts it.
        std::this_thread::sleep_for(kWatchdogStep);
      }
    });
  }
  LoadWatchdog(const LoadWatchdog&) = delete;
  LoadWatchdog& operator=(const LoadWatchdog&) = delete;
  ~LoadWatchdog() { finish(); }

  void finish() {
    done_->store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

// Closes whichever of the descriptor or its stdio stream owns the model file.
struct ModelFile {
  UniqueFd fd;
  std::FILE* stream = nullptr;
  ~ModelFile() {
    if (stream) std::fclose(stream);
  }
};

}  // namespace

LoadedEngine::~LoadedEngine() { unload_model(*this); }

void unload_model(LoadedEngine& engine) {
  if (!engine.has_model()) return;
  engine.prefix_cache = PrefixCache();  // the states belong to this model and context
  if (llama_context* context = std::exchange(engine.context, nullptr)) llama_free(context);
  llama_model_free(std::exchange(engine.model, nullptr));
  engine.backend.reset();
  engine.load_id.clear();
  engine.owner_id.clear();
  engine.plan.reset();
  engine.model_file_name.clear();
  engine.expected_sha256.reset();
  engine.offloaded_layers = 0;
  engine.threads = 0;
  engine.n_ctx = 0;
  engine.cpu_only = true;
  engine.gpu_chosen = false;
}

LoadOutcome load_model(LoadedEngine& engine, const LoadRequest& request,
                       std::shared_ptr<EventSink> sink, const std::atomic<bool>& cancel) {
  // Releasing our sink reference on return is the caller-visible half of step ordering;
  // `events` owns it from here on.
  const LoadEvents events(std::move(sink), request.load_id);

  unload_model(engine);
  engine.failed = false;

  auto report = [&](const std::string& text, bool oom = false) -> LoadOutcome {
    engine.failed = true;
    events.error(text, oom);
    return std::unexpected(EngineStatus::load_failed(oom, text));
  };
  const auto no_model = [] { return LoadOutcome(std::unexpected(EngineStatus::no_model())); };

  ModelFile file;
  {
    auto opened = open_private_file(request.path, false, false);
    if (!opened) return report("cannot safely open model: " + opened.error().text);
    file.fd = std::move(*opened);
  }

  auto header = read_gguf_header(file.fd.get());
  if (!header) return report(kInvalidGgufHeader);
  if (*header && is_encoder_only_architecture(**header)) return report(kEncoderOnlyModel);

  const auto load_start = Clock::now();
  events.stage(0);
  auto progress_timer = Clock::now();

  auto digest =
      digest_gate(file.fd.get(), request.expected_sha256, events, progress_timer, cancel);
  if (!digest) {
    if (cancel.load()) return no_model();
    return report(digest.error().text);
  }
  if (!final_digest_matches(request.expected_sha256, *digest)) return report(kDigestMismatch);

  auto backend = acquire_shared_backend();
  if (!backend) {
    return std::unexpected(EngineStatus::load_failed(false, "backend init: " + backend.error()));
  }

  auto choice = choose_backend(file.fd.get(), cancel);
  if (!choice) return no_model();

  if (::lseek(file.fd.get(), 0, SEEK_SET) < 0) return report(system_error_text(errno));
  file.stream = ::fdopen(file.fd.get(), "rb");
  if (!file.stream) {
    const int err = errno;
    file.fd.reset();
    return report(system_error_text(err));
  }
  file.fd.release();  // the stream owns the descriptor now

  LoadPlan plan = take_load_plan(request.load_id).value_or(default_load_plan(choice->gpu));
  if (plan.streamingExperts) events.stage(1);

  auto abort = std::make_shared<std::atomic<bool>>(false);
  llama_model* model = nullptr;
  {
    ProgressState progress{request.load_id, events.sink(), abort};
    llama_model_params params = model_params(plan, *choice);
    params.progress_callback = on_weights_progress;
    params.progress_callback_user_data = &progress;
    LoadWatchdog watchdog(cancel, abort);
    model = llama_model_load_from_file_ptr(file.stream, params);
    watchdog.finish();
  }
  if (!model) {
    if (cancel.load()) return no_model();
    return report(kNullModelResult, classify_oom(kNullModelResult));
  }
  if (cancel.load()) {
    llama_model_free(model);
    return no_model();
  }
  events.stage(2);

  auto ctx_params = context_params(plan, *choice, model);
  if (!ctx_params) {
    llama_model_free(model);
    return report(kNoContextWindow);
  }
  llama_context* context = llama_init_from_model(model, *ctx_params);
  if (!context) {
    llama_model_free(model);
    const std::string text = std::string("context: ") + kNullContextResult;
    return report(text, classify_oom(text));
  }

  const std::uint32_t offloaded = offloaded_layers(plan, *choice, model);
  const std::uint64_t load_ms = whole_ms(Clock::now() - load_start);

  engine.load_id = request.load_id;
  engine.owner_id = request.owner_id;
  engine.plan = plan;
  engine.model_file_name = model_file_name(request.path);
  engine.context = context;
  engine.model = model;
  engine.expected_sha256 = request.expected_sha256;
  engine.backend = std::move(*backend);
  engine.offloaded_layers = offloaded;
  engine.threads = ctx_params->n_threads;
  engine.n_ctx = ctx_params->n_ctx;
  engine.cpu_only = offloaded == 0;
  engine.gpu_chosen = choice->gpu;
  engine.failed = false;
  return Loaded{load_ms, offloaded, offloaded == 0, engine.gpu_chosen};
}

}  // namespace ostrand
