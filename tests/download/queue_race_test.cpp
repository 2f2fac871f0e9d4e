// Creating, starting, queueing and releasing jobs from many threads at once. Each of these
// decides between starting a job and queueing it (and a new job's name) in the same hold of
// the table lock as the change, so a job that finishes meanwhile always finds the queue as it
// will be: no job is left queued while none is active, the transfer slot is never given
// twice, and two new jobs never share a file.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/create.h"
#include "download/download_fixture.h"
#include "download/manager.h"
#include "support/detached_call.h"

namespace ostrand {
namespace {

using test::DownloadFixture;
using test::kAbcSha;

// What one round of the race left behind.
struct RoundOutcome {
  std::size_t active = 0;
  std::size_t queued = 0;
  std::size_t transfers = 0;  // transfer tasks started during the round
  std::string states;         // "id=state ..." for the failure message
};

// Seven threads that meet at the start of every round. In a round "a" is transferring and
// "b1", "b2" are either paused or already queued behind it; then, each thread after a short
// pause of its own length, "a" ends and releases the queue, "b1" and "b2" are resumed, "c1"
// and "c2" are created, and two more releases run as job tasks ending elsewhere would.
class QueueRace {
 public:
  static constexpr std::size_t kThreads = 7;

  QueueRace() {
    test::create_private_dirs(fx.models);
    manager = fx.open();
    // Saves fail at once (the table's directory is a file), so that a round takes
    // microseconds and the threads meet at the table lock as often as possible.
    test::write_private_file(fx.dir / "file", "");
    manager.table->path = fx.dir / "file" / "downloads.json";
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this, i] { work(i); });
    }
  }

  ~QueueRace() {
    stop_ = true;
    start_.arrive_and_wait();
    for (auto& thread : threads_) thread.join();
  }

  RoundOutcome round(std::uint64_t number) {
    reset(number % 2 == 1);
    start_.arrive_and_wait();
    end_.arrive_and_wait();
    return outcome();
  }

 private:
  void act(std::size_t role) {
    switch (role) {
      case 0:
        set_job_state(manager, "a", JobState::ready);
        release_queued_behind(manager);
        break;
      case 1: resume_job(manager, "b1"); break;
      case 2: resume_job(manager, "b2"); break;
      case 3: create_download_job(manager, request("c1"), false); break;
      case 4: create_download_job(manager, request("c2"), false); break;
      default: release_queued_behind(manager); break;
    }
  }

  void work(std::size_t role) {
    std::uint64_t random = 0x9E3779B97F4A7C15u * (role + 1);
    for (;;) {
      start_.arrive_and_wait();
      if (stop_) return;
      // A pause of up to a few microseconds, different in every round, so that the actions
      // meet in ever different orders.
      random ^= random << 13;
      random ^= random >> 7;
      random ^= random << 17;
      for (std::uint64_t spin = random % 4096; spin > 0; --spin) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
      }
      act(role);
      end_.arrive_and_wait();
    }
  }

  void reset(bool b_queued) {
    {
      std::lock_guard lock(manager.table->mutex);
      Job b1 = fx.job("b1", JobState::paused, "b1.gguf");
      Job b2 = fx.job("b2", JobState::paused, "b2.gguf");
      if (b_queued) {
        b1.state = b2.state = JobState::queued;
        b1.queued_behind = b2.queued_behind = "org/model";
      }
      manager.table->jobs = {fx.job("a", JobState::getting, "a.gguf"), b1, b2};
    }
    std::lock_guard lock(*fx.tasks_mutex);
    fx.tasks->clear();
  }

  JobRequest request(const std::string& name) const {
    JobRequest r;
    r.bytes_total = 3;
    r.program_id = "org/" + name;
    r.name = r.program_id;
    r.file_name = name + ".gguf";
    r.url = "http://127.0.0.1:9/files/" + name + ".gguf";
    r.expected_sha256 = kAbcSha;
    return r;
  }

  RoundOutcome outcome() {
    RoundOutcome out;
    {
      std::lock_guard lock(manager.table->mutex);
      std::ostringstream states;
      for (const Job& job : manager.table->jobs) {
        if (is_active_state(job.state)) ++out.active;
        if (job.state == JobState::queued) ++out.queued;
        const std::string id = job.id.starts_with("dl-") ? job.program_id : job.id;
        states << id << "=" << job_state_word(job.state) << " ";
      }
      out.states = states.str();
    }
    std::lock_guard lock(*fx.tasks_mutex);
    out.transfers = fx.tasks->size();
    return out;
  }

  DownloadFixture fx;
  DownloadManager manager;
  // The test's thread takes part in both barriers: it resets before the start and reads
  // the outcome after the end.
  std::barrier<> start_{kThreads + 1};
  std::barrier<> end_{kThreads + 1};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Races are found by repetition: rounds run until a few seconds have passed. The whole run
