// The token that the service's download endpoint hands out on its redirect answer; the
// download manager keeps it per job for the completion report.
#pragma once

#include <string>

namespace ostrand {

struct CompletionToken {
  std::string text;

  friend bool operator==(const CompletionToken&, const CompletionToken&) = default;
};

}  // namespace ostrand
