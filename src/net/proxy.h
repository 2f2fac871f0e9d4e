// Proxy selection from the environment, done by this program so that error texts can name
// the proxy a request went through.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "net/url.h"

namespace ostrand {

struct ProxyChoice {
  std::string url;   // "scheme://[user:password@]host:port", the port always written out
  std::string host;  // never empty: a proxy URL without a host is refused
  std::uint16_t port = 0;
};

// The proxy variables as read once: https_proxy/HTTPS_PROXY for https URLs, http_proxy for
// plain http, all_proxy/ALL_PROXY for both when the specific one is unset, and the hosts of
// no_proxy/NO_PROXY that go direct. Empty values count as unset.
struct ProxySettings {
  std::optional<ProxyChoice> https;
  std::optional<ProxyChoice> http;
  std::optional<ProxyChoice> all;
  std::vector<std::string> no_proxy;  // lower case, without a leading dot; "*" matches all

  // Fails with a short reason when a set proxy variable is not a usable proxy URL.
  static std::expected<ProxySettings, std::string> from_environment();

  // The proxy for `url`, or none for a direct connection.
  std::optional<ProxyChoice> select(const ParsedUrl& url) const;
};

// "direct", or "proxy {host}:{port}" for the proxy that the environment selects for `url`.
// A URL that does not parse, or unusable proxy settings, read "direct".
std::string proxy_route(std::string_view url);

}  // namespace ostrand
