/*
 * Wraps curl's URL parser to normalise absolute URLs, split them into origin and query pieces,
 * resolve redirect targets, and apply the fetch and loopback rules. Each entry point owns its
 * CURLU handle through UrlHandle, so the handle is cleaned up on every return path. parsed_from
 * turns a handle that curl has accepted into a ParsedUrl. url_parts parses twice: first through
 * parse_url to get the normalised text, then again from that text to read the path, query,
 * fragment and credentials.
 */
#include "net/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "text_util.h"

namespace ostrand {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// Returns none on any curl error, including a part that is absent. The string curl allocates is
// copied and then freed here.
std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

bool has_control_or_space(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::optional<ParsedUrl> parsed_from(CURLU* u) {
  ParsedUrl out;
  auto scheme = get_part(u, CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  out.scheme = ascii_lower(*scheme);
  if (auto host = get_part(u, CURLUPART_HOST)) out.host = ascii_lower(*host);
  if (auto port = get_part(u, CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole port text must be digits and fit in 16 bits. Anything else fails the whole parse
    // rather than just dropping the port.
    if (ec != std::errc() || end != port->data() + port->size() || value > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  auto text = get_part(u, CURLUPART_URL);
  if (!text) return std::nullopt;
  out.text = *text;
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // These are rejected before curl sees them: an empty string, or any text holding a control byte
  // or a space anywhere.
  if (text.empty() || has_control_or_space(text)) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string copy(text);
  // Any scheme is accepted here (the fetch rule judges it); URL-encode stray characters such
  // as spaces in the path as browsers do.
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), flags) != CURLUE_OK) return std::nullopt;
  return parsed_from(u.get());
}

std::optional<UrlParts> url_parts(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
  if (curl_url_set(u.get(), CURLUPART_URL, parsed->text.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts out;
  out.scheme = parsed->scheme;
  out.host = parsed->host;
  // Schemes other than http and https have no default port. A URL with such a scheme and no
  // written port gets 0, and default_port is still true.
  std::uint16_t fallback = out.scheme == "https" ? 443 : out.scheme == "http" ? 80 : 0;
  out.port = parsed->port.value_or(fallback);
  out.default_port = out.port == fallback;
  out.path = get_part(u.get(), CURLUPART_PATH).value_or("/");
  out.query = get_part(u.get(), CURLUPART_QUERY);
  out.fragment = get_part(u.get(), CURLUPART_FRAGMENT);
  out.has_user = get_part(u.get(), CURLUPART_USER).has_value();
  out.has_password = get_part(u.get(), CURLUPART_PASSWORD).has_value();
  return out;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string origin_text(const UrlParts& url) {
  std::string out = url.scheme + "://" + url.host;
  if (!url.default_port) out += ":" + std::to_string(url.port);
  return out;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  // Only a reference that holds control bytes or spaces is trimmed. The base is passed to curl as
  // given.
  if (has_control_or_space(reference)) reference = trim_unicode_white_space(reference);
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string base_copy(base), ref_copy(reference);
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
  if (curl_url_set(u.get(), CURLUPART_URL, base_copy.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  // Setting a second URL on the same handle makes curl resolve it against the first. A relative
  // reference such as ../x takes the base's scheme and host, while an absolute one replaces the
  // base.
  if (curl_url_set(u.get(), CURLUPART_URL, ref_copy.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  auto parsed = parsed_from(u.get());
  if (!parsed) return std::nullopt;
  return parsed->text;
}

bool url_allowed(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  // Any https URL with a host passes. Plain http passes only when the host is exactly one of these
  // three literals; no other loopback spelling is accepted.
  if (parsed->scheme == "https") return !parsed->host.empty();
  if (parsed->scheme == "http") {
    return parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "[::1]";
  }
  return false;
}

std::string request_destination(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return "unknown host";
  return parsed->host;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  // The length test requires at least one character before ".localhost", so ".localhost" by itself
  // does not match.
  if (host.size() > 10 && host.ends_with(".localhost")) return true;
  // Addresses in any spelling that reach this machine: 127.0.0.0/8, the unspecified address
  // (a connect to it lands on the machine itself), ::1, and their IPv4-mapped IPv6 forms.
  const auto is_local_v4 = [](const unsigned char* b) {
    return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
  };
  std::string text(host);
  // An IPv6 host is expected in brackets, as ParsedUrl gives it, and any zone suffix after % is
  // cut off before parsing. A bare ::1 fails the IPv4 parse below and returns false.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && is_local_v4(v6.s6_addr + 12);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
  // s_addr is stored in network order, so byte 0 is the first dotted number. inet_pton with
  // AF_INET accepts only the four-part dotted decimal form.
  return is_local_v4(reinterpret_cast<const unsigned char*>(&v4.s_addr));
}

}  // namespace ostrand
