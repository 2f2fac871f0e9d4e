#include "net/post_json.h"

#include "net/request.h"
#include "net/request_scope.h"
#include "net/url.h"

namespace ostrand {

std::expected<std::string, NetFailure> post_json(const NetContext& context, std::string_view url,
                                                 const nlohmann::ordered_json& body,
                                                 const HttpHeaders& extra_headers,
                                                 EgressKind kind, std::string_view value,
                                                 std::chrono::milliseconds timeout) {
  if (!url_allowed(url)) return std::unexpected(NetFailure::text("url not allowed"));
  auto prepared = begin_request(context, url, kind, value);
  if (!prepared) return std::unexpected(prepared.error());
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kPostBodyLimit) {
    return std::unexpected(NetFailure::text("request body too large"));
  }

  RequestScope scope;
  HttpRequest& request = prepared->request;
  request.method = "POST";
  request.headers.emplace_back("Content-Type", "application/json");
  for (const auto& header : extra_headers) request.headers.push_back(header);
  request.body = std::move(text);
  request.timeout = timeout;
  note_redirect_url(url);
  // The answer's body is outside input: a status outside 200-299 is decided by its head, and
  // a success body is kept only up to the size that a request may have.
  CappedBody reader(kPostAnswerLimit, is_success_status);
  auto sent = prepared->client->send_streaming(request, reader);
  if (reader.skipped) return std::unexpected(NetFailure::status(reader.head->status));
  if (reader.over_cap) return std::unexpected(NetFailure::text(kPostAnswerTooLarge));
  if (!sent) {
    // Once the answer's head has arrived, the failure happened while reading its body and is
    // mapped like any body read (purpose "HTTP request"); a timeout there stays a timeout.
    HttpError error = sent.error();
    if (reader.head && !error.is_timeout()) error.kind = HttpErrorKind::body;
    NetFailure failure = reader.head ? check_send_result(error)
                                     : classify_transport_error(error, "crash report POST");
    return std::unexpected(NetFailure::text(failure.display()));
  }
  if (!sent->success()) return std::unexpected(NetFailure::status(sent->status));
  return std::move(reader.body);
}

}  // namespace ostrand
