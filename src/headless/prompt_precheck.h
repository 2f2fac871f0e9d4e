// The first steps of the prompt command, before the engine is touched.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "headless/roads.h"

namespace ostrand {

// SHA-256 pre-check of the model file against "--sha256" (any failure: the load's
// kDigestMismatch), then registers the data directory process-wide. Returns verifyMs: whole
// milliseconds from the command's start to the end of the check.
std::expected<std::uint64_t, std::string> prompt_precheck(const PromptCommand& command,
                                                          const CommandContext& context);

}  // namespace ostrand
