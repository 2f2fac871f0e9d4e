#include "headless/headless.h"

#include <charconv>
#include <cstdlib>

#include "headless/roads.h"
#include "private_files.h"
#include "text_util.h"

namespace ostrand {

const std::string_view kUsageText =
    "ostrand-desktop [--data-dir PATH] catalog [QUERY]\n"
    "ostrand-desktop [--data-dir PATH] download ARTIFACT_ID [EXACT_FILE]\n"
    "ostrand-desktop [--data-dir PATH] prompt MODEL_PATH --sha256 SHA --prompt TEXT "
    "[--max-tokens N]\n"
    "Linux AppImage (no FUSE, display or desktop libraries needed):\n"
    "  ./The.Ostrand_<version>_amd64.AppImage --appimage-extract-and-run --headless <same "
    "arguments>\n"
    "Catalog/download print JSON; prompt prints a direct answer (Qwen3 thinking is disabled).\n"
    "Diagnostics/timing go to stderr.\n"
    "The SHA is mandatory before inference. No requests send the prompt off-device.";

namespace {

// The application's own directory under the user's data base directory.
constexpr std::string_view kAppDirName = "app.ostrand.desktop";
// Followed by the system's error text.
constexpr std::string_view kCannotLocateDataDir = "cannot locate the data directory: ";

constexpr std::uint32_t kDefaultMaxTokens = 96;
constexpr std::uint32_t kMaxTokensLimit = 4096;

// A decimal 32-bit unsigned number: one optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<PromptCommand, std::string> parse_prompt(const std::vector<std::string>& words) {
  PromptCommand command;
  command.model_path = words[1];
  std::optional<std::string> sha256;
  std::optional<std::string> prompt;
  std::uint32_t max_tokens = kDefaultMaxTokens;
  std::size_t i = 2;
  for (; i + 1 < words.size(); i += 2) {
    const std::string& name = words[i];
    const std::string& value = words[i + 1];
    if (name == "--max-tokens") {
      auto n = parse_u32(value);
      if (!n || *n < 1 || *n > kMaxTokensLimit) {
        return std::unexpected("max-tokens must be 1..4096");
      }
      max_tokens = *n;
    } else if (name == "--sha256" && !sha256) {
      sha256 = value;
    } else if (name == "--prompt" && !prompt) {
      prompt = value;
    } else {
      return std::unexpected("unknown or duplicate option: " + name);
    }
  }
  if ((words.size() - 2) % 2 != 0) return std::unexpected("option needs a value");
  auto checked_sha = parse_sha256_arg(sha256);
  if (!checked_sha) return std::unexpected("--sha256 needs 64 hex digits");
  auto checked_prompt = parse_prompt_arg(prompt);
  if (!checked_prompt) return std::unexpected("--prompt needs text");
  command.sha256 = std::move(*checked_sha);
  command.prompt = std::move(*checked_prompt);
  command.max_tokens = max_tokens;
  return command;
}

std::expected<HeadlessCommand, std::string> parse_command(const std::vector<std::string>& words) {
  const std::size_t n = words.size();
  const std::string usage(kUsageText);
  if (n == 0) return std::unexpected(usage);
  const std::string& verb = words[0];
  if (verb == "catalog" && (n == 1 || n == 2)) {
    CatalogCommand command;
    if (n == 2) command.query = words[1];
    return command;
  }
  if (verb == "download" && (n == 2 || n == 3)) {
    DownloadCommand command{words[1], std::nullopt};
    if (n == 3) command.exact_file = words[2];
    return command;
  }
  if (verb == "prompt" && n >= 2) return parse_prompt(words);
  return std::unexpected(usage);
}

}  // namespace

std::optional<std::string> parse_sha256_arg(const std::optional<std::string>& value) {
  if (!value || value->size() != 64) return std::nullopt;
  for (char c : *value) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return value;
}

std::optional<std::string> parse_prompt_arg(const std::optional<std::string>& value) {
  if (!value || trim_unicode_white_space(*value).empty()) return std::nullopt;
  return value;
}

