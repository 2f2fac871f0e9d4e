/*
 * Runs one catalog search and turns the answer into a CatalogSummary. The search is fetched with
 * busy retries and parsed into rows. When the fit service is on and the memory total is known, the
 * fit-service phase then gets at most kFitPhaseLimit to fill in fits. Finally apply_fit_rule
 * settles every row's fit before the rows move into the summary.
 */
#include "catalog/query.h"

#include <chrono>

#include "atomic_json.h"
#include "catalog/busy_retries.h"
#include "catalog/fit.h"
#include "feature_flags.h"
#include "net/endpoints.h"
#include "net/request.h"
#include "text_util.h"

namespace ostrand {
namespace {

// The value handed to the ledger for a fit-service request; the catalog kind's "what" text
// is fixed, so it is never shown.
constexpr std::string_view kFitServiceEgressValue = "memory fit for the program list";

// Seconds since the Unix epoch; a clock set before the epoch gives 0.
std::uint64_t unix_seconds_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

bool CatalogMachine::fit_service_enabled_default() { return fit_service_enabled(); }
bool CatalogMachine::device_guard_default() { return ostrand::device_guard(); }

std::string catalog_search_url(std::string_view base_url, const std::optional<std::string>& query) {
  std::string url(base_url);
  url += kCatalogSearchPath;
  url += "?format=gguf&sort=ready&limit=" + std::to_string(kCatalogPageSize) + "&summary=0";
  if (query) {
    std::string_view trimmed = trim_unicode_white_space(*query);
    if (!trimmed.empty()) url += "&q=" + percent_encode_query(trimmed);
  }
  return url;
}

std::expected<CatalogSummary, NetFailure> query_catalog(const NetContext& context,
                                                        const std::optional<std::string>& query,
                                                        const CatalogMachine& machine) {
  // The same base URL serves the search and the fit-service requests.
  const std::string_view base = service_base_url();
  auto bytes = get_with_busy_retries(context, catalog_search_url(base, query), EgressKind::catalog, "");
  if (!bytes) return std::unexpected(bytes.error());
  auto answer = parse_catalog_answer(*bytes);
  // A parse failure, including an empty degraded answer, becomes a text failure.
  if (!answer) return std::unexpected(NetFailure::text(answer.error()));

  if (machine.fit_service()) {
    // With no known total no service requests are made, and apply_fit_rule then marks every row
    // unknown for machine 0.
    if (std::uint64_t total = machine.total_memory(); total != 0) {
      auto deadline = std::chrono::steady_clock::now() + kFitPhaseLimit;
      // The fetcher holds context by reference; it is only called inside run_fit_service_phase
      // below, while context is alive.
      FitFetcher fetch = [&context](const std::string& url, std::chrono::milliseconds timeout)
          -> std::optional<std::string> {
        auto text = fetch_metadata_text(context, url, EgressKind::catalog, kFitServiceEgressValue,
                                        timeout);
        if (!text) return std::nullopt;
        return std::move(*text);
      };
      run_fit_service_phase(answer->rows, total, base, fetch, deadline);
    }
  }

  CatalogSummary summary;
  summary.fetched_at_epoch = unix_seconds_now();
  summary.fetched_at = utc_text_from_unix_seconds(summary.fetched_at_epoch);
  summary.total = answer->total;
  summary.query = query;
  summary.partial = answer->partial;
  summary.degraded = answer->degraded;
  summary.stale = answer->stale;
  summary.retry_after_seconds = answer->retry_after_seconds;

  // This must follow the service phase: the rule keeps only service fits whose machine total
  // matches this second read of total_memory.
  apply_fit_rule(answer->rows, machine.total_memory(), machine.fit_service(),
                 machine.device_guard());
  summary.rows = std::move(answer->rows);
  return summary;
}

}  // namespace ostrand
