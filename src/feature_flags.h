// The built-in feature flags. Nothing at run time changes them, except QZ_DEVICE_GUARD for
// deviceGuard.
#pragma once

#include <string_view>

namespace ostrand {

// The flag set as compiled in, pretty-printed JSON.
extern const std::string_view kFeatureFlags;

// The boolean value of `key` in the flag set; false when missing or not a boolean.
bool feature_flag(std::string_view key);

// QZ_DEVICE_GUARD "1" or "0" when set to exactly that one character; otherwise the built-in
// deviceGuard.
bool load_device_guard_flag();
// Fixes the process-wide deviceGuard switch on first call.
void ensure_device_guard_flag();
// The switch (calls ensure_device_guard_flag first).
bool device_guard();

}  // namespace ostrand
