// The built-in flag set and the QZ_DEVICE_GUARD override.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "feature_flags.h"

namespace ostrand {
namespace {

// A value sets QZ_DEVICE_GUARD for this process; nullopt removes it.
void set_guard(const std::optional<std::string>& value) {
  if (value) {
    ::setenv("QZ_DEVICE_GUARD", value->c_str(), 1);
  } else {
    ::unsetenv("QZ_DEVICE_GUARD");
  }
}

TEST(FeatureFlags, BuiltInSet) {
  // The built-in set is pinned word for word, including key order and the trailing newline.
  EXPECT_EQ(kFeatureFlags,
            "{\n"
            "  \"signedUpdater\": true,\n"
            "  \"releaseFeedLive\": true,\n"
            "  \"runAnythingCapability\": true,\n"
            "  \"expertStreaming\": false,\n"
            "  \"sharedImmutableStore\": false,\n"
            "  \"deviceGuard\": false,\n"
            "  \"askBest\": true,\n"
            "  \"yourComputers\": false,\n"
            "  \"automode\": true,\n"
            "  \"braskSplit\": false\n"
            "}\n");
  EXPECT_FALSE(feature_flag("sharedImmutableStore"));
  EXPECT_FALSE(feature_flag("deviceGuard"));
  EXPECT_TRUE(feature_flag("signedUpdater"));
  // A name not in the set reads as false.
  EXPECT_FALSE(feature_flag("missing"));
}

TEST(FeatureFlags, DeviceGuardOverride) {
  // Only the exact string "1" turns the guard on; padding, leading zeros, other words, the empty
  // string and an invalid byte all read as off.
  struct {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {
      {std::nullopt, false}, {"1", true},    {"0", false},   {"true", false},
      {"01", false},         {"", false},    {" 1", false},  {"1 ", false},
      {"yes", false},        {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "[" + *c.value + "]" : "unset");
    set_guard(c.value);
    // load_device_guard_flag reads the variable anew on each call, unlike the cached switch below.
    EXPECT_EQ(load_device_guard_flag(), c.expected);
  }
}

TEST(FeatureFlags, SwitchIsFixedAtFirstUse) {
  set_guard("1");
  // The first call fixes the value for the rest of the process.
  ensure_device_guard_flag();
  EXPECT_TRUE(device_guard());
  set_guard("0");
  ensure_device_guard_flag();
  // Still true: the second call does not read the changed variable.
  EXPECT_TRUE(device_guard());
  // Removes the variable; the value fixed above is not reset.
  set_guard(std::nullopt);
}

}  // namespace
}  // namespace ostrand
