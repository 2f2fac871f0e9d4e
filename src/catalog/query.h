// The catalog query: the search request, its rows and the memory fit of every row.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "net/net_context.h"
#include "net/net_failure.h"

namespace ostrand {

inline constexpr std::uint32_t kCatalogPageSize = 48;

// What the fit rule reads from the machine and the environment.
struct CatalogMachine {
  // Total physical memory in bytes, 0 when unknown. Read once for the fit service and once
  // more for the rule, so a total that changed in between voids the service's fits.
  std::function<std::uint64_t()> total_memory;
  std::function<bool()> fit_service = fit_service_enabled_default;
  std::function<bool()> device_guard = device_guard_default;

  static bool fit_service_enabled_default();
  static bool device_guard_default();
};

// The search URL: format gguf, ready rows first, one page, no summary; "&q=" with the
// trimmed query when it is not blank.
std::string catalog_search_url(std::string_view base_url, const std::optional<std::string>& query);

// Searches the catalog (busy answers are retried), builds the rows, asks the fit service when
// QZ_FIT_SERVICE is "1" and gives every row its fit. The summary keeps `query` untrimmed.
std::expected<CatalogSummary, NetFailure> query_catalog(const NetContext& context,
                                                        const std::optional<std::string>& query,
                                                        const CatalogMachine& machine);

}  // namespace ostrand
