/*
 * Sends a capped GET and repeats it while the server answers with a busy status, waiting between
 * attempts. Each attempt builds a fresh request, streams the body into a CappedBody, and ends on
 * success, on a status that is not busy, on a transport failure or on a body over the cap. The
 * wait is the larger of a fixed delay for the attempt and the delay derived from the body and
 * Retry-After. A sleeper that is passed in replaces the real sleep.
 */
#include "catalog/busy_retries.h"

#include <thread>

#include "net/request.h"

namespace ostrand {

namespace {

constexpr int kMaxRetries = 3;
// Indexed by attempts 0 to 2; attempt 3 is the last and never reaches the wait, so three entries
// are enough.
constexpr std::chrono::seconds kBaseDelays[] = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                std::chrono::seconds(10)};
constexpr std::chrono::seconds kAttemptTimeout{20};
// The whole body is read into memory; a bound keeps a broken or hostile server from
// exhausting it.
constexpr std::uint64_t kBodyCap = kServeCheckMetadataCap;

bool is_busy(std::uint16_t status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Visible ASCII and tabs only; anything else is not a header text we read.
bool printable_header(const std::string& text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, NetFailure> get_with_busy_retries(const NetContext& context,
                                                             std::string_view url, EgressKind kind,
                                                             std::string_view value,
                                                             const BusySleeper& sleep) {
  for (int attempt = 0;; ++attempt) {
    auto prepared = begin_request(context, url, kind, value);
    if (!prepared) return std::unexpected(prepared.error());
    prepared->request.timeout = kAttemptTimeout;
    // Busy answers on the last attempt and other failures are not read.
    const bool last = attempt == kMaxRetries;
    CappedBody reader(kBodyCap, [last](std::uint16_t status) {
      return is_success_status(status) || (is_busy(status) && !last);
    });
    auto sent = prepared->client->send_streaming(prepared->request, reader);
    // skipped and over_cap are checked before the send result, so they decide the failure
    // reported.
    if (reader.skipped) return std::unexpected(NetFailure::status(reader.head->status));
    if (reader.over_cap) return std::unexpected(NetFailure::text(metadata_too_large_text(kBodyCap)));
    if (!sent) return std::unexpected(check_send_result(sent.error()));

    const std::uint16_t status = sent->status;
    if (is_success_status(status)) return std::move(reader.body);
    if (!is_busy(status)) return std::unexpected(NetFailure::status(status));

    std::optional<std::string> retry_after = sent->header("retry-after");
    // A Retry-After value with other characters is dropped rather than parsed.
    if (retry_after && !printable_header(*retry_after)) retry_after.reset();
    auto server = retry_delay_from_body(reader.body, retry_after);
    // No usable delay ends retrying with the busy status.
    if (!server) return std::unexpected(NetFailure::status(status));
    // For example, a server delay of 3 s on attempt 0 gives a 3 s wait, and one of 1 s gives 2 s.
    auto wait = std::max<std::chrono::nanoseconds>(kBaseDelays[attempt], *server);
    if (sleep) {
      sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

}  // namespace ostrand
