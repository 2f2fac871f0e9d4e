// The shared HTTP client on libcurl: redirects followed by this program's own policy, proxies
// and root certificates taken from the environment, transfers driven by libcurl's multi
// interface on the calling thread so that a stop request is noticed within about 100 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/proxy.h"

namespace ostrand {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST" or "HEAD"
  std::string url;
  HttpHeaders headers;  // sent in this order on every hop
  std::optional<std::string> body;
  // Limit for the whole request, all redirect hops included; none means no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Polled at least every 100 ms while the request runs; true ends it with a stopped error.
  std::function<bool()> stop_requested;
};

// Statuses 200 to 299.
inline bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

struct HttpResponseHead {
  std::uint16_t status = 0;
  std::string url;       // the URL that gave this answer (the last redirect target)
  HttpHeaders headers;   // names in lower case, values trimmed, in arrival order

  // The first value of header `name` (lower case).
  std::optional<std::string> header(std::string_view name) const;
  // The body size announced by Content-Length, when the answer has one and no chunking.
  std::optional<std::uint64_t> exact_length() const;
  bool success() const { return is_success_status(status); }
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

enum class HttpErrorKind {
  builder,   // the request could not be built (URL does not parse, bad method)
  connect,   // no connection (resolve, refused, unreachable)
  timeout,   // the request's time ran out
  redirect,  // the redirect policy refused the redirect
  body,      // the answer's body broke off after its headers arrived
  decode,    // the body could not be decoded
  status,    // the answer's status is not a success (made by error_for_status)
  request,   // any other failure while sending (TLS, proxy, protocol)
  stopped,   // the caller asked the transfer to stop, or its body reader refused data
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::request;
  std::string message;                // the top-level text
  std::vector<std::string> causes;    // underlying causes, outermost first
  std::optional<std::string> url;     // the URL being requested when it failed
  std::uint16_t status = 0;           // with HttpErrorKind::status
  bool is_timeout() const { return kind == HttpErrorKind::timeout; }
  bool is_connect() const { return kind == HttpErrorKind::connect; }
};

// Gets the answer body piece by piece (streaming). Both calls return false to stop the
// transfer, which then fails with HttpErrorKind::stopped. An exception from either stops the
// transfer too and leaves send_streaming once libcurl has let go of it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The final answer's status and headers (never a followed redirect), before any data.
  virtual bool on_head(const HttpResponseHead& head) = 0;
  virtual bool on_data(std::string_view piece) = 0;
};

struct HttpClientConfig {
  std::filesystem::path egress_path;  // where the redirect policy writes its ledger lines
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10000};
  ProxySettings proxies;
  std::optional<std::string> ca_file;  // SSL_CERT_FILE
  std::optional<std::string> ca_dir;   // SSL_CERT_DIR
};

inline constexpr const char* kUserAgent = "OstrandDesktop/0.2.113";

class HttpClient {
 public:
  // Reads the proxy and certificate settings from the environment; fails with a short reason.
  static std::expected<std::shared_ptr<const HttpClient>, std::string> build(
      const std::filesystem::path& egress_path);
  explicit HttpClient(HttpClientConfig config) : config_(std::move(config)) {}

  // Sends the request and reads the whole answer body into memory. Any status is an answer.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
  // Sends the request and hands the final answer to `reader` as it arrives.
  std::expected<HttpResponseHead, HttpError> send_streaming(const HttpRequest& request,
                                                            BodyReader& reader) const;

  const HttpClientConfig& config() const { return config_; }

 private:
  HttpClientConfig config_;
};

// A status error for an answer that is not a success; none for a success.
std::optional<HttpError> error_for_status(const HttpResponseHead& head);

}  // namespace ostrand
