// Backend choice: override parsing, cache keys, backend-choice.json, the choice over every
// combination of probe, override, cache and benchmark, and the benchmark itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

#include "engine/llama/backend_choice.h"
#include "llama.h"
#include "private_files.h"
#include "private_read.h"
#include "support/model_fixture.h"
#include "support/quiet_llama.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

using test::TempDir;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// The override is matched without regard to case and with surrounding whitespace trimmed, Unicode
// spaces such as U+00A0 and U+2003 included. An empty or unset value, an unknown name, a stray
// non-UTF-8 byte or a space inside the word all give no override.
TEST(BackendChoice, ParsesTheOverride) {
  const struct {
    std::optional<std::string_view> value;
    std::optional<Backend> expected;
  } cases[] = {
      {"cpu", Backend::Cpu},       {" GPU \n", Backend::Gpu},  {"\u00a0Cpu\u2003", Backend::Cpu},
      {"", std::nullopt},          {std::nullopt, std::nullopt}, {"vulkan", std::nullopt},
      {"gpu\xff", std::nullopt},   {"c pu", std::nullopt},
  };
  for (const auto& c : cases) {
    // The streamed value names the failing case, and "<unset>" stands for a missing variable.
    EXPECT_EQ(parse_backend_choice(c.value), c.expected) << c.value.value_or("<unset>");
  }
}

