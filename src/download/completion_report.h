// The report that tells the service a managed download arrived complete and verified.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "download/manager.h"
#include "verify/verify.h"

namespace ostrand {

inline constexpr const char* kCompletionEgressValue = "download complete";
inline constexpr std::chrono::seconds kCompletionReportTimeout{15};

// Fills the manager's completion endpoint cell (empty until then; the command line never
// fills it). `permitted` is asked just before each report is sent.
void set_completion_endpoint(const DownloadManager& manager, std::string base,
                             std::function<bool()> permitted);

// The report's URL and body, or none when no report is due for this job, token and result.
struct CompletionReport {
  std::string url;
  nlohmann::ordered_json body;
};
std::optional<CompletionReport> completion_report(const std::string& base, const Job& job,
                                                  const std::optional<std::string>& token,
                                                  const CheckResult& result);

// When an endpoint is configured, a report is due and the endpoint permits it, POSTs the
// report on a job task of its own through the manager's spawner; nothing waits for it and its
// outcome is dropped.
void report_download_completion(const DownloadManager& manager, const Job& job,
                                const std::optional<std::string>& token,
                                const CheckResult& result);

}  // namespace ostrand
