// A call that might hang, run on a thread of its own so that a fault fails the test with a
// message instead of blocking the test program until ctest kills it.
#pragma once

#include <chrono>
#include <functional>
#include <future>

namespace ostrand::test {

// Starts `body` at once on a detached thread. Whatever the body uses must be owned by what it
// captured (values, shared_ptr): a body that is still running when the test gives up keeps
// running after the caller's stack is gone.
class DetachedCall {
 public:
  explicit DetachedCall(std::function<void()> body);

  // True once the body has returned; waits for that at most `limit`.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  std::shared_future<void> done_;
};

}  // namespace ostrand::test
