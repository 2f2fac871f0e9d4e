#include "headless/roads.h"

namespace ostrand {

std::expected<void, std::string> run_catalog(const CatalogCommand&, const CommandContext&) {
  return std::unexpected("catalog is not available in this build yet");
}

}  // namespace ostrand
