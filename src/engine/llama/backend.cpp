#include "engine/llama/backend.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include <llama.h>

namespace ostrand {

namespace {

void discard_log(ggml_log_level, const char*, void*) {}

std::atomic<bool> g_initialized{false};

// ggml's message names the failed check after its source path ("/.../llama-model.cpp:1226:
// GGML_ASSERT(...) failed"); keep the file name and put the message on one line.
std::string one_line_abort_text(std::string_view message) {
  const std::size_t colon = message.find(':');
  const std::size_t slash = message.substr(0, colon).rfind('/');
  if (slash != std::string_view::npos) message.remove_prefix(slash + 1);
  std::string text;
  for (char c : message) text += (c == '\n' || c == '\r') ? ' ' : c;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Called by ggml when one of its internal checks fails, just before it would abort. Instead
// of a signal and a backtrace (ggml forks a debugger for it, from every thread that fails),
// the process ends as every other failure does: one line on standard error and exit code 1.
// Several compute threads can fail the same check at once; the first one ends the process
// and the others wait for it.
void end_process_on_ggml_abort(const char* message) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  const std::string line =
      "ostrand-desktop: llama.cpp failed an internal check: " + one_line_abort_text(message) + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(1);
}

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
  // The log and abort callbacks go in first: initialising the back end already lets ggml
  // report (for instance that no Vulkan device was found) and check itself, and only our own
  // lines may reach standard error.
  silence_llama_logs();
  ggml_set_abort_callback(end_process_on_ggml_abort);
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
