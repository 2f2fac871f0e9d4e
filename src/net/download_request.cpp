/*
 * Sends the HTTP requests that fetch one download file and turns their answers into a
 * DownloadOutcome or a NetFailure. send_download_request prepares a ranged GET with range_request
 * and sends it through send_hop; for a service download URL it stops at the redirect, reads the
 * completion token and sends to the Location by hand. A connect error or timeout after leaving the
 * service origin is retried once, in settle_send_failure, through the URL from
 * fallback_download_url. HopReader sits between the HTTP client and the caller's DownloadReader
 * and records whether an answer arrived and was handed over. The remaining helpers parse
 * Retry-After values, including three HTTP-date forms, and build the busy-retry and status texts.
 */
#include "net/download_request.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <vector>

#include "net/endpoints.h"
#include "net/request_scope.h"
#include "net/url.h"

namespace ostrand {

namespace {

constexpr std::string_view kDownloadPurpose = "download request/redirect";
constexpr std::string_view kFallbackPurpose = "website download";
constexpr std::string_view kStorageHostText = "storage host";
constexpr std::string_view kDefaultHostText = "download service";
constexpr std::string_view kRedirectPrefix = "download request/redirect: ";

// Bytes 32 to 126 and tab pass; one control byte or one byte of 128 or more fails the whole text,
// so visible_header drops values holding UTF-8.
bool is_visible_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// The part after "/api/downloads/" holds a non-empty segment, a "/" and at least one more
// character.
bool has_download_path_shape(std::string_view path) {
  // For a path made of the prefix and "abc/file", the rest "abc/file" has its slash at 3, which is
  // past 0 and leaves 4 below the size 8, so it passes; a rest of "/x" or "abc/" fails.
  if (!path.starts_with(kDownloadsPathPrefix)) return false;
  std::string_view rest = path.substr(kDownloadsPathPrefix.size());
  auto slash = rest.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query name: "+" is a blank, "%XY" a byte.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      // Also reached by a '%' not followed by two hex digits, which stays as it is.
      out += text[i];
    }
  }
  return out;
}

bool query_has_pair_named(std::string_view query, std::string_view wanted) {
  std::size_t start = 0;
  // The `<=` lets the loop see the empty last pair after a trailing '&', and an empty query is one
  // empty pair; empty pairs never match. Names are form-decoded before comparing, so "v%69a=1"
  // counts as "via".
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    // A pair without '=' is all name, so "via" alone matches.
    std::string_view name = pair.substr(0, pair.find('='));
    if (!pair.empty() && form_decode(name) == wanted) return true;
    start = end + 1;
  }
  return false;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A failed send turned into the failure of the whole exchange.
NetFailure builder_failure(std::string_view url) {
  // Gives a URL that does not parse on its own the same classification as any failed send, through
  // check_send_result.
  HttpError build;
  build.kind = HttpErrorKind::builder;
  build.message = "builder error";
  build.causes = {"relative URL without a base"};
  build.url = std::string(url);
  return check_send_result(build);
}

// Adapts one send of the exchange to the caller's reader. `pass` decides which statuses are
// handed to the caller; any other answer is kept here and its body is not read.
class HopReader : public BodyReader {
 public:
  HopReader(DownloadReader& reader, bool (*pass)(std::uint16_t),
            std::optional<CompletionToken> token)
      : reader_(reader), pass_(pass), token_(std::move(token)) {}

  bool on_head(const HttpResponseHead& head) override {
    answer.head = head;
    answer.completion_token = token_;
    seen = true;
    // An answer the pass function rejects stays in `answer` with `seen` set, but it never reaches
    // the caller; returning false declines its body.
    if (!pass_(head.status)) return false;
    handed = true;
    accepted = reader_.on_answer(answer);
    return accepted;
  }
  bool on_data(std::string_view piece) override { return reader_.on_data(piece); }

  DownloadAnswer answer;
  bool seen = false;      // an answer arrived
  bool handed = false;    // it went to the caller
  bool accepted = false;  // and the caller took it