// Each bucket includes its lower edge and excludes its upper one. For example, GiB - 1 bytes is
// "lt1g" while GiB bytes is "1-2g", and the largest uint64_t still lands in "16g+" with no
// overflow.
TEST(BackendChoice, MemoryBucketEdges) {
  const struct {
    std::uint64_t size;
    std::string_view bucket;
  } cases[] = {
      {0, "lt1g"},          {GiB - 1, "lt1g"},         {GiB, "1-2g"},
      {2 * GiB - 1, "1-2g"}, {2 * GiB, "2-4g"},         {4 * GiB, "4-8g"},
      {8 * GiB - 1, "4-8g"}, {8 * GiB, "8-16g"},        {16 * GiB - 1, "8-16g"},
      {16 * GiB, "16g+"},   {std::numeric_limits<std::uint64_t>::max(), "16g+"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_bucket(c.size), c.bucket) << c.size;
}

TEST(BackendChoice, KeysJoinMachineFactsAndBucket) {
  // The memory figure is whole GiB rounded down, so 16 GiB - 1 byte becomes 15. Empty inputs still
  // produce every '|'-separated field.
  EXPECT_EQ(machine_key("AMD Ryzen", "0,1", 16 * GiB - 1), "AMD Ryzen|0,1|15|linux");
  EXPECT_EQ(machine_key("", "", 0), "||0|linux");
  // A cache key is a machine key followed by '|' and the memory_bucket of the given size.
  EXPECT_EQ(cache_key("m|x|8|linux", 2 * GiB), "m|x|8|linux|2-4g");
}

// Whole numbers keep a ".0", tiny and huge values switch to exponent form ("1e-5", "1e16"), and
// NaN and infinity are spelled out rather than failing.
TEST(BackendChoice, BenchDebugText) {
  EXPECT_EQ(bench_debug_text({100, 10}), "Bench { prefill_ms: 100.0, decode_ms: 10.0 }");
  EXPECT_EQ(bench_debug_text({12.345, 0.00001}), "Bench { prefill_ms: 12.345, decode_ms: 1e-5 }");
  EXPECT_EQ(bench_debug_text({1e16, std::nan("")}), "Bench { prefill_ms: 1e16, decode_ms: NaN }");
  EXPECT_EQ(bench_debug_text({0.0001, std::numeric_limits<double>::infinity()}),
            "Bench { prefill_ms: 0.0001, decode_ms: inf }");
}

TEST(BackendChoiceCache, StoresPrettyEntriesInKeyOrderAndReadsThemBack) {
  TempDir dir;
  // The arguments after the key are the GPU bench and then the CPU bench, as the read-back of
  // prefillMs 200 for gpu shows.
  ASSERT_TRUE(store_backend_choice(dir.path(), "m|2-4g", Backend::Cpu, {200, 10}, {100, 10}));
  auto entries = read_backend_cache(dir.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("m|2-4g").choice, Backend::Cpu);
  EXPECT_EQ(entries.at("m|2-4g").gpu->prefillMs, 200.0);
  EXPECT_EQ(entries.at("m|2-4g").cpu->decodeMs, 10.0);

  // A second store merges with the first. The rewritten file sorts keys, so "m|1-2g" precedes
  // "m|2-4g", indents by two spaces, writes gpu before cpu, and turns the infinite decode time
  // into null.
  ASSERT_TRUE(store_backend_choice(dir.path(), "m|1-2g", Backend::Gpu,
                                   {1.5, std::numeric_limits<double>::infinity()}, {3, 0.25}));
  EXPECT_EQ(test::read_file(dir / "backend-choice.json"),
            "{\n"
            "  \"m|1-2g\": {\n"
            "    \"choice\": \"gpu\",\n"
            "    \"gpu\": {\n"
            "      \"prefillMs\": 1.5,\n"
            "      \"decodeMs\": null\n"
            "    },\n"
            "    \"cpu\": {\n"
            "      \"prefillMs\": 3.0,\n"
            "      \"decodeMs\": 0.25\n"
            "    }\n"
            "  },\n"
            "  \"m|2-4g\": {\n"
            "    \"choice\": \"cpu\",\n"
            "    \"gpu\": {\n"
            "      \"prefillMs\": 200.0,\n"
            "      \"decodeMs\": 10.0\n"
            "    },\n"
            "    \"cpu\": {\n"
            "      \"prefillMs\": 100.0,\n"
            "      \"decodeMs\": 10.0\n"
            "    }\n"
            "  }\n"
            "}");
  // A time written as null is no number, so the file now reads as empty.
  EXPECT_TRUE(read_backend_cache(dir.path()).empty());
  // Once the whole file reads as empty, even the still-valid "m|2-4g" entry yields no cached
  // choice.
  EXPECT_EQ(cached_backend_choice(dir.path(), "m|2-4g", std::nullopt), std::nullopt);
}

TEST(BackendChoiceCache, MalformedFilesReadAsEmpty) {
  // Each text breaks a different rule: not JSON, a top-level array, an unknown choice, a bench
  // missing decodeMs, a time given as a string, a duplicated key, and a record that is a number.
  // Any one of them empties the whole cache, not just the bad entry.
  const char* texts[] = {
      "not json",
      "[]",
      R"({"k": {"choice": "tpu"}})",
      R"({"k": {"choice": "cpu", "gpu": {"prefillMs": 1}}})",
      R"({"k": {"choice": "cpu", "cpu": {"prefillMs": 1, "decodeMs": "2"}}})",
      R"({"k": {"choice": "cpu"}, "k": {"choice": "gpu"}})",
      R"({"k": 5})",
  };
  for (const char* text : texts) {
    TempDir dir;
    test::write_file(dir / "backend-choice.json", text);
    EXPECT_TRUE(read_backend_cache(dir.path()).empty()) << text;
  }
}

// A private file in a data directory that others may write to is not trusted: the program
// would not write there either.
TEST(BackendChoiceCache, AFileInAnUnsafeDirectoryReadsAsEmpty) {
  // The root stays as TempDir made it; only the inner data directory's mode is changed below.
  TempDir root;
  const auto data = root / "data";
  ASSERT_TRUE(std::filesystem::create_directory(data));
  test::write_file(data / kBackendChoiceFile, R"({"m|lt1g": {"choice": "cpu"}})");
  // Granting group write (0770) makes the directory unfit, so the read refuses the file. Restoring
  // owner-only (0700) lets the same bytes read as one entry, even though that entry has no gpu or
  // cpu members.
  std::filesystem::permissions(data, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_all);
  EXPECT_TRUE(read_backend_cache(data).empty());
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  EXPECT_EQ(read_backend_cache(data).size(), 1u);
}

// Missing members read as null, and a record may instead be an array of choice, gpu bench and cpu
// bench, with each bench itself an array of prefill and decode. The integer 2 reads as 2.0.
TEST(BackendChoiceCache, ReadsMissingMembersAsNullAndArrayRecords) {
  TempDir dir;
  test::write_file(dir / "backend-choice.json",
                   R"({"a": {"extra": 1}, "b": ["cpu", null, [1.0, 2]], "c": {"choice": null}})");
  const auto entries = read_backend_cache(dir.path());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries.at("a").choice);
  EXPECT_EQ(entries.at("b").choice, Backend::Cpu);
  EXPECT_FALSE(entries.at("b").gpu);
  EXPECT_EQ(entries.at("b").cpu->decodeMs, 2.0);
  // cached_backend_choice returns a stored choice, returns nothing for a null choice, and lets an
  // override argument win over the cache. With no data directory at all it answers Gpu rather than
  // nothing.
  EXPECT_EQ(cached_backend_choice(dir.path(), "b", std::nullopt), Backend::Cpu);
  EXPECT_EQ(cached_backend_choice(dir.path(), "c", std::nullopt), std::nullopt);
  EXPECT_EQ(cached_backend_choice(dir.path(), "b", Backend::Gpu), Backend::Gpu);
  EXPECT_EQ(cached_backend_choice(std::nullopt, "b", std::nullopt), Backend::Gpu);
}

