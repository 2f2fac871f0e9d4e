/*
 * Starts requests by writing the egress ledger line before taking the shared client, and turns
 * client errors into user texts made of a purpose, the destination host, the proxy route and a
 * coarse class. CappedBody is the streaming reader that stops a transfer on an unwanted status or
 * an oversized body. fetch_metadata_text runs it under a RequestScope, so error texts name the
 * latest URL of a redirect chain.
 */
#include "net/request.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "net/proxy.h"
#include "net/request_scope.h"
#include "net/url.h"
#include "text_util.h"

namespace ostrand {

namespace {

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

std::string_view transport_class(const HttpError& error) {
  std::string causes;
  for (const auto& cause : error.causes) causes += ascii_lower(cause) + " ";
  // Checks run in priority order: error kinds first, then keywords in the lower-cased causes. A
  // cause naming both a certificate and TLS reads as a certificate failure.
  if (error.is_timeout()) return "timeout";
  if (error.kind == HttpErrorKind::redirect) return "redirect refused or limit exceeded";
  if (error.kind == HttpErrorKind::body || error.kind == HttpErrorKind::decode) {
    return "response body interrupted";
  }
  if (contains(causes, "certificate") || contains(causes, "unknownissuer")) {
    return "TLS certificate verification failed; check SSL_CERT_FILE or SSL_CERT_DIR";
  }
  if (contains(causes, "tls") || contains(causes, "ssl")) return "TLS handshake failed";
  if (contains(causes, "407") || contains(causes, "authentication required") ||
      contains(causes, "proxy authorization required")) {
    return "proxy authentication required";
  }
  if (contains(causes, "tunnel")) return "proxy CONNECT tunnel failed";
  if (contains(causes, "dns") || contains(causes, "resolve") ||
      contains(causes, "name or service")) {
    return "DNS lookup failed";
  }
  if (contains(causes, "refused")) return "connection refused";
  if (error.is_connect()) return "connection failed";
  return "request failed";
}

// A finite, non-negative decimal number ("12", "1.5", "+3", "2e1").
std::optional<double> parse_seconds(std::string_view text) {
  // The '+' is removed because std::from_chars does not accept it. The whole text must be
  // consumed, so "12s" fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // signbit also rejects "-0", which passes the value < 0 test.
  if (!std::isfinite(value) || value < 0 || std::signbit(value)) return std::nullopt;
  return value;
}

std::optional<double> json_seconds(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  double seconds = value.get<double>();
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

}  // namespace

std::expected<PreparedRequest, NetFailure> begin_request(const NetContext& context,
                                                         std::string_view url, EgressKind kind,
                                                         std::string_view value) {
  if (!append_egress_record(context.egress_path, request_destination(url), kind, value)) {
    return std::unexpected(NetFailure::text(kEgressRefusedText));
  }
  auto client = shared_client_or_error(context);
  if (!client) return std::unexpected(client.error());
  PreparedRequest prepared;
  prepared.client = std::move(*client);
  prepared.request.method = "GET";
  prepared.request.url = std::string(url);
  return prepared;
}

NetFailure check_send_result(const HttpError& error) {
  if (error.kind == HttpErrorKind::status) return NetFailure::status(error.status);
  return classify_transport_error(error, "HTTP request");
}

NetFailure classify_transport_error(const HttpError& error, std::string_view purpose) {
  std::optional<std::string> url = request_context_url();
  // The scope's URL is preferred because note_redirect_url moves it along each redirect, so the
  // text names the latest hop.
  if (!url) url = error.url;
  std::string host = "unknown host";
  std::string route = "direct";
  // With no URL at all, the text reads "{purpose} at unknown host (direct): {class}".
  if (url) {
    host = request_destination(*url);
    route = proxy_route(*url);
  }
  std::string text(purpose);
  text += " at " + host + " (" + route + "): ";
  text += transport_class(error);
  return NetFailure::unreachable(std::move(text));
}

std::optional<std::chrono::nanoseconds> retry_delay_from_body(
    std::string_view body, const std::optional<std::string>& retry_after) {
  std::optional<double> server;
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    auto it = parsed.find("retry_after_s");
    if (it == parsed.end()) it = parsed.find("retryAfterSeconds");
    if (it != parsed.end()) server = json_seconds(*it);
  }
  // A usable number in the JSON body wins; the header is read only when the body gives none.
  if (!server && retry_after) server = parse_seconds(*retry_after);
  double seconds = server.value_or(1.0);
  // For example, 45 seconds yields none, 0.2 is raised to 1 second, and no value at all yields 1
  // second.
  if (seconds > 30.0) return std::nullopt;
  seconds = std::max(seconds, 1.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

std::string metadata_too_large_text(std::uint64_t cap) {
  // Whole MiB rounded down, so the 8 MiB cap reads "exceeds 8 MiB".
  return "The metadata response exceeds " + std::to_string(cap / kMiB) +
         " MiB. Try again or choose a smaller catalog page.";
}

bool CappedBody::on_head(const HttpResponseHead& answer) {
  head = answer;
  // The head is stored before any check, so callers can read the status of a skipped answer.
  if (want_body_ && !want_body_(answer.status)) {
    skipped = true;
    return false;
  }
  // A declared length over the cap stops the transfer before any body byte. Answers without an
  // exact length are caught in on_data instead.
  if (auto length = answer.exact_length(); length && *length > cap_) {
    over_cap = true;
    return false;
  }
  return true;
}

bool CappedBody::on_data(std::string_view piece) {
  // The check runs before appending, so the body never holds more than cap bytes. For example,
  // with the 8 MiB cap already full, one more byte stops the transfer.
  if (body.size() + piece.size() > cap_) {
    over_cap = true;
    return false;
  }
  body.append(piece);
  return true;
}

std::expected<std::string, NetFailure> fetch_metadata_text(const NetContext& context,
                                                           std::string_view url, EgressKind kind,
                                                           std::string_view value,
                                                           std::chrono::milliseconds timeout) {
  auto prepared = begin_request(context, url, kind, value);
  if (!prepared) return std::unexpected(prepared.error());
  prepared->request.timeout = timeout;

  RequestScope scope;
  // This runs after the ledger line is written. The URL is reported as a builder error through
  // check_send_result, so it reads like other HTTP request failures.
  if (!parse_url(url)) {
    HttpError build;
    build.kind = HttpErrorKind::builder;
    build.message = "builder error";
    build.causes = {"relative URL without a base"};
    return std::unexpected(check_send_result(build));
  }
  note_redirect_url(url);
  const std::uint64_t cap = kind == EgressKind::serve_check ? kServeCheckMetadataCap : kMetadataCap;
  CappedBody reader(cap, is_success_status);
  auto sent = prepared->client->send_streaming(prepared->request, reader);
  // These are checked before the send result, so a transfer the reader stopped is reported by its
  // reason rather than as a transport error.
  if (reader.skipped) return std::unexpected(NetFailure::status(reader.head->status));
  if (reader.over_cap) return std::unexpected(NetFailure::text(metadata_too_large_text(cap)));
  if (!sent) {
    HttpError error = sent.error();
    // A body or decode error counts as a broken body even when no head was recorded.
    if (reader.head || error.kind == HttpErrorKind::body || error.kind == HttpErrorKind::decode) {
      // Headers arrived, then the transfer failed: a broken body (a timeout stays a timeout).
      if (!error.is_timeout()) error.kind = HttpErrorKind::body;
      return std::unexpected(classify_transport_error(error, "metadata body"));
    }
    return std::unexpected(classify_transport_error(error, "metadata request/redirect"));
  }
  std::string_view bytes = reader.body;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return utf8_lossy(bytes);
}

}  // namespace ostrand
