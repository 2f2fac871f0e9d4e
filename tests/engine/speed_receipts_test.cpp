/*
 * Tests the speed-receipt records: the exact JSON text and hash of a load plan, and the receipts
 * file kept in the data directory. The fixture gives each test a fresh data directory inside a
 * temporary directory. record_speed_receipt merges one receipt under its key with whatever the
 * file already holds and rewrites the file with keys in byte order. A file that is not valid in
 * any way is treated as empty, so recording still succeeds but its old entries are dropped.
 */
#include "engine/llama/speed_receipts.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ostrand {
namespace {

// The exact text load_params_json must give for the GPU default plan; any change to field order,
// spelling or number format fails the test.
constexpr const char* kGpuPlanText =
    R"({"nGpuLayers":999,"expertsOnCpu":false,"mmap":true,"mlock":false,"nCtx":4096,)"
    R"("threads":4,"prefillUbatch":512,"streamingExperts":false,)"
    R"("expected":{"low":0.0,"high":0.0,"source":""}})";
// Pinned hash of the same default plan.
constexpr const char* kGpuPlanHash =
    "a3b16c41803903270898a8f899d4d9cce9f758733f63351bd79a2345e55cc147";

TEST(SpeedReceipts, PlanTextAndHash) {
  EXPECT_EQ(load_params_json(default_load_plan(true)), kGpuPlanText);
  EXPECT_EQ(load_plan_hash(default_load_plan(true)), kGpuPlanHash);

  // The expected speed range is not a load setting: it never changes the hash.
  LoadPlan estimated = default_load_plan(true);
  estimated.expected = {3.0, 9.0, "measured"};
  EXPECT_EQ(load_plan_hash(estimated), kGpuPlanHash);

  // Each of the eight settings does.
  const auto changed = [](auto change) {
    LoadPlan plan = default_load_plan(true);
    change(plan);
    return load_plan_hash(plan);
  };
  const std::set<std::string> hashes = {
      kGpuPlanHash,
      changed([](LoadPlan& p) { p.nGpuLayers = 0; }),
      changed([](LoadPlan& p) { p.expertsOnCpu = true; }),
      changed([](LoadPlan& p) { p.mmap = false; }),
      changed([](LoadPlan& p) { p.mlock = true; }),
      changed([](LoadPlan& p) { p.nCtx = 2048; }),
      changed([](LoadPlan& p) { p.threads = -1; }),
      changed([](LoadPlan& p) { p.prefillUbatch = 256; }),
      changed([](LoadPlan& p) { p.streamingExperts = true; }),
  };
  // Nine distinct hashes means each single-setting change differs from the default and from every
  // other change.
  EXPECT_EQ(hashes.size(), 9u);
}

class SpeedReceiptFile : public testing::Test {
 protected:
  void SetUp() override {
    // The mode is set explicitly after creation because create_directory applies the process
    // umask.
    data_ = dir_ / "data";
    std::filesystem::create_directory(data_);
    ::chmod(data_.c_str(), 0700);
  }
  std::filesystem::path file() const { return data_ / kSpeedReceiptsFile; }

  // Only sha256 and prefillMs vary; plan hash "h", decode 12.5, cold start 0.25, disk 0.0 and the
  // timestamp are fixed, in the field order the file uses.
  static SpeedReceipt receipt(std::string sha, std::uint64_t prefill_ms) {
    return {std::move(sha), "h", prefill_ms, 12.5, 0.25, 0.0, "2024-01-02T03:04:05Z"};
  }

  test::TempDir dir_;
  std::filesystem::path data_;
};

TEST_F(SpeedReceiptFile, ReplacesByKeyAndWritesKeysInByteOrder) {
  ASSERT_TRUE(record_speed_receipt(data_, "b|h", receipt("b", 1)));
  SpeedReceipt no_text = receipt("a", 2);
  no_text.coldStartS.reset();
  no_text.decodeTokS = 3000.0;  // 3 tokens over the 1 ms floor
  ASSERT_TRUE(record_speed_receipt(data_, "a|h", no_text));
  ASSERT_TRUE(record_speed_receipt(data_, "b|h", receipt("b", 7)));  // replaces the first
  // "a|h" comes first although "b|h" was written first; "b|h" appears once with prefillMs 7; the
  // reset cold start is written as null; and every double keeps a decimal point, as in 3000.0 and
  // 0.0.
  EXPECT_EQ(test::read_file(file()),
            "{\n"
            "  \"a|h\": {\n"
            "    \"sha256\": \"a\",\n"
            "    \"planHash\": \"h\",\n"
            "    \"prefillMs\": 2,\n"
            "    \"decodeTokS\": 3000.0,\n"
            "    \"coldStartS\": null,\n"
            "    \"ssdMbps\": 0.0,\n"
            "    \"recordedAt\": \"2024-01-02T03:04:05Z\"\n"
            "  },\n"
            "  \"b|h\": {\n"
            "    \"sha256\": \"b\",\n"
            "    \"planHash\": \"h\",\n"
            "    \"prefillMs\": 7,\n"
            "    \"decodeTokS\": 12.5,\n"
            "    \"coldStartS\": 0.25,\n"
            "    \"ssdMbps\": 0.0,\n"
            "    \"recordedAt\": \"2024-01-02T03:04:05Z\"\n"
            "  }\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The receipts file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The invalid byte 0xFF becomes U+FFFD, encoded as EF BF BD, and the two parts are joined with
  // '|'.
  EXPECT_EQ(speed_receipt_key("m\xFF", "h"), "m\xEF\xBF\xBD|h");
}

TEST_F(SpeedReceiptFile, InvalidFileCountsAsEmpty) {
  // Integer numbers, no coldStartS field and an unknown "extra" field still count as a valid
  // receipt.
  const std::string kept_entry =
      R"("old|h":{"sha256":"old","planHash":"h","prefillMs":1,"decodeTokS":2,"ssdMbps":0,)"
      R"("recordedAt":"t","extra":true})";
  struct Case {
    const char* name;
    std::string content;
    bool old_kept;
  };
  // A receipt may be an object or a seven-element array in file order; an array document, a
  // missing planHash, a negative prefill, a repeated key or broken JSON makes the whole file count
  // as empty.
  const Case cases[] = {
      {"valid object", "{" + kept_entry + "}", true},
      {"receipt as an array", R"({"old|h":["old","h",1,2.0,null,0.0,"t"]})", true},
      {"array document", "[]", false},
      {"no planHash", R"({"old|h":{"sha256":"old","prefillMs":1,"decodeTokS":2,"ssdMbps":0,)"
                      R"("recordedAt":"t"}})", false},
      {"negative prefill", R"({"old|h":["old","h",-1,2.0,null,0.0,"t"]})", false},
      {"repeated key", R"({"old|h":{"sha256":"old","sha256":"old","planHash":"h","prefillMs":1,)"
                       R"("decodeTokS":2,"ssdMbps":0,"recordedAt":"t"}})", false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    test::write_file(file(), c.content);
    // Recording succeeds on every one of these files, valid or not.
    ASSERT_TRUE(record_speed_receipt(data_, "new|h", receipt("new", 3))) << c.name;
    const std::string text = test::read_file(file());
    EXPECT_NE(text.find("\"new|h\""), std::string::npos) << c.name;
    EXPECT_EQ(text.find("\"old|h\"") != std::string::npos, c.old_kept) << c.name;
  }
}

}  // namespace
}  // namespace ostrand