 private:
  DownloadReader& reader_;
  bool (*pass_)(std::uint16_t);
  std::optional<CompletionToken> token_;
};

bool pass_everything(std::uint16_t) { return true; }
bool pass_non_redirect(std::uint16_t status) { return status < 300 || status > 399; }
bool pass_file_status(std::uint16_t status) {
  return status == 200 || status == 206 || status == 416;
}

struct Sent {
  std::expected<HttpResponseHead, HttpError> result;
  DownloadAnswer answer;
  bool seen = false;
  bool handed = false;
  bool accepted = false;
};

Sent send_hop(const PreparedRequest& prepared, DownloadReader& reader, bool stop_at_redirects,
              bool (*pass)(std::uint16_t), std::optional<CompletionToken> token) {
  HttpRequest request = prepared.request;
  // Every send of the exchange, the fallback included, polls the caller's reader through this, so
  // one stop request reaches whichever send is running.
  request.stop_requested = [&reader] { return reader.stop_requested(); };
  HopReader hop(reader, pass, std::move(token));
  note_redirect_url(request.url);
  std::optional<StopAtRedirect> stop;
  // The StopAtRedirect lives only around this one send_streaming call and is reset before the
  // result is packed.
  if (stop_at_redirects) stop.emplace();
  auto result = prepared.client->send_streaming(request, hop);
  stop.reset();
  // The flags are copied out because `hop` ends with this function.
  return Sent{std::move(result), std::move(hop.answer), hop.seen, hop.handed, hop.accepted};
}

// The outcome of a send whose answer went to the caller.
DownloadOutcome handed_outcome(Sent& sent) {
  DownloadOutcome outcome;
  outcome.answer = std::move(sent.answer);
  outcome.accepted = sent.accepted;
  // body_error is filled only for an accepted answer whose send then failed; a declined answer has
  // none, whatever the send returned.
  if (sent.accepted && !sent.result) outcome.body_error = sent.result.error();
  return outcome;
}

