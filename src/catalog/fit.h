// Memory fit of catalog rows: the optional fit service's batches and the local rule that
// gives every row its final fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"

namespace ostrand {

inline constexpr std::size_t kFitBatchSize = 12;
inline constexpr std::chrono::seconds kFitRequestTimeout{10};
inline constexpr std::chrono::seconds kFitPhaseLimit{20};

// QZ_FIT_SERVICE is exactly "1".
bool fit_service_enabled();

// The memory a model may use on a machine with `machine` bytes under deviceGuard:
// min(3/4 of it, all but max(2 GiB, 20 %)), never below 0.
std::uint64_t fit_budget(std::uint64_t machine);

// Gives every row its final fit. With the service on, only fits the service made for this
// very memory total are kept; with it off, the row's chosen GGUF file is weighed against the
// machine (deviceGuard: file + 20 % within fit_budget; otherwise file × 5/3 within memory).
void apply_fit_rule(std::vector<CatalogRow>& rows, std::uint64_t machine, bool service,
                    bool device_guard);

// "cpu 15.50gb": the machine's memory in GiB as the fit service's gpu parameter.
std::string fit_service_gpu_text(std::uint64_t machine);

// The fit service request for one batch of rows.
std::string fit_batch_url(std::string_view base_url, std::span<const CatalogRow> batch,
                          std::string_view gpu_text);

// Stores the fits of one fit-service answer in the rows of its batch. A malformed answer,
// or one that is not "estimated-memory-only", changes nothing.
void apply_fit_service_answer(std::span<CatalogRow> batch, std::string_view answer,
                              std::uint64_t machine);

// Fetches one fit-service URL within `timeout`; nullopt when the request failed.
using FitFetcher =
    std::function<std::optional<std::string>(const std::string& url, std::chrono::milliseconds timeout)>;

// Asks the fit service for the rows in batches of 12, one after the other, each request
// limited to 10 seconds and all of them to `deadline`; every failure skips its batch.
void run_fit_service_phase(std::vector<CatalogRow>& rows, std::uint64_t machine,
                           std::string_view base_url, const FitFetcher& fetch,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace ostrand
