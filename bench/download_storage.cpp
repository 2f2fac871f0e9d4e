// Serves one large file for the download benchmark: the fake storage on 127.0.0.1 (plain
// HTTP, ranges, an ETag) and, through the fake service's CONNECT proxy, a download plan for
// the artifact "bench/big" that points at it.
//
//   ostrand-bench-download-storage FILE SHA256
//
// Prints three lines, then serves until its standard input closes:
//   HTTPS_PROXY=http://127.0.0.1:{port}
//   SSL_CERT_FILE={test CA}
//   URL=http://127.0.0.1:{port}/files/big.gguf
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/fake_service.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE SHA256\n", argv[0]);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const std::string sha = argv[2];
  ostrand::test::FakeService service;
  service.serve_file("/files/big.gguf",
                     ostrand::test::StoredFile{.content_file = file, .etag = "\"bench-1\""});
  const std::string url = service.http_url("/files/big.gguf");
  ostrand::test::FakeAnswer plan;
  plan.status = 200;
  plan.headers = {{"Content-Type", "application/json"}};
  plan.body = R"({"serve":{"readiness":"ready"},"artifact":{"license":"mit"},"files":[)"
              R"({"path":"big.gguf","sizeBytes":)" +
              std::to_string(std::filesystem::file_size(file)) +
              R"(,"format":"gguf","sha256":")" + sha + R"(","downloadUrl":")" + url + R"("}]})";
  service.script("/api/v1/artifacts/bench/big/download-plan", {plan});

  std::cout << "HTTPS_PROXY=" << service.proxy_url() << "\n"
            << "SSL_CERT_FILE=" << service.ca_file().string() << "\n"
            << "URL=" << url << std::endl;
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
