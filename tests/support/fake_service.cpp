/*
 * Runs a fake HTTP and HTTPS service on loopback plus a CONNECT proxy that tunnels to the HTTPS
 * port, each on its own thread, with a CA and server certificate made fresh for each instance.
 * Every request passes through Impl::handle, which records it, checks the watched ledger if one is
 * set, and answers from a stored file with its queued storage faults or else from the per-path
 * script queue. Shared state in Impl is guarded by `mutex`, while the stopping and stalls_released
 * atomics end waits and stalls. ScopedEnv sets environment variables and restores them on
 * destruction.
 */
#include "support/fake_service.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/endpoints.h"
#include "net/url.h"
#include "support/temp_dir.h"

namespace ostrand::test {

namespace {

// ---- test certificates -------------------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Every certificate and socket set-up failure throws, so a broken fixture fails the constructing
// test instead of serving half set up.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake service: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set so that extensions such as the key identifiers can be derived from
  // them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  // X509_add_ext adds its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
               long serial, bool ca, const std::string& alt_names) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version value 2 means X.509 v3, which is what allows the extensions added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past so a slightly behind clock still accepts it, and lasts seven days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // A null issuer makes the certificate self-signed: its own subject becomes the issuer name and
  // its own key signs it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // A CA certificate may only sign certificates and CRLs; the leaf is limited to server
  // authentication and carries the alternative names a client checks the host against, plus a key
  // identifier pointing back at the CA's hash identifier.
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, alt_names);
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "certificate signature");
  return cert;
}

// ---- raw sockets for the proxy -------------------------------------------------------------

int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address keeps port 0, so the kernel picks a free port, which getsockname then reports back
  // through `port`.
  check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(fd, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Returns -1 instead of throwing, so a tunnel can answer the client with 502.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that hung up into a failed send instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // Any error, EINTR included, gives false.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Falls back to the raw text when parsing fails, so an unparsable URL still compares equal to
// itself.
std::string normalised_url(const std::string& url) {
  auto parsed = ostrand::parse_url(url);
  return parsed ? parsed->text : url;
}

std::string host_of_base_url() {
  auto parsed = ostrand::parse_url(ostrand::service_base_url());
  // Empty when the base URL does not parse; the constructor skips empty names.
  return parsed ? parsed->host : std::string();
}

}  // namespace

// Names are stored lower-cased by handle, so callers must pass a lower-case name; a missing header
// gives an empty string.
std::string ReceivedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// A missing file counts zero lines because the first getline fails, and a last line without a
// newline still counts.
std::size_t count_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::size_t lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

struct FakeService::Impl {
  TempDir dir;
  std::unique_ptr<httplib::Server> http;
  std::unique_ptr<httplib::SSLServer> https;
  std::thread http_thread, https_thread, proxy_thread;
  int proxy_fd = -1;
  // Set by the destructor; every delay, stall, proxy and tunnel loop checks it so their threads
  // can be joined.
  std::atomic<bool> stopping{false};
  // Set by release_stalls and never cleared, so it also frees every stall that starts afterwards.
  std::atomic<bool> stalls_released{false};

  mutable std::mutex mutex;
  // Answers per request path; handle takes the front one and keeps the last, which then repeats
  // for all later requests.
  std::map<std::string, std::deque<FakeAnswer>> scripts;
  std::vector<ReceivedRequest> received;
  // CONNECT targets as the client sent them, host and port.
  std::vector<std::string> connects;
  std::optional<std::filesystem::path> ledger;
  // Requests so far per ledger destination, same-host redirect hops left out, and the URLs
  // of same-host redirects answered but not yet followed.
  std::map<std::string, std::size_t> requests_per_host;
  // A multiset, because the same URL may be redirected to more than once before it is followed;
  // each arrival consumes one entry.
  std::multiset<std::string> pending_hops;
  std::vector<std::string> ledger_faults;
  // Status for every CONNECT, with zero meaning tunnel; a matching refused_hosts entry that has no
  // passes left overrides it.
  int refuse_status = 0;
  // Tunnel threads, joined only by the destructor.
  std::vector<std::thread> tunnels;

  void handle(const httplib::Request& req, httplib::Response& res, bool tls);

