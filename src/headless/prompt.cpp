#include "data_dir.h"
#include "headless/prompt_precheck.h"
#include "headless/roads.h"
#include "verify/verify.h"

namespace ostrand {

std::expected<std::uint64_t, std::string> prompt_precheck(const PromptCommand& command,
                                                          const CommandContext& context) {
  // The data directory is not registered yet, so this check writes no cache entry.
  CheckResult check = verify_model_sha256(command.model_path, command.sha256);
  if (check.verdict != CheckVerdict::matched) return std::unexpected(kModelShaMismatch);
  std::uint64_t verify_ms = elapsed_ms(context.start);
  register_data_dir(context.data_dir);
  return verify_ms;
}

std::expected<void, std::string> run_prompt(const PromptCommand& command,
                                            const CommandContext& context) {
  auto verify_ms = prompt_precheck(command, context);
  if (!verify_ms) return std::unexpected(verify_ms.error());
  return std::unexpected("engine not available in this build yet");
}

}  // namespace ostrand
