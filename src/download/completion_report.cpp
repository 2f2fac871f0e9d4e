#include "download/completion_report.h"

#include <curl/curl.h>

#include <memory>

#include "net/post_json.h"
#include "net/url.h"
#include "text_util.h"

namespace ostrand {
namespace {

constexpr std::string_view kDownloadsPathPrefix = "/api/downloads/";
constexpr std::string_view kCompletionsPath = "/api/download-completions/";

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// Parsed as url_parts parses it, so that the path taken from there applies to this URL.
UrlHandle parse(const std::string& text) {
  UrlHandle u(curl_url());
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return nullptr;
  return u;
}

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// Percent-decoding in which every "%" must start an escape; the result must be UTF-8.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Every byte but A-Z, a-z, 0-9 and -_.!~*'() as "%XX"; so a segment never holds a "/".
std::string escape_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.!~*'()";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

// A decoded segment of the report path; "." and ".." are refused because the escaping keeps
// dots, and such a segment would move the report to another path of the service.
std::optional<std::string> report_segment(std::string_view raw) {
  auto decoded = percent_decode(raw);
  if (!decoded || decoded->empty() || *decoded == "." || *decoded == "..") return std::nullopt;
  return decoded;
}

bool is_hex_digest(const std::optional<std::string>& text) {
  if (!text || text->size() != 64) return false;
  for (char c : *text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace

void set_completion_endpoint(const DownloadManager& manager, std::string base,
                             std::function<bool()> permitted) {
  std::lock_guard lock(manager.completion_endpoint->mutex);
  manager.completion_endpoint->endpoint = CompletionEndpoint{std::move(base), std::move(permitted)};
}

std::optional<CompletionReport> completion_report(const std::string& base, const Job& job,
                                                  const std::optional<std::string>& token,
                                                  const CheckResult& result) {
  if (!token || token->empty()) return std::nullopt;
  if (!is_hex_digest(result.actual_sha256)) return std::nullopt;
  if (!job.managed || result.verdict != CheckVerdict::matched) return std::nullopt;
  if (!job.expected_sha256 || ascii_lower(*job.expected_sha256) != *result.actual_sha256) {
    return std::nullopt;
  }
  if (result.bytes_hashed == 0) return std::nullopt;
  if (job.bytes_total && *job.bytes_total != result.bytes_hashed) return std::nullopt;

  auto job_url = url_parts(job.url);
  auto base_url = url_parts(base);
  if (!job_url || !base_url || !same_origin(*job_url, *base_url)) return std::nullopt;
  if (!job_url->path.starts_with(kDownloadsPathPrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(job_url->path).substr(kDownloadsPathPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto first = report_segment(rest.substr(0, slash));
  auto second = report_segment(rest.substr(slash + 1));
  if (!first || !second) return std::nullopt;

  // The base without its query (and fragment, which is never sent), path trimmed of its
  // trailing "/"; the escaped segments are appended as text, since the URL parser would
  // rewrite their escapes.
  UrlHandle report_url = parse(base);
  if (!report_url) return std::nullopt;
  std::string path = base_url->path;
  while (path.ends_with('/')) path.pop_back();
  if (curl_url_set(report_url.get(), CURLUPART_PATH, path.empty() ? "/" : path.c_str(), 0) !=
          CURLUE_OK ||
      curl_url_set(report_url.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(report_url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto url = part(report_url.get(), CURLUPART_URL);
  if (!url) return std::nullopt;
  if (url->ends_with('/')) url->pop_back();
  *url += std::string(kCompletionsPath) + escape_segment(*first) + "/" + escape_segment(*second);

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["completionToken"] = *token;
  body["sha256"] = *result.actual_sha256;
  body["sizeBytes"] = result.bytes_hashed;
  return CompletionReport{std::move(*url), std::move(body)};
}

void report_download_completion(const DownloadManager& manager, const Job& job,
                                const std::optional<std::string>& token,
                                const CheckResult& result) {
  std::optional<CompletionEndpoint> endpoint;
  {
    std::lock_guard lock(manager.completion_endpoint->mutex);
    endpoint = manager.completion_endpoint->endpoint;
  }
  if (!endpoint) return;
  auto report = completion_report(endpoint->base, job, token, result);
  if (!report) return;
  if (endpoint->permitted && !endpoint->permitted()) return;
  // The report is best effort: one that cannot be started or sent is dropped, and neither
  // touches the job, which is ready already.
  try {
    manager.spawn([net = manager.net, report = std::move(*report)] {
      try {
        (void)post_json(net, report.url, report.body, {}, EgressKind::download,
                        kCompletionEgressValue, kCompletionReportTimeout);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace ostrand
