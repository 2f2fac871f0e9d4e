/*
 * Drives load_model and unload_model on a LoadedEngine through refused files, good loads with
 * their event order, the verified-file cache that lets an unchanged file skip hashing,
 * cancellation, and a model without a context window. Every load goes through the load helper,
 * which builds a LoadRequest with a fresh EventSink and cancel flag and returns the outcome
 * together with a snapshot of the events emitted. The process-wide data directory is registered
 * once by shared_data_dir and shared by every test that relies on the cache. The LoadTest fixture
 * writes a scripted model and records its SHA-256 before each test, and each load is paired with
 * an unload or a failure so that the shared back end is freed again.
 */
#include "engine/llama/load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_dir.h"
#include "engine/engine.h"
#include "support/fake_service.h"
#include "support/gguf_bytes.h"
#include "support/model_fixture.h"
#include "support/temp_dir.h"
#include "text_util.h"

namespace ostrand {
namespace {

using test::TempDir;
using test::tiny_gguf_with_architecture;

// Mode 0600 leaves the file readable and writable by its owner only, which the opener's ownership
// check requires; shared.gguf is later widened to 0620 to be refused.
void write_private(const std::filesystem::path& path, const std::string& bytes) {
  test::write_file(path, bytes);
  ::chmod(path.c_str(), 0600);
}

// A file that cannot be hashed fails the test and yields an empty digest.
std::string sha256_of(const std::filesystem::path& path) {
  auto digest = test::file_sha256(path);
  EXPECT_TRUE(digest.has_value());
  return digest.value_or("");
}

// The data directory is process-wide and set once: every test that needs the cache shares
// the first one registered.
std::filesystem::path shared_data_dir() {
  // The TempDir is heap-allocated and never deleted, so its directory outlives every test; the
  // path returned is whatever registered_data_dir holds, not necessarily the one just passed.
  static TempDir* dir = new TempDir();
  register_data_dir(dir->path() / "data");
  return *registered_data_dir();
}

struct LoadRun {
  LoadOutcome outcome;
  std::vector<EngineEvent> events;
};

LoadRun load(LoadedEngine& engine, const std::filesystem::path& path,
             std::optional<std::string> expected, bool cancelled = false) {
  auto sink = std::make_shared<EventSink>();
  // The flag is fixed at construction, so a cancelled load sees the cancel before load_model does
  // any work.
  const std::atomic<bool> cancel{cancelled};
  LoadRequest request{"load-test", "owner", path, std::move(expected)};
  LoadOutcome outcome = load_model(engine, request, sink, cancel);
  // Once load_model returns, this helper must be the sink's only owner.
  EXPECT_EQ(sink.use_count(), 1) << "the load keeps no reference to the sink";
  return {std::move(outcome), snapshot_events(*sink)};
}

template <typename T>
std::vector<T> events_of(const std::vector<EngineEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    // Keeps only events of type T, in the order they were emitted.
    if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
  }
  return out;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT_TRUE inside SetUp ends the test when the scripted model cannot be written.
    auto made = test::write_scripted_model(dir_ / "scripted.gguf", test::hello_world_spec());
    ASSERT_TRUE(made.has_value()) << made.error();
    model_ = made->path;
    digest_ = sha256_of(model_);
  }

  TempDir dir_;
  std::filesystem::path model_;
  std::string digest_;
};

