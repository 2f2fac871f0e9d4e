// The argument grammar, through the real binary: standard output, standard error, exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "headless/headless.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

using test::run_ostrand;
using test::RunOptions;

// Pinned here word for word, so that a change to the program's text shows up as a failure.
const std::string kUsage =
    "ostrand-desktop [--data-dir PATH] catalog [QUERY]\n"
    "ostrand-desktop [--data-dir PATH] download ARTIFACT_ID [EXACT_FILE]\n"
    "ostrand-desktop [--data-dir PATH] prompt MODEL_PATH --sha256 SHA --prompt TEXT "
    "[--max-tokens N]\n"
    "Linux AppImage (no FUSE, display or desktop libraries needed):\n"
    "  ./The.Ostrand_<version>_amd64.AppImage --appimage-extract-and-run --headless "
    "<same arguments>\n"
    "Catalog/download print JSON; prompt prints a direct answer (Qwen3 thinking is disabled).\n"
    "Diagnostics/timing go to stderr.\n"
    "The SHA is mandatory before inference. No requests send the prompt off-device.\n";
// A usage error prints the whole usage text on standard error behind the program prefix.
const std::string kUsageError = "ostrand-desktop: " + kUsage;
// Right length and all hex digits, so it passes the --sha256 check.
const std::string kSha(64, 'a');

// One run of the binary: its arguments and the exact exit code, standard output and standard error
// expected.
struct CliCase {
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
};

class CliTable : public ::testing::Test {
 protected:
  test::TempDir home;
  // HOME points at a fresh temporary directory and XDG_DATA_HOME is removed, so the default data
  // directory falls inside that directory.
  RunOptions options() {
    RunOptions o;
    o.env["HOME"] = home.path().string();
    o.env["XDG_DATA_HOME"] = std::nullopt;
    return o;
  }
};

// The one-line error form: program prefix, message, newline.
std::string fails(const std::string& text) { return "ostrand-desktop: " + text + "\n"; }