  // A copy of the stored file and the fault to apply to this one request; a default fault serves
  // the file as it is.
  struct StoredRequest {
    StoredFile file;
    StorageFault fault;
  };
  std::map<std::string, StoredFile> stored_files;
  std::map<std::string, std::pair<int, int>> refused_hosts;  // status, CONNECTs still let through
  std::map<std::string, std::deque<StorageFault>> storage_faults;
  // With `mutex` held: the stored file at `path` and its next fault.
  std::optional<StoredRequest> take_stored(const std::string& path);
  void serve_stored(const httplib::Request& req, httplib::Response& res,
                    const StoredRequest& stored);
  void check_ledger(const ReceivedRequest& seen, const std::string& url);
  void note_redirect(const std::string& url, const FakeAnswer& answer);
  void install(httplib::Server& server, bool tls);
  void proxy_loop(int tls_port);
  void tunnel(int client, int tls_port);
  bool wait_or_stop(std::chrono::milliseconds total);
};

// Sleeps in 10 ms steps until `total` has passed; false means stopping began, and the caller then
// leaves the response untouched.
bool FakeService::Impl::wait_or_stop(std::chrono::milliseconds total) {
  auto end = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void FakeService::Impl::handle(const httplib::Request& req, httplib::Response& res, bool tls) {
  ReceivedRequest seen;
  seen.method = req.method;
  seen.path = req.path;
  seen.target = req.target;
  seen.body = req.body;
  seen.tls = tls;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    // Lower-casing the names lets header() find them however the client spelled them.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen.headers.emplace(lower, value);
  }
  seen.host = seen.header("host");
  // The URL is rebuilt from Host and target, so ledger checks and redirect tracking see the
  // address the client asked for.
  const std::string url = (tls ? "https://" : "http://") + seen.host + seen.target;
  FakeAnswer answer;
  std::optional<StoredRequest> stored;
  {
    // One lock covers the ledger check, recording and taking the next answer, so concurrent
    // requests consume the queues one at a time.
    std::lock_guard<std::mutex> hold(mutex);
    if (ledger) {
      // ledger_lines records how many lines the ledger held when this request arrived.
      seen.ledger_lines = count_lines(*ledger);
      check_ledger(seen, url);
    }
    received.push_back(seen);
    stored = take_stored(req.path);
    auto it = scripts.find(req.path);
    // An unscripted path, or one scripted with an empty list, gets 404 naming the path.
    if (it == scripts.end() || it->second.empty()) {
      answer.status = 404;
      answer.body = "no script for " + req.path;
    } else {
      answer = it->second.front();
      // Example: with answers A then B, successive requests get A, B, B, B.
      if (it->second.size() > 1) it->second.pop_front();
    }
    // Redirect tracking uses a storage fault's answer when one overrides the stored file, and
    // otherwise the scripted answer, even when the stored file is what gets served.
    note_redirect(url, stored && stored->fault.answer ? *stored->fault.answer : answer);
  }
  // A stored file for the path takes precedence over the script.
  if (stored) return serve_stored(req, res, *stored);
  if (answer.delay.count() > 0 && !wait_or_stop(answer.delay)) return;
  res.status = answer.status;
  std::string content_type = "text/plain";
  for (const auto& [name, value] : answer.headers) {
    // Content-Type is kept apart because set_content and the content provider take the type as an
    // argument.
    if (name == "Content-Type" || name == "content-type") {
      content_type = value;
    } else {
      res.set_header(name, value);
    }
  }
  if (answer.stall || answer.close_after_bytes) {
    auto body = std::make_shared<std::string>(answer.body);
    // Example: a 10-byte body with close_after_bytes 4 declares 10 bytes, sends 4 and then fails
    // the provider; a stall sends nothing before waiting.
    std::size_t limit = answer.stall ? 0 : std::min(*answer.close_after_bytes, body->size());
    bool stall = answer.stall;
    res.set_content_provider(
        body->size(), content_type,
        [this, body, limit, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < limit) return sink.write(body->data() + offset, limit - offset);
          // A stall holds the connection open until release_stalls or stop, then closes it like a
          // cut-short body.
          if (stall) {
            while (!stopping && !stalls_released) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
          }
          return false;  // closes the connection mid-body
        });
    return;
  }
  // A status below 200 with an empty body gets no content at all.
  if (!answer.body.empty() || answer.status >= 200) res.set_content(answer.body, content_type);
}

