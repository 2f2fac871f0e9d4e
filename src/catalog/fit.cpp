/*
 * Works out how much memory each catalog row needs and whether it fits the machine, either from
 * the fit service or from a local size rule. run_fit_service_phase splits the rows into batches
 * and builds one URL per batch with fit_batch_url. It fetches each URL through the caller's
 * FitFetcher and stores the service's fits in the matching rows through apply_fit_service_answer
 * and fit_from_results. apply_fit_rule must run afterwards: with the service on it keeps only
 * service fits made for the same memory total, and with it off it gives every row a fit from its
 * chosen file size.
 */
#include "catalog/fit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "net/endpoints.h"
#include "strict_json.h"

namespace ostrand {
namespace {

using Json = nlohmann::json;
// Products of two 64-bit values are formed in this 128-bit type so they cannot wrap before
// saturate clamps them.
__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kTwoGiB = std::uint64_t{1} << 31;
constexpr double kGiB = 1073741824.0;
constexpr std::string_view kFitQualification = "estimated-memory-only";

std::uint64_t saturate(Wide value) {
  return value > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(value);
}

// Memory a file of `size` bytes needs: size × 5/3, rounded up.
std::uint64_t needs_bytes_for(std::uint64_t size) {
  // Example: size 10 gives (50 + 2) / 3 = 17, the ceiling of 16.67; the +2 makes the integer
  // division round up.
  return saturate((Wide{size} * 5 + 2) / 3);
}

// Without deviceGuard, the test size × 5 ≤ machine × 3 is needs_bytes_for(size) fitting in memory,
// done in 128 bits: 9 GiB on 16 GiB gives 45 ≤ 48, so it fits. With deviceGuard, size + 20 % must
// stay within fit_budget: 10 GiB becomes 12 GiB, which is within the 12 GiB budget of a 16 GiB
// machine. A zero size or machine gives unknown.
FitClass local_class(std::uint64_t size, std::uint64_t machine, bool device_guard) {
  if (size == 0 || machine == 0) return FitClass::unknown;
  if (device_guard) {
    std::uint64_t with_margin = saturate(Wide{size} + size / 5);
    return with_margin <= fit_budget(machine) ? FitClass::fits : FitClass::tooBig;
  }
  return Wide{size} * 5 <= Wide{machine} * 3 ? FitClass::fits : FitClass::tooBig;
}

FitClass class_from_verdict(const Json& verdict) {
  if (!verdict.is_string()) return FitClass::unknown;
  const auto& text = verdict.get_ref<const std::string&>();
  if (text == "fits") return FitClass::fits;
  if (text == "tight") return FitClass::tight;
  if (text == "too-big") return FitClass::tooBig;
  return FitClass::unknown;
}

// Only the first result whose id equals the row's id counts. If the row has a chosen file, that
// result must name the same file, or the row gets nothing and no later result is tried. A
// requiredBytes of 0, or one that is not an unsigned integer, leaves the need empty; the verdict
// is then ignored and the class stays unknown.
std::optional<FitEstimate> fit_from_results(const CatalogRow& row, const Json& results,
                                            std::uint64_t machine) {
  for (const Json& element : results) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>() != row.id) {
      continue;
    }
    if (row.file_name) {
      auto file = element.find("fileName");
      if (file == element.end() || !file->is_string() ||
          file->get_ref<const std::string&>() != *row.file_name) {
        return std::nullopt;
      }
    }
    FitEstimate fit;
    fit.needs_bytes = json_integer_field(element, "requiredBytes");
    if (fit.needs_bytes == 0u) fit.needs_bytes.reset();
    auto verdict = element.find("verdict");
    fit.fit_class = fit.needs_bytes && verdict != element.end() ? class_from_verdict(*verdict)
                                                                : FitClass::unknown;
    // The source and machine total are what apply_fit_rule checks to keep this fit.
    fit.source = std::string(kFitServiceSource);
    fit.machine_bytes = machine;
    return fit;
  }
  return std::nullopt;
}

}  // namespace

bool fit_service_enabled() {
  const char* value = std::getenv("QZ_FIT_SERVICE");
  return value != nullptr && std::string_view(value) == "1";
}

