// The prompt command run as a user runs it: the real binary on models the test makes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/llama/backend_choice.h"
#include "engine/llama/speed_receipts.h"
#include "private_read.h"
#include "support/gguf_bytes.h"
#include "support/model_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

using test::lines_of;

using test::RunResult;
using test::TempDir;
using test::tiny_gguf_with_architecture;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr std::int32_t kNewline = 13;  // "\n" in the llama-spm vocabulary
constexpr std::int32_t kHello = 15043;  // "▁Hello"
// llama.cpp recognises a template that mentions this marker as its built-in ChatML format.
constexpr const char* kChatMlTemplate =
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}";

std::vector<std::string> key_order(const std::string& json_line) {
  // An ordered object keeps the keys in the order the line prints them.
  const auto object = nlohmann::ordered_json::parse(json_line);
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class PromptTest : public ::testing::Test {
 protected:
  std::filesystem::path make_model(const std::string& name, test::ScriptedModelSpec spec) {
    spec.chat_template = test::ChatTemplate::given(kChatMlTemplate);
    auto made = test::write_scripted_model(dir_ / name, spec);
    EXPECT_TRUE(made.has_value()) << made.error();
    return dir_ / name;
  }

  std::filesystem::path hello_model() {
    auto spec = test::hello_world_spec();
    spec.fallback = kHello;  // whatever the prompt ends with, the reply is " Hello world"
    return make_model("hello.gguf", spec);
  }

  static std::string digest(const std::filesystem::path& path) {
    return test::file_sha256(path).value_or("");
  }

  RunResult prompt(const std::filesystem::path& model, const std::string& sha,
                   std::vector<std::string> extra = {}, const test::RunOptions& options = {}) {
    std::vector<std::string> args = {"--data-dir", data_dir().string(), "prompt", model.string(),
                                     "--sha256", sha, "--prompt", "Say hello."};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_ostrand(args, options);
  }

  std::filesystem::path data_dir() const { return dir_ / "data"; }

  std::vector<std::filesystem::path> cache_entries() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir() / "verified-files", ec)) {
      out.push_back(e.path());
    }
    return out;
  }

  TempDir dir_;
};

const std::vector<std::string> kTimingKeys = {
    "cpuFasterThanGpu", "device",        "elapsedMs", "firstTokenMs", "generateMs",
    "lengthLimited",    "loadMs",        "tokens",    "verifyMs"};

TEST_F(PromptTest, AnswerOnStdoutThenOneTimingLine) {
  const auto model = hello_model();
  test::RunOptions on_cpu;
  on_cpu.env["QZ_BACKEND"] = "cpu";  // a machine with a GPU could choose it otherwise
  const RunResult run = prompt(model, digest(model), {}, on_cpu);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, " Hello world\n");
  const auto err = lines_of(run.err);
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_EQ(key_order(err[0]), kTimingKeys);
  const auto timing = nlohmann::json::parse(err[0]);
  EXPECT_EQ(timing["lengthLimited"], false);
  EXPECT_EQ(timing["tokens"], 2);
  EXPECT_EQ(timing["device"], "cpu");
  EXPECT_EQ(timing["cpuFasterThanGpu"], false);
  for (const char* key : {"elapsedMs", "firstTokenMs", "generateMs", "loadMs", "verifyMs"}) {
    EXPECT_TRUE(timing[key].is_number_unsigned()) << key;
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "egress.jsonl"));
}