TEST_F(CliTable, HelpUsageAndParseErrors) {
  // Help wins anywhere, even as an option's value; names are case-sensitive; the AppImage launcher
  // flags are not accepted here; an odd count of option words gives "option needs a value";
  // --sha256 and --prompt may not repeat; a prompt of only ASCII or Unicode spaces is refused; and
  // a hash must be exactly 64 hex digits with no prefix.
  const std::vector<CliCase> cases = {
      {{}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"download", "-h"}, 0, kUsage, ""},
      {{"catalog", "--help"}, 0, kUsage, ""},
      {{"prompt", "m", "--prompt", "-h"}, 0, kUsage, ""},
      {{"--data-dir"}, 1, "", fails("--data-dir needs a path")},
      {{"--data-dir", "/x"}, 1, "", kUsageError},
      {{"catalog", "--data-dir", "/x"}, 1, "", kUsageError},
      {{"catalog", "a", "b"}, 1, "", kUsageError},
      {{"download"}, 1, "", kUsageError},
      {{"download", "a", "b", "c"}, 1, "", kUsageError},
      {{"prompt"}, 1, "", kUsageError},
      {{"Catalog"}, 1, "", kUsageError},
      {{"--appimage-extract-and-run"}, 1, "", kUsageError},
      {{"--headless", "catalog"}, 1, "", kUsageError},
      {{"prompt", "m"}, 1, "", fails("--sha256 needs 64 hex digits")},
      {{"prompt", "m", "--sha256"}, 1, "", fails("option needs a value")},
      {{"prompt", "m", "--foo"}, 1, "", fails("option needs a value")},
      {{"prompt", "m", "--foo", "1"}, 1, "", fails("unknown or duplicate option: --foo")},
      {{"prompt", "m", "--sha256", kSha, "--sha256", kSha}, 1, "",
       fails("unknown or duplicate option: --sha256")},
      {{"prompt", "m", "--prompt", "a", "--prompt", "b"}, 1, "",
       fails("unknown or duplicate option: --prompt")},
      // A failing pair ends parsing before the odd count is looked at.
      {{"prompt", "m", "--bar", "1", "--sha256"}, 1, "",
       fails("unknown or duplicate option: --bar")},
      {{"prompt", "m", "--sha256", kSha}, 1, "", fails("--prompt needs text")},
      {{"prompt", "m", "--sha256", kSha, "--prompt", "   "}, 1, "", fails("--prompt needs text")},
      {{"prompt", "m", "--sha256", kSha, "--prompt", "\u00a0\u3000\t"}, 1, "",
       fails("--prompt needs text")},
      {{"prompt", "m", "--sha256", kSha.substr(1), "--prompt", "x"}, 1, "",
       fails("--sha256 needs 64 hex digits")},
      {{"prompt", "m", "--sha256", kSha + "a", "--prompt", "x"}, 1, "",
       fails("--sha256 needs 64 hex digits")},
      {{"prompt", "m", "--sha256", "sha256:" + kSha.substr(7), "--prompt", "x"}, 1, "",
       fails("--sha256 needs 64 hex digits")},
      {{"prompt", "m", "--sha256", std::string(63, 'a') + "g", "--prompt", "x"}, 1, "",
       fails("--sha256 needs 64 hex digits")},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make empty or space-padded arguments visible in the failure trace.
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    auto r = run_ostrand(c.args, options());
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The usage text is a result like any other: when it cannot be written the command fails.
TEST_F(CliTable, UsageThatCannotBeWrittenFails) {
  struct Case {
    const char* name;
    test::OutputTo out, err;
    int exit_code;
    // Texts for a stream set to full_device or closed_pipe are empty because that stream is not
    // captured.
    std::string out_text, err_text;  // of the streams that are captured
  };
  using enum test::OutputTo;
  // A failed write of usage to standard output exits 1 with the system's error on standard error;
  // a failed write to standard error leaves the run successful because usage goes to standard
  // output.
  const Case cases[] = {
      {"standard output on /dev/full", full_device, capture, 1, "",
       fails("No space left on device (os error 28)")},
      {"standard output into a closed pipe", closed_pipe, capture, 1, "",
       fails("Broken pipe (os error 32)")},
      {"standard error on /dev/full", capture, full_device, 0, kUsage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = options();
    o.out = c.out;
    o.err = c.err;
    auto r = run_ostrand({"--help"}, o);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out_text);
    EXPECT_EQ(r.err, c.err_text);
  }
}

TEST_F(CliTable, MaxTokensValues) {
  // Refused: 0 and anything above 4096, a minus sign, exponent form, spaces on either side, the
  // empty string, a lone plus, and 4294967296, which is 2^32 and outside 32 bits.
  for (const std::string bad : {"0", "4097", "-5", "1e3", " 12", "", "+", "4294967296", "12 "}) {
    SCOPED_TRACE("[" + bad + "]");
    auto r = run_ostrand({"prompt", "m", "--max-tokens", bad, "--sha256", kSha, "--prompt", "x"},
                         options());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, fails("max-tokens must be 1..4096"));
  }
}

