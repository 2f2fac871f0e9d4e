// Sends one JSON document by POST through the shared client.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/egress.h"
#include "net/http_client.h"
#include "net/net_context.h"
#include "net/net_failure.h"

namespace ostrand {

inline constexpr std::size_t kPostBodyLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kPostAnswerLimit = kPostBodyLimit;
inline constexpr const char* kPostAnswerTooLarge = "response body too large";

// Success: the answer's body bytes (status 200 to 299). Failure: NetFailure::text for "url not
// allowed", a ledger refusal, a client setup failure, "request body too large", an answer body
// over kPostAnswerLimit and the classified transport texts; NetFailure::status for any other
// status (its body is not read). No retry.
std::expected<std::string, NetFailure> post_json(const NetContext& context, std::string_view url,
                                                 const nlohmann::ordered_json& body,
                                                 const HttpHeaders& extra_headers,
                                                 EgressKind kind, std::string_view value,
                                                 std::chrono::milliseconds timeout);

}  // namespace ostrand