TEST_F(PromptTest, LengthLimitedAnswerIsFollowedByTheNoticeThenTheTiming) {
  const auto model = hello_model();
  const RunResult run = prompt(model, digest(model), {"--max-tokens", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, " Hello\n");
  const auto err = lines_of(run.err);
  ASSERT_EQ(err.size(), 2u) << run.err;
  EXPECT_EQ(err[0], "Stopped at the length limit. This answer is incomplete.");
  EXPECT_EQ(key_order(err[1]), kTimingKeys);
  const auto timing = nlohmann::json::parse(err[1]);
  EXPECT_EQ(timing["lengthLimited"], true);
  EXPECT_EQ(timing["tokens"], 1);
}

// An answer that cannot be written fails the command with the system's error and nothing after
// it; a standard error that cannot be written changes nothing.
TEST_F(PromptTest, AFailedWriteOfTheAnswerFailsTheCommand) {
  const auto model = hello_model();
  const std::string sha = digest(model);
  struct Case {
    const char* name;
    test::OutputTo out, err;
    int exit_code;
    std::string out_text, err_text;  // of the stream that is captured
  };
  using enum test::OutputTo;
  const Case cases[] = {
      {"standard output on /dev/full", full_device, capture, 1, "",
       "ostrand-desktop: No space left on device (os error 28)\n"},
      {"standard output into a closed pipe", closed_pipe, capture, 1, "",
       "ostrand-desktop: Broken pipe (os error 32)\n"},
      {"standard error on /dev/full", capture, full_device, 0, " Hello\n", ""},
      {"standard error into a closed pipe", capture, closed_pipe, 0, " Hello\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunOptions options;
    options.out = c.out;
    options.err = c.err;
    // One token: the length notice would follow the answer too.
    const RunResult run = prompt(model, sha, {"--max-tokens", "1"}, options);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.out_text);
    EXPECT_EQ(run.err, c.err_text);
  }
}

// The engine checks the digest it is handed, not only the command's pre-check: an entry in the
// verified-files cache that records another digest for this very state of the file is not
// trusted; the gate hashes the file and records what it found. A road that handed the engine
// no digest, or skipped its gate, would leave the stale entry in place.
TEST_F(PromptTest, TheEnginesGateChecksTheGivenDigestItself) {
  const auto model = hello_model();
  const std::string sha = digest(model);
  const int fd = ::open(model.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto stamp = file_stamp(fd);
  ::close(fd);
  ASSERT_TRUE(stamp) << stamp.error();
  const auto entry =
      data_dir() / "verified-files" / (sha256_hex(write_file_stamp_json(*stamp)) + ".json");
  const std::string stale(64, 'e');
  ASSERT_TRUE(write_verified_cache_entry(entry, VerifiedFile{*stamp, stale}));

  const RunResult run = prompt(model, sha);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, " Hello world\n");
  const auto recorded = read_verified_file_json(test::read_file(entry));
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->stamp, *stamp);
  EXPECT_EQ(recorded->sha256, sha);
}

TEST_F(PromptTest, SecondRunOfTheSameModelUsesTheVerifiedFilesEntry) {
  const auto model = hello_model();
  const std::string sha = digest(model);
  ASSERT_EQ(prompt(model, sha).exit_code, 0);
  const auto entries = cache_entries();
  ASSERT_EQ(entries.size(), 1u) << "the engine's gate records the model once";
  struct stat before{};
  ASSERT_EQ(::stat(entries[0].c_str(), &before), 0);

  // Upper-case digits pass the pre-check and the gate alike.
  const RunResult second = prompt(model, ascii_upper(sha));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, " Hello world\n");
  ASSERT_EQ(cache_entries(), entries);
  struct stat after{};
  ASSERT_EQ(::stat(entries[0].c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a cache hit rewrites no entry";
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "egress.jsonl"));
}

