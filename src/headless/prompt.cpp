#include "headless/roads.h"

namespace ostrand {

std::expected<void, std::string> run_prompt(const PromptCommand&, const CommandContext&) {
  return std::unexpected("prompt is not available in this build yet");
}

}  // namespace ostrand
