// URL parsing and the rule that decides which URLs this program may fetch.
#pragma once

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
