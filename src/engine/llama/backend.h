// The process-wide llama.cpp back end, shared by every loaded engine.
//
// llama.cpp keeps global back-end state that must be initialised once before a model is
// loaded and freed once after the last model is gone. Each loaded engine holds one
// `BackendRef`; the first acquisition initialises the back end, dropping the last reference
// frees it, and a later acquisition initialises it again.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace ostrand {

class SharedBackend;

// An owning reference to the shared back end. Moving transfers it; destroying or
// resetting it releases it (under the back end's lock, so that the last release and its
// `llama_backend_free` never race with a new acquisition).
class BackendRef {
 public:
  BackendRef() = default;
  BackendRef(BackendRef&& other) noexcept = default;
  BackendRef& operator=(BackendRef&& other) noexcept;
  BackendRef(const BackendRef&) = delete;
  BackendRef& operator=(const BackendRef&) = delete;
  ~BackendRef();

  void reset();
  explicit operator bool() const { return static_cast<bool>(object_); }

 private:
  friend std::expected<BackendRef, std::string> acquire_shared_backend();
  explicit BackendRef(std::shared_ptr<SharedBackend> object) : object_(std::move(object)) {}
  std::shared_ptr<SharedBackend> object_;
};

// The error text when the initialised flag says a back end exists but none can be reached.
inline constexpr const char* kBackendAlreadyInitialized = "BackendAlreadyInitialized";

// Takes a new reference to the live back end, or initialises a new one. Fails with
// kBackendAlreadyInitialized when the initialised flag is set without a live object.
std::expected<BackendRef, std::string> acquire_shared_backend();

// True exactly while a back-end object exists.
bool shared_backend_initialized();

// Installs llama.cpp's and ggml's log callback that discards every message. Called before
// the first back-end initialisation, so that nothing of the library reaches standard error.
void silence_llama_logs();

}  // namespace ostrand
