// URL parsing and the rule that decides which URLs this program may fetch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // normalised; an IPv6 host keeps its brackets; empty when none
  std::optional<std::uint16_t> port;  // only when written in the URL
  std::string text;    // the whole URL, normalised
};

// Parses an absolute URL (curl's URL parser; the scheme is required).
std::optional<ParsedUrl> parse_url(std::string_view text);

// The pieces of an absolute URL that origin and query rules look at.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as ParsedUrl::host
  std::uint16_t port = 0;  // the written port, else the scheme's default (0 when it has none)
  bool default_port = true;  // `port` is the scheme's default
  std::string path;
  std::optional<std::string> query;     // without the "?"; none when the URL has no "?"
  std::optional<std::string> fragment;  // without the "#"
  bool has_user = false;
  bool has_password = false;
};
std::optional<UrlParts> url_parts(std::string_view text);

// Same scheme, host and port.
bool same_origin(const UrlParts& a, const UrlParts& b);
// "scheme://host" with ":port" only for a port that is not the scheme's default.
std::string origin_text(const UrlParts& url);

// Resolves `reference` (a Location header value) against `base`; none when it does not parse.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// The fetch rule: https with a host, or plain http to localhost, 127.0.0.1 or [::1].
bool url_allowed(std::string_view url);

// The host of `url` for the egress ledger and error texts, or "unknown host".
std::string request_destination(std::string_view url);

// True when `host` (as ParsedUrl::host gives it) names this machine: localhost, *.localhost,
// 127.0.0.0/8, 0.0.0.0, [::1], [::] or an IPv4-mapped form of those.
bool is_loopback_host(std::string_view host);

}  // namespace ostrand
