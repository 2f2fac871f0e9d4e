// How every request starts (ledger line, shared client), how client errors become the texts
// users see, and the capped metadata GET.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/egress.h"
#include "net/http_client.h"
#include "net/net_context.h"
#include "net/net_failure.h"

namespace ostrand {

// A GET on the shared client, not yet sent.
struct PreparedRequest {
  std::shared_ptr<const HttpClient> client;
  HttpRequest request;
};

// Writes the ledger line for `url` (destination, kind, value), then takes the shared client.
// A ledger line that cannot be written fails with kEgressRefusedText and nothing is sent.
std::expected<PreparedRequest, NetFailure> begin_request(const NetContext& context,
                                                         std::string_view url, EgressKind kind,
                                                         std::string_view value);

// A status error becomes NetFailure status; anything else is classified for "HTTP request".
NetFailure check_send_result(const HttpError& error);

// "{purpose} at {host} ({route}): {class}" as an unreachable failure. The host is taken from
// the current request scope's URL when there is one, else from the error's URL.
NetFailure classify_transport_error(const HttpError& error, std::string_view purpose);

// The wait a busy server asked for: "retry_after_s" or "retryAfterSeconds" in a JSON body,
// else the Retry-After header in seconds, else 1 second; never below 1 second. None when the
// server asks for more than 30 seconds.
std::optional<std::chrono::nanoseconds> retry_delay_from_body(
    std::string_view body, const std::optional<std::string>& retry_after);

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kMetadataCap = 8 * kMiB;
inline constexpr std::uint64_t kServeCheckMetadataCap = 32 * kMiB;

// "The metadata response exceeds {} MiB. Try again or choose a smaller catalog page."
std::string metadata_too_large_text(std::uint64_t cap);

// Collects an answer body in memory up to `cap` bytes. An answer that announces or delivers
// more stops the transfer with `over_cap` set. When `want_body` says no for a status, the
// transfer stops after the headers with `skipped` set.
class CappedBody : public BodyReader {
 public:
  CappedBody(std::uint64_t cap, std::function<bool(std::uint16_t)> want_body = {})
      : cap_(cap), want_body_(std::move(want_body)) {}
  bool on_head(const HttpResponseHead& head) override;
  bool on_data(std::string_view piece) override;

  std::string body;
  std::optional<HttpResponseHead> head;
  bool over_cap = false;
  bool skipped = false;

 private:
  std::uint64_t cap_;
  std::function<bool(std::uint16_t)> want_body_;
};

// GET with a body cap (32 MiB for serve-check, else 8 MiB), returned as UTF-8 text without a
// leading byte-order mark; invalid sequences become U+FFFD.
std::expected<std::string, NetFailure> fetch_metadata_text(const NetContext& context,
                                                           std::string_view url, EgressKind kind,
                                                           std::string_view value,
                                                           std::chrono::milliseconds timeout);

}  // namespace ostrand
