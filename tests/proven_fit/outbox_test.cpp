/*
 * Tests the run-report outbox. day_number turns "year-month-day" text into days since 1970-01-01.
 * rotate_outbox_key keeps or replaces the key seed by its age and length. enqueue_run_report
 * applies a per-model limit, a daily limit and a queue cap. parse_outbox falls back to an empty
 * outbox for damaged text. read_outbox and write_outbox persist it, with the caller holding
 * outbox_lock across the read, change and write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "proven_fit/outbox.h"
#include "strict_json.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

// Keys b and a are given out of order so the written file can show its sorted key order; sha256 is
// the key per_file_today counts under.
nlohmann::json report_for(const std::string& sha) { return {{"sha256", sha}, {"b", 1}, {"a", 2}}; }

// Stands in for 32 random bytes, so a rotated seed is a known 64-digit hex string.
std::array<std::uint8_t, 32> bytes_of(std::uint8_t value) {
  std::array<std::uint8_t, 32> b{};
  b.fill(value);
  return b;
}

// Worked value: 1970 to 2000 is 30×365 + 7 leap days = 10957, and January plus February 2000 add
// 31 + 29 = 60, giving 11017. Leading plus signs are accepted; hex digits, empty parts and any
// part count but three are refused.
TEST(Outbox, DayNumbers) {
  struct {
    std::string text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"1970-01-01", 0},      {"2000-03-01", 11017}, {"2024-02-29", 19782},
      {"+2024-+02-+29", 19782},
      {"2024-02", std::nullopt}, {"2024-02-01-01", std::nullopt}, {"", std::nullopt},
      {"2024-0x2-01", std::nullopt}, {"2024--02", std::nullopt}, {"a-b-c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(day_number(c.text), c.expected) << c.text;
  // Month and day ranges are not checked: month 13 is January of the next year.
  EXPECT_EQ(day_number("2024-13-40"), *day_number("2025-01-01") + 39);
}

// Today is 2026-12-13. A key dated 2026-11-14 is 29 days old and is kept; 30 days old, a future
// day, an unparsable day or a 63-digit seed each cause replacement.
TEST(Outbox, KeyRotation) {
  struct {
    std::string key_day;
    std::size_t key_length;
    bool kept;
  } cases[] = {
      {"2026-11-14", 64, true},   // 29 days before today
      {"2026-11-13", 64, false},  // 30 days
      {"2026-12-14", 64, false},  // in the future
      {"someday", 64, false},
      {"2026-12-13", 63, false},
      {"2026-12-13", 64, true},
  };
  for (const auto& c : cases) {
    Outbox outbox;
    outbox.key_day = c.key_day;
    outbox.key_seed_hex = std::string(c.key_length, 'a');
    // On replacement the key day becomes today and the seed becomes the hex of the given bytes,
    // "ab" 32 times.
    rotate_outbox_key(outbox, "2026-12-13", bytes_of(0xab));
    if (c.kept) {
      EXPECT_EQ(outbox.key_day, c.key_day) << c.key_day;
    } else {
      EXPECT_EQ(outbox.key_day, "2026-12-13") << c.key_day;
      std::string expected;
      for (int i = 0; i < 32; ++i) expected += "ab";
      EXPECT_EQ(outbox.key_seed_hex, expected);
    }
  }
}

// Three reports per digest are allowed on one day, and a fourth "x" is refused while "y" still
// counts separately. A new day resets the counts, so only x=1 remains. The queue keeps all five
// accepted reports across the day change.
TEST(Outbox, PerModelDailyLimitAndNewDay) {
  Outbox outbox;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(enqueue_run_report(outbox, report_for("x"), "2026-12-13"));
  EXPECT_FALSE(enqueue_run_report(outbox, report_for("x"), "2026-12-13"));
  EXPECT_TRUE(enqueue_run_report(outbox, report_for("y"), "2026-12-13"));
  EXPECT_TRUE(enqueue_run_report(outbox, report_for("x"), "2026-12-14"));
  EXPECT_EQ(outbox.per_file_today.at("x"), 1u);
  EXPECT_EQ(outbox.per_file_today.count("y"), 0u);
  EXPECT_EQ(outbox.queue.size(), 5u);
  // A report without a digest counts under the empty key.
  EXPECT_TRUE(enqueue_run_report(outbox, nlohmann::json{{"sha256", 5}}, "2026-12-14"));
  // The digest 5 is not a string, so the report counts under the empty key.
  EXPECT_EQ(outbox.per_file_today.at(""), 1u);
}

// With 17 already sent and 2 queued, report c brings the total to 20 and is accepted; d is then
// refused.
TEST(Outbox, DailyAndQueueLimits) {
  Outbox outbox;
  outbox.day = "2026-12-13";
  outbox.sent_today = 17;
  outbox.queue = {report_for("a"), report_for("b")};
  EXPECT_TRUE(enqueue_run_report(outbox, report_for("c"), "2026-12-13"));
  EXPECT_FALSE(enqueue_run_report(outbox, report_for("d"), "2026-12-13"));

  // A queue of 50 refuses new reports even on a new day, when the per-day counts would reset.
  Outbox full;
  full.queue.assign(50, report_for("z"));
  EXPECT_FALSE(enqueue_run_report(full, report_for("c"), "2026-12-13"));
  EXPECT_FALSE(enqueue_run_report(full, report_for("c"), "2027-01-01"));
}

// Each text fails in its own way, including a byte-order mark, which the outbox reader refuses.
// Each comes back as a default empty outbox, never an error.
TEST(Outbox, ReadingDamagedOrForeignFiles) {
  const std::string cases[] = {"[]", R"({"queue":5})", R"({"day":"a","day":"b"})",
                               R"({"sentToday":-1})", R"({"sentToday":4294967296})", "{} x",
                               "\xEF\xBB\xBF{\"day\":\"2026-12-13\",\"sentToday\":3}"};
  for (const auto& text : cases) {
    Outbox outbox = parse_outbox(text);
    EXPECT_TRUE(outbox.queue.empty() && outbox.day.empty() && outbox.sent_today == 0) << text;
  }
  // A repeated key inside perFileToday is accepted with the last value winning, and the unknown
  // key "extra" is ignored.
  Outbox later = parse_outbox(R"({"perFileToday":{"x":1,"x":2},"sentToday":3,"extra":[1]})");
  EXPECT_EQ(later.per_file_today.at("x"), 2u);
  EXPECT_EQ(later.sent_today, 3u);
  // The array form gives the fields by position: key seed, key day, queue, day and sent count.
  Outbox as_array = parse_outbox(R"(["k","2026-12-01",[{"a":1}],"2026-12-13",2])");
  EXPECT_EQ(as_array.key_day, "2026-12-01");
  EXPECT_EQ(as_array.queue.size(), 1u);
  EXPECT_EQ(as_array.sent_today, 2u);
}

// The data directory does not exist before the write, and write_outbox still succeeds. The
// expected text shows two-space indent, sorted keys inside the report, a sent count still 0 after
// queueing, and perFileToday counting d1 once.
TEST(Outbox, FirstReportCreatesTheFile) {
  test::TempDir dir;
  auto data = dir / "data";
  std::scoped_lock lock(outbox_lock());
  Outbox outbox = read_outbox(data);
  rotate_outbox_key(outbox, "2026-12-13", bytes_of(1));
  ASSERT_TRUE(enqueue_run_report(outbox, report_for("d1"), "2026-12-13"));
  ASSERT_TRUE(write_outbox(data, outbox));
  const std::string expected = R"({
  "keySeedHex": "0101010101010101010101010101010101010101010101010101010101010101",
  "keyDay": "2026-12-13",
  "queue": [
    {
      "a": 2,
      "b": 1,
      "sha256": "d1"
    }
  ],
  "day": "2026-12-13",
  "sentToday": 0,
  "perFileToday": {
    "d1": 1
  },
  "lastSentSecs": 0
})";
  // The whole file is compared byte for byte, so field order and layout are part of the contract.
  EXPECT_EQ(test::read_file(data / "proven-fit-outbox.json"), expected);
  Outbox again = read_outbox(data);
  EXPECT_EQ(again.queue.size(), 1u);
  EXPECT_EQ(again.key_day, "2026-12-13");
}

}  // namespace
}  // namespace ostrand
