// parse_strict_json refuses what nlohmann-json alone would accept quietly; record_field reads
// a record given as an object or as an array of its field values.
#include <gtest/gtest.h>

#include <array>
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
  // Members keep their document order.
  EXPECT_EQ(parsed->dump(), R"({"b":{"b":1},"a":[{"b":2},{"b":3}],"c":null})");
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
  EXPECT_EQ(record_field(nlohmann::ordered_json(5), names, 0), nullptr);
}

}  // namespace
}  // namespace ostrand
