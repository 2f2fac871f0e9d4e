/*
 * Keeps two thread-local values: the innermost RequestScope, which holds the latest URL of the
 * current request, and the stop flag set by StopAtRedirect. Both guards save the previous value
 * and restore it when destroyed, so they nest and must end in reverse order of creation.
 * redirect_policy reads both for each redirect answer.
 */
#include "net/request_scope.h"

#include "net/egress.h"
#include "net/url.h"

namespace ostrand {

namespace {
thread_local RequestScope* current_scope = nullptr;
thread_local bool stop_flag = false;
}  // namespace

// Each scope starts without a URL; it does not inherit the URL of an enclosing scope.
RequestScope::RequestScope() : outer_(current_scope) { current_scope = this; }
RequestScope::~RequestScope() { current_scope = outer_; }

void note_redirect_url(std::string_view url) {
  if (current_scope != nullptr) current_scope->url_ = std::string(url);
}

std::optional<std::string> request_context_url() {
  if (current_scope == nullptr) return std::nullopt;
  return current_scope->url_;
}

StopAtRedirect::StopAtRedirect() : previous_(stop_flag) { stop_flag = true; }
StopAtRedirect::~StopAtRedirect() { stop_flag = previous_; }
bool stop_at_redirect() { return stop_flag; }

std::optional<std::string> redirect_refusal(std::string_view from, std::string_view target) {
  auto last = parse_url(from);
  auto next = parse_url(target);
  const bool from_https = last && last->scheme == "https";
  const char* refusal = from_https ? kRedirectAwayFromHttps : kRedirectNotAllowed;
  // Whatever scheme the redirect came from: a plain-http loopback service must not be able to
  // send the program to plain http on another host.
  if (!url_allowed(target)) return refusal;
  // A remote server must not steer the program to services on the user's own machine.
  if (next && is_loopback_host(next->host) && !(last && is_loopback_host(last->host))) {
    return refusal;
  }
  return std::nullopt;
}

RedirectDecision redirect_policy(const std::filesystem::path& egress_path,
                                 const RedirectAttempt& attempt) {
  using Action = RedirectDecision::Action;
  if (stop_at_redirect()) return {Action::stop, {}};
  // The target is noted before any check, so a refused redirect's error text names the target.
  note_redirect_url(attempt.target);
  // With ten URLs already requested in the chain, the next redirect is an error.
  if (attempt.previous.size() >= 10) return {Action::error, kTooManyRedirects};

  const std::string last_text = attempt.previous.empty() ? std::string() : attempt.previous.back();
  auto last = parse_url(last_text);
  auto target = parse_url(attempt.target);
  if (auto refusal = redirect_refusal(last_text, attempt.target)) return {Action::error, *refusal};
  const std::string target_host =
      target && !target->host.empty() ? target->host : std::string("unknown host");
  // A redirect to the same host is followed without a new ledger line. A target with no parsable
  // host is recorded as "unknown host".
  if (last && !last->host.empty() && last->host == target_host) return {Action::follow, {}};
  if (!append_egress_record(egress_path, target_host, EgressKind::download, "redirect")) {
    return {Action::error, kRedirectNotRecorded};
  }
  return {Action::follow, {}};
}

}  // namespace ostrand