TEST_F(PromptTest, EachFailurePrintsOneLineAndNoTiming) {
  const auto model = hello_model();
  const std::string sha = digest(model);
  test::write_file(dir_ / "bad-header.gguf", std::string(64, 'x'));
  ::chmod((dir_ / "bad-header.gguf").c_str(), 0600);
  test::write_file(dir_ / "t5.gguf", tiny_gguf_with_architecture("t5"));
  ::chmod((dir_ / "t5.gguf").c_str(), 0600);
  std::filesystem::create_symlink(model, dir_ / "link.gguf");
  std::filesystem::create_directory(dir_ / "folder.gguf");

  auto spaces = test::hello_world_spec();
  spaces.successors = {{kNewline, kNewline}};
  spaces.fallback = kNewline;  // every reply token is "\n"
  const auto blank = make_model("blank.gguf", spaces);

  struct Case {
    std::filesystem::path model;
    std::string sha;
    std::vector<std::string> extra;
    std::string message;
    bool precheck;  // refused before the engine, so no cache entry is written
  };
  const std::string refused = "model SHA-256 did not match; inference refused";
  const std::vector<Case> cases = {
      {model, std::string(64, 'a'), {}, refused, true},
      {dir_ / "link.gguf", sha, {}, refused, true},
      {dir_ / "folder.gguf", sha, {}, refused, true},
      {dir_ / "missing.gguf", sha, {}, refused, true},
      {dir_ / "bad-header.gguf", digest(dir_ / "bad-header.gguf"), {},
       "load failed: Invalid or unsupported GGUF header.", false},
      {dir_ / "t5.gguf", digest(dir_ / "t5.gguf"), {},
       "load failed: This model cannot chat in this app. Choose the recommended Qwen chat model "
       "instead.",
       false},
      {blank, digest(blank), {"--max-tokens", "3"}, "engine produced no answer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.filename().string());
    std::filesystem::remove_all(data_dir());
    const RunResult run = prompt(c.model, c.sha, c.extra);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(lines_of(run.err), ElementsAre("ostrand-desktop: " + c.message));
    if (c.precheck) {
      EXPECT_TRUE(cache_entries().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "egress.jsonl"));
  }
}

// The state files that the road reads cannot stall or exhaust it: a FIFO, a link to an endless
// device or an oversized file in their place reads as missing, and the command answers.
// speed-receipts.json is read when the reply's receipt is recorded, with any backend;
// backend-choice.json only when nothing forces the backend and a GPU is present, so on a
// machine without one its rows still show that the command finishes.
TEST_F(PromptTest, AHostileStateFileReadsAsMissingAndThePromptAnswers) {
  const auto model = hello_model();
  const std::string sha = digest(model);
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } hostiles[] = {
      {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      // Sparse, private and starting like a JSON object: only its size can make it refused.
      {"oversized file",
       [](const std::filesystem::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "{", 1), 1);
         ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxStateFileBytes) + 1), 0);
         ::close(fd);
       }},
  };
  const struct {
    const char* file;
    std::optional<std::string> qz_backend;
  } files[] = {{kSpeedReceiptsFile, "cpu"}, {kBackendChoiceFile, std::nullopt}};
  for (const auto& file : files) {
    for (const auto& hostile : hostiles) {
      SCOPED_TRACE(std::string(file.file) + " as " + hostile.name);
      std::filesystem::remove_all(data_dir());
      ASSERT_TRUE(std::filesystem::create_directory(data_dir()));
      std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
      hostile.make(data_dir() / file.file);

      test::RunOptions options;
      options.env["QZ_BACKEND"] = file.qz_backend;
      const RunResult run = prompt(model, sha, {}, options);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, " Hello world\n");
      const auto err = lines_of(run.err);
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(nlohmann::json::parse(err.back())["tokens"], 2) << run.err;

      // The reply's receipt replaced the hostile file: one receipt, no history read from it.
      struct stat st {};
      ASSERT_EQ(::lstat((data_dir() / kSpeedReceiptsFile).c_str(), &st), 0);
      ASSERT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(nlohmann::json::parse(test::read_file(data_dir() / kSpeedReceiptsFile)).size(), 1u);
    }
  }
}

