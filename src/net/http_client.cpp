/*
 * Runs HTTP requests through libcurl one hop at a time and follows redirects itself rather than
 * letting libcurl do it. run_transfer sets up the easy handle afresh for each hop and drives it
 * through a multi handle on the calling thread, checking the caller's stop flag between short
 * polls. The header and body callbacks fill a Hop and pass the final answer to a BodyReader. A
 * redirect answer ends its hop early; its target is resolved and judged by redirect_policy, and
 * the method, body and headers are adjusted before the next hop.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "net/request_scope.h"
#include "net/url.h"
#include "text_util.h"

namespace ostrand {

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait in curl_multi_poll between checks of the stop flag, which bounds how late a stop
// request is noticed.
constexpr long kPollMs = 100;

// Deleters so the curl handles and the header list are freed on every return path of run_transfer.
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// The statuses this client may follow; any other, such as 300 or 304, is handed over as an
// ordinary answer.
bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Strips CR and LF only at the end, since libcurl passes each header line with its line ending.
std::string trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// What one hop (one request/answer exchange) collects while libcurl runs it.
struct Hop {
  BodyReader* reader = nullptr;  // null: a redirect-only hop has none yet
  HttpResponseHead head;
  // Set at the blank line ending the final headers, or forced after the transfer; transfer_error
  // uses it to tell a broken body from a failed request.
  bool head_done = false;
  bool redirect_pending = false;  // a followable redirect answer; its body is not read
  // Set when the reader refused data or threw, so libcurl's resulting write error is reported as
  // stopped.
  bool reader_stopped = false;
  // An exception of the reader, held while libcurl unwinds and thrown again once it returned.
  std::exception_ptr reader_failure;
};

// Calls into the reader from a libcurl callback, which no exception may cross: one that the
// reader throws stops the transfer and is kept for run_transfer to throw again.
template <typename Call>
bool call_reader(Hop& hop, Call call) {
  // Both a false return and a throw mark the hop stopped; only a throw also leaves an exception to
  // rethrow.
  try {
    if (call()) return true;
  } catch (...) {
    hop.reader_failure = std::current_exception();
  }
  hop.reader_stopped = true;
  return false;
}

// libcurl calls this once per header line, status lines and blank lines included; returning
// anything but n aborts the hop with a write error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's headers are dropped.
    hop->head.headers.clear();
    hop->head.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      unsigned code = 0;
      // Reads at most three digits after the first space, so "HTTP/1.1 404 Not Found" gives 404; a
      // line that does not parse leaves 0.
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), code);
      hop->head.status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line of an interim answer: keep waiting for the real status line.
    if (hop->head.status >= 100 && hop->head.status < 200) return n;
    hop->head_done = true;
    // A followable redirect is kept from the reader, which sees only the final answer; when
    // stop_at_redirect() is true the redirect itself becomes that answer.
    if (is_redirect_status(hop->head.status) && hop->head.header("location") &&
        !stop_at_redirect()) {
      hop->redirect_pending = true;
      return 0;  // ends this hop; the redirect is decided by the transfer loop
    }
    // The reader's on_head runs here, before libcurl delivers any body bytes.
    if (hop->reader != nullptr &&
        !call_reader(*hop, [hop] { return hop->reader->on_head(hop->head); })) {
      return 0;
    }
    return n;
  }
  auto colon = line.find(':');
  // Lines without a colon, or starting with one, are skipped; names are lowercased so header() can
  // compare exactly.
  if (colon != std::string_view::npos && colon > 0) {
    hop->head.headers.emplace_back(ascii_lower(line.substr(0, colon)),
                                   trim_ascii(line.substr(colon + 1)));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  // Body bytes arriving for a pending redirect abort the hop instead of reaching the reader.
  if (hop->redirect_pending) return 0;
  if (hop->reader != nullptr &&
      !call_reader(*hop, [&] { return hop->reader->on_data(std::string_view(data, n)); })) {
    return 0;
  }
  return n;
}

HttpError make_error(HttpErrorKind kind, std::string message, std::vector<std::string> causes,
                     const std::string& url) {
  HttpError error;
  error.kind = kind;
  error.message = std::move(message);
  error.causes = std::move(causes);
  error.url = url;
  return error;
}

// Turns a failed hop into an error: the kind from curl's code and whether the answer's
// headers had arrived; the causes from curl's description, its error buffer (where that
// names the failing layer, never the "Failed to connect to host port N" texts whose numbers
// could be mistaken for a status) and the system's errno text.
HttpError transfer_error(CURLcode code, const Hop& hop, CURL* easy, const char* errbuf,
                         const std::string& url) {
  std::vector<std::string> causes;
  causes.emplace_back(curl_easy_strerror(code));
  const bool name_or_connect = code == CURLE_COULDNT_RESOLVE_HOST ||
                               code == CURLE_COULDNT_RESOLVE_PROXY ||
                               code == CURLE_COULDNT_CONNECT;
  std::string_view buffer(errbuf);
  // The buffer is also dropped when it just repeats curl_easy_strerror's text, so no cause appears
  // twice.
  if (!buffer.empty() && !name_or_connect && code != CURLE_OPERATION_TIMEDOUT &&
      !buffer.starts_with("Failed to connect to") && buffer != causes.front()) {
    causes.emplace_back(buffer);
  }
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  // Only a nonzero errno is added, so causes ends up with one to three entries.
  if (os_errno != 0) causes.emplace_back(std::strerror(static_cast<int>(os_errno)));

  // A proxy that refused the tunnel: the connection to the host was never made.
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  const bool tunnel_refused = connect_code != 0 && connect_code != 200;

  // Order matters: a timeout or decoding failure wins even after headers arrived, and any other
  // failure once headers are in counts as a broken body, not a connection error.
  HttpErrorKind kind = HttpErrorKind::request;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    kind = HttpErrorKind::timeout;
  } else if (code == CURLE_BAD_CONTENT_ENCODING) {
    kind = HttpErrorKind::decode;
  } else if (hop.head_done) {
    kind = HttpErrorKind::body;
  } else if (name_or_connect || tunnel_refused) {
    kind = HttpErrorKind::connect;
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    kind = HttpErrorKind::builder;
  }
  return make_error(kind, "error sending request for url (" + url + ")", std::move(causes), url);
}

// Appends every piece to a caller-owned string and never refuses data, so send fails only on
// transfer errors.
class MemoryReader : public BodyReader {
 public:
  explicit MemoryReader(std::string& out) : out_(out) {}
  bool on_head(const HttpResponseHead&) override { return true; }
  bool on_data(std::string_view piece) override {
    out_.append(piece);
    return true;
  }

 private:
  std::string& out_;
};

bool stop_requested(const HttpRequest& request) {
  // An empty callback means the request cannot be stopped.
  return request.stop_requested && request.stop_requested();
}

std::expected<HttpResponseHead, HttpError> run_transfer(const HttpClientConfig& config,
                                                        const HttpRequest& request,
                                                        BodyReader& reader) {
  // The deadline is fixed once for the whole request, so each redirect hop only gets what remains;
  // a 10 s timeout with a first hop of 3 s leaves about 7 s for the next.
  const bool has_deadline = request.timeout.has_value();
  const Clock::time_point deadline =
      Clock::now() + request.timeout.value_or(std::chrono::milliseconds(0));

  std::string method = request.method;
  std::optional<std::string> body = request.body;
  HttpHeaders headers = request.headers;
  std::string url = request.url;
  // Every URL visited so far, starting with the request's own; redirect_policy gets it with each
  // new target.
  std::vector<std::string> chain{url};

  if (method != "GET" && method != "POST" && method != "HEAD") {
    return std::unexpected(make_error(HttpErrorKind::builder, "unsupported method " + method,
                                      {"unsupported method"}, url));
  }
  // One multi and one easy handle serve all hops; curl_easy_reset clears the previous hop's
  // options each time.
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!multi || !easy) {
    return std::unexpected(make_error(HttpErrorKind::builder, "could not start a transfer",
                                      {"out of memory"}, url));
  }

  for (;;) {
    // Checked on every hop, so a redirect target with another scheme is refused here too.
    auto parsed = parse_url(url);
    if (!parsed) {
      return std::unexpected(make_error(HttpErrorKind::builder, "builder error",
                                        {"relative URL without a base"}, url));
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return std::unexpected(make_error(HttpErrorKind::builder, "builder error",
                                        {"URL scheme is not allowed"}, url));
    }
    long timeout_ms = 0;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Out of time before a hop starts: fail without contacting the server.
      if (left.count() <= 0) {
        return std::unexpected(make_error(HttpErrorKind::timeout, "operation timed out",
                                          {"operation timed out"}, url));
      }
      timeout_ms = static_cast<long>(left.count());
    }

    Hop hop;
    hop.reader = &reader;
    hop.head.url = url;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* e = easy.get();
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, config.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    // With no deadline timeout_ms stays 0 and no total timeout is set; the connect timeout still
    // applies.
    if (timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Keeps a proxy's CONNECT answer out of on_header, so the first status line seen belongs to
    // the server.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    if (config.ca_file) {
      curl_easy_setopt(e, CURLOPT_CAINFO, config.ca_file->c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, config.ca_file->c_str());
    }
    if (config.ca_dir) {
      curl_easy_setopt(e, CURLOPT_CAPATH, config.ca_dir->c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, config.ca_dir->c_str());
    }
    // The proxy is chosen here, not by libcurl, so that error texts name the one used.
    auto proxy = config.proxies.select(*parsed);
    if (proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, proxy->url.c_str());
      // With a chosen proxy no host bypasses it; with none, the empty proxy and "*" in NOPROXY
      // keep libcurl from picking one up from its own environment reading.
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    std::unique_ptr<curl_slist, SlistFree> header_list;
    // curl_slist_append returns the list head, which after the first append is the pointer already
    // owned; releasing first keeps reset from freeing it. On a null return the header is dropped
    // and the list kept.
    auto add_header = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
      if (next != nullptr) {
        (void)header_list.release();
        header_list.reset(next);
      }
    };
    for (const auto& [name, value] : headers) add_header(name + ": " + value);
    if (method == "POST") {
      add_header("Expect:");  // send the body at once, without waiting for 100 Continue
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // POSTFIELDS is not copied by libcurl, so body must outlive the hop; this function's own
      // copy does.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

    curl_multi_add_handle(multi.get(), e);
    CURLcode result = CURLE_OK;
    bool done = false;
    bool stopped = false;
    while (!done) {
      int running = 0;
      // A multi-level failure is recorded as out of memory and classified by transfer_error like
      // any other failure.
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      int queued = 0;
      // Drains every queued message; only completion of this hop's handle ends the loop.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      // Checked after each perform round, so at most one poll interval passes before a stop is
      // seen.
      if (stop_requested(request)) {
        stopped = true;
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    }
    // The handle must leave the multi handle before it is reset for the next hop or freed on
    // return.
    curl_multi_remove_handle(multi.get(), e);

    // Rethrown only once libcurl is off the stack; the exception leaves run_transfer and so send
    // and send_streaming.
    if (hop.reader_failure) std::rethrow_exception(hop.reader_failure);
    // A reader refusal surfaces from libcurl as a write error; this check reports it as stopped
    // first.
    if (stopped || hop.reader_stopped) {
      return std::unexpected(make_error(HttpErrorKind::stopped, "transfer stopped",
                                        {"transfer stopped"}, url));
    }
    if (!hop.redirect_pending) {
      if (result != CURLE_OK) {
        return std::unexpected(transfer_error(result, hop, e, errbuf, url));
      }
      if (!hop.head_done) {
        // A HEAD answer or one whose headers never ended: still report what arrived.
        hop.head_done = true;
        // The forced call gives a reader that never saw on_head its single head call.
        if (!reader.on_head(hop.head)) {
          return std::unexpected(make_error(HttpErrorKind::stopped, "transfer stopped",
                                            {"transfer stopped"}, url));
        }
      }
      return hop.head;
    }

    // A redirect answer: resolve its target and let the policy decide.
    auto target = resolve_url(url, *hop.head.header("location"));
    if (!target) {
      return std::unexpected(make_error(HttpErrorKind::redirect, "redirect error",
                                        {"invalid redirect location"}, url));
    }
    // Only a follow decision continues; error passes the policy's own reason, any other action
    // reports "redirect stopped".
    RedirectDecision decision = redirect_policy(config.egress_path, RedirectAttempt{*target, chain});
    if (decision.action != RedirectDecision::Action::follow) {
      std::string why = decision.action == RedirectDecision::Action::error ? decision.error
                                                                           : "redirect stopped";
      return std::unexpected(make_error(HttpErrorKind::redirect, "redirect error", {why}, *target));
    }
    const std::uint16_t status = hop.head.status;
    // Example: a POST answered by 302 is resent to the target as a bodyless GET without
    // Content-Type or Content-Length; after 307 or 308 method, body and headers stay as they were.
    if (method == "POST" && (status == 301 || status == 302 || status == 303)) {
      // Browsers and HTTP clients resend such a POST as a GET without its body.
      method = "GET";
      body.reset();
      std::erase_if(headers, [](const auto& h) {
        std::string name = ascii_lower(h.first);
        return name == "content-type" || name == "content-length";
      });
    } else if (status == 303 && method != "HEAD") {
      method = "GET";
    }
    url = *target;
    // The chain grows by one per followed redirect and goes to redirect_policy with the next
    // target.
    chain.push_back(url);
  }
}

}  // namespace

// Scans in arrival order, so a repeated header yields its first value; name must be lowercase to
// match stored names.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponseHead::exact_length() const {
  // Any Transfer-Encoding means the body length is not the announced one.
  if (auto te = header("transfer-encoding"); te && !te->empty()) return std::nullopt;
  auto text = header("content-length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be digits: "1024" gives 1024, while "12abc" or a value too big for 64 bits
  // gives none.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::expected<std::shared_ptr<const HttpClient>, std::string> HttpClient::build(
    const std::filesystem::path& egress_path) {
  // Any step that fails returns its reason and no client.
  HttpClientConfig config;
  config.egress_path = egress_path;
  config.user_agent = kUserAgent;
  auto proxies = ProxySettings::from_environment();
  if (!proxies) return std::unexpected(proxies.error());
  config.proxies = std::move(*proxies);
  // libcurl does not read these variables itself; OpenSSL-based tools do, and users set them
  // to point at a company or test root.
  struct stat st{};
  // An empty variable counts as unset; a set one must name an existing regular file, or build
  // fails.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && file[0] != '\0') {
    if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected("SSL_CERT_FILE is not a readable file");
    }
    config.ca_file = file;
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && dir[0] != '\0') {
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected("SSL_CERT_DIR is not a directory");
    }
    config.ca_dir = dir;
  }
  // Checked once here, so a libcurl without TLS fails at build instead of on each https request.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return std::unexpected("libcurl has no TLS support");
  }
  return std::make_shared<const HttpClient>(std::move(config));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  HttpResponse response;
  MemoryReader reader(response.body);
  auto head = run_transfer(config_, request, reader);
  if (!head) return std::unexpected(head.error());
  response.head = std::move(*head);
  return response;
}

std::expected<HttpResponseHead, HttpError> HttpClient::send_streaming(const HttpRequest& request,
                                                                      BodyReader& reader) const {
  return run_transfer(config_, request, reader);
}

// The message carries only the number, e.g. status 404 gives "HTTP status 404"; causes stays
// empty.
std::optional<HttpError> error_for_status(const HttpResponseHead& head) {
  if (head.success()) return std::nullopt;
  HttpError error;
  error.kind = HttpErrorKind::status;
  error.status = head.status;
  error.url = head.url;
  error.message = "HTTP status " + std::to_string(head.status);
  return error;
}

}  // namespace ostrand