// A send that failed before its answer reached the caller: the fallback for a storage host
// that could not be reached, else the classified failure.
std::expected<DownloadOutcome, NetFailure> settle_send_failure(
    const NetContext& context, const HttpError& error,
    const std::optional<std::string>& fallback, std::string_view file_name, std::uint64_t offset,
    const std::optional<std::string>& etag, DownloadReader& reader) {
  // The scope's current URL is read before the fallback is sent, and its host names the
  // unreachable storage host in the texts below.
  std::optional<std::string> current = request_context_url();
  // A redirect error is classified as it stands and never leads to the fallback.
  if (error.kind == HttpErrorKind::redirect) {
    return std::unexpected(classify_transport_error(error, kDownloadPurpose));
  }
  // The fallback is tried only when left_service_origin finds the current URL on https at an
  // origin other than the fallback's; with no fallback URL that test is false.
  if ((error.is_connect() || error.is_timeout()) && left_service_origin(fallback)) {
    std::string storage_host(kStorageHostText);
    if (current) {
      if (auto parsed = parse_url(*current); parsed && !parsed->host.empty()) {
        storage_host = parsed->host;
      }
    }
    std::string fallback_host = request_destination(*fallback);
    auto prepared = range_request(context, *fallback, file_name, offset, etag);
    if (!prepared) return std::unexpected(prepared.error());
    // The fallback carries no completion token and hands over only the statuses 200, 206 and 416.
    Sent sent = send_hop(*prepared, reader, /*stop_at_redirects=*/true, pass_file_status,
                         std::nullopt);
    if (sent.handed) return handed_outcome(sent);
    // An answer with another status, such as 404, was seen but held back; its status goes into the
    // failure text.
    if (sent.seen) {
      return std::unexpected(NetFailure::text(
          "Could not reach " + storage_host + ". The fallback at " + fallback_host +
          " returned HTTP " + std::to_string(sent.answer.head.status) + ". Check your proxy or allow " +
          storage_host + "."));
    }
    // Without a transport error there is nothing to classify, so a generic text is used.
    std::string failure = sent.result ? std::string("request failed")
                                      : net_failure_text(classify_transport_error(
                                            sent.result.error(), kFallbackPurpose));
    return std::unexpected(NetFailure::text("Could not reach " + storage_host +
                                            ". The fallback also failed: " + failure +
                                            ". Check your proxy and trusted certificates."));
  }
  return std::unexpected(classify_transport_error(error, kDownloadPurpose));
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // count with the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For the epoch itself, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; http_date_seconds checks the month before calling this.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday",
                                                      "Wednesday", "Thursday", "Friday",
                                                      "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `width` digits.
bool take_digits(std::string_view& text, std::size_t width, unsigned& value) {
  // On failure `text` keeps its prefix while `value` may already hold some digits; every caller
  // gives up at the first false.
  if (text.size() < width) return false;
  value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  text.remove_prefix(width);
  return true;
}

bool take_literal(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Index of the name `text` starts with, taking the name off; -1 when none matches.
template <std::size_t N>
int take_name(std::string_view& text, const std::array<std::string_view, N>& names) {
  // The first name in array order that prefixes the text wins; no name in these arrays is a prefix
  // of another.
  for (std::size_t i = 0; i < N; ++i) {
    if (text.starts_with(names[i])) {
      text.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool take_time(std::string_view& text, unsigned& h, unsigned& mi, unsigned& s) {
  return take_digits(text, 2, h) && take_literal(text, ":") && take_digits(text, 2, mi) &&
         take_literal(text, ":") && take_digits(text, 2, s);
}

struct DateFields {
  int weekday = -1;
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<DateFields> parse_imf(std::string_view text) {
  DateFields f;
  unsigned year = 0;
  f.weekday = take_name(text, kShortDays);
  int month = -1;
  // Each step consumes its piece in order, and what is left must be exactly " GMT", so the
  // accepted shape is "Ddd, DD Mon YYYY HH:MM:SS GMT".
  if (f.weekday < 0 || !take_literal(text, ", ") || !take_digits(text, 2, f.day) ||
      !take_literal(text, " ") || (month = take_name(text, kMonths)) < 0 ||
      !take_literal(text, " ") || !take_digits(text, 4, year) || !take_literal(text, " ") ||
      !take_time(text, f.hour, f.minute, f.second) || text != " GMT") {
    return std::nullopt;
  }
  f.month = static_cast<unsigned>(month) + 1;
  f.year = year;
  return f;
}

std::optional<DateFields> parse_rfc850(std::string_view text) {
  DateFields f;
  unsigned year = 0;
  f.weekday = take_name(text, kLongDays);
  int month = -1;
  if (f.weekday < 0 || !take_literal(text, ", ") || !take_digits(text, 2, f.day) ||
      !take_literal(text, "-") || (month = take_name(text, kMonths)) < 0 ||
      !take_literal(text, "-") || !take_digits(text, 2, year) || !take_literal(text, " ") ||
      !take_time(text, f.hour, f.minute, f.second) || text != " GMT") {
    return std::nullopt;
  }
  f.month = static_cast<unsigned>(month) + 1;
  // Two-digit years 70 to 99 fall in the 1900s and 00 to 69 in the 2000s, so "69" gives 2069 and
  // "70" gives 1970.
  f.year = year < 70 ? 2000 + year : 1900 + year;
  return f;
}

std::optional<DateFields> parse_asctime(std::string_view text) {
  DateFields f;
  unsigned year = 0;
  f.weekday = take_name(text, kShortDays);
  int month = -1;
  if (f.weekday < 0 || !take_literal(text, " ") || (month = take_name(text, kMonths)) < 0 ||
      !take_literal(text, " ")) {
    return std::nullopt;
  }
  // asctime pads a one-digit day with a blank, so " 6" reads one digit while "16" reads two.
  if (take_literal(text, " ")) {
    if (!take_digits(text, 1, f.day)) return std::nullopt;
  } else if (!take_digits(text, 2, f.day)) {
    return std::nullopt;
  }
  if (!take_literal(text, " ") || !take_time(text, f.hour, f.minute, f.second) ||
      !take_literal(text, " ") || !take_digits(text, 4, year) || !text.empty()) {
    return std::nullopt;
  }
  f.month = static_cast<unsigned>(month) + 1;
  f.year = year;
  return f;
}

// Seconds since the epoch of a valid date whose weekday is its true one.
std::optional<std::int64_t> http_date_seconds(std::string_view text) {
  for (unsigned char c : text) {
    if (c > 127) return std::nullopt;
  }
  std::optional<DateFields> f = parse_imf(text);
  if (!f) f = parse_rfc850(text);
  if (!f) f = parse_asctime(text);
  if (!f) return std::nullopt;
  // These checks run before days_from_civil, so days_in_month only sees months 1 to 12 and the day
  // count is never negative for the modulo below.
  if (f->year < 1970 || f->year > 9999 || f->month < 1 || f->month > 12 || f->day < 1 ||
      f->day > days_in_month(f->year, f->month) || f->hour > 23 || f->minute > 59 ||
      f->second > 59) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(f->year, f->month, f->day);
  // The index follows the Sunday-first order of kShortDays and kLongDays, so a named weekday that
  // is not the date's true one rejects the date.
  const int weekday = static_cast<int>((days + 4) % 7);  // 1970-01-01 was a Thursday
  if (weekday != f->weekday) return std::nullopt;
  return days * 86400 + f->hour * 3600 + f->minute * 60 + f->second;
}

}  // namespace

std::expected<PreparedRequest, NetFailure> range_request(const NetContext& context,
                                                         std::string_view url,
                                                         std::string_view file_name,
                                                         std::uint64_t offset,
                                                         const std::optional<std::string>& etag) {
  // begin_request makes the ledger line and gives the client, and its failure is passed through
  // unchanged.
  auto prepared = begin_request(context, url, EgressKind::download, file_name);
  if (!prepared) return std::unexpected(prepared.error());
  if (offset > 0) {
    // An offset of 1000 asks with "bytes=1000-" for everything from that byte on; an offset of 0
    // sends a plain GET.
    prepared->request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    // If-Range takes only a strong validator (RFC 9110 13.1.5): a server that keeps to that
    // answers a weak one with the whole file.
    if (etag && is_strong_etag(*etag)) prepared->request.headers.emplace_back("If-Range", *etag);
  }
  return prepared;
}

bool is_service_download_url(std::string_view url) {
  auto parts = url_parts(url);
  return parts && has_download_path_shape(parts->path);
}

std::optional<std::string> add_fallback_query(std::string_view url) {
  // UrlFree releases the handle on every return path.
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::nullopt;
  // curl_url_set needs a null-terminated string, which a string_view does not promise.
  std::string copy(url);
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
  // CURLU_APPENDQUERY joins "via=origin" to an existing query with "&", so "/a/b?x=1#f" becomes
  // "/a/b?x=1&via=origin" once the fragment is cleared.
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), flags) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_QUERY, "via=origin", CURLU_APPENDQUERY) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string out(text);
  // The text returned by curl_url_get belongs to libcurl, so it is copied and then released with
  // curl_free.
  curl_free(text);
  return out;
}

std::optional<std::string> fallback_download_url(std::string_view job_url) {
  auto job = url_parts(job_url);
  auto service = url_parts(service_base_url());
  if (!job || !service) return std::nullopt;
  if (!has_download_path_shape(job->path)) return std::nullopt;
  // A download URL on another origin than service_base_url never gets a fallback.
  if (!same_origin(*job, *service)) return std::nullopt;
  if (!url_allowed(job_url)) return std::nullopt;
  if (job->has_user || job->has_password) return std::nullopt;
  if (job->path.ends_with("/verified") || job->path.ends_with("/verify-status")) {
    return std::nullopt;
  }
  // A query that already holds a via pair, in any form-encoded spelling, gets no fallback, so a
  // fallback URL never gets a second one.
  if (job->query && query_has_pair_named(*job->query, "via")) return std::nullopt;
  return add_fallback_query(job_url);
}

bool left_service_origin(const std::optional<std::string>& url) {
  if (!url) return false;
  auto current_text = request_context_url();
  if (!current_text) return false;
  auto current = url_parts(*current_text);
  auto other = url_parts(*url);
  // Only a current URL on https counts; a `url` that does not parse is taken as another origin.
  if (!current || current->scheme != "https") return false;
  return !other || !same_origin(*current, *other);
}

std::expected<DownloadOutcome, NetFailure> send_download_request(
    const NetContext& context, std::string_view job_url, std::string_view file_name,
    std::uint64_t offset, const std::optional<std::string>& etag, DownloadReader& reader) {
  auto client = shared_client_or_error(context);
  if (!client) return std::unexpected(client.error());
  RequestScope scope;
  // Taken from the job URL before any send, and used only by settle_send_failure after a connect
  // error or timeout.
  const std::optional<std::string> fallback = fallback_download_url(job_url);

  auto prepared = range_request(context, job_url, file_name, offset, etag);
  if (!prepared) return std::unexpected(prepared.error());
  // The range_request failure is checked first; after it, a job URL that parse_url rejects becomes
  // the builder failure.
  if (!parse_url(job_url)) return std::unexpected(builder_failure(job_url));

  const bool service_url = is_service_download_url(job_url);
  // For a service URL the send stops at redirects and pass_non_redirect holds back any 3xx, so
  // `seen` without `handed` means a redirect answer; any other URL hands over whatever arrives.
  Sent sent = send_hop(*prepared, reader, service_url,
                       service_url ? pass_non_redirect : pass_everything, std::nullopt);
  if (sent.handed) return handed_outcome(sent);

  if (service_url && sent.seen) {
    // The service's redirect answer, returned to us unfollowed.
    const HttpResponseHead& redirect = sent.answer.head;
    std::optional<CompletionToken> token;
    // The token is taken only when the header is visible text, and it goes to the second send,
    // which attaches it to the answer it hands over.
    if (auto value = visible_header(redirect, kCompletionTokenHeader)) {
      token = CompletionToken{*value};
    }
    std::optional<std::string> location;
    if (auto value = visible_header(redirect, "location")) {
      // A relative Location is resolved against the redirect's own final URL; a value resolve_url
      // rejects counts as no Location.
      location = resolve_url(redirect.url, *value);
    }
    if (!location) {
      // The redirect answer itself is the result; its body is never read.
      DownloadOutcome outcome;
      outcome.answer.head = redirect;
      // completion_token stays empty here, even when the redirect carried one.
      outcome.accepted = reader.on_answer(outcome.answer);
      return outcome;
    }
    // redirect_refusal can refuse the hop before any request to the Location is built.
    if (auto refusal = redirect_refusal(redirect.url, *location)) {
      return std::unexpected(NetFailure::text(std::string(kRedirectPrefix) + *refusal));
    }
    auto next = range_request(context, *location, file_name, offset, etag);
    if (!next) return std::unexpected(next.error());
    // The second send does not stop at redirects, passes every status and carries the token.
    sent = send_hop(*next, reader, /*stop_at_redirects=*/false, pass_everything, token);
    if (sent.handed) return handed_outcome(sent);
  }
  if (sent.result) {
    // Every answer of these sends is handed over, so a send without a failure ends above.
    return std::unexpected(NetFailure::text(std::string(kRedirectPrefix) + "no answer"));
  }
  // Reached with a transport error: from the first send when nothing arrived, or from the second
  // send.
  return settle_send_failure(context, sent.result.error(), fallback, file_name, offset, etag,
                             reader);
}

// Only the "W/" prefix is looked at, so any other text counts as strong.
bool is_strong_etag(std::string_view etag) { return !etag.starts_with("W/"); }

std::optional<std::string> visible_header(const HttpResponseHead& head, std::string_view name) {
  auto value = head.header(name);
  if (!value || !is_visible_text(*value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_retry_after(const std::optional<std::string>& text,
                                               std::chrono::system_clock::time_point now) {
  if (!text) return std::nullopt;
  std::string_view trimmed = *text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  std::string_view digits = trimmed;
  // One leading '+' is taken before the digits, so "+30" gives 30.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec == std::errc() && end == digits.data() + digits.size()) return seconds;
    // from_chars reports a count beyond the 64-bit maximum as out of range, and the value then
    // ends here without trying the date forms.
    return std::nullopt;  // too large for 64 bits
  }
  auto date = http_date_seconds(trimmed);
  if (!date) return std::nullopt;
  // In whole seconds, where every date up to 9999 fits: d - floor(now) is the wait rounded up.
  const std::int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // With now at 100.4 s and a date at 103 s, the floor is 100 and the wait 3, which is 2.6 s
  // rounded up; a date at 100 or earlier gives 0.
  if (*date <= now_seconds) return 0;
  return static_cast<std::uint64_t>(*date - now_seconds);
}

bool is_busy_status(std::uint16_t status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<std::uint64_t> busy_retry_wait(const HttpResponseHead& head,
                                             std::uint32_t retries_made, bool extra_second,
                                             std::chrono::system_clock::time_point now) {
  // The retries_made check keeps the table index within its three entries.
  if (!is_busy_status(head.status) || retries_made >= kMaxBusyRetries) return std::nullopt;
  const std::uint64_t base = kBusyRetryTable[retries_made];
  auto asked = parse_retry_after(visible_header(head, "retry-after"), now);
  // A Retry-After that does not parse counts as 0. With retries_made 1, Retry-After 30 and
  // extra_second, the wait is max(5, 30) + 1 = 31.
  if (asked && *asked >= kRetryAfterLimit) return std::nullopt;
  return std::max(base, asked.value_or(0)) + (extra_second ? 1 : 0);
}

std::string answer_host(const HttpResponseHead& head) {
  auto parsed = parse_url(head.url);
  if (!parsed || parsed->host.empty()) return std::string(kDefaultHostText);
  return parsed->host;
}

std::string busy_retry_note(const HttpResponseHead& head, std::uint64_t wait_seconds,
                            std::uint32_t retry_number) {
  return "HTTP " + std::to_string(head.status) + " from " + answer_host(head) + "; retrying in " +
         std::to_string(wait_seconds) + " seconds (retry " + std::to_string(retry_number) +
         " of 3)";
}

std::string http_status_text(const HttpResponseHead& head,
                             std::chrono::system_clock::time_point now) {
  std::string text = "server answered " + std::to_string(head.status);
  if (!is_busy_status(head.status)) return text;
  text += " from " + answer_host(head);
  if (auto seconds = parse_retry_after(visible_header(head, "retry-after"), now)) {
    text += "; retry after " + std::to_string(*seconds) + " seconds";
  }
  return text;
}

std::string net_failure_text(const NetFailure& failure) { return failure.display(); }

bool probe_reachability(const NetContext& context, std::string_view url, EgressKind kind,
                        std::string_view value) {
  auto parts = url_parts(url);
  if (!parts) return false;
  // A URL without a host gives the target "null/"; otherwise only the origin is probed, whatever
  // the URL's path.
  const std::string target =
      (parts->host.empty() ? std::string("null") : origin_text(*parts)) + "/";
  auto prepared = begin_request(context, target, kind, value);
  if (!prepared) return false;
  // This replaces the prepared timeout, so a probe ends within 5 seconds.
  prepared->request.timeout = kProbeTimeout;

  // Any answer will do; its body is never read.
  struct HeadOnly : BodyReader {
    bool answered = false;
    bool on_head(const HttpResponseHead&) override {
      answered = true;
      // Returning false declines the body right after the head arrives.
      return false;
    }
    bool on_data(std::string_view) override { return false; }
  } reader;
  RequestScope scope;
  note_redirect_url(target);
  auto sent = prepared->client->send_streaming(prepared->request, reader);
  // A head that arrived counts as reachable even when the send then reports an error.
  return reader.answered || sent.has_value();
}

}  // namespace ostrand