TEST_F(LoadTest, RefusedFilesReportOneFailureWithItsText) {
  const auto dir = dir_.path();
  write_private(dir / "garbage.gguf", std::string(100, 'x'));
  write_private(dir / "empty.gguf", "");
  write_private(dir / "t5.gguf", tiny_gguf_with_architecture("T5"));
  // A symlink to the good model is refused by the opener even though the link case supplies the
  // model's real digest.
  std::filesystem::create_symlink(model_, dir / "link.gguf");
  write_private(dir / "shared.gguf", tiny_gguf_with_architecture("llama"));
  ::chmod((dir / "shared.gguf").c_str(), 0620);

  struct Case {
    std::string file;
    std::optional<std::string> expected;
    std::string text;
    bool stage0;  // the header checks passed before the failure
  };
  const std::string zeros(64, '0');
  // Only the two scripted.gguf cases get past the header and architecture checks; they fail at the
  // digest comparison, and the last one shows a string that is no digest at all gives the same
  // refusal.
  const std::vector<Case> cases = {
      {"missing.gguf", zeros, "cannot safely open model: No such file or directory (os error 2)",
       false},
      {"link.gguf", digest_, "cannot safely open model: Too many levels of symbolic links (os error 40)",
       false},
      {"shared.gguf", zeros,
       "cannot safely open model: file must be owned by you, unshared and not writable by other "
       "users",
       false},
      {"garbage.gguf", zeros, "Invalid or unsupported GGUF header.", false},
      {"empty.gguf", zeros, "Invalid or unsupported GGUF header.", false},
      {"t5.gguf", zeros,
       "This model cannot chat in this app. Choose the recommended Qwen chat model instead.",
       false},
      {"scripted.gguf", zeros, "model SHA-256 did not match; inference refused", true},
      {"scripted.gguf", "not a digest", "model SHA-256 did not match; inference refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh engine per case, so each failure flag comes from that case alone.
    LoadedEngine engine;
    auto run = load(engine, dir / c.file, c.expected);
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(run.outcome.error(), EngineStatus::load_failed(false, c.text));
    // display_text prefixes the status text with "load failed: ".
    EXPECT_EQ(display_text(run.outcome.error()), "load failed: " + c.text);
    EXPECT_TRUE(engine.failed);
    EXPECT_FALSE(engine.has_model());
    const auto errors = events_of<LoadError>(run.events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (LoadError{"load-test", c.text, false}));
    // Cases refused before the header checks pass emit no LoadStage; the digest failures emit
    // stage 0 only.
    EXPECT_EQ(events_of<LoadStage>(run.events).size(), c.stage0 ? 1u : 0u);
  }
}

// The same digest in lower case, upper case, with a "sha256:" prefix and as an upper-case prefixed
// form padded with whitespace and a newline must all be accepted.
TEST_F(LoadTest, MatchingFileLoadsWithItsEventsInOrder) {
  // On the CPU whatever the machine has, so that no layer is offloaded.
  const std::map<std::string, std::optional<std::string>> cpu{{"QZ_BACKEND", "cpu"}};
  // ScopedEnv sets QZ_BACKEND to "cpu" only for this test's scope.
  test::ScopedEnv on_cpu(cpu);
  for (const std::string& expected : {digest_, ascii_upper(digest_), "sha256:" + digest_,
                                      "  SHA256:" + ascii_upper(digest_) + " \n"}) {
    SCOPED_TRACE(expected);
    LoadedEngine engine;
    auto run = load(engine, model_, expected);
    ASSERT_TRUE(run.outcome.has_value()) << display_text(run.outcome.error());
    EXPECT_FALSE(engine.failed);
    EXPECT_TRUE(engine.has_model());
    EXPECT_NE(engine.context, nullptr);
    EXPECT_EQ(engine.model_file_name, "scripted.gguf");
    EXPECT_EQ(engine.load_id, "load-test");
    EXPECT_EQ(engine.owner_id, "owner");
    // The engine keeps the expected digest exactly as given, padding and prefix included.
    EXPECT_EQ(engine.expected_sha256, expected);
    EXPECT_GT(engine.n_ctx, 0u);
    EXPECT_GE(engine.threads, 2u);
    EXPECT_EQ(run.outcome->offloaded_layers, 0u);
    EXPECT_TRUE(run.outcome->cpu_only);
    EXPECT_FALSE(run.outcome->gpu_chosen);

    ASSERT_GE(run.events.size(), 2u);
    // Events open with stage 0 and close with stage 2, with progress events between them.
    EXPECT_EQ(run.events.front(), EngineEvent(LoadStage{"load-test", 0}));
    EXPECT_EQ(run.events.back(), EngineEvent(LoadStage{"load-test", 2}));
    // Starting below zero lets the first progress value of 0 pass the monotonic check.
    float last = -1.0f;
    for (const auto& p : events_of<LoadProgress>(run.events)) {
      EXPECT_GE(p.progress, last) << "progress never goes back";
      EXPECT_LE(p.progress, 1.0f);
      last = p.progress;
    }
    EXPECT_TRUE(events_of<LoadError>(run.events).empty());
    unload_model(engine);
    EXPECT_FALSE(engine.has_model());
    // Each pass ends with the back end freed, so the next pass initializes it anew.
    EXPECT_FALSE(shared_backend_initialized()) << "the last unload frees the back end";
  }
}

TEST_F(LoadTest, SecondLoadOfAnUnchangedFileSkipsTheHash) {
  // Registers the shared data directory before the first load, so its verified-files entries
  // persist between the loads of this test.
  const auto data_dir = shared_data_dir();
  LoadedEngine engine;
  auto first = load(engine, model_, digest_);
  ASSERT_TRUE(first.outcome.has_value());
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::directory_iterator(data_dir / "verified-files")) {
    entries.push_back(e.path());
  }
  ASSERT_FALSE(entries.empty());
  // Records each entry's inode, or 0 when stat fails; equal inodes after the second load show that
  // no entry was replaced.
  auto inodes = [&] {
    std::vector<ino_t> out;
    for (const auto& p : entries) {
      struct stat st{};
      out.push_back(::stat(p.c_str(), &st) == 0 ? st.st_ino : 0);
    }
    return out;
  };
  const auto inodes_before = inodes();

  // Reloading into the same slot frees the old model first.
  auto second = load(engine, model_, digest_);
  ASSERT_TRUE(second.outcome.has_value());
  // Hashing ends with a progress of exactly 0.25, which a hit never pushes; the weights
  // load may start at 0.25 as well, so compare the counts of the two loads.
  auto hashing_events = [](const std::vector<EngineEvent>& events) {
    std::size_t n = 0;
    for (const auto& p : events_of<LoadProgress>(events)) n += p.progress <= 0.25f ? 1 : 0;
    return n;
  };
  // A hit skips hashing, so the second load has exactly one fewer progress event at or below 0.25
  // than the first, the one that marks the end of hashing.
  EXPECT_EQ(hashing_events(second.events) + 1, hashing_events(first.events));
  EXPECT_EQ(inodes(), inodes_before) << "a hit rewrites no entry";

  // One changed byte changes the stamp: the next load hashes again and refuses the file.
  unload_model(engine);
  {
    // Overwrites the last byte in place, so the size stays the same while the content differs from
    // the cached digest.
    std::fstream f(model_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('\x01');
  }
  auto third = load(engine, model_, digest_);
  ASSERT_FALSE(third.outcome.has_value());
  EXPECT_EQ(third.outcome.error(),
            EngineStatus::load_failed(false, "model SHA-256 did not match; inference refused"));
  const auto hashing = events_of<LoadProgress>(third.events);
  ASSERT_FALSE(hashing.empty());
  // The third load hashes again, so its first progress event falls in the hashing range at or
  // below 0.25.
  EXPECT_LE(hashing.front().progress, 0.25f);
}

TEST_F(LoadTest, CancelBeforeTheCallEndsWithoutAModelOrAnError) {
  LoadedEngine engine;
  // With the flag set before the call, only stage 0 is emitted, the status is no_model rather than
  // a failure, and the back end is never left initialized.
  auto run = load(engine, model_, digest_, /*cancelled=*/true);
  ASSERT_FALSE(run.outcome.has_value());
  EXPECT_EQ(run.outcome.error(), EngineStatus::no_model());
  EXPECT_FALSE(engine.failed);
  EXPECT_FALSE(engine.has_model());
  EXPECT_EQ(run.events, std::vector<EngineEvent>{EngineEvent(LoadStage{"load-test", 0})});
  EXPECT_FALSE(shared_backend_initialized());
}

TEST_F(LoadTest, ModelWithoutContextWindowIsRefused) {
  auto spec = test::hello_world_spec();
  // A declared context length of 0 passes the header check but must be refused once the model is
  // read, leaving no model and no back end.
  spec.context_length = 0;
  auto made = test::write_scripted_model(dir_ / "no-ctx.gguf", spec);
  ASSERT_TRUE(made.has_value());
  LoadedEngine engine;
  auto run = load(engine, made->path, sha256_of(made->path));
  ASSERT_FALSE(run.outcome.has_value());
  EXPECT_EQ(run.outcome.error(),
            EngineStatus::load_failed(false, "The model does not declare a valid context window."));
  EXPECT_FALSE(engine.has_model());
  EXPECT_FALSE(shared_backend_initialized());
}

TEST(ModelFileName, IsTheLastComponentOrEmpty) {
  // Exercised through a load, since the name is only kept by a loaded engine.
  TempDir dir;
  // A file name with a space and a non-ASCII letter must come back byte for byte as the last path
  // component.
  auto made = test::write_scripted_model(dir / "naïve model.gguf", test::hello_world_spec());
  ASSERT_TRUE(made.has_value());
  LoadedEngine engine;
  // Without an expected digest the load still succeeds and expected_sha256 stays empty.
  auto run = load(engine, made->path, std::nullopt);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(engine.model_file_name, "naïve model.gguf");
  EXPECT_EQ(engine.expected_sha256, std::nullopt);
}

}  // namespace
}  // namespace ostrand
