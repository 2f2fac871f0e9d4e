// Times the strict JSON reader on a large object, then the read of a backend-choice.json with
// as many entries (the largest state file that `prompt` reads before its model loads).
// usage: ostrand-bench-state-file [MEMBERS]   (default 200000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/llama/backend_choice.h"
#include "strict_json.h"

namespace {

// Milliseconds of steady-clock time since `start`, as a fraction, so changes to the wall clock
// during a run do not skew the figures.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// An object of `members` backend-choice entries, each under its own machine key.
std::string large_state_text(std::size_t members) {
  std::string text = "{";
  // A comma goes before every member but the first, so 0 members give "{}". The index in each key
  // keeps all keys distinct, which the size checks in main depend on.
  for (std::size_t i = 0; i < members; ++i) {
    if (i != 0) text += ',';
    text += "\"Bench CPU " + std::to_string(i) + "||64|linux|lt1g\":";
    text += R"({"choice":"cpu","gpu":{"prefillMs":120.5,"decodeMs":14.25},)"
            R"("cpu":{"prefillMs":80.5,"decodeMs":9.75}})";
  }
  text += '}';
  return text;
}

bool write_private(const std::filesystem::path& path, const std::string& text) {
  // Old content is truncated, and mode 0600 keeps the file readable only by its owner, as state
  // files are.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write that fails or returns 0 stops the loop; `done` then stays short of the text size and
    // the function reports false.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && done == text.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument, 200000 members are built; text that is not a number makes strtoull return
  // 0, which gives an empty object.
  const std::size_t members = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::string text = large_state_text(members);

  auto start = std::chrono::steady_clock::now();
  auto parsed = ostrand::parse_strict_json(text);
  const double parse_ms = ms_since(start);
  // The parsed object must hold exactly one member per generated key; any other count fails the
  // run.
  if (!parsed || parsed->size() != members) {
    std::fprintf(stderr, "parse failed\n");
    return 1;
  }
  std::printf("parse    %zu-member object (%.1f MB)      %10.1f ms\n", members,
              static_cast<double>(text.size()) / 1e6, parse_ms);

  // mkdtemp replaces the six X characters in place, so dir_template then holds the created
  // directory's name.
  char dir_template[] = "/tmp/ostrand-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::filesystem::path dir(dir_template);
  if (!write_private(dir / ostrand::kBackendChoiceFile, text)) {
    std::filesystem::remove_all(dir);
    return 1;
  }
  start = std::chrono::steady_clock::now();
  const auto entries = ostrand::read_backend_cache(dir);
  const double read_ms = ms_since(start);
  // The directory is removed before the count is checked, so it is gone on both the success and
  // the failure path.
  std::filesystem::remove_all(dir);
  if (entries.size() != members) {
    std::fprintf(stderr, "read %zu of %zu entries\n", entries.size(), members);
    return 1;
  }
  std::printf("read     backend-choice.json, %zu entries %10.1f ms\n", members, read_ms);
  return 0;
}