std::uint64_t fit_budget(std::uint64_t machine) {
  // Dividing before multiplying keeps the three quarters from overflowing. For 16 GiB, three
  // quarters is 12 GiB and the reserve is 20 % (about 3.2 GiB, above the 2 GiB floor), leaving
  // about 12.8 GiB, so the budget is 12 GiB. For 4 GiB the 2 GiB floor wins and the budget is 2
  // GiB.
  std::uint64_t three_quarters = machine / 4 * 3;
  std::uint64_t reserve = std::max(kTwoGiB, machine / 100 * 20);
  std::uint64_t rest = machine > reserve ? machine - reserve : 0;
  return std::min(three_quarters, rest);
}

void apply_fit_rule(std::vector<CatalogRow>& rows, std::uint64_t machine, bool service,
                    bool device_guard) {
  for (CatalogRow& row : rows) {
    if (service) {
      bool keep = row.fit && row.fit->source == kFitServiceSource &&
                  row.fit->machine_bytes == machine;
      // Any other fit, including one made for a different memory total, becomes unknown with no
      // need and no source, but still records the machine total.
      if (!keep) row.fit = FitEstimate{std::nullopt, std::nullopt, machine, FitClass::unknown};
      continue;
    }
    std::uint64_t size = row.file_size_bytes.value_or(0);
    FitEstimate fit;
    fit.fit_class = local_class(size, machine, device_guard);
    // A row without a chosen file keeps an empty need and an unknown class.
    if (size > 0) fit.needs_bytes = needs_bytes_for(size);
    fit.machine_bytes = machine;
    row.fit = std::move(fit);
  }
}

std::string fit_service_gpu_text(std::uint64_t machine) {
  char number[64];
  // Example: 17179869184 bytes gives "cpu 16.00gb".
  std::snprintf(number, sizeof number, "%.2f", static_cast<double>(machine) / kGiB);
  return "cpu " + std::string(number) + "gb";
}

std::string fit_batch_url(std::string_view base_url, std::span<const CatalogRow> batch,
                          std::string_view gpu_text) {
  std::string ids;
  std::map<std::string, std::string> files;  // byte order of the ids; the later row wins
  for (const CatalogRow& row : batch) {
    if (!ids.empty()) ids += ',';
    ids += row.id;
    if (row.file_name) files[row.id] = *row.file_name;
  }
  nlohmann::json files_json = nlohmann::json::object();
  for (const auto& [id, name] : files) files_json[id] = name;
  // The replace handler turns invalid UTF-8 in a file name into a replacement character instead of
  // throwing.
  std::string files_text = files_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string url(base_url);
  url += kFitBatchPath;
  url += "?gpu=" + percent_encode_query(gpu_text);
  url += "&ids=" + percent_encode_query(ids);
  url += "&files=" + percent_encode_query(files_text);
  return url;
}

void apply_fit_service_answer(std::span<CatalogRow> batch, std::string_view answer,
                              std::uint64_t machine) {
  auto parsed = parse_strict_json(answer);
  if (!parsed || !parsed->is_object()) return;
  auto qualification = parsed->find("qualification");
  auto results = parsed->find("results");
  if (qualification == parsed->end() || !qualification->is_string() ||
      qualification->get_ref<const std::string&>() != kFitQualification ||
      results == parsed->end() || !results->is_array()) {
    return;
  }
  for (CatalogRow& row : batch) {
    if (auto fit = fit_from_results(row, *results, machine)) row.fit = std::move(*fit);
  }
}

void run_fit_service_phase(std::vector<CatalogRow>& rows, std::uint64_t machine,
                           std::string_view base_url, const FitFetcher& fetch,
                           std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const std::string gpu = fit_service_gpu_text(machine);
  std::span<CatalogRow> all(rows);
  // Example: 30 rows make batches starting at 0, 12 and 24, the last holding 6 rows.
  for (std::size_t start = 0; start < all.size(); start += kFitBatchSize) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds::zero()) return;
    std::span<CatalogRow> batch = all.subspan(start, std::min(kFitBatchSize, all.size() - start));
    // Each request gets the smaller of the per-request timeout and the time left, so its own
    // timeout cannot carry it past the deadline.
    auto answer = fetch(fit_batch_url(base_url, batch, gpu), std::min<milliseconds>(kFitRequestTimeout, left));
    if (steady_clock::now() >= deadline) return;  // the phase is over; a late answer is dropped
    // A failed fetch only skips this batch; its rows keep whatever fit they had.
    if (!answer) continue;
    apply_fit_service_answer(batch, *answer, machine);
  }
}

}  // namespace ostrand
