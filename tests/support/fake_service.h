// A scripted web service on 127.0.0.1 for network tests: plain HTTP, TLS with a test CA made
// at start-up, and an HTTP CONNECT proxy that tunnels every https host name to the TLS
// server. Nothing here ever leaves loopback or resolves a name.
//
// Typical use, in process:
//
//   FakeService service;                                   // starts all three listeners
//   service.script("/api/v1/search", {{.status = 503, .body = R"({"retry_after_s":1})"},
//                                     {.status = 200, .body = "{}"}});
//   ScopedEnv env(service.proxy_env());                    // HTTPS_PROXY, SSL_CERT_FILE, ...
//   ... code under test fetches https://api.ostrand.invalid/api/v1/search ...
//   auto seen = service.requests();                        // every request, in arrival order
//
// Running the real binary as a user behind a proxy: pass service.proxy_env() as
// RunOptions::env to run_ostrand (process.h); the binary's built-in https base URL then
// reaches this service through the proxy, with the test CA trusted through SSL_CERT_FILE.
//
// Answers are scripted per path (the request path without its query); each request takes the
// next answer of its path, and the last answer repeats. A path without a script answers 404.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrand::test {

struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Announces the whole body's length, sends only this many bytes of it, then closes.
  std::optional<std::size_t> close_after_bytes;
  // Sends the headers and then nothing until the service stops (or `release_stalls`).
  bool stall = false;
};

// A file served as a storage host serves it: ETag, Accept-Ranges, single byte ranges
// ("bytes=N-" or "bytes=N-M") answered with 206 and Content-Range, If-Range honoured (a range
// whose If-Range differs from the ETag gets the whole file), 416 for a range starting at or
// past the end.
struct StoredFile {
  std::string content{};                 // the bytes, unless content_file is set
  std::filesystem::path content_file{};  // read from this file instead (large files)
  std::string etag{};                    // the ETag header as sent, quotes included; empty: none
  bool ranges = true;                  // false: every request gets the whole file with 200
  bool if_range = true;                // false: If-Range is ignored and a range always served
  bool chunked = false;                // true: the body is chunked, without Content-Length
};

// A deviation for one request of a stored file; faults are used up one per request, in order.
struct StorageFault {
  std::optional<FakeAnswer> answer{};              // answer this instead of the file
  std::optional<std::size_t> close_after_bytes{};  // send only this many body bytes, then close
  std::optional<std::size_t> stall_after_bytes{};  // then send nothing until release_stalls
  std::optional<std::string> content_range{};      // a 206 with this Content-Range instead
};

struct ReceivedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path with the query, as sent
  std::string host;    // the Host header
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool tls = false;
  // Lines in the watched egress ledger when the request arrived (see watch_ledger).
  std::size_t ledger_lines = 0;

  std::string header(const std::string& lower_name) const;
};

class FakeService {
 public:
  // `tls_names`: extra DNS names for the TLS certificate, beside "localhost", 127.0.0.1 and the
  // host of the program's built-in service base URL.
  explicit FakeService(std::vector<std::string> tls_names = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  void script(const std::string& path, std::vector<FakeAnswer> answers);

  // "http://127.0.0.1:{port}{path}" and "https://{host}:{tls port}{path}".
  std::string http_url(const std::string& path, const std::string& host = "127.0.0.1") const;
  std::string https_url(const std::string& path, const std::string& host = "localhost") const;
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  int proxy_port() const { return proxy_port_; }
  std::string proxy_url() const;
  // PEM file of the test CA that signed the TLS server's certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Environment for reaching https hosts through the proxy: HTTPS_PROXY and SSL_CERT_FILE set;
  // the other proxy and certificate variables unset.
  std::map<std::string, std::optional<std::string>> proxy_env() const;
  // The same with every proxy and certificate variable unset (direct connections, system roots).
  static std::map<std::string, std::optional<std::string>> direct_env();

  // The proxy answers every CONNECT with this status instead of opening the tunnel.
  void refuse_connect(int status);
  // The proxy answers a CONNECT to `host` (any port) with this status once `allowed` more
  // CONNECTs to it have passed; status 0 lifts the refusal.
  void refuse_connect_to(const std::string& host, int status, int allowed = 0);
  // "host:port" of each CONNECT the proxy received, in order.
  std::vector<std::string> connect_targets() const;

  // Counts the lines of this file whenever a request arrives (ReceivedRequest::ledger_lines),
  // and checks there that the ledger holds a line for each request to the request's host so
  // far (a redirect within the same host needs none).
  void watch_ledger(const std::filesystem::path& ledger);
  // One text per request that arrived before the ledger held enough lines for its host.
  std::vector<std::string> ledger_faults() const;
  // Fails the running test once for each of ledger_faults(); for a fixture's TearDown.
  void expect_ledger_kept() const;

  std::vector<ReceivedRequest> requests() const;
  void release_stalls();

  // Serves `file` at `path` (replacing an earlier file there; its pending faults stay).
  void serve_file(const std::string& path, StoredFile file);
  // Queues faults for the next requests of the stored file at `path`.
  void add_storage_faults(const std::string& path, std::vector<StorageFault> faults);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int http_port_ = 0;
  int https_port_ = 0;
  int proxy_port_ = 0;
  std::filesystem::path ca_file_;
};

// Sets and unsets environment variables for its lifetime (nullopt unsets), then restores them.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Counts the lines of a file; 0 when it does not exist.
std::size_t count_lines(const std::filesystem::path& path);

}  // namespace ostrand::test
