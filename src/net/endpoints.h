// The web service's origin and the paths this program calls on it.
#pragma once

#include <string_view>

namespace ostrand {

// The https origin of the service, without a trailing slash. Fixed when the program is built
// (CMake cache variable OSTRAND_SERVICE_BASE_URL); nothing at run time changes it.
std::string_view service_base_url();

// GET {base}/api/v1/search?... : the catalog search.
inline constexpr std::string_view kCatalogSearchPath = "/api/v1/search";
// GET {base}/api/fit/batch?gpu=..&ids=..&files=.. : the fit service.
inline constexpr std::string_view kFitBatchPath = "/api/fit/batch";
// GET {base}/api/v1/artifacts/{id}/download-plan : an artifact's download plan.
inline constexpr std::string_view kArtifactsPathPrefix = "/api/v1/artifacts/";
inline constexpr std::string_view kDownloadPlanPathSuffix = "/download-plan";
// The service's download endpoint: "/api/downloads/{segment}/..." answering with a redirect.
inline constexpr std::string_view kDownloadsPathPrefix = "/api/downloads/";
inline constexpr std::string_view kCompletionTokenHeader = "x-ostrand-completion-token";
// POST {completion endpoint}/api/download-completions/{}/{} : the completion report.
inline constexpr std::string_view kDownloadCompletionsPathPrefix = "/api/download-completions/";

}  // namespace ostrand