// The choice over every source of an answer, with fake probe and benchmark.
class ChoiceTable : public ::testing::Test {
 protected:
  // A 1000-byte model file puts every key in the "lt1g" bucket. Clearing QZ_BACKEND keeps an
  // override in the caller's environment from skipping the benchmark.
  void SetUp() override {
    fd_ = ::open((dir_ / "model.gguf").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(::ftruncate(fd_, 1000), 0);
    ::unsetenv("QZ_BACKEND");
  }
  // The variable is cleared again so a value set by a table case does not leak into later tests.
  void TearDown() override {
    ::close(fd_);
    ::unsetenv("QZ_BACKEND");
  }

  TempDir dir_;
  int fd_ = -1;
};

using BenchResult = std::expected<Bench, std::string>;
// Given to benchmark slots that must stay idle. Cases using it expect zero runs, so reaching it
// would fail through the run count.
const BenchResult kUnused = std::unexpected(std::string("not expected to run"));

// Sets cpuFasterThanGpu through a benchmark of known outcome.
void prime_flag(int fd, bool value) {
  TempDir data;
  BackendChoiceInputs prime;
  prime.gpu_present = [] { return true; };
  prime.data_dir = data.path();
  prime.benchmark = [value](int, std::uint32_t, Backend b) -> BenchResult {
    return b == Backend::Cpu ? Bench{100, 10} : Bench{value ? 1000.0 : 1.0, 10};
  };
  prime.report = [](const std::string&) {};
  // The caller's override is saved and removed, because an override would stop the priming
  // benchmark from running, and it is put back afterwards.
  const char* saved = std::getenv("QZ_BACKEND");
  const std::optional<std::string> saved_value =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("QZ_BACKEND");
  std::atomic<bool> no_cancel{false};
  // ASSERT in a void helper returns only from the helper, so a failed prime still lets the case go
  // on and report its own mismatches.
  ASSERT_TRUE(choose_backend(fd, no_cancel, prime));
  ASSERT_EQ(cpu_faster_than_gpu(), value);
  if (saved_value) ::setenv("QZ_BACKEND", saved_value->c_str(), 1);
}

TEST_F(ChoiceTable, EverySourceOfTheChoice) {
  const std::string key = "machine|lt1g";
  const std::string cached_cpu = R"({"machine|lt1g": {"choice": "cpu", "gpu": null, "cpu": null}})";
  const std::string cached_gpu = R"({"machine|lt1g": {"choice": "gpu", "gpu": null, "cpu": null}})";
  const std::string cached_null = R"({"machine|lt1g": {"choice": null, "gpu": null, "cpu": null}})";
  const double nan = std::nan("");
  // In this table the flag ends true only when the cache or the benchmark picks the CPU. An
  // override, a missing GPU or a missing data directory each leave it false whatever it was
  // before.
  const struct Case {
    const char* name;
    bool gpu_present;
    std::optional<const char*> qz_backend;
    bool data_dir;
    std::optional<std::string> cache;  // backend-choice.json before the load
    BenchResult cpu, gpu;
    bool previous_flag;  // cpuFasterThanGpu before the load
    bool expect_gpu;
    bool expect_flag;
    int expect_runs;
    std::string expect_report;
    std::optional<std::string> expect_stored;  // the key's choice after the load
  } cases[] = {
      {"no gpu ignores the override", false, " GPU ", true, cached_gpu, kUnused, kUnused, true,
       false, false, 0, "", "gpu"},
      {"forced cpu", true, "cpu", true, std::nullopt, kUnused, kUnused, true, false, false, 0, "",
       std::nullopt},
      {"forced gpu", true, " GPU ", true, cached_cpu, kUnused, kUnused, true, true, false, 0, "",
       "cpu"},
      {"forced cpu beats a cached cpu", true, "CPU", true, cached_cpu, kUnused, kUnused, true,
       false, false, 0, "", "cpu"},
      {"no data directory", true, std::nullopt, false, std::nullopt, kUnused, kUnused, true, true,
       false, 0, "", std::nullopt},
      {"cached cpu", true, std::nullopt, true, cached_cpu, kUnused, kUnused, false, false, true, 0,
       "", "cpu"},
      {"cached gpu", true, "auto", true, cached_gpu, kUnused, kUnused, true, true, false, 0, "",
       "gpu"},
      {"equal costs choose gpu", true, std::nullopt, true, std::nullopt, Bench{100, 10},
       Bench{100, 10}, true, true, false, 2,
       "backend benchmark: gpu Bench { prefill_ms: 100.0, decode_ms: 10.0 } cpu Bench { "
       "prefill_ms: 100.0, decode_ms: 10.0 } -> Gpu\n",
       "gpu"},
      {"gpu 460 against 483", true, std::nullopt, true, cached_null, Bench{100, 10},
       Bench{140, 10}, true, true, false, 2,
       "backend benchmark: gpu Bench { prefill_ms: 140.0, decode_ms: 10.0 } cpu Bench { "
       "prefill_ms: 100.0, decode_ms: 10.0 } -> Gpu\n",
       "gpu"},
      {"gpu 470 against 483", true, std::nullopt, true, std::nullopt, Bench{100, 10},
       Bench{150, 10}, false, true, false, 2,
       "backend benchmark: gpu Bench { prefill_ms: 150.0, decode_ms: 10.0 } cpu Bench { "
       "prefill_ms: 100.0, decode_ms: 10.0 } -> Gpu\n",
       "gpu"},
      {"gpu 520 against 483", true, std::nullopt, true, std::nullopt, Bench{100, 10},
       Bench{200, 10}, false, false, true, 2,
       "backend benchmark: gpu Bench { prefill_ms: 200.0, decode_ms: 10.0 } cpu Bench { "
       "prefill_ms: 100.0, decode_ms: 10.0 } -> Cpu\n",
       "cpu"},
      // Stored, but its null time makes the whole file read as empty afterwards.
      {"gpu decode NaN", true, std::nullopt, true, std::nullopt, Bench{100, 10}, Bench{1, nan},
       false, false, true, 2,
       "backend benchmark: gpu Bench { prefill_ms: 1.0, decode_ms: NaN } cpu Bench { "
       "prefill_ms: 100.0, decode_ms: 10.0 } -> Cpu\n",
       std::nullopt},
      {"gpu run failed", true, std::nullopt, true, std::nullopt, Bench{100, 10},
       std::unexpected(std::string("no device")), true, false, false, 2,
       "backend benchmark: gpu failed: no device\n", std::nullopt},
      {"cpu run failed", true, std::nullopt, true, std::nullopt,
       std::unexpected(std::string("benchmark prompt too short")),
       std::unexpected(std::string("x")), true, true, false, 2,
       "backend benchmark: cpu failed: benchmark prompt too short\n", std::nullopt},
  };
  // Each case gets a fresh data directory and its own QZ_BACKEND state, set before priming;
  // prime_flag restores that state after its own run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    if (c.cache) test::write_file(data / "backend-choice.json", *c.cache);
    if (c.qz_backend) {
      ::setenv("QZ_BACKEND", *c.qz_backend, 1);
    } else {
      ::unsetenv("QZ_BACKEND");
    }
    prime_flag(fd_, c.previous_flag);

    int runs = 0;
    std::vector<Backend> order;
    std::string report;
    BackendChoiceInputs inputs;
    // The answer comes from the case, so "no gpu" is tested together with an override and a cache
    // that both say gpu. That case stores nothing new, and the cached "gpu" entry survives
    // unchanged.
    inputs.gpu_present = [&] { return c.gpu_present; };
    if (c.data_dir) inputs.data_dir = data.path();
    inputs.machine = [] { return std::string("machine"); };
    inputs.threads = {6, 3};
    // Every benchmark run must receive the model descriptor and 3 threads, the same count the
    // choice later reports as its decode thread count.
    inputs.benchmark = [&](int fd, std::uint32_t threads, Backend b) -> BenchResult {
      EXPECT_EQ(fd, fd_);
      EXPECT_EQ(threads, 3u);
      ++runs;
      order.push_back(b);
      return b == Backend::Cpu ? c.cpu : c.gpu;
    };
    inputs.report = [&](const std::string& line) { report += line; };
    std::atomic<bool> cancel{false};
    const auto choice = choose_backend(fd_, cancel, inputs);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->gpu, c.expect_gpu);
    EXPECT_EQ(choice->gpu_present, c.gpu_present);
    EXPECT_EQ(choice->threads.decode, 3u);
    EXPECT_EQ(cpu_faster_than_gpu(), c.expect_flag);
    EXPECT_EQ(runs, c.expect_runs);
    // When both runs happen, the CPU always runs first. This is why a failed CPU run still counts
    // two runs while only the CPU failure is reported.
    if (runs == 2) {
      EXPECT_EQ(order, (std::vector<Backend>{Backend::Cpu, Backend::Gpu}));
    }
    EXPECT_EQ(report, c.expect_report);
    // Only the record for this case's key is checked: nothing stored, or a stored choice spelled
    // "cpu" or "gpu" as expected.
    const auto entries = read_backend_cache(data.path());
    const auto it = entries.find(key);
    if (!c.expect_stored) {
      EXPECT_TRUE(it == entries.end()) << "an entry was stored";
    } else {
      ASSERT_TRUE(it != entries.end());
      ASSERT_TRUE(it->second.choice);
      EXPECT_EQ(*it->second.choice == Backend::Cpu ? "cpu" : "gpu", *c.expect_stored);
    }
  }
}