TEST(CliParse, AcceptedCommands) {
  // Parses and unwraps the PromptCommand; std::get throws if the parse gave another command.
  auto prompt_of = [](std::vector<std::string> args) {
    auto parsed = parse_args(args);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    return std::get<PromptCommand>(std::get<ParsedArgs>(*parsed).command);
  };
  const std::string upper(64, 'F');
  // Uppercase hex is accepted and kept as given, not lowered.
  EXPECT_EQ(prompt_of({"prompt", "m", "--sha256", upper, "--prompt", "x"}).sha256, upper);
  // With no --max-tokens the default is 96.
  EXPECT_EQ(prompt_of({"prompt", "m", "--sha256", kSha, "--prompt", "x"}).max_tokens, 96u);
  struct {
    std::string value;
    std::uint32_t expected;
  } numbers[] = {{"+12", 12}, {"0012", 12}, {"4096", 4096}, {"1", 1}};
  for (const auto& n : numbers) {
    EXPECT_EQ(prompt_of({"prompt", "m", "--max-tokens", n.value, "--sha256", kSha, "--prompt", "x"})
                  .max_tokens,
              n.expected);
  }
  // Unlike --sha256 and --prompt, a repeated --max-tokens is allowed and the last one wins: 7.
  EXPECT_EQ(prompt_of({"prompt", "m", "--max-tokens", "5", "--sha256", kSha, "--max-tokens", "7",
                       "--prompt", "x"})
                .max_tokens,
            7u);
  // The first word after prompt is always the model path, even "-m"; the rest is read in pairs,
  // here (--prompt, --sha256) and (--sha256, kSha), so "--sha256" becomes the prompt text.
  auto p = prompt_of({"prompt", "-m", "--prompt", "--sha256", "--sha256", kSha});
  EXPECT_EQ(p.model_path, "-m");
  EXPECT_EQ(p.prompt, "--sha256");
  // The prompt is kept verbatim: it only has to contain something other than spaces.
  EXPECT_EQ(prompt_of({"prompt", "m", "--sha256", kSha, "--prompt", "  hi \n"}).prompt, "  hi \n");

  auto catalog = parse_args({"catalog"});
  ASSERT_TRUE(catalog);
  EXPECT_FALSE(std::get<CatalogCommand>(std::get<ParsedArgs>(*catalog).command).query);
  // An empty --data-dir passes parsing, and a catalog query may start with a dash.
  auto dashed = parse_args({"--data-dir", "", "catalog", "-x"});
  ASSERT_TRUE(dashed);
  const auto& parsed = std::get<ParsedArgs>(*dashed);
  EXPECT_EQ(std::get<CatalogCommand>(parsed.command).query, "-x");
  EXPECT_EQ(parsed.data_dir_option, "");
  auto download = parse_args({"download", "art", "file.gguf"});
  ASSERT_TRUE(download);
  const auto& d = std::get<DownloadCommand>(std::get<ParsedArgs>(*download).command);
  EXPECT_EQ(d.artifact_id, "art");
  EXPECT_EQ(d.exact_file, "file.gguf");
}