// is bounded, so a deadlock fails the test instead of hanging it.
TEST(JobQueueRace, NoJobIsStrandedAndTheSlotIsGivenOnce) {
  struct Tally {
    std::uint64_t rounds = 0;
    int stranded = 0;
    int two_transfers = 0;
    int other = 0;
    std::string first_bad;
  };
  auto tally = std::make_shared<Tally>();
  test::DetachedCall run([tally] {
    QueueRace race;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (tally->rounds < 200'000 && std::chrono::steady_clock::now() < until) {
      const RoundOutcome out = race.round(tally->rounds);
      ++tally->rounds;
      // "a" ended and four jobs wanted the slot: one has it, three wait behind it.
      if (out.active == 1 && out.queued == 3 && out.transfers == 1) continue;
      if (out.queued > 0 && out.active == 0) {
        ++tally->stranded;
      } else if (out.transfers > 1 || out.active > 1) {
        ++tally->two_transfers;
      } else {
        ++tally->other;
      }
      if (tally->first_bad.empty()) {
        tally->first_bad = "round " + std::to_string(tally->rounds) + ": " + out.states +
                           "with " + std::to_string(out.transfers) + " transfers started";
      }
    }
  });
  ASSERT_TRUE(run.wait_for(std::chrono::seconds(120))) << "the race did not end: a deadlock?";
  EXPECT_GT(tally->rounds, 0u);
  EXPECT_EQ(tally->stranded, 0) << "queued while none is active; " << tally->first_bad;
  EXPECT_EQ(tally->two_transfers, 0) << "the slot given twice; " << tally->first_bad;
  EXPECT_EQ(tally->other, 0) << tally->first_bad;
  RecordProperty("rounds", static_cast<int>(tally->rounds));
}


// Two jobs for the same file created at once (strict mode) get two names: the name is chosen
// in the same hold of the table lock that adds the job, so each sees the other.
TEST(JobQueueRace, TwoJobsCreatedAtOnceForOneFileGetTwoNames) {
  struct Tally {
    int rounds = 0;
    int shared = 0;
    std::string first_shared;
  };
  auto tally = std::make_shared<Tally>();
  test::DetachedCall run([tally] {
    JobRequest request;
    request.bytes_total = 3;
    request.program_id = request.name = "org/x";
    request.file_name = "x.gguf";
    request.url = "http://127.0.0.1:9/files/x.gguf";
    request.expected_sha256 = kAbcSha;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (tally->rounds < 2000 && std::chrono::steady_clock::now() < until) {
      DownloadFixture fx;
      test::create_private_dirs(fx.models);
      DownloadManager manager = fx.open();
      std::latch start(2);
      Job first, second;
      std::thread one([&] {
        start.arrive_and_wait();
        first = create_download_job(manager, request, true);
      });
      std::thread two([&] {
        start.arrive_and_wait();
        second = create_download_job(manager, request, true);
      });
      one.join();
      two.join();
      ++tally->rounds;
      if (first.final_path == second.final_path) {
        ++tally->shared;
        if (tally->first_shared.empty()) tally->first_shared = first.final_path;
      }
    }
  });
  ASSERT_TRUE(run.wait_for(std::chrono::seconds(120))) << "the race did not end: a deadlock?";
  EXPECT_GT(tally->rounds, 0);
  EXPECT_EQ(tally->shared, 0) << "two jobs on " << tally->first_shared << " in "
                              << tally->rounds << " rounds";
}

}  // namespace
}  // namespace ostrand