// With CPU {100,10} against GPU {200,10} the CPU wins. Both timings are kept under "m|lt1g", the
// machine text plus the bucket of the 1000-byte model.
TEST_F(ChoiceTable, BenchmarkStoresBothRunsUnderTheSizeBucketKey) {
  TempDir data;
  BackendChoiceInputs inputs;
  inputs.gpu_present = [] { return true; };
  inputs.data_dir = data.path();
  inputs.machine = [] { return std::string("m"); };
  inputs.benchmark = [](int, std::uint32_t, Backend b) -> BenchResult {
    return b == Backend::Cpu ? Bench{100, 10} : Bench{200, 10};
  };
  inputs.report = [](const std::string&) {};
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(choose_backend(fd_, cancel, inputs));
  const auto entries = read_backend_cache(data.path());
  ASSERT_EQ(entries.count("m|lt1g"), 1u);
  const CacheEntry& e = entries.at("m|lt1g");
  EXPECT_EQ(e.choice, Backend::Cpu);
  EXPECT_EQ(e.gpu->prefillMs, 200.0);
  EXPECT_EQ(e.cpu->prefillMs, 100.0);
}

// A cache file that the private-file guard refuses, or that is too large to be ours, reads as
// missing: the choice benchmarks as on a first run instead of hanging on a FIFO or filling
// memory from a device, and the new entry replaces the file.
TEST_F(ChoiceTable, ARefusedCacheFileReadsAsMissing) {
  // A valid record that would pick the CPU without a benchmark, so reading it through any refused
  // path would show up as zero runs and a cpu choice.
  const std::string cached_cpu = R"({"m|lt1g": {"choice": "cpu", "gpu": null, "cpu": null}})";
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"link to a valid cache",
       [&](const std::filesystem::path& p) {
         // The link target sits in the root, beside the data directory, so only the link itself is
         // inside data.
         const auto target = p.parent_path().parent_path() / "elsewhere.json";
         const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(write_all(fd, cached_cpu).has_value());
         ::close(fd);
         std::filesystem::create_symlink(target, p);
       }},
      {"oversized file",
       [&](const std::filesystem::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(write_all(fd, cached_cpu).has_value());
         // ftruncate pads the valid JSON with zero bytes up to one past the limit.
         ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxStateFileBytes) + 1), 0);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const auto data = root / "data";
    ASSERT_TRUE(std::filesystem::create_directory(data));
    // The directory is owner-only so that it passes its own check, and only the file's shape is at
    // fault.
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    c.make(data / kBackendChoiceFile);

    EXPECT_TRUE(read_backend_cache(data).empty());
    int runs = 0;
    BackendChoiceInputs inputs;
    inputs.gpu_present = [] { return true; };
    inputs.data_dir = data;
    inputs.machine = [] { return std::string("m"); };
    inputs.benchmark = [&](int, std::uint32_t, Backend) -> BenchResult {
      ++runs;
      return Bench{100, 10};
    };
    inputs.report = [](const std::string&) {};
    std::atomic<bool> cancel{false};
    // Equal benches pick the GPU. The follow-up read of one fresh "gpu" entry shows the store
    // replaced the refused file, FIFO and links included.
    const auto choice = choose_backend(fd_, cancel, inputs);
    ASSERT_TRUE(choice);
    EXPECT_TRUE(choice->gpu);
    EXPECT_EQ(runs, 2);
    const auto entries = read_backend_cache(data);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at("m|lt1g").choice, Backend::Gpu);
  }
}