// Model shapes on which llama.cpp would stop the process with a failed assertion (or a
// division by zero): the header check refuses them, and a check that it does not cover
// still ends the command with one line and exit code 1, never with a signal.
TEST_F(PromptTest, ImplausibleModelShapesEndWithOneLineAndExitOne) {
  using Edits = std::vector<test::MetadataValue>;
  struct Case {
    std::string name;
    std::function<void(test::RandomModelSpec&)> shape;
    std::string message;
    bool exact = true;  // else `message` is the start of the line
  };
  const std::string refused = "load failed: Invalid or unsupported GGUF header.";
  auto edits = [](std::string architecture, Edits metadata) {
    return [architecture, metadata](test::RandomModelSpec& spec) {
      spec.architecture = architecture;
      spec.metadata = metadata;
    };
  };
  auto gemma = [](std::string architecture, Edits extra) {
    return [architecture, extra](test::RandomModelSpec& spec) {
      spec.architecture = architecture;
      spec.metadata = {{architecture + ".attention.sliding_window", 512u},
                       {architecture + ".embedding_length_per_layer_input", 0u},
                       {architecture + ".attention.key_length_swa", 32u},
                       {architecture + ".attention.value_length_swa", 32u}};
      spec.metadata.insert(spec.metadata.end(), extra.begin(), extra.end());
    };
  };
  const std::vector<Case> cases = {
      {"no blocks", edits("llama", {{"llama.block_count", 0u}}), refused},
      {"600 blocks", edits("llama", {{"llama.block_count", 600u}}), refused},
      {"513 blocks", edits("llama", {{"llama.block_count", 513u}}), refused},
      {"more next-token layers than blocks",
       edits("llama", {{"llama.nextn_predict_layers", 3u}}), refused},
      {"1025 experts",
       edits("llama", {{"llama.expert_count", 1025u}, {"llama.expert_used_count", 2u}}), refused},
      {"experts used without experts", edits("llama", {{"llama.expert_used_count", 1u}}),
       refused},
      {"experts used in one layer without experts",
       edits("llama", {{"llama.expert_used_count", std::vector<std::uint32_t>{0, 1}}}), refused},
      {"experts never used", edits("llama", {{"llama.expert_count", 4u}}), refused},
      {"expert groups without experts", edits("llama", {{"llama.expert_group_count", 2u}}),
       refused},
      {"unknown rope scaling", edits("llama", {{"llama.rope.scaling.type", std::string("bogus")}}),
       refused},
      {"qwen2 rotary dimensions below the head size",
       edits("qwen2", {{"qwen2.rope.dimension_count", 16u}}), refused},
      {"qwen2 key length apart from the value length",
       edits("qwen2", {{"qwen2.attention.key_length", 16u}}), refused},
      {"3 heads over 2 key/value heads",
       [](test::RandomModelSpec& s) { s.n_embd = 96; s.n_head = 3; s.n_head_kv = 2; }, refused},
      {"2 heads over 4 key/value heads",
       [](test::RandomModelSpec& s) { s.n_embd = 128; s.n_head = 2; s.n_head_kv = 4; }, refused},
      {"odd head size",
       [](test::RandomModelSpec& s) { s.n_embd = 66; s.n_head = 2; s.n_head_kv = 1; }, refused},
      {"qwen2 odd head size",
       [](test::RandomModelSpec& s) {
         s.architecture = "qwen2";
         s.n_embd = 66;
         s.n_head = 2;
         s.n_head_kv = 1;
       },
       refused},
      {"gemma2 of 46 blocks without heads",
       gemma("gemma2", {{"gemma2.block_count", 46u}, {"gemma2.attention.head_count", 0u}}),
       refused},
      {"gemma3 of 62 blocks without heads",
       gemma("gemma3", {{"gemma3.block_count", 62u}, {"gemma3.attention.head_count", 0u}}),
       refused},
      // Not an architecture the header check knows the graph of: llama.cpp's own assertion
      // ends the process through the engine's abort handler.
      {"smollm3 rotary dimensions below the head size",
       edits("smollm3", {{"smollm3.rope.dimension_count", 16u}}),
       "llama.cpp failed an internal check: smollm3.cpp:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = test::tiny_random_spec();
    spec.chat_template = test::ChatTemplate::given(kChatMlTemplate);
    c.shape(spec);
    const auto path = dir_ / "shape.gguf";
    auto made = test::write_random_model(path, spec);
    ASSERT_TRUE(made.has_value()) << made.error();
    std::filesystem::remove_all(data_dir());
    const RunResult run = prompt(path, digest(path));
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, "");
    const auto err = lines_of(run.err);
    EXPECT_EQ(err.size(), 1u) << run.err;
    if (err.empty()) continue;
    if (c.exact) {
      EXPECT_EQ(err[0], "ostrand-desktop: " + c.message);
    } else {
      EXPECT_THAT(err[0], StartsWith("ostrand-desktop: " + c.message));
    }
  }
}

}  // namespace
}  // namespace ostrand
