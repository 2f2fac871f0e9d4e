#include "support/detached_call.h"

#include <memory>
#include <thread>

namespace ostrand::test {

DetachedCall::DetachedCall(std::function<void()> body) {
  // A promise's future, unlike std::async's, never waits for the thread in its destructor.
  auto promise = std::make_shared<std::promise<void>>();
  done_ = promise->get_future().share();
  std::thread([promise, body = std::move(body)] {
    body();
    promise->set_value();
  }).detach();
}

bool DetachedCall::wait_for(std::chrono::milliseconds limit) const {
  return done_.wait_for(limit) == std::future_status::ready;
}

}  // namespace ostrand::test
