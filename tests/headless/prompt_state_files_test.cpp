// The state files that `prompt` reads from its data directory cannot stall or exhaust it: a
// FIFO, a link to an endless device or an oversized file in their place reads as missing, and
// the real binary answers as usual.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/llama/backend_choice.h"
#include "engine/llama/speed_receipts.h"
#include "private_read.h"
#include "support/model_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

using test::lines_of;

constexpr std::int32_t kHello = 15043;  // "▁Hello" in the llama-spm vocabulary
// llama.cpp recognises a template that mentions this marker as its built-in ChatML format.
constexpr const char* kChatMlTemplate =
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}";

enum class Hostile { fifo, link_to_dev_zero, oversized };

const char* hostile_name(Hostile kind) {
  switch (kind) {
    case Hostile::fifo: return "FIFO";
    case Hostile::link_to_dev_zero: return "link to /dev/zero";
    case Hostile::oversized: return "oversized file";
  }
  return "?";
}

// Puts the hostile file at `path`. The oversized file is sparse, private and starts like a
// JSON object, so only its size can make the reader refuse it.
void make_hostile(Hostile kind, const std::filesystem::path& path) {
  switch (kind) {
    case Hostile::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      return;
    case Hostile::link_to_dev_zero:
      std::filesystem::create_symlink("/dev/zero", path);
      return;
    case Hostile::oversized: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "{", 1), 1);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxStateFileBytes) + 1), 0);
      ::close(fd);
      return;
    }
  }
}

TEST(PromptStateFiles, AHostileStateFileReadsAsMissingAndThePromptAnswers) {
  test::TempDir dir;
  auto spec = test::hello_world_spec();
  spec.fallback = kHello;  // whatever the prompt ends with, the reply is " Hello world"
  spec.chat_template = test::ChatTemplate::given(kChatMlTemplate);
  auto model = test::write_scripted_model(dir / "hello.gguf", spec);
  ASSERT_TRUE(model) << model.error();
  const std::string sha = test::file_sha256(model->path).value_or("");

  // speed-receipts.json is read when the reply's receipt is recorded, with any backend.
  // backend-choice.json is read only when nothing forces the backend and a GPU is present;
  // on a machine without one these rows still show that `prompt` finishes.
  const struct {
    const char* file;
    std::optional<std::string> qz_backend;
  } files[] = {{kSpeedReceiptsFile, "cpu"}, {kBackendChoiceFile, std::nullopt}};
  int row = 0;
  for (const auto& file : files) {
    for (Hostile kind : {Hostile::fifo, Hostile::link_to_dev_zero, Hostile::oversized}) {
      SCOPED_TRACE(std::string(file.file) + " as " + hostile_name(kind));
      const std::filesystem::path data = dir / ("data-" + std::to_string(row++));
      ASSERT_TRUE(std::filesystem::create_directory(data));
      std::filesystem::permissions(data, std::filesystem::perms::owner_all);
      make_hostile(kind, data / file.file);

      test::RunOptions options;
      options.env["QZ_BACKEND"] = file.qz_backend;
      const test::RunResult run = test::run_ostrand(
          {"--data-dir", data.string(), "prompt", model->path.string(), "--sha256", sha,
           "--prompt", "Say hello."},
          options);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, " Hello world\n");
      const auto err = lines_of(run.err);
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(nlohmann::json::parse(err.back())["tokens"], 2) << run.err;

      // The reply's receipt replaced the hostile file: one receipt, no history read from it.
      struct stat st {};
      ASSERT_EQ(::lstat((data / kSpeedReceiptsFile).c_str(), &st), 0);
      ASSERT_TRUE(S_ISREG(st.st_mode));
      auto receipts = nlohmann::json::parse(test::read_file(data / kSpeedReceiptsFile));
      EXPECT_EQ(receipts.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace ostrand
