/*
 * Reads the proxy variables into ProxySettings, turning each value into a URL with the port
 * written out, and picks the proxy for a URL after checking its host against the no_proxy entries.
 * An entry matches as "*", as an IP address or prefix, as the exact host, or as a parent domain.
 * proxy_route rereads the environment on every call and turns any failure into "direct".
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "text_util.h"

namespace ostrand {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so first_env goes on to the next name.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env_value(name)) return value;
  }
  return std::nullopt;
}

std::expected<std::optional<ProxyChoice>, std::string> proxy_from(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<ProxyChoice>{};
  std::string spec = *text;
  // A bare "host:3128" gets the http scheme so that parse_url can read it.
  if (spec.find("://") == std::string::npos) spec = "http://" + spec;
  auto parsed = parse_url(spec);
  if (!parsed) return std::unexpected("malformed proxy URL");
  static constexpr const char* kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5",
                                             "socks5h"};
  bool known = false;
  for (const char* s : kSchemes) known = known || parsed->scheme == s;
  if (!known) return std::unexpected("unsupported proxy scheme");
  if (parsed->host.empty()) return std::unexpected("proxy URL without a host");
  ProxyChoice choice;
  choice.host = parsed->host;
  // Without an explicit port, https proxies use 443 and every other scheme, socks ones included,
  // uses 80.
  choice.port = parsed->port ? *parsed->port : (parsed->scheme == "https" ? 443 : 80);
  // Keep any credentials; write the port out so curl connects where the error texts say.
  std::string userinfo;
  auto at = spec.find('@');
  auto host_start = spec.find("://") + 3;
  if (at != std::string::npos && at > host_start && spec.find('/', host_start) > at) {
    userinfo = spec.substr(host_start, at - host_start + 1);
  }
  choice.url = parsed->scheme + "://" + userinfo + parsed->host + ":" + std::to_string(choice.port);
  return std::optional<ProxyChoice>(choice);
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

// An IP address entry with an optional prefix length ("10.0.0.0/8", "::1").
bool ip_entry_matches(const std::string& entry, const std::string& host) {
  auto slash = entry.find('/');
  std::string addr = strip_brackets(entry.substr(0, slash));
  unsigned char want[16]{}, have[16]{};
  // A colon in the entry means IPv6, and the host must parse in the same family, so an IPv4 host
  // never matches an IPv6 entry.
  int family = addr.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (inet_pton(family, addr.c_str(), want) != 1) return false;
  std::string h = strip_brackets(host);
  if (inet_pton(family, h.c_str(), have) != 1) return false;
  int bits = family == AF_INET ? 32 : 128;
  if (slash != std::string::npos) {
    int prefix = std::atoi(entry.c_str() + slash + 1);
    // A prefix outside 0..32 for IPv4, or outside 0..128 for IPv6, rejects the entry instead of
    // being clamped.
    if (prefix < 0 || prefix > bits) return false;
    bits = prefix;
  }
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((want[byte] >> bit) & 1) != ((have[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool host_matches(const std::string& entry, const std::string& host) {
  if (entry == "*") return true;
  if (ip_entry_matches(entry, host)) return true;
  if (host == entry) return true;
  // A suffix match needs a dot boundary: entry "example.com" matches "a.example.com" but not
  // "badexample.com".
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

std::expected<ProxySettings, std::string> ProxySettings::from_environment() {
  ProxySettings settings;
  // Any malformed proxy variable fails the whole read, even one that the routed URL would not use.
  auto https = proxy_from(first_env({"https_proxy", "HTTPS_PROXY"}));
  if (!https) return std::unexpected(https.error());
  auto http = proxy_from(first_env({"http_proxy"}));
  if (!http) return std::unexpected(http.error());
  auto all = proxy_from(first_env({"all_proxy", "ALL_PROXY"}));
  if (!all) return std::unexpected(all.error());
  settings.https = *https;
  settings.http = *http;
  settings.all = *all;
  if (auto list = first_env({"no_proxy", "NO_PROXY"})) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      // Items are trimmed and lower-cased, and leading dots and a "*." prefix are removed. So
      // ".example.com" and "*.example.com" both become "example.com", and items left empty, such
      // as from ",,", are dropped.
      std::string entry = ascii_lower(trim_unicode_white_space(item));
      while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
      if (entry.starts_with("*.")) entry.erase(0, 2);
      if (!entry.empty()) settings.no_proxy.push_back(entry);
    }
  }
  return settings;
}

std::optional<ProxyChoice> ProxySettings::select(const ParsedUrl& url) const {
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  for (const auto& entry : no_proxy) {
    if (host_matches(entry, url.host)) return std::nullopt;
  }
  const auto& specific = url.scheme == "https" ? https : http;
  // The scheme's own proxy wins; all_proxy is used only when that one is unset.
  if (specific) return specific;
  return all;
}

std::string proxy_route(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return "direct";
  auto settings = ProxySettings::from_environment();
  if (!settings) return "direct";
  auto proxy = settings->select(*parsed);
  if (!proxy) return "direct";
  return "proxy " + proxy->host + ":" + std::to_string(proxy->port);
}

}  // namespace ostrand
