// parse_strict_json refuses what nlohmann-json alone would accept quietly and reads large or
// deeply nested documents without a quadratic cost or a deep recursion; record_field reads a
// record given as an object or as an array of its field values.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "strict_json.h"

namespace ostrand {
namespace {

TEST(StrictJson, RefusesRepeatedKeysTrailingDataAndAByteOrderMark) {
  const char* refused[] = {
      R"({"a":1,"a":1})",
      R"({"a":1,"b":2,"a":3})",
      R"({"x":{"k":1,"k":2}})",
      R"([{"k":1},{"k":1,"k":1}])",
      R"({"a":[[{"b":{"c":1,"c":1}}]]})",
      R"({}{})",
      R"({"a":1} x)",
      R"(1 2)",
      R"([] ])",
      "",
      "{",
      "[1,]",
      "{\"a\":\"\xff\"}",
      "\xEF\xBB\xBF{}",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(parse_strict_json(text)) << text;
  }
  auto repeated = parse_strict_json(R"({"x":{"k":1,"k":2}})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("\"k\""), std::string::npos) << repeated.error();
}

TEST(StrictJson, AcceptsTheSameKeyInDifferentObjects) {
  auto parsed = parse_strict_json(" {\"b\":{\"b\":1},\"a\":[{\"b\":2},{\"b\":3}],\"c\":null}\n\t ");
  ASSERT_TRUE(parsed) << parsed.error();
  // Members come back in byte order of their keys; array elements keep their order.
  EXPECT_EQ(parsed->dump(), R"({"a":[{"b":2},{"b":3}],"b":{"b":1},"c":null})");
  auto scalar = parse_strict_json("\"text\"");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar, "text");
}

TEST(StrictJson, RecordFieldFromObjectOrArray) {
  constexpr std::array<std::string_view, 3> names = {"size", "mtime_ns", "identity"};
  auto object = parse_strict_json(R"({"identity":"i","unknown":true,"size":5})");
  auto array = parse_strict_json(R"([5,7])");
  ASSERT_TRUE(object);
  ASSERT_TRUE(array);
  EXPECT_EQ(*record_field(*object, names, 0), 5);
  EXPECT_EQ(record_field(*object, names, 1), nullptr);
  EXPECT_EQ(*record_field(*object, names, 2), "i");
  EXPECT_EQ(*record_field(*array, names, 0), 5);
  EXPECT_EQ(*record_field(*array, names, 1), 7);
  EXPECT_EQ(record_field(*array, names, 2), nullptr);
  EXPECT_EQ(record_field(nlohmann::json(5), names, 0), nullptr);
}

// A reader that scans an object for each of its keys needs minutes for these documents; the
// bound only tells that apart from a linear reader, with room for a sanitizer build and a
// busy machine.
constexpr auto kGenerousBound = std::chrono::seconds(120);

std::string object_of_members(std::size_t members, std::string_view last_key) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    text += "\"receipt-" + std::to_string(i) + R"(":{"prefillMs":)" + std::to_string(i) + "},";
  }
  text += "\"" + std::string(last_key) + R"(":{"prefillMs":0}})";
  return text;
}

TEST(StrictJson, ReadsAnObjectOf200kMembersAndStillFindsARepeatedKey) {
  constexpr std::size_t kMembers = 200000;
  const auto start = std::chrono::steady_clock::now();
  auto parsed = parse_strict_json(object_of_members(kMembers, "last"));
  auto repeated = parse_strict_json(object_of_members(kMembers, "receipt-0"));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->size(), kMembers + 1);
  EXPECT_EQ((*parsed)["receipt-123456"]["prefillMs"], 123456);
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("\"receipt-0\""), std::string::npos) << repeated.error();
  EXPECT_LT(elapsed, kGenerousBound);
}

TEST(StrictJson, ReadsADeeplyNestedArrayWithoutRecursing) {
  // Deep enough to overflow the stack of a reader (or a destructor) that recurses per level.
  constexpr std::size_t kDepth = 200000;
  const std::string text = std::string(kDepth, '[') + "7" + std::string(kDepth, ']');
  const auto start = std::chrono::steady_clock::now();
  {
    auto parsed = parse_strict_json(text);
    ASSERT_TRUE(parsed) << parsed.error();
    const nlohmann::json* level = &*parsed;
    std::size_t depth = 0;
    while (level->is_array() && level->size() == 1) {
      level = &(*level)[0];
      ++depth;
    }
    EXPECT_EQ(depth, kDepth);
    EXPECT_EQ(*level, 7);
  }  // the document is destroyed here
  EXPECT_FALSE(parse_strict_json(std::string(kDepth, '[') + std::string(kDepth - 1, ']')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGenerousBound);
}

}  // namespace
}  // namespace ostrand