// Copies the stored file and pops at most one fault, so queued faults apply to successive requests
// in order and the file is served plainly once they run out.
std::optional<FakeService::Impl::StoredRequest> FakeService::Impl::take_stored(
    const std::string& path) {
  auto it = stored_files.find(path);
  if (it == stored_files.end()) return std::nullopt;
  StoredRequest out{it->second, {}};
  if (auto faults = storage_faults.find(path);
      faults != storage_faults.end() && !faults->second.empty()) {
    out.fault = faults->second.front();
    faults->second.pop_front();
  }
  return out;
}

namespace {

// "bytes=N-" or "bytes=N-M" as (first, last); last is none for an open range.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(
    const std::string& value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string range_text = value.substr(6);
  auto dash = range_text.find('-');
  // Example: "bytes=100-199" gives (100, 199) and "bytes=100-" gives (100, none); suffix ranges
  // such as "bytes=-5", lists of ranges and a last before first give none.
  if (dash == std::string::npos || dash == 0 || range_text.find(',') != std::string::npos) {
    return std::nullopt;
  }
  try {
    std::size_t used = 0;
    std::uint64_t first = std::stoull(range_text.substr(0, dash), &used);
    // used must reach the dash, so trailing text before it, as in "10x-", is refused.
    if (used != dash) return std::nullopt;
    std::string rest = range_text.substr(dash + 1);
    if (rest.empty()) return std::pair{first, std::optional<std::uint64_t>()};
    std::uint64_t last = std::stoull(rest, &used);
    if (used != rest.size() || last < first) return std::nullopt;
    return std::pair{first, std::optional<std::uint64_t>(last)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A content_file takes precedence over inline content; a file whose size cannot be read counts as
// empty.
std::uint64_t stored_size(const StoredFile& file) {
  if (file.content_file.empty()) return file.content.size();
  std::error_code ec;
  auto size = std::filesystem::file_size(file.content_file, ec);
  return ec ? 0 : size;
}

}  // namespace

void FakeService::Impl::serve_stored(const httplib::Request& req, httplib::Response& res,
                                     const StoredRequest& stored) {
  // cpp-httplib applies a request's Range to provider answers by itself; here the stored file
  // decides, so the parsed ranges are dropped (the request object is not const underneath).
  const_cast<httplib::Request&>(req).ranges.clear();
  const StorageFault& fault = stored.fault;
  // A fault with an answer replaces the file entirely for this request.
  if (fault.answer) {
    const FakeAnswer& a = *fault.answer;
    if (a.delay.count() > 0 && !wait_or_stop(a.delay)) return;
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    res.set_content(a.body, "text/plain");
    return;
  }
  const StoredFile& file = stored.file;
  const std::uint64_t size = stored_size(file);
  if (!file.etag.empty()) res.set_header("ETag", file.etag);
  if (file.ranges) res.set_header("Accept-Ranges", "bytes");

  std::uint64_t first = 0;
  std::uint64_t end = size;  // one past the last byte sent
  res.status = 200;
  auto range = file.ranges && req.has_header("Range") ? parse_range(req.get_header_value("Range"))
                                                       : std::nullopt;
  // If-Range is compared to the ETag only when the file enables if_range; otherwise any If-Range
  // is ignored and the range is served.
  if (range && file.if_range && req.has_header("If-Range") &&
      req.get_header_value("If-Range") != file.etag) {
    range.reset();  // the client's copy is of another version: send the whole file
  }
  if (range) {
    if (range->first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("", "text/plain");
      return;
    }
    first = range->first;
    // Example: size 1000 and "bytes=900-1999" give first 900, end 1000 and "bytes 900-999/1000".
    end = range->second ? std::min(*range->second + 1, size) : size;
    res.status = 206;
    if (!fault.content_range) {
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(end - 1) + "/" + std::to_string(size));
    }
  }
  // A fault's Content-Range forces 206 even on a whole-file answer and stands in place of the real
  // header.
  if (fault.content_range) {
    res.status = 206;
    res.set_header("Content-Range", *fault.content_range);
  }
  const std::uint64_t length = end - first;
  // close_after_bytes counts from the start of the bytes sent, not from the start of the file.
  const std::uint64_t close_at =
      fault.close_after_bytes ? std::min<std::uint64_t>(length, *fault.close_after_bytes) : length;
  const std::optional<std::uint64_t> stall_at = fault.stall_after_bytes;

  // The provider runs after this function returns, so everything it uses is held by shared_ptr or
  // by value.
  auto content = std::make_shared<const std::string>(file.content);
  auto source = std::make_shared<std::ifstream>();
  const bool from_file = !file.content_file.empty();
  if (from_file) source->open(file.content_file, std::ios::binary);
  // File-backed content is read in pieces of at most 1 MiB.
  auto buffer = std::make_shared<std::vector<char>>(from_file ? (1 << 20) : 0);
  auto provide = [this, content, source, buffer, first, close_at, stall_at, from_file](
                 std::size_t offset, httplib::DataSink& sink) {
    // Once the offset reaches stall_at the provider waits; release_stalls lets it continue and
    // stop ends the body.
    if (stall_at && offset >= *stall_at) {
      while (!stopping && !stalls_released) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (stopping) return false;
    }
    if (offset >= close_at) return false;  // closes the connection mid-body
    std::uint64_t n = close_at - offset;
    // Writes stop at stall_at so the next call lands exactly on the stall point. Example: close_at
    // 100 and stall_at 40 write 40 bytes, stall at offset 40, then write the other 60.
    if (stall_at && offset < *stall_at) n = std::min<std::uint64_t>(n, *stall_at - offset);
    if (!from_file) return sink.write(content->data() + first + offset, n);
    n = std::min<std::uint64_t>(n, buffer->size());
    source->seekg(static_cast<std::streamoff>(first + offset));
    source->read(buffer->data(), static_cast<std::streamsize>(n));
    // A short read, such as from a file that shrank, ends the body.
    if (source->gcount() != static_cast<std::streamsize>(n)) return false;
    return sink.write(buffer->data(), n);
  };
  // Chunked answers declare no length, so the wrapper ends the stream with done() once length
  // bytes have gone out; a close fault before that drops the connection without the final chunk.
  if (file.chunked) {
    res.set_chunked_content_provider(
        "application/octet-stream", [provide, length](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= length) {
            sink.done();
            return true;
          }
          return provide(offset, sink);
        });
  } else {
    // Fixed-length answers declare the whole range length even when a fault cuts the body short.
    res.set_content_provider(
        static_cast<std::size_t>(length), "application/octet-stream",
        [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return provide(offset, sink);
        });
  }
}

