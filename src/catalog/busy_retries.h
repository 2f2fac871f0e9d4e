// A metadata GET that waits and tries again while the service says it is busy.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "net/egress.h"
#include "net/net_context.h"
#include "net/net_failure.h"

namespace ostrand {

// Waits for the given time; tests pass one that records the waits instead.
using BusySleeper = std::function<void(std::chrono::nanoseconds)>;

// Up to four attempts of 20 seconds each. 429, 500, 502, 503 and 504 are retried after
// max(2/5/10 s, the server's delay); a server asking for more than 30 s, the fourth busy
// answer and any other status end with that status. The body is capped at 32 MiB.
std::expected<std::string, NetFailure> get_with_busy_retries(const NetContext& context,
                                                             std::string_view url, EgressKind kind,
                                                             std::string_view value,
                                                             const BusySleeper& sleep = {});

}  // namespace ostrand
