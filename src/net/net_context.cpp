#include "net/net_context.h"

namespace ostrand {
namespace {

// The build step that the cell runs once. The reason of a failure is dropped: the user sees
// one fixed text for every setup failure.
std::expected<std::shared_ptr<const HttpClient>, std::string> shared_http_client(
    const std::filesystem::path& egress_path) {
  auto built = HttpClient::build(egress_path);
  if (!built) return std::unexpected(kClientSetupFailedText);
  return *built;
}

}  // namespace

std::expected<std::shared_ptr<const HttpClient>, std::string> ClientCell::get(
    const std::filesystem::path& egress_path) {
  std::call_once(once_, [&] {
    auto built = shared_http_client(egress_path);
    if (built) {
      client_ = std::move(*built);
    } else {
      failure_ = built.error();
    }
  });
  if (client_) return client_;
  return std::unexpected(failure_);
}

NetContext NetContext::for_data_dir(const std::filesystem::path& data_dir) {
  NetContext context;
  context.egress_path = data_dir / "egress.jsonl";
  return context;
}

std::expected<std::shared_ptr<const HttpClient>, NetFailure> shared_client_or_error(
    const NetContext& context) {
  auto client = context.client_cell->get(context.egress_path);
  if (!client) return std::unexpected(NetFailure::text(client.error()));
  return *client;
}

}  // namespace ostrand
