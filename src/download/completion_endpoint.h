// Where the completion report goes, when a front end configures it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ostrand {

struct CompletionEndpoint {
  std::string base;  // the endpoint's URL
  // Asked just before each report is sent; false drops the report.
  std::function<bool()> permitted;
};

struct CompletionEndpointCell {
  std::mutex mutex;
  std::optional<CompletionEndpoint> endpoint;
};

}  // namespace ostrand
