// parse_strict_json refuses what nlohmann-json alone would accept quietly and reads large or
// deeply nested documents without a quadratic cost or a deep recursion; record_field reads a
// record given as an object or as an array of its field values.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <expected>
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

// A reader that scans an object for each of its keys needs minutes for these documents, some
// hundred times as long as nlohmann's own reader, which keeps its objects in a std::map as the
// strict reader does. The bound is a multiple of that reader's time on the same text, measured
// by the test itself, so it holds on a slow machine and under the sanitizers alike, with room
// for a busy machine.
constexpr int kTimesTheReference = 20;
constexpr auto kMinimumBound = std::chrono::seconds(2);

std::string object_of_members(std::size_t members, std::string_view last_key) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    text += "\"receipt-" + std::to_string(i) + R"(":{"prefillMs":)" + std::to_string(i) + "},";
  }
  text += "\"" + std::string(last_key) + R"(":{"prefillMs":0}})";
  return text;
}

template <typename Read>
std::chrono::steady_clock::duration time_of(Read read) {
  const auto start = std::chrono::steady_clock::now();
  read();
  return std::chrono::steady_clock::now() - start;
}

TEST(StrictJson, ReadsAnObjectOf200kMembersAndStillFindsARepeatedKey) {
  constexpr std::size_t kMembers = 200000;
  const std::string unique = object_of_members(kMembers, "last");
  const std::string with_repeat = object_of_members(kMembers, "receipt-0");
  const auto reference =
      time_of([&] { EXPECT_EQ(nlohmann::json::parse(unique).size(), kMembers + 1); });
  const auto bound = std::max<std::chrono::steady_clock::duration>(kMinimumBound,
                                                                   kTimesTheReference * reference);
  // A read that a busy moment pushed past the bound is timed again, up to three times in all:
  // a linear reader gets through once the machine is free, a quadratic one never does.
  const auto best_time_of = [&](auto read) {
    auto best = time_of(read);
    for (int attempt = 1; attempt < 3 && best >= bound; ++attempt) {
      best = std::min(best, time_of(read));
    }
    return best;
  };
  std::expected<nlohmann::json, std::string> parsed, repeated;
  const auto strict = best_time_of([&] { parsed = parse_strict_json(unique); });
  const auto strict_repeated = best_time_of([&] { repeated = parse_strict_json(with_repeat); });

  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->size(), kMembers + 1);
  EXPECT_EQ((*parsed)["receipt-123456"]["prefillMs"], 123456);
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("\"receipt-0\""), std::string::npos) << repeated.error();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  for (const auto taken : {strict, strict_repeated}) {
    EXPECT_LT(taken, bound) << ms(taken).count() << " ms, nlohmann's reader "
                            << ms(reference).count() << " ms";
  }
}

// Only tells a reader that does per-level work over the open levels apart from one that does
// not, with room for a sanitizer build and a busy machine.
constexpr auto kGenerousBound = std::chrono::seconds(120);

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
