// File requests of a download against the fake service and its storage: ranges, the service's
// redirect with its completion token, the fallback, Retry-After, the failure texts and the
// reachability probe.
#include <gtest/gtest.h>

#include <chrono>

#include "net/download_request.h"
#include "net/endpoints.h"
#include "net/net_fixture.h"
#include "net/request_scope.h"

namespace ostrand {
namespace {

using test::FakeAnswer;
using test::StorageFault;
using test::StoredFile;
using namespace std::chrono_literals;

// Takes every answer and keeps its body.
struct Collect : DownloadReader {
  // Every answer is copied into answers, and returning true from both callbacks accepts each
  // answer and keeps every piece coming.
  std::vector<DownloadAnswer> answers;
  std::string body;
  bool on_answer(const DownloadAnswer& answer) override {
    answers.push_back(answer);
    return true;
  }
  bool on_data(std::string_view piece) override {
    body.append(piece);
    return true;
  }
};

// Always a 302; the extra headers come first, and Location is appended after them.
FakeAnswer redirect_to(const std::string& location,
                       std::vector<std::pair<std::string, std::string>> more = {}) {
  FakeAnswer a;
  a.status = 302;
  a.headers = std::move(more);
  a.headers.emplace_back("Location", location);
  return a;
}

// Joins a path to the service's base URL, whose host these tests reach through the proxy.
std::string service_url(const std::string& path) { return std::string(service_base_url()) + path; }

// Adds the storage host name on top of the shared net fixture.
class DownloadRequestTest : public NetTest {
 protected:
  DownloadRequestTest() : NetTest() {}
  // The storage host of the redirect tests, reached through the proxy like the service.
  static constexpr const char* kStorage = "storage.ostrand.test";
};

// Offset 0 sends neither header and gets the whole 2 MiB with 200. Resuming at 1048576 sends
// bytes=1048576- and gets 206 with the remaining 1048576 bytes. If-Range carries the ETag only
// when one is known and strong.
TEST_F(DownloadRequestTest, RangeAndIfRangeOnlyWhenResuming) {
  struct Case {
    std::uint64_t offset;
    std::optional<std::string> etag;
    std::string range, if_range;
  } cases[] = {
      {0, "\"v1\"", "", ""},
      {1048576, "\"v1\"", "bytes=1048576-", "\"v1\""},
      {1048576, std::nullopt, "bytes=1048576-", ""},
      // A weak validator may not go into If-Range: the range alone.
      {1048576, "W/\"v1\"", "bytes=1048576-", ""},
  };
  service.serve_file("/f.gguf", StoredFile{.content = std::string(2 << 20, 'x'), .etag = "\"v1\""});
  for (const auto& c : cases) {
    Collect reader;
    auto got = send_download_request(context(), service.http_url("/f.gguf"), "f.gguf", c.offset,
                                      c.etag, reader);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(service.requests().back().header("range"), c.range);
    EXPECT_EQ(service.requests().back().header("if-range"), c.if_range);
    EXPECT_EQ(got->answer.head.status, c.offset > 0 ? 206 : 200);
    EXPECT_EQ(reader.body.size(), (2u << 20) - c.offset);
    EXPECT_FALSE(got->body_error);
  }
  // There is one ledger line per request, each of kind download and naming the file.
  auto lines = ledger_lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_EQ(lines[0]["kind"], "download");
  EXPECT_EQ(lines[0]["what"], "downloading f.gguf");
}

// A match needs /api/downloads/ followed by two non-empty segments; the host does not matter.
TEST_F(DownloadRequestTest, ServiceDownloadUrlShape) {
  struct Case {
    const char* url;
    bool yes;
  } cases[] = {
      {"https://api.ostrand.invalid/api/downloads/abc/file.gguf", true},
      {"https://elsewhere.test/api/downloads/abc/file.gguf", true},
      {"https://api.ostrand.invalid/api/downloads/abc/", false},
      {"https://api.ostrand.invalid/api/downloads//x", false},
      {"https://api.ostrand.invalid/api/downloads/abc", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_service_download_url(c.url), c.yes) << c.url;
}

// A fallback exists only on the service's own origin, with no user info and no explicit port. It
// appends via=origin to any existing query and drops the fragment. A query that already holds a
// via key, bare or percent-encoded, gets none, and so do the verified and verify-status endpoints.
TEST_F(DownloadRequestTest, FallbackUrlOnlyForPlainServiceDownloadUrls) {
  const std::string base(service_base_url());
  struct Case {
    std::string url;
    std::optional<std::string> fallback;
  } cases[] = {
      {base + "/api/downloads/abc/file.gguf?x=1#frag",
       base + "/api/downloads/abc/file.gguf?x=1&via=origin"},
      {base + "/api/downloads/abc/file.gguf", base + "/api/downloads/abc/file.gguf?via=origin"},
      {base + "/api/downloads/abc/file.gguf?v%69a=1", std::nullopt},
      {base + "/api/downloads/abc/file.gguf?a=1&via", std::nullopt},
      {base + "/api/downloads/abc/verified", std::nullopt},
      {base + "/api/downloads/abc/verify-status", std::nullopt},
      {"https://user@api.ostrand.invalid/api/downloads/abc/file.gguf", std::nullopt},
      {"https://other.test/api/downloads/abc/file.gguf", std::nullopt},
      {"https://api.ostrand.invalid:8443/api/downloads/abc/file.gguf", std::nullopt},
      {base + "/api/downloads/abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback_download_url(c.url), c.fallback) << c.url;
}

TEST_F(DownloadRequestTest, ServiceRedirectIsFollowedByHandWithItsToken) {
  test::ScopedEnv proxied(service.proxy_env());
  // The first token is kept as sent. The one with a control byte yields no completion token, yet
  // the download still succeeds.
  struct Case {
    std::string token;
    std::optional<CompletionToken> expected;
  } cases[] = {
      {"tok-123 abc", CompletionToken{"tok-123 abc"}},
      {"tok\x01" "bad", std::nullopt},
  };
  service.serve_file("/blob/f.gguf", StoredFile{.content = "0123456789", .etag = "\"e\""});
  for (const auto& c : cases) {
    // A relative Location resolves against the answering URL.
    service.script("/api/downloads/abc/f.gguf",
                   {redirect_to("/blob/f.gguf", {{"x-ostrand-completion-token", c.token}})});
    Collect reader;
    auto got = send_download_request(context(), service_url("/api/downloads/abc/f.gguf"),
                                     "f.gguf", 4, "\"e\"", reader);
    ASSERT_TRUE(got) << got.error().display();
    // Only the storage answer reaches the reader; the service's 302 is used up by the redirect
    // followed by hand.
    ASSERT_EQ(reader.answers.size(), 1u);
    EXPECT_EQ(got->answer.head.status, 206);
    EXPECT_EQ(got->answer.completion_token, c.expected);
    EXPECT_EQ(reader.body, "456789");
    auto seen = service.requests();
    EXPECT_EQ(seen.back().path, "/blob/f.gguf");
    // The resume range bytes=4- goes on both the service request and the storage request, so the
    // body is the content from offset 4.
    EXPECT_EQ(seen.back().header("range"), "bytes=4-");
    EXPECT_EQ(seen[seen.size() - 2].header("range"), "bytes=4-");
  }
}

// A 302 with no Location is handed back as the answer and described by its status alone.
TEST_F(DownloadRequestTest, ARedirectWithoutLocationIsTheAnswer) {
  test::ScopedEnv proxied(service.proxy_env());
  FakeAnswer bare;
  bare.status = 302;
  service.script("/api/downloads/abc/f.gguf", {bare});
  Collect reader;
  auto got = send_download_request(context(), service_url("/api/downloads/abc/f.gguf"), "f.gguf",
                                   0, std::nullopt, reader);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->answer.head.status, 302);
  EXPECT_EQ(http_status_text(got->answer.head), "server answered 302");
}

TEST_F(DownloadRequestTest, RedirectTargetsMustPassTheUrlRule) {
  test::ScopedEnv proxied(service.proxy_env());
  // The service's own redirect, followed by hand.
  service.script("/api/downloads/abc/f.gguf", {redirect_to("http://files.example.test/f.gguf")});
  Collect reader;
  auto got = send_download_request(context(), service_url("/api/downloads/abc/f.gguf"), "f.gguf",
                                   0, std::nullopt, reader);
  // The service redirect followed by hand, from https to plain http, is refused with its own text,
  // naming no host.
  ASSERT_FALSE(got);
  EXPECT_EQ(net_failure_text(got.error()),
            "download request/redirect: redirect away from https refused");
  // A plain-http loopback URL followed by the client's policy.
  service.script("/plain", {redirect_to("http://files.example.test/f.gguf")});
  got = send_download_request(context(), service.http_url("/plain"), "f.gguf", 0, std::nullopt,
                              reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(net_failure_text(got.error()),
            "unreachable: download request/redirect at files.example.test (direct): redirect "
            "refused or limit exceeded");
  // Neither refused redirect passed an answer to the reader.
  EXPECT_TRUE(reader.answers.empty());
}

TEST_F(DownloadRequestTest, AConnectFailureAtTheStorageHostTriesTheFallbackOnce) {
  test::ScopedEnv proxied(service.proxy_env());
  const std::string path = "/api/downloads/abc/f.gguf";
  // The proxy refuses every CONNECT to the storage host with 502, so any redirect there fails to
  // connect.
  service.refuse_connect_to(kStorage, 502);
  service.serve_file(path, StoredFile{.content = "whole file", .etag = "\"e\""});

  // The fallback answers with the file.
  service.add_storage_faults(
      path, {StorageFault{.answer = redirect_to(std::string("https://") + kStorage + "/b")}});
  Collect reader;
  // The service first redirects to storage. When that connection fails, the fallback URL is tried
  // once, with via=origin after the existing query, and it is served the file.
  auto got = send_download_request(context(), service_url(path + "?x=1"), "f.gguf", 0,
                                   std::nullopt, reader);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->answer.head.status, 200);
  EXPECT_EQ(reader.body, "whole file");
  EXPECT_EQ(service.requests().back().target, path + "?x=1&via=origin");

  // The fallback answers with an unusable status.
  FakeAnswer gone;
  gone.status = 410;
  // This time the fallback answers 410, which is not usable, and the text names both hosts and the
  // status.
  service.add_storage_faults(
      path, {StorageFault{.answer = redirect_to(std::string("https://") + kStorage + "/b")},
             StorageFault{.answer = gone}});
  got = send_download_request(context(), service_url(path), "f.gguf", 0, std::nullopt, reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(net_failure_text(got.error()),
            "Could not reach storage.ostrand.test. The fallback at api.ostrand.invalid returned "
            "HTTP 410. Check your proxy or allow storage.ostrand.test.");

  // A refused connection at the service endpoint itself: same origin as the fallback.
  service.refuse_connect_to("api.ostrand.invalid", 502);
  // When the service host itself refuses the tunnel, there is no separate origin to fall back to.
  // Exactly one more CONNECT is made, and the plain tunnel failure is returned.
  const auto connects = service.connect_targets().size();
  got = send_download_request(context(), service_url(path), "f.gguf", 0, std::nullopt, reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(net_failure_text(got.error()),
            "unreachable: download request/redirect at api.ostrand.invalid (proxy 127.0.0.1:" +
                std::to_string(service.proxy_port()) + "): proxy CONNECT tunnel failed");
  EXPECT_EQ(service.connect_targets().size(), connects + 1);
}

TEST_F(DownloadRequestTest, AFailingFallbackIsNamedInTheText) {
  test::ScopedEnv proxied(service.proxy_env());
  const std::string path = "/api/downloads/abc/f.gguf";
  service.refuse_connect_to(kStorage, 502);
  // The service's first CONNECT passes; the fallback's is refused.
  service.refuse_connect_to("api.ostrand.invalid", 502, 1);
  Collect reader;
  service.script(path, {redirect_to(std::string("https://") + kStorage + "/b")});
  auto got = send_download_request(context(), service_url(path), "f.gguf", 0, std::nullopt, reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(net_failure_text(got.error()),
            "Could not reach storage.ostrand.test. The fallback also failed: unreachable: website "
            "download at api.ostrand.invalid (proxy 127.0.0.1:" +
                std::to_string(service.proxy_port()) +
                "): proxy CONNECT tunnel failed. Check your proxy and trusted certificates.");
  // Three CONNECTs are made: the service, the storage host, and the refused fallback, whose
  // failure is quoted under the website download stage.
  EXPECT_EQ(service.connect_targets().size(), 3u);
}

TEST_F(DownloadRequestTest, RetryAfterValues) {
  using namespace std::chrono;
  // Sun, 06 Nov 1994 08:49:37 GMT
  const system_clock::time_point date{seconds(784111777)};
  // A bare number may have surrounding spaces and a leading plus, but a lone plus, a minus or a
  // value one past the 64-bit range is rejected. A date 90.2 seconds ahead rounds up to 91, and a
  // past date gives 0. A wrong weekday, an impossible day or hour, or an unknown word gives
  // nothing. The far-future date lies 253402300799 - 784111777 = 252618189022 seconds ahead, and
  // gives the same value 400 ms later.
  struct Case {
    std::optional<std::string> text;
    system_clock::time_point now;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {std::nullopt, date, std::nullopt},
      {" 7 ", date, 7},
      {"+12", date, 12},
      {"+", date, std::nullopt},
      {"-3", date, std::nullopt},
      {"18446744073709551616", date, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date - milliseconds(90200), 91},
      {"Sunday, 06-Nov-94 08:49:37 GMT", date - seconds(5), 5},
      {"Sun Nov  6 08:49:37 1994", date - seconds(1), 1},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date + seconds(10), 0},
      {"Tue, 06 Nov 1994 08:49:37 GMT", date - seconds(5), std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", date, std::nullopt},
      {"Thu, 01 Jan 1970 00:00:00 GMT", date, 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", date, std::nullopt},
      // Far beyond what a count of nanoseconds since 1970 can hold.
      {"Fri, 31 Dec 9999 23:59:59 GMT", date, 253402300799u - 784111777u},
      {"Fri, 31 Dec 9999 23:59:59 GMT", date + milliseconds(400), 253402300799u - 784111777u},
      {"soon", date, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_retry_after(c.text, c.now), c.seconds) << c.text.value_or("(none)");
  }
}

TEST_F(DownloadRequestTest, BusyWaitsAndStatusTexts) {
  auto head = [](std::uint16_t status, std::optional<std::string> retry_after) {
    HttpResponseHead h;
    h.status = status;
    h.url = "https://storage.ostrand.test/f.gguf";
    if (retry_after) h.headers.emplace_back("retry-after", *retry_after);
    return h;
  };
  // The base waits by retries made are 2, 5 and 10. A Retry-After above the base is used up to
  // 120, and a larger one gives none. With three retries made there is none. 501, 404 and a
  // far-future date are never waited for.
  struct Case {
    std::uint16_t status;
    std::optional<std::string> retry_after;
    std::uint32_t retries_made;
    std::optional<std::uint64_t> wait;  // without the random extra second
  } cases[] = {
      {503, "7", 0, 7},     {503, "1", 0, 2},       {503, "120", 2, 120},
      {503, "121", 0, std::nullopt},                {429, std::nullopt, 1, 5},
      {504, std::nullopt, 2, 10},                   {500, std::nullopt, 3, std::nullopt},
      {501, std::nullopt, 0, std::nullopt},         {404, std::nullopt, 0, std::nullopt},
      {503, "Fri, 31 Dec 9999 23:59:59 GMT", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = head(c.status, c.retry_after);
    EXPECT_EQ(busy_retry_wait(h, c.retries_made, false), c.wait) << c.status;
    // With the third argument true, the wait in these cases is exactly one second longer.
    if (c.wait) {
      EXPECT_EQ(busy_retry_wait(h, c.retries_made, true), *c.wait + 1);
    }
  }
  // The note shows the host from the answer's URL, the wait passed in and the retry number out of
  // three.
  EXPECT_EQ(busy_retry_note(head(503, "7"), 8, 1),
            "HTTP 503 from storage.ostrand.test; retrying in 8 seconds (retry 1 of 3)");
  EXPECT_EQ(http_status_text(head(503, "300")),
            "server answered 503 from storage.ostrand.test; retry after 300 seconds");
  // Sun, 06 Nov 1994 08:49:37 GMT, and a storage that asks for a wait of many centuries.
  const std::chrono::system_clock::time_point date{std::chrono::seconds(784111777)};
  // With now fixed, the date text turns into the same 252618189022-second wait that the
  // Retry-After cases derive.
  EXPECT_EQ(http_status_text(head(503, "Fri, 31 Dec 9999 23:59:59 GMT"), date),
            "server answered 503 from storage.ostrand.test; retry after 252618189022 seconds");
  EXPECT_EQ(http_status_text(head(502, std::nullopt)),
            "server answered 502 from storage.ostrand.test");
  // A 404 gets neither the host nor its Retry-After, and an answer with no URL names the download
  // service instead of a host.
  EXPECT_EQ(http_status_text(head(404, "3")), "server answered 404");
  HttpResponseHead nowhere;
  nowhere.status = 429;
  EXPECT_EQ(http_status_text(nowhere), "server answered 429 from download service");
}

TEST_F(DownloadRequestTest, FailureTexts) {
  // Unreachable failures get the unreachable: prefix, plain texts pass through, and timeouts and
  // statuses get short fixed texts.
  EXPECT_EQ(net_failure_text(NetFailure::unreachable("HTTP request at h (direct): timeout")),
            "unreachable: HTTP request at h (direct): timeout");
  EXPECT_EQ(net_failure_text(NetFailure::text("Could not reach x.")), "Could not reach x.");
  EXPECT_EQ(net_failure_text(NetFailure::timeout()), "timeout");
  EXPECT_EQ(net_failure_text(NetFailure::status(404)), "status 404");
}

TEST_F(DownloadRequestTest, AnyAnswerOfTheOriginMeansReachable) {
  FakeAnswer error;
  error.status = 500;
  service.script("/", {error});
  // Even a 500 from the origin counts as reachable. The probe asks for / without the file path or
  // query, and its ledger line quotes the label.
  EXPECT_TRUE(probe_reachability(context(), service.http_url("/some/file.gguf?x=1"),
                                 EgressKind::serve_check, "reachability"));
  EXPECT_EQ(service.requests().back().target, "/");
  EXPECT_EQ(ledger_lines().back()["what"], "checking a download will work (reachability)");
  // A closed port and an unparsable URL both report unreachable.
  EXPECT_FALSE(probe_reachability(context(), "http://127.0.0.1:" + std::to_string(closed_port()) + "/f",
                                  EgressKind::serve_check, "reachability"));
  EXPECT_FALSE(probe_reachability(context(), "not a url", EgressKind::serve_check, "reachability"));
}

TEST_F(DownloadRequestTest, ABrokenBodyIsReportedWithTheAcceptedAnswer) {
  // The storage fault closes the connection after 300 of the 1000 bytes. The call still succeeds
  // with the answer accepted, and the broken body comes back as body_error of kind body.
  service.serve_file("/f.gguf", StoredFile{.content = std::string(1000, 'y'), .etag = "\"e\""});
  service.add_storage_faults("/f.gguf", {StorageFault{.close_after_bytes = 300}});
  Collect reader;
  auto got = send_download_request(context(), service.http_url("/f.gguf"), "f.gguf", 0,
                                   std::nullopt, reader);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->accepted);
  ASSERT_TRUE(got->body_error);
  EXPECT_EQ(got->body_error->kind, HttpErrorKind::body);
  EXPECT_EQ(reader.body.size(), 300u);
}

}  // namespace
}  // namespace ostrand
