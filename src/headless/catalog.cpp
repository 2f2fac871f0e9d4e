// The catalog road: query the catalog, print the summary as one line of compact JSON, then
// the command's duration on standard error.
#include <string>

#include "catalog/query.h"
#include "engine/llama/system_info.h"
#include "headless/roads.h"

namespace ostrand {
namespace {

using Json = nlohmann::ordered_json;

// The output document, members in their fixed order; rows are printed as "programs".
std::string catalog_document(const CatalogSummary& summary) {
  Json document = Json::object();
  document["fetchedAt"] = summary.fetched_at;
  document["fetchedAtEpoch"] = summary.fetched_at_epoch;
  document["total"] = summary.total;
  Json programs = Json::array();
  for (const CatalogRow& row : summary.rows) programs.push_back(catalog_row_json(row));
  document["programs"] = std::move(programs);
  document["query"] = summary.query ? Json(*summary.query) : Json(nullptr);
  document["partial"] = summary.partial;
  document["degraded"] = summary.degraded;
  document["stale"] = summary.stale;
  document["retryAfterSeconds"] =
      summary.retry_after_seconds ? Json(*summary.retry_after_seconds) : Json(nullptr);
  // The query comes from the command line and may hold bytes that are not UTF-8.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<void, std::string> run_catalog(const CatalogCommand& command,
                                             const CommandContext& context) {
  CatalogMachine machine;
  machine.total_memory = total_memory_bytes;
  auto summary = query_catalog(context.net, command.query, machine);
  if (!summary) return std::unexpected(summary.error().display());

  if (auto printed = print_result_line(catalog_document(*summary)); !printed) {
    return std::unexpected(printed.error());
  }
  print_diagnostic_line("catalog_ms=" + std::to_string(elapsed_ms(context.start)));
  return {};
}

}  // namespace ostrand