// The first benchmark call raises cancel, so choose_backend returns no value, never starts the GPU
// run and writes no file. Looping over both prior flag values shows cancelling neither sets nor
// clears the flag.
TEST_F(ChoiceTable, CancelDuringTheCpuRunEndsTheChoiceAndKeepsTheFlag) {
  for (const bool previous : {false, true}) {
    prime_flag(fd_, previous);

    TempDir data;
    std::atomic<bool> cancel{false};
    std::vector<Backend> runs;
    BackendChoiceInputs inputs;
    inputs.gpu_present = [] { return true; };
    inputs.data_dir = data.path();
    inputs.benchmark = [&](int, std::uint32_t, Backend b) -> BenchResult {
      runs.push_back(b);
      cancel = true;
      return Bench{1, 1};
    };
    inputs.report = [](const std::string&) {};
    EXPECT_FALSE(choose_backend(fd_, cancel, inputs));
    EXPECT_EQ(runs, std::vector<Backend>{Backend::Cpu});
    EXPECT_EQ(cpu_faster_than_gpu(), previous);
    EXPECT_FALSE(std::filesystem::exists(data / "backend-choice.json"));
  }
}

// Processors sharing a physical id and core id count once. In the second text, three blocks with
// differing or missing ids count as 3. A text with no usable processor data, or an empty text,
// yields nothing.
TEST(SystemInfo, PhysicalCoresFromCpuinfo) {
  EXPECT_EQ(physical_core_count_in("processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                                   "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"),
            1u);
  EXPECT_EQ(physical_core_count_in("processor : 0\n\nprocessor : 1\ncore id : 3\n\n"
                                   "processor : 2\nphysical id : 1\ncore id : 3\n"),
            3u);
  EXPECT_EQ(physical_core_count_in("processor :\n\nmodel name : x\n"), std::nullopt);
  EXPECT_EQ(physical_core_count_in(""), std::nullopt);
}

// Each row is logical, physical, then the expected decode and batch counts. The rows show a cap of
// 16 (64/32), a physical count above the logical count clamped to 12, and at least 2 threads even
// on one logical CPU.
TEST(SystemInfo, ThreadCounts) {
  const struct {
    std::optional<std::uint32_t> logical, physical;
    std::uint32_t decode, batch;
  } cases[] = {
      {8, 4, 4, 8},   {8, std::nullopt, 4, 8},  {3, std::nullopt, 3, 3},
      {1, std::nullopt, 2, 2}, {64, 32, 16, 16}, {std::nullopt, std::nullopt, 2, 4},
      {12, 24, 12, 12}, {2, 1, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.logical.value_or(0) << "/" << c.physical.value_or(0));
    EXPECT_EQ(choose_backend_threads(c.logical, c.physical), c.decode);
    const ThreadCounts counts = batch_thread_counts(c.logical, c.physical);
    EXPECT_EQ(counts.decode, c.decode);
    EXPECT_EQ(counts.batch, c.batch);
  }
  // On the host only presence is checked, since the actual values vary by machine.
  EXPECT_GT(total_memory_bytes(), 0u);
  EXPECT_TRUE(logical_cpu_count().has_value());
}

class BenchmarkRun : public ::testing::Test {
 protected:
  // Runs once for the suite, so logs are quieted and the llama backend is initialised before any
  // test loads a model.
  static void SetUpTestSuite() {
    test::quiet_llama_logs();
    llama_backend_init();
  }
  TempDir dir_;
};

// A real CPU run on a tiny random model with 2 threads must report finite, positive prefill and
// decode times.
TEST_F(BenchmarkRun, MeasuresAModelOnTheCpu) {
  auto file = test::write_random_model(dir_ / "r.gguf", test::tiny_random_spec());
  ASSERT_TRUE(file) << file.error();
  const int fd = ::open(file->path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto bench = run_backend_benchmark(fd, 2, Backend::Cpu);
  ASSERT_TRUE(bench) << bench.error();
  EXPECT_TRUE(std::isfinite(bench->prefillMs) && bench->prefillMs > 0);
  EXPECT_TRUE(std::isfinite(bench->decodeMs) && bench->decodeMs > 0);
  ::close(fd);
}

// A file with a GGUF-like header but no valid model fails with the library's null-result text. An
// invalid descriptor fails earlier, with the same text io_error_from_errno gives for EBADF.
TEST_F(BenchmarkRun, ANonModelFileFailsWithTheLibraryText) {
  test::write_file(dir_ / "junk.gguf", "GGUF but not really");
  const int fd = ::open((dir_ / "junk.gguf").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto bench = run_backend_benchmark(fd, 2, Backend::Cpu);
  ASSERT_FALSE(bench);
  EXPECT_EQ(bench.error(), "null result from llama cpp");
  ::close(fd);
  EXPECT_EQ(run_backend_benchmark(-1, 2, Backend::Cpu).error(), io_error_from_errno(EBADF).text);
}

}  // namespace
}  // namespace ostrand
