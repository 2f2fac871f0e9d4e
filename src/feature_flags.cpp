/*
 * Answers flag queries from a JSON text compiled into the program, parsed again on every
 * feature_flag call. Only deviceGuard can be overridden, by QZ_DEVICE_GUARD. device_guard settles
 * that switch once per process through std::call_once, so later changes to the environment have no
 * effect.
 */
#include "feature_flags.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrand {

const std::string_view kFeatureFlags = R"({
  "signedUpdater": true,
  "releaseFeedLive": true,
  "runAnythingCapability": true,
  "expertStreaming": false,
  "sharedImmutableStore": false,
  "deviceGuard": false,
  "askBest": true,
  "yourComputers": false,
  "automode": true,
  "braskSplit": false
}
)";

bool feature_flag(std::string_view key) {
  // Parsing without exceptions means text that is not valid JSON gives a non-object value, and
  // every flag then reads false.
  auto flags = nlohmann::json::parse(kFeatureFlags, nullptr, /*allow_exceptions=*/false);
  if (!flags.is_object()) return false;
  auto it = flags.find(std::string(key));
  return it != flags.end() && it->is_boolean() && it->get<bool>();
}

bool load_device_guard_flag() {
  const char* value = std::getenv("QZ_DEVICE_GUARD");
  if (value != nullptr) {
    std::string_view text(value);
    if (text == "1") return true;
    if (text == "0") return false;
  }
  return feature_flag("deviceGuard");
}

namespace {
std::once_flag g_device_guard_once;
bool g_device_guard = false;
}  // namespace

void ensure_device_guard_flag() {
  std::call_once(g_device_guard_once, [] { g_device_guard = load_device_guard_flag(); });
}

bool device_guard() {
  ensure_device_guard_flag();
  return g_device_guard;
}

}  // namespace ostrand
