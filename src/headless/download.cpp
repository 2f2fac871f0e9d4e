#include "headless/roads.h"

namespace ostrand {

std::expected<void, std::string> run_download(const DownloadCommand&, const CommandContext&) {
  return std::unexpected("download is not available in this build yet");
}

}  // namespace ostrand
