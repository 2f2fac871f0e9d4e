// A fake service, a private data directory with its ledger, and a clean proxy environment.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "net/net_context.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace ostrand {

// A loopback port with nothing listening on it.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class NetTest : public ::testing::Test {
 protected:
  NetTest() : env_(test::FakeService::direct_env()) {
    service.watch_ledger(ledger());
  }

  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::filesystem::path ledger() const { return data_dir() / "egress.jsonl"; }
  // A fresh context: its client is built from the environment at the first request.
  NetContext context() const { return NetContext::for_data_dir(data_dir()); }

  std::vector<nlohmann::json> ledger_lines() const {
    std::vector<nlohmann::json> out;
    if (!std::filesystem::exists(ledger())) return out;
    std::string text = test::read_file(ledger());
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    }
    return out;
  }

  // Every request the service received had its own ledger line for its host written before
  // it arrived.
  void TearDown() override {
    service.expect_ledger_kept();
  }

  test::TempDir dir_;
  test::FakeService service;

 private:
  test::ScopedEnv env_;
};

}  // namespace ostrand