std::expected<std::variant<HelpRequest, ParsedArgs>, std::string> parse_args(
    const std::vector<std::string>& args) {
  if (args.empty()) return HelpRequest{};
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") return HelpRequest{};
  }
  std::optional<std::string> data_dir_option;
  std::size_t first = 0;
  if (args[0] == "--data-dir") {
    if (args.size() == 1) return std::unexpected("--data-dir needs a path");
    data_dir_option = args[1];
    first = 2;
  }
  std::vector<std::string> words(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  auto command = parse_command(words);
  if (!command) return std::unexpected(command.error());
  return ParsedArgs{std::move(*command), std::move(data_dir_option)};
}

std::expected<std::filesystem::path, std::string> resolve_data_dir(
    const std::optional<std::string>& data_dir_option) {
  if (data_dir_option) return std::filesystem::path(*data_dir_option);
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kAppDirName / "headless";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr) {
    return std::filesystem::path(home) / ".local/share" / kAppDirName / "headless";
  }
  return std::unexpected("cannot locate app data; pass --data-dir PATH");
}

std::expected<std::filesystem::path, std::string> absolute_data_dir(
    const std::filesystem::path& dir) {
  std::filesystem::path absolute = dir;
  if (!dir.is_absolute()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      return std::unexpected(std::string(kCannotLocateDataDir) + system_error_text(ec.value()));
    }
    absolute = cwd / dir;
  }
  // ".." leaves the directory that the part before it leads to, which a link makes another
  // one than a lexical step back: the part up to the last ".." is resolved as the system
  // resolves it (what does not exist yet, and so is no link, is taken as written).
  std::filesystem::path through_last_up;
  std::filesystem::path rest;
  for (const auto& part : absolute) {
    rest /= part;
    if (part == "..") {
      through_last_up /= rest;
      rest.clear();
    }
  }
  if (!through_last_up.empty()) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(through_last_up, ec);
    if (ec) {
      return std::unexpected(std::string(kCannotLocateDataDir) + system_error_text(ec.value()));
    }
    absolute = resolved / rest;
  }
  absolute = absolute.lexically_normal();
  // "a/b/" names the same directory as "a/b".
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

std::expected<void, std::string> headless_main(const HeadlessCommand& command,
                                               const std::filesystem::path& given_data_dir) {
  // One spelling of the data directory for the whole run, before anything is created, registered
  // or saved: downloads.json keeps paths under it, which a later run must find the same under
  // any spelling it is given. Symbolic links are kept, so the directory checks still see them.
  auto absolute = absolute_data_dir(given_data_dir);
  if (!absolute) return std::unexpected(absolute.error());
  const std::filesystem::path& data_dir = *absolute;
  // Every level is created private (0700) rather than with the umask's default, so that a
  // permissive umask never leaves a level that the checks before each later write refuse.
  if (auto created = create_private_directories(data_dir); !created) {
    return std::unexpected(created.error().text);
  }
  // The shared HTTP client is built now, before the command runs; a setup failure stays in
  // the context and becomes the error of every request.
  NetContext net = NetContext::for_data_dir(data_dir);
  (void)shared_client_or_error(net);
  CommandContext context{data_dir, std::chrono::steady_clock::now(), std::move(net)};
  return std::visit(
      [&](const auto& cmd) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, CatalogCommand>) return run_catalog(cmd, context);
        if constexpr (std::is_same_v<T, DownloadCommand>) return run_download(cmd, context);
        if constexpr (std::is_same_v<T, PromptCommand>) return run_prompt(cmd, context);
      },
      command);
}

int run_headless(const std::vector<std::string>& args) {
  auto parsed = parse_args(args);
  std::expected<void, std::string> result;
  if (!parsed) {
    result = std::unexpected(parsed.error());
  } else if (std::holds_alternative<HelpRequest>(*parsed)) {
    result = print_result_line(kUsageText);
  } else {
    const auto& request = std::get<ParsedArgs>(*parsed);
    auto data_dir = resolve_data_dir(request.data_dir_option);
    result = data_dir ? headless_main(request.command, *data_dir)
                      : std::expected<void, std::string>(std::unexpected(data_dir.error()));
  }
  if (result) return 0;
  print_diagnostic_line("ostrand-desktop: " + result.error());
  return 1;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from) {
  auto d = std::chrono::steady_clock::now() - from;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace ostrand
