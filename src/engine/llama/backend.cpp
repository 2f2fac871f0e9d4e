#include "engine/llama/backend.h"

#include <atomic>
#include <mutex>

#include <llama.h>

namespace ostrand {

namespace {

void discard_log(ggml_log_level, const char*, void*) {}

std::atomic<bool> g_initialized{false};

// The cell: a weak reference to the current back end, behind its own lock. Every
// acquisition and every release of an owning reference happens under this lock.
struct BackendCell {
  std::mutex mutex;
  std::weak_ptr<SharedBackend> current;
};

BackendCell& cell() {
  // Never destroyed: engines released during static destruction still find it.
  static BackendCell* instance = new BackendCell();
  return *instance;
}

}  // namespace

// Exists exactly while llama.cpp's back end is initialised. Constructed and destroyed only
// with the cell's lock held.
class SharedBackend {
 public:
  SharedBackend() = default;
  SharedBackend(const SharedBackend&) = delete;
  SharedBackend& operator=(const SharedBackend&) = delete;
  ~SharedBackend() {
    g_initialized.store(false);
    llama_backend_free();
  }
};

void silence_llama_logs() { llama_log_set(discard_log, nullptr); }

std::expected<BackendRef, std::string> acquire_shared_backend() {
  BackendCell& c = cell();
  std::lock_guard lock(c.mutex);
  if (auto live = c.current.lock()) return BackendRef(std::move(live));
  bool expected = false;
  if (!g_initialized.compare_exchange_strong(expected, true)) {
    return std::unexpected(std::string(kBackendAlreadyInitialized));
  }
  // The log callback goes in first: initialising the back end already lets ggml report
  // (for instance that no Vulkan device was found), and only our own lines may reach
  // standard error.
  silence_llama_logs();
  llama_backend_init();
  auto object = std::make_shared<SharedBackend>();
  c.current = object;
  return BackendRef(std::move(object));
}

bool shared_backend_initialized() { return g_initialized.load(); }

BackendRef& BackendRef::operator=(BackendRef&& other) noexcept {
  if (this != &other) {
    reset();
    object_ = std::move(other.object_);
  }
  return *this;
}

BackendRef::~BackendRef() { reset(); }

void BackendRef::reset() {
  if (!object_) return;
  std::lock_guard lock(cell().mutex);
  object_.reset();
}

}  // namespace ostrand
