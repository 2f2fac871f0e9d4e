// Per-request context that the redirect policy and the error texts rely on, and the policy.
//
// Transfers run on the calling thread (the transfer loop drives libcurl's multi interface
// there), so "the current request" is a thread-local value installed by a RequestScope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand {

// Installs a fresh, empty current-URL cell for the life of the object on this thread, and
// restores the enclosing one (if any) afterwards.
class RequestScope {
 public:
  RequestScope();
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::optional<std::string> url_;
  RequestScope* outer_;
  friend void note_redirect_url(std::string_view url);
  friend std::optional<std::string> request_context_url();
};

// Inside a scope: the scope's current URL becomes `url`. Outside: nothing happens.
void note_redirect_url(std::string_view url);
// The current URL of the innermost scope; none outside a scope or before a URL was noted.
std::optional<std::string> request_context_url();

// While an object of this type lives on a thread, redirect answers of requests sent from that
// thread are returned to the caller instead of being followed.
class StopAtRedirect {
 public:
  StopAtRedirect();
  ~StopAtRedirect();
  StopAtRedirect(const StopAtRedirect&) = delete;
  StopAtRedirect& operator=(const StopAtRedirect&) = delete;

 private:
  bool previous_;
};
bool stop_at_redirect();

struct RedirectAttempt {
  std::string target;
  // URLs already requested in this chain, oldest first; the last one answered the redirect.
  std::vector<std::string> previous;
};

struct RedirectDecision {
  enum class Action { follow, stop, error };
  Action action = Action::follow;
  std::string error;  // with Action::error
};

inline constexpr const char* kTooManyRedirects = "too many redirects";
inline constexpr const char* kRedirectAwayFromHttps = "redirect away from https refused";
inline constexpr const char* kRedirectNotRecorded = "could not record the network request";
inline constexpr const char* kRedirectNotAllowed = "redirect to a URL that is not allowed refused";

// Why a redirect from `from` to `target` must not be followed, or none: the target fails the
// URL rule, or a host that is not this machine points at one that is. Refusals of a redirect
// answered over https read "redirect away from https refused".
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view target);

// Decides on one redirect answer. A redirect to another host first writes a ledger line to
// `egress_path` (kind download, value "redirect"); a redirect that redirect_refusal refuses is
// an error.
RedirectDecision redirect_policy(const std::filesystem::path& egress_path,
                                 const RedirectAttempt& attempt);

}  // namespace ostrand
