// The file requests of a download: the ranged GET, the service's download endpoint whose
// redirect may carry a completion token, the fallback through the service's own origin, the
// busy rule with Retry-After, the texts of unusable answers, and the reachability probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/completion_token.h"
#include "net/egress.h"
#include "net/http_client.h"
#include "net/net_context.h"
#include "net/net_failure.h"
#include "net/request.h"

namespace ostrand {

// The answer a download request ends with: never a redirect that was followed.
struct DownloadAnswer {
  HttpResponseHead head;  // head.url is the answer's final URL
  std::optional<CompletionToken> completion_token;
};

// What the caller of send_download_request does with the answer while the request runs: the
// body is handed over piece by piece as it arrives, never held whole.
class DownloadReader {
 public:
  virtual ~DownloadReader() = default;
  // The answer, before any byte of its body. False drops it unread.
  virtual bool on_answer(const DownloadAnswer& answer) = 0;
  // One piece of the accepted answer's body. False stops the transfer.
  virtual bool on_data(std::string_view piece) = 0;
  // Polled at least every 100 ms while any request of the exchange runs; true stops it.
  virtual bool stop_requested() { return false; }
};

struct DownloadOutcome {
  DownloadAnswer answer;
  bool accepted = false;  // on_answer said yes
  // With `accepted`: why the body did not reach its end (a broken connection, a timeout, or
  // the reader stopping it); none when the whole body was delivered.
  std::optional<HttpError> body_error;
};

// The GET for one file request: the ledger line (kind download, the file name as value),
// then, when offset > 0, "Range: bytes={offset}-" and, with a saved strong etag, "If-Range".
std::expected<PreparedRequest, NetFailure> range_request(const NetContext& context,
                                                         std::string_view url,
                                                         std::string_view file_name,
                                                         std::uint64_t offset,
                                                         const std::optional<std::string>& etag);

// The path starts with "/api/downloads/" followed by a non-empty segment, "/" and more. The
// host is not looked at.
bool is_service_download_url(std::string_view url);

// The job URL with via=origin added to its query and its fragment dropped, when it is an
// allowed service download URL on the service's own origin, carries no credentials, does not
// end with /verified or /verify-status and has no "via" pair yet; otherwise none.
std::optional<std::string> fallback_download_url(std::string_view job_url);
// `url` with the pair via=origin appended to its query and without its fragment.
std::optional<std::string> add_fallback_query(std::string_view url);

// Sends the file request for `job_url` inside its own request scope. A service download URL
// is sent stopping at its redirect, whose completion token is read and whose Location is then
// followed by hand; a connect error or timeout at another https origin after that redirect is
// retried once through the fallback URL. Failures before an answer was handed to `reader` are
// NetFailure values; what happened to an accepted answer's body is in the outcome.
std::expected<DownloadOutcome, NetFailure> send_download_request(
    const NetContext& context, std::string_view job_url, std::string_view file_name,
    std::uint64_t offset, const std::optional<std::string>& etag, DownloadReader& reader);

// Inside a request scope: true when the scope's current URL is https on an origin other than
// `url`'s. False without a URL or outside a scope.
bool left_service_origin(const std::optional<std::string>& url);

// An entity tag without the weak prefix "W/".
bool is_strong_etag(std::string_view etag);

// A header value made only of printable ASCII and tabs, else none.
std::optional<std::string> visible_header(const HttpResponseHead& head, std::string_view name);

// Whole seconds from a Retry-After value: a decimal count, or the time until an HTTP-date
// (IMF-fixdate, RFC 850 or asctime form), rounded up, 0 for a date not in the future.
std::optional<std::uint64_t> parse_retry_after(
    const std::optional<std::string>& text,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// 429, 500, 502, 503 and 504.
bool is_busy_status(std::uint16_t status);

inline constexpr std::uint32_t kMaxBusyRetries = 3;
inline constexpr std::uint64_t kBusyRetryTable[kMaxBusyRetries] = {2, 5, 10};
// A Retry-After of this many seconds or more ends the retrying.
inline constexpr std::uint64_t kRetryAfterLimit = 121;

// The wait before the next try of a busy answer, when it is retried: the larger of the table
// entry for `retries_made` and the answer's Retry-After, plus one second when `extra_second`.
// None for an answer that is not busy, after 3 retries, or with a Retry-After of 121 s or more.
std::optional<std::uint64_t> busy_retry_wait(
    const HttpResponseHead& head, std::uint32_t retries_made, bool extra_second,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The host of the answer's final URL, or "download service".
std::string answer_host(const HttpResponseHead& head);

// "HTTP {status} from {host}; retrying in {wait} seconds (retry {n} of 3)".
std::string busy_retry_note(const HttpResponseHead& head, std::uint64_t wait_seconds,
                            std::uint32_t retry_number);

// "server answered {status} from {host}[; retry after {n} seconds]" for a busy status,
// "server answered {status}" for any other.
std::string http_status_text(
    const HttpResponseHead& head,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The text a failed job keeps: "unreachable: {}", "timeout", "status {}" or the plain text.
std::string net_failure_text(const NetFailure& failure);

inline constexpr std::chrono::milliseconds kProbeTimeout{5000};

// Any HTTP answer from "{origin of url}/" within 5 seconds means reachable; a URL that does
// not parse, a refused ledger line or client, or a failed send means unreachable.
bool probe_reachability(const NetContext& context, std::string_view url, EgressKind kind,
                        std::string_view value);

}  // namespace ostrand