// The program writes one ledger line per request it starts and per cross-host redirect, never
// for a redirect within a host. So when a request arrives, the ledger must already hold at
// least as many lines for its host as requests to that host so far, this one included.
// REQUIRES: `mutex` held.
void FakeService::Impl::check_ledger(const ReceivedRequest& seen, const std::string& url) {
  const std::string normalised = normalised_url(url);
  // A request matching an answered same-host redirect is a hop: it consumes one pending entry and
  // is not counted.
  if (auto hop = pending_hops.find(normalised); hop != pending_hops.end()) {
    pending_hops.erase(hop);
    return;
  }
  const std::string host = ostrand::request_destination(url);
  // Example: the third counted request to a destination needs at least three ledger lines whose
  // destination field equals it.
  const std::size_t needed = ++requests_per_host[host];
  std::size_t lines = 0;
  std::ifstream in(*ledger, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // Parsing with exceptions off gives a discarded value for a bad line, which is not an object
    // and so is skipped.
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("destination", "") == host) ++lines;
  }
  if (lines < needed) {
    ledger_faults.push_back(seen.method + " " + seen.target + " on " + seen.host + " arrived with " +
                            std::to_string(lines) + " ledger lines for " + host + ", needs " +
                            std::to_string(needed));
  }
}

// REQUIRES: `mutex` held.
void FakeService::Impl::note_redirect(const std::string& url, const FakeAnswer& answer) {
  // Only 3xx answers count; each Location resolving to the request's own destination is remembered
  // in normalised form so check_ledger can match the follow-up.
  if (answer.status < 300 || answer.status > 399) return;
  for (const auto& [name, value] : answer.headers) {
    if (name != "Location" && name != "location") continue;
    auto target = ostrand::resolve_url(url, value);
    if (target && ostrand::request_destination(*target) == ostrand::request_destination(url)) {
      pending_hops.insert(normalised_url(*target));
    }
  }
}

