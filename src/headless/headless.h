// The command line: argument grammar, usage text, data directory, and the three commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrand {

struct CatalogCommand {
  std::optional<std::string> query;
};

struct DownloadCommand {
  std::string artifact_id;
  std::optional<std::string> exact_file;
};

struct PromptCommand {
  std::string model_path;
  std::string sha256;  // 64 hex digits, letter case as given
  std::string prompt;  // untrimmed
  std::uint32_t max_tokens = 96;
};

using HeadlessCommand = std::variant<CatalogCommand, DownloadCommand, PromptCommand>;

extern const std::string_view kUsageText;  // eight lines, no final newline

// What the argument list asks for: the usage text (help), or a command with its data
// directory, or an error text.
struct HelpRequest {};
struct ParsedArgs {
  HeadlessCommand command;
  std::optional<std::string> data_dir_option;
};
std::expected<std::variant<HelpRequest, ParsedArgs>, std::string> parse_args(
    const std::vector<std::string>& args);

std::optional<std::string> parse_sha256_arg(const std::optional<std::string>& value);
std::optional<std::string> parse_prompt_arg(const std::optional<std::string>& value);

// --data-dir, else $XDG_DATA_HOME (absolute only), else $HOME/.local/share; joined with the
// application's directory and "headless".
std::expected<std::filesystem::path, std::string> resolve_data_dir(
    const std::optional<std::string>& data_dir_option);

// Runs one command line; prints usage, results and the one failure line. Returns 0 or 1.
int run_headless(const std::vector<std::string>& args);

// The data directory as every command uses it: made absolute against the current directory and
// normal (no "." or ".." components, no trailing separator), with the part up to the last ".."
// resolved as the system resolves it and the symbolic links after it kept. Errors: "cannot
// locate the data directory: {system error}" when the current directory cannot be read or the
// part before a ".." cannot be resolved.
std::expected<std::filesystem::path, std::string> absolute_data_dir(
    const std::filesystem::path& dir);

// Makes the data directory absolute (absolute_data_dir), creates it, takes the start instant
// and runs the command.
std::expected<void, std::string> headless_main(const HeadlessCommand& command,
                                               const std::filesystem::path& data_dir);

}  // namespace ostrand
