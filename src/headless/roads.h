// What headless_main hands to each command's road.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "headless/headless.h"
#include "headless/output.h"
#include "net/net_context.h"

namespace ostrand {

struct CommandContext {
  std::filesystem::path data_dir;
  // Every duration a command reports from its start is measured from here.
  std::chrono::steady_clock::time_point start;
  // The egress ledger and the shared HTTP client of this run (unused by prompt).
  NetContext net;
};

// Whole milliseconds of the monotonic clock from `from` to now.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from);

std::expected<void, std::string> run_catalog(const CatalogCommand& command,
                                             const CommandContext& context);
std::expected<void, std::string> run_download(const DownloadCommand& command,
                                              const CommandContext& context);
std::expected<void, std::string> run_prompt(const PromptCommand& command,
                                            const CommandContext& context);

}  // namespace ostrand
