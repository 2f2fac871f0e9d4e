// A download manager over a temporary data directory whose job tasks are collected instead
// of started, so that a test runs them when and where it wants.
#pragma once


#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/job.h"
#include "download/manager.h"
#include "support/temp_dir.h"

namespace ostrand::test {

inline const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A clock that moves only when the test moves it.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  MonotonicClock function() {
    return [this] { return now; };
  }
};

struct DownloadFixture {
  TempDir dir;
  std::filesystem::path downloads_json = dir / "downloads.json";
  std::filesystem::path models = dir / "models";
  // Tasks handed to the manager's spawner, oldest first; run_tasks empties it.
  std::shared_ptr<std::vector<std::function<void()>>> tasks =
      std::make_shared<std::vector<std::function<void()>>>();
  // Held by the spawner while it adds a task, since tasks may be spawned from several threads
  // at once; a test reads `tasks` once those threads are done.
  std::shared_ptr<std::mutex> tasks_mutex = std::make_shared<std::mutex>();

  DownloadManager open() {
    DownloadManager manager = open_download_manager(NetContext::for_data_dir(dir.path()),
                                                    downloads_json, models, nullptr);
    // Weak: a collected task holds a manager copy, which holds this spawner.
    manager.spawn = [weak = std::weak_ptr(tasks), mutex = tasks_mutex](std::function<void()> task) {
      std::lock_guard lock(*mutex);
      if (auto list = weak.lock()) list->push_back(std::move(task));
    };
    return manager;
  }

  void save(const std::vector<Job>& jobs) {
    write_private_file(downloads_json, jobs_document(jobs).dump(2));
  }

  void run_tasks() {
    while (!tasks->empty()) {
      auto task = std::move(tasks->front());
      tasks->erase(tasks->begin());
      task();
    }
  }

  std::string final_path(const std::string& name) const { return (models / name).string(); }

  // A managed job for `name` in the models directory.
  Job job(const std::string& id, JobState state, const std::string& name = "model.gguf") const {
    Job job;
    job.id = id;
    job.program_id = "org/model";
    job.name = "org/model";
    job.file_name = name;
    job.url = "http://127.0.0.1:9/files/" + name;
    job.expected_sha256 = kAbcSha;
    job.state = state;
    job.final_path = final_path(name);
    job.part_path = job.final_path + ".part";
    job.created_at = "2024-01-02T03:04:05Z";
    job.updated_at = job.created_at;
    return job;
  }
};

}  // namespace ostrand::test
