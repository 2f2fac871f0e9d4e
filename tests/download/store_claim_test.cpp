// Transfers with the shared store switched on (by giving the manager a store root): a
// transfer claims its content's digest for its whole run, so a second transfer of the same
// content waits and then takes the first one's published copy instead of fetching; and a
// transfer whose file came from the store sends no completion report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "blob_store/publish_adopt.h"
#include "download/completion_report.h"
#include "download/create.h"
#include "download/download_fixture.h"
#include "net/endpoints.h"
#include "support/detached_call.h"
#include "support/fake_service.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using test::DownloadFixture;

// Bytes that differ all along the file.
std::string model_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Whether some process or thread waits for a lock on `file`: a "->" line of /proc/locks
// naming the file as "MAJOR:MINOR:INODE" (device numbers in hex).
bool someone_waits_for_lock(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  char name[64];
  std::snprintf(name, sizeof name, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") == std::string::npos) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word == name) return true;
    }
  }
  return false;
}

// Polls `done` for at most a minute; true once it holds.
template <typename Done>
bool within_a_minute(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The one collected task of a fixture (a transfer), taken out to be run elsewhere.
std::function<void()> only_task(DownloadFixture& fx) {
  EXPECT_EQ(fx.tasks->size(), 1u);
  if (fx.tasks->empty()) return [] {};
  auto task = std::move(fx.tasks->front());
  fx.tasks->clear();
  return task;
}

TEST(StoreClaim, ASecondTransferOfTheSameContentWaitsAndAdoptsTheFirstOnesCopy) {
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a waiting lock";
  test::ScopedEnv direct(test::FakeService::direct_env());
  test::FakeService service;
  const std::string content = model_bytes(256 * 1024, 1);
  // Same length, other bytes: only a copy from the store verifies under the second name.
  const std::string impostor = model_bytes(content.size(), 2);
  service.serve_file("/files/a.gguf", test::StoredFile{.content = content});
  service.serve_file("/files/b.gguf", test::StoredFile{.content = impostor});
  service.add_storage_faults("/files/a.gguf",
                             {test::StorageFault{.stall_after_bytes = content.size() / 2}});

  // Two programs of the same user, each with its own data directory, one store.
  DownloadFixture first;
  DownloadFixture second;
  const fs::path store = first.dir / "shared-store" / "v1";
  auto start = [&](DownloadFixture& fx, const std::string& artifact, const std::string& file) {
    test::create_private_dirs(fx.models);
    DownloadManager manager = fx.open();
    manager.store_root = store;
    JobRequest request;
    request.bytes_total = content.size();
    request.program_id = request.name = artifact;
    request.file_name = file;
    request.url = service.http_url("/files/" + file);
    request.expected_sha256 = sha256_hex(content);
    const Job job = resume_or_create_cli_job(manager, request).job;
    return std::make_pair(manager, job);
  };
  auto [first_manager, first_job] = start(first, "org/a", "a.gguf");
  auto [second_manager, second_job] = start(second, "org/b", "b.gguf");

  test::DetachedCall first_run(only_task(first));
  ASSERT_TRUE(within_a_minute([&] {
    std::error_code ec;
    return fs::file_size(first_job.part_path, ec) == content.size() / 2;
  })) << "the first transfer did not reach the middle of the file";

  test::DetachedCall second_run(only_task(second));
  const fs::path claim = lock_path(fs::canonical(store), sha256_hex(content));
  // Either the second transfer waits for the claim, or it went on without it.
  ASSERT_TRUE(within_a_minute([&] {
    return someone_waits_for_lock(claim) ||
           find_job(second_manager, second_job.id)->state != JobState::connecting;
  })) << "the second transfer neither waited nor went on";
  service.release_stalls();
  ASSERT_TRUE(first_run.wait_for(std::chrono::minutes(1))) << "the first transfer hangs";
  ASSERT_TRUE(second_run.wait_for(std::chrono::minutes(1))) << "the second transfer hangs";

  const Job first_done = *find_job(first_manager, first_job.id);
  const Job second_done = *find_job(second_manager, second_job.id);
  EXPECT_EQ(first_done.state, JobState::ready) << first_done.fail_reason.value_or("");
  EXPECT_EQ(second_done.state, JobState::ready)
      << "the second transfer fetched the content itself: "
      << job_state_word(second_done.state);
  EXPECT_TRUE(test::read_file(second_done.final_path) == content);
  EXPECT_TRUE(read_model_ref(fs::canonical(store), "org/b", "sha256-" + sha256_hex(content)));
}

TEST(StoreClaim, AnAdoptedFileSendsNoCompletionReport) {
  test::FakeService service{{"files.ostrand.test"}};
  test::ScopedEnv proxied(service.proxy_env());
  DownloadFixture fx;
  const std::string content = model_bytes(64 * 1024, 3);
  const std::string digest = sha256_hex(content);
  const fs::path store = fx.dir / "shared-store" / "v1";
  test::write_private_file(fx.dir / "earlier" / "model.gguf", content);
  publish_to_store(store, "org/earlier", "model.gguf", fx.dir / "earlier" / "model.gguf", digest);
  ASSERT_TRUE(read_model_ref(fs::canonical(store), "org/earlier", "sha256-" + digest));

  // The service's download endpoint hands out a completion token with its redirect.
  service.serve_file("/files/model.gguf", test::StoredFile{.content = content});
  test::FakeAnswer redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "https://files.ostrand.test/files/model.gguf"},
                      {"x-ostrand-completion-token", "tok-1"}};
  service.script("/api/downloads/abc/model.gguf", {redirect});
  test::FakeAnswer accepted;
  accepted.status = 204;
  service.script("/api/download-completions/abc/model.gguf", {accepted});

  Job job = fx.job("dl-1", JobState::connecting, "model.gguf");
  job.url = std::string(service_base_url()) + "/api/downloads/abc/model.gguf";
  job.expected_sha256 = digest;
  job.bytes_total = content.size();
  fx.save({job});
  test::create_private_dirs(fx.models);
  DownloadManager manager = fx.open();
  manager.store_root = store;
  set_completion_endpoint(manager, std::string(service_base_url()), [] { return true; });

  start_transfer(manager, job.id);
  test::DetachedCall transfer(only_task(fx));
  ASSERT_TRUE(transfer.wait_for(std::chrono::minutes(1))) << "the transfer hangs";
  const Job done = *find_job(manager, job.id);
  EXPECT_EQ(done.state, JobState::ready) << done.fail_reason.value_or("");
  EXPECT_TRUE(test::read_file(done.final_path) == content);
  EXPECT_TRUE(fx.tasks->empty()) << "a completion report was started";
  fx.run_tasks();
  for (const auto& request : service.requests()) {
    EXPECT_FALSE(request.path.starts_with("/api/download-completions/")) << request.target;
  }
}

}  // namespace
}  // namespace ostrand