void FakeService::Impl::install(httplib::Server& server, bool tls) {
  auto handler = [this, tls](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, tls);
  };
  // Every path under GET, POST, PUT and DELETE goes to handle.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.set_keep_alive_timeout(1);
}

void FakeService::Impl::proxy_loop(int tls_port) {
  while (!stopping) {
    pollfd p{proxy_fd, POLLIN, 0};
    // The 50 ms poll timeout lets the loop notice stopping without waiting for a client.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(proxy_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> hold(mutex);
    // The list is extended under the mutex because the destructor swaps it out under the same
    // lock.
    tunnels.emplace_back([this, client, tls_port] { tunnel(client, tls_port); });
  }
}

void FakeService::Impl::tunnel(int client, int tls_port) {
  std::string head;
  char buf[16384];
  // Reads the request head until the blank line, 64 KiB, a closed socket or stop.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto end = head.find("\r\n\r\n");
  // Anything but a complete CONNECT head gets 501.
  if (end == std::string::npos || !head.starts_with("CONNECT ")) {
    send_all(client, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  // The target is the text between "CONNECT " and the next space, such as "host:443".
  std::string target = head.substr(8, head.find(' ', 8) - 8);
  int refuse = 0;
  {
    std::lock_guard<std::mutex> hold(mutex);
    connects.push_back(target);
    refuse = refuse_status;
    // The host is looked up without the port after the last colon. Example: an entry of (403, 2)
    // lets the first two CONNECTs through and answers 403 to later ones.
    if (auto it = refused_hosts.find(target.substr(0, target.rfind(':')));
        it != refused_hosts.end()) {
      if (it->second.second > 0) {
        --it->second.second;
      } else {
        refuse = it->second.first;
      }
    }
  }
  if (refuse != 0) {
    send_all(client, "HTTP/1.1 " + std::to_string(refuse) +
                         " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  // Every tunnel leads to the local HTTPS server whatever host was named, which is why the server
  // certificate carries the extra tls_names.
  int server = connect_loopback(tls_port);
  if (server < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // Bytes the client sent after the head, such as an early TLS hello, are forwarded first.
  std::string rest = head.substr(end + 4);
  if (!rest.empty()) send_all(server, rest);
  bool open = true;
  while (open && !stopping) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    // Either side closing, or a failed send, ends both directions.
    for (int i = 0; i < 2 && open; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
        open = false;
      }
    }
  }
  ::close(server);
  ::close(client);
}

FakeService::FakeService(std::vector<std::string> tls_names) : impl_(std::make_unique<Impl>()) {
  // libcurl's global set-up must run before other threads exist, as the program's main does.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  check(curl_ready, "curl_global_init");
  // Test CA and server certificate, made fresh for every service.
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "ostrand test CA", nullptr, nullptr, 1, true, "");
  Key server_key = make_key();
  std::string alt = "DNS:localhost,IP:127.0.0.1";
  // The base URL's host is added so that HTTPS requests to it pass the client's name check.
  tls_names.push_back(host_of_base_url());
  for (const auto& name : tls_names) {
    if (!name.empty()) alt += ",DNS:" + name;
  }
  // The server certificate is signed by the CA with serial 2; clients trust it through the CA file
  // written below.
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false, alt);
  ca_file_ = impl_->dir / "test-ca.pem";
  {
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    check(out != nullptr, "CA file");
    PEM_write_X509(out, ca.get());
    std::fclose(out);
  }

  impl_->http = std::make_unique<httplib::Server>();
  impl_->https = std::make_unique<httplib::SSLServer>(server.get(), server_key.get());
  check(impl_->https->is_valid(), "TLS server");
  impl_->install(*impl_->http, false);
  impl_->install(*impl_->https, true);
  // Binding before the listen threads start makes both ports known here in the constructor.
  http_port_ = impl_->http->bind_to_any_port("127.0.0.1");
  https_port_ = impl_->https->bind_to_any_port("127.0.0.1");
  check(http_port_ > 0 && https_port_ > 0, "server ports");
  impl_->http_thread = std::thread([this] { impl_->http->listen_after_bind(); });
  impl_->https_thread = std::thread([this] { impl_->https->listen_after_bind(); });
  impl_->proxy_fd = listen_loopback(proxy_port_);
  int tls_port = https_port_;
  impl_->proxy_thread = std::thread([this, tls_port] { impl_->proxy_loop(tls_port); });
  // stop() only ends a server whose accept loop runs, so wait for both loops.
  while (!impl_->http->is_running() || !impl_->https->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeService::~FakeService() {
  // stopping is set first so delays, stalled providers and tunnels return, letting stop and the
  // joins finish.
  impl_->stopping = true;
  impl_->http->stop();
  impl_->https->stop();
  impl_->http_thread.join();
  impl_->https_thread.join();
  impl_->proxy_thread.join();
  // proxy_thread is already joined, so no more tunnels can be added; the list is swapped out under
  // the lock and joined outside it.
  std::vector<std::thread> tunnels;
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    tunnels.swap(impl_->tunnels);
  }
  for (auto& t : tunnels) t.join();
  ::close(impl_->proxy_fd);
}

void FakeService::script(const std::string& path, std::vector<FakeAnswer> answers) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  // Replaces any earlier script for the path, including answers it had not used yet.
  impl_->scripts[path] = std::deque<FakeAnswer>(answers.begin(), answers.end());
}

std::string FakeService::http_url(const std::string& path, const std::string& host) const {
  return "http://" + host + ":" + std::to_string(http_port_) + path;
}

std::string FakeService::https_url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(https_port_) + path;
}

