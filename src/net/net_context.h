// The network context every network operation receives: where the egress ledger lives and the
// cell of the one shared HTTP client.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "net/http_client.h"
#include "net/net_failure.h"

namespace ostrand {

// Filled once with the shared client or the text of its setup failure; never refilled.
class ClientCell {
 public:
  std::expected<std::shared_ptr<const HttpClient>, std::string> get(
      const std::filesystem::path& egress_path);

 private:
  std::once_flag once_;
  std::shared_ptr<const HttpClient> client_;
  std::string failure_;
};

// Copies share the client cell.
struct NetContext {
  std::filesystem::path egress_path;
  std::shared_ptr<ClientCell> client_cell = std::make_shared<ClientCell>();

  // egress.jsonl directly under `data_dir`, and a new, empty client cell.
  static NetContext for_data_dir(const std::filesystem::path& data_dir);
};

// Builds the client on the first call (for every copy of the context) and returns it, or the
// plain-text failure "HTTP client setup failed; check proxy and CA configuration".
std::expected<std::shared_ptr<const HttpClient>, NetFailure> shared_client_or_error(
    const NetContext& context);

}  // namespace ostrand
