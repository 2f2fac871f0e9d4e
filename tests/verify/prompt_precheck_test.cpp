// The prompt command up to its digest pre-check, through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::run_ostrand;
using test::TempDir;
using test::write_file;

const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kOtherSha = std::string(64, '0');
const std::string kRefused = "ostrand-desktop: model SHA-256 did not match; inference refused\n";

std::vector<fs::path> tree(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) found.push_back(entry.path());
  return found;
}

class PromptPrecheck : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "abc.gguf", "abc");
    fs::create_symlink(dir / "abc.gguf", dir / "link.gguf");
    fs::create_directory(dir / "models");
    write_file(dir / "shared.gguf", "abc");
    ASSERT_EQ(::chmod((dir / "shared.gguf").c_str(), 0664), 0);
  }

  test::RunResult prompt(const std::string& model, const std::string& sha, const fs::path& data) {
    return run_ostrand({"--data-dir", data.string(), "prompt", (dir / model).string(), "--sha256",
                        sha, "--prompt", "Hi"});
  }

  TempDir dir;
};

TEST_F(PromptPrecheck, AnyFailureIsTheOneRefusal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc.gguf", kOtherSha},   // a different digest
      {"link.gguf", kAbcSha},    // a symbolic link, even to the right file
      {"models", kAbcSha},       // a directory
      {"missing.gguf", kAbcSha}, // no file
      {"shared.gguf", kAbcSha},  // writable by the group
  };
  for (const auto& [model, sha] : cases) {
    TempDir data_root;
    const fs::path data = data_root / "data";
    auto run = prompt(model, sha, data);
    EXPECT_EQ(run.exit_code, 1) << model;
    EXPECT_EQ(run.out, "") << model;
    EXPECT_EQ(run.err, kRefused) << model;
    // Nothing under the data directory but the directory itself.
    EXPECT_TRUE(fs::is_directory(data)) << model;
    EXPECT_TRUE(tree(data_root.path()) == std::vector<fs::path>{data}) << model;
  }
}

TEST_F(PromptPrecheck, MatchingDigestPassesInAnyLetterCase) {
  for (const std::string& sha : {kAbcSha, std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")}) {
    TempDir data_root;
    const fs::path data = data_root / "data";
    auto run = prompt("abc.gguf", sha, data);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    // Past the pre-check, the engine reads the header of this file that is no model.
    EXPECT_EQ(run.err, "ostrand-desktop: load failed: Invalid or unsupported GGUF header.\n");
    // The pre-check ran before the data directory was registered, and the engine refused the
    // header before its own digest check: no cache entry.
    EXPECT_TRUE(tree(data_root.path()) == std::vector<fs::path>{data});
  }
}

}  // namespace
}  // namespace ostrand