TEST(CliDataDir, ResolutionOrder) {
  struct {
    std::optional<std::string> option, xdg, home;
    // Case fields are the --data-dir option, XDG_DATA_HOME and HOME, each nullopt when unset.
    std::string expected;  // empty: the error
  } cases[] = {
      {"/given", "/xdg", "/home/u", "/given"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/app.ostrand.desktop/headless"},
      {std::nullopt, "relative", "/home/u", "/home/u/.local/share/app.ostrand.desktop/headless"},
      {std::nullopt, "", "/home/u", "/home/u/.local/share/app.ostrand.desktop/headless"},
      {std::nullopt, std::nullopt, "", ".local/share/app.ostrand.desktop/headless"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const std::optional<std::string>& v) {
      if (v) {
        ::setenv(name, v->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = resolve_data_dir(c.option);
    if (c.expected.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error(), "cannot locate app data; pass --data-dir PATH");
    } else {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

// Every spelling of a directory gives the same path: absolute, without "." or "..", without a
// trailing separator, and with its symbolic links kept for the directory checks to see, except
// that ".." steps back from where the system says the part before it leads.
TEST(CliDataDir, AbsoluteAndNormal) {
  test::TempDir tmp;
  // Canonical, so the expected paths contain no symbolic links from the temporary path itself.
  const std::filesystem::path cwd = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(cwd / "real/inner");
  std::filesystem::create_directory_symlink(cwd / "real", cwd / "link");
  std::filesystem::create_directory_symlink(cwd / "real/inner", cwd / "ln");
  // "ln/../d" gives real/d because ln leads to real/inner; in "ln/missing/../d" the missing part
  // only cancels its own "..", giving real/inner/d; "link/sub" and "d/../link/x" keep link because
  // no ".." follows it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data", (cwd / "data").string()},
      {"./data", (cwd / "data").string()},
      {"data/", (cwd / "data").string()},
      {"./data/./", (cwd / "data").string()},
      {"other/../data", (cwd / "data").string()},
      {"", cwd.string()},
      {".", cwd.string()},
      {"link/sub", (cwd / "link/sub").string()},
      {"ln/../d", (cwd / "real/d").string()},
      {"./ln/../d/./e/", (cwd / "real/d/e").string()},
      {"ln/missing/../d", (cwd / "real/inner/d").string()},
      {"d/../link/x", (cwd / "link/x").string()},
      {(cwd / "ln/../..").string(), cwd.string()},
      {"/x/./y//", "/x/y"},
      {"/x/../y/z/..", "/y"},
      {"/x/y", "/x/y"},
      {"/..", "/"},
      {"/", "/"},
  };
  // Running in a child with its own current directory leaves the test process's directory
  // untouched.
  test::ChildOptions in_cwd;
  in_cwd.cwd = cwd;
  const std::string got = test::run_in_child(
      [&] {
        std::string text;
        for (const auto& [given, expected] : cases) {
          auto dir = absolute_data_dir(given);
          // All results go into one string, so a failure shows every spelling at once.
          text += given + " -> " + (dir ? dir->string() : "error: " + dir.error()) + "\n";
        }
        return text;
      },
      in_cwd);
  std::string expected_text;
  for (const auto& [given, expected] : cases) expected_text += given + " -> " + expected + "\n";
  EXPECT_EQ(got, expected_text);

  // A current directory that no longer exists cannot anchor a relative spelling.
  std::filesystem::create_directory(cwd / "gone");
  test::ChildOptions in_gone;
  in_gone.cwd = cwd / "gone";
  const std::string vanished = test::run_in_child(
      [&] {
        // The child removes its own current directory before resolving, so the relative spelling
        // has nothing to anchor it.
        std::filesystem::remove(cwd / "gone");
        auto dir = absolute_data_dir("data");
        return dir ? "ok: " + dir->string() : dir.error();
      },
      in_gone);
  EXPECT_EQ(vanished, "cannot locate the data directory: No such file or directory (os error 2)");
}

TEST(CliProcess, ClosedStandardStreamsAndDataDirCreation) {
  test::TempDir tmp;
  // The data directory and its missing parents are created private even under umask 002.
  auto data = tmp / "a/b/data";
  // exec makes the binary inherit the umask and the closed input and output; $0 is the binary, $1
  // the data directory and $2 the hash; the model file does not exist, so the run fails after the
  // data directory is made.
  auto r = test::run_program("/bin/sh",
                             {"-c",
                              "umask 002; exec \"$0\" --data-dir \"$1\" prompt \"$1/missing\" "
                              "--sha256 \"$2\" --prompt hi <&- >&-",
                              OSTRAND_BINARY, data.string(), kSha});
  EXPECT_EQ(r.exit_code, 1);
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The directory is 0700 even though umask 002 would leave group write on.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  // The created parent "a" is private too.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CliProcess, DataDirCreationFailureIsOneLine) {
  test::TempDir tmp;
  test::write_file(tmp / "taken", "");
  // A plain file where the data directory belongs: the system's error, before any road runs.
  for (const auto& dir : {tmp / "taken", tmp / "taken/sub"}) {
    SCOPED_TRACE(dir.string());
    auto r = run_ostrand(
        {"--data-dir", dir.string(), "prompt", "m", "--sha256", kSha, "--prompt", "hi"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Each failure is the system's message alone on one line, with nothing on standard output.
    EXPECT_EQ(r.err, fails(dir == tmp / "taken" ? "File exists (os error 17)" : "Not a directory (os error 20)"));
  }
}

}  // namespace
}  // namespace ostrand