std::string FakeService::proxy_url() const {
  return "http://127.0.0.1:" + std::to_string(proxy_port_);
}

// Every proxy and CA variable is unset, so the program connects straight to the service with
// default trust.
std::map<std::string, std::optional<std::string>> FakeService::direct_env() {
  return {{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
          {"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
          {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
          {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt},
          {"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
}

std::map<std::string, std::optional<std::string>> FakeService::proxy_env() const {
  auto env = direct_env();
  // Only HTTPS_PROXY is set, so plain HTTP stays direct; the CA file lets the client trust the
  // fake certificate.
  env["HTTPS_PROXY"] = proxy_url();
  env["SSL_CERT_FILE"] = ca_file_.string();
  return env;
}

void FakeService::refuse_connect(int status) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->refuse_status = status;
}

std::vector<std::string> FakeService::connect_targets() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->connects;
}

void FakeService::watch_ledger(const std::filesystem::path& ledger) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  // Checking starts with the next request; requests that arrived earlier are not counted.
  impl_->ledger = ledger;
}

std::vector<std::string> FakeService::ledger_faults() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->ledger_faults;
}

void FakeService::expect_ledger_kept() const {
  // Each fault becomes a non-fatal gtest failure, so the test carries on.
  for (const auto& fault : ledger_faults()) ADD_FAILURE() << fault;
}

std::vector<ReceivedRequest> FakeService::requests() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->received;
}

// Atomic, so no lock is taken; stalled providers poll the flag.
void FakeService::release_stalls() { impl_->stalls_released = true; }

void FakeService::serve_file(const std::string& path, StoredFile file) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->stored_files[path] = std::move(file);
}

void FakeService::refuse_connect_to(const std::string& host, int status, int allowed) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  // Status 0 removes the host's rule altogether.
  if (status == 0) {
    impl_->refused_hosts.erase(host);
  } else {
    impl_->refused_hosts[host] = {status, allowed};
  }
}

void FakeService::add_storage_faults(const std::string& path, std::vector<StorageFault> faults) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  auto& queue = impl_->storage_faults[path];
  // Appends, so new faults queue behind those not yet used.
  queue.insert(queue.end(), faults.begin(), faults.end());
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
  for (const auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    // The prior value, or its absence, is saved before each change so the destructor can restore
    // it exactly.
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Restores every touched variable, unsetting those that did not exist before.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace ostrand::test
