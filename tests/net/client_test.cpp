// Requests through the shared client against the fake service: redirects, the ledger, caps,
// error texts, the proxy route and stopping a transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "catalog/busy_retries.h"
#include "net/endpoints.h"
#include "net/net_fixture.h"
#include "net/post_json.h"
#include "net/request.h"
#include "net/request_scope.h"

namespace ostrand {
namespace {

using test::FakeAnswer;
using namespace std::chrono_literals;

// Builds one scripted answer for the fake service; status, body and headers are taken as given,
// and every other field keeps its default.
FakeAnswer answer(int status, std::string body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

FakeAnswer body_of(std::string body) { return answer(200, std::move(body)); }

// A redirect carries only the Location header and an empty body, with status 302 unless another is
// passed.
FakeAnswer redirect_to(const std::string& location, int status = 302) {
  return answer(status, "", {{"Location", location}});
}

// The stop function is empty by default; AStalledTransferStopsWhenAsked passes one that reports
// its stop flag.
HttpRequest get(std::string url, std::function<bool()> stop = {}) {
  HttpRequest request;
  request.url = std::move(url);
  request.stop_requested = std::move(stop);
  return request;
}

TEST_F(NetTest, NineRedirectsAreFollowedAndTheTenthIsRefused) {
  // Paths /r0 to /r10 all redirect to the next one, then /r9 is rescripted to answer, so the first
  // fetch follows nine redirects in ten requests. Rescripting /r9 to redirect makes a tenth
  // redirect, which is refused before /r10 is asked, after ten more requests.
  for (int i = 0; i < 11; ++i) {
    service.script("/r" + std::to_string(i), {redirect_to("/r" + std::to_string(i + 1))});
  }
  service.script("/r9", {body_of("nine")});
  auto nine = fetch_metadata_text(context(), service.http_url("/r0"), EgressKind::catalog, "", 5s);
  ASSERT_TRUE(nine) << nine.error().display();
  EXPECT_EQ(*nine, "nine");
  EXPECT_EQ(service.requests().size(), 10u);

  service.script("/r9", {redirect_to("/r10")});
  service.script("/r10", {body_of("ten")});
  auto ten = fetch_metadata_text(context(), service.http_url("/r0"), EgressKind::catalog, "", 5s);
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().display(),
            "unreachable: metadata request/redirect at 127.0.0.1 (direct): redirect refused or "
            "limit exceeded");
  EXPECT_EQ(service.requests().size(), 20u);  // /r10 was never requested
  EXPECT_EQ(ledger_lines().size(), 2u);       // same-host hops add no line
}

TEST_F(NetTest, CrossHostRedirectWritesOneLineBeforeTheTargetIsRequested) {
  service.script("/from", {redirect_to(service.http_url("/to", "localhost"), 307)});
  service.script("/to", {body_of("there")});
  auto got = get_with_busy_retries(context(), service.http_url("/from"), EgressKind::catalog, "");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "there");
  auto lines = ledger_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["destination"], "127.0.0.1");
  EXPECT_EQ(lines[1]["destination"], "localhost");
  EXPECT_EQ(lines[1]["kind"], "download");
  EXPECT_EQ(lines[1]["what"], "downloading redirect");
  // ledger_lines on each seen request is the ledger's length when the service received it, so the
  // localhost line was written before that request went out.
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ledger_lines, 1u);
  EXPECT_EQ(seen[1].ledger_lines, 2u);
  // The redirected request still carries the client's user agent.
  EXPECT_EQ(seen[1].header("user-agent"), "OstrandDesktop/0.2.113");
}

TEST_F(NetTest, ARefusedLedgerWriteSendsNothing) {
  std::filesystem::create_directories(data_dir());
  // With the ledger file at mode 0660 the append is refused, so the GET and the POST below both
  // fail before any request is sent; mode 0600 is set back at the end.
  test::write_file(ledger(), "");
  ::chmod(ledger().c_str(), 0660);
  service.script("/x", {body_of("{}")});
  auto got = get_with_busy_retries(context(), service.http_url("/x"), EgressKind::catalog, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), NetFailure::text(kEgressRefusedText));
  auto posted = post_json(context(), service.http_url("/x"), {{"a", 1}}, {}, EgressKind::download,
                          "download complete", 5s);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), NetFailure::text(kEgressRefusedText));
  EXPECT_TRUE(service.requests().empty());
  ::chmod(ledger().c_str(), 0600);
}

TEST_F(NetTest, ClientSetupFailureIsReportedAfterTheLedgerLine) {
  // The malformed proxy address makes client setup fail after the ledger line is written. Two
  // attempts give two lines and the same text each time, and nothing reaches the service.
  test::ScopedEnv bad(std::map<std::string, std::optional<std::string>>{
      {"HTTPS_PROXY", "http://[not-a-host"}});
  auto net = context();
  for (int i = 0; i < 2; ++i) {
    auto got = fetch_metadata_text(net, service.http_url("/x"), EgressKind::catalog, "", 5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), NetFailure::text(kClientSetupFailedText));
  }
  EXPECT_EQ(ledger_lines().size(), 2u);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(NetTest, StopAtRedirectReturnsTheRedirectAnswer) {
  service.script("/dl", {redirect_to("https://files.example.test/f.gguf")});
  auto prepared = begin_request(context(), service.http_url("/dl"), EgressKind::download, "f.gguf");
  ASSERT_TRUE(prepared);
  // With a StopAtRedirect in scope, send hands back the 302 and its Location instead of following
  // it to the other host.
  StopAtRedirect stop;
  auto got = prepared->client->send(prepared->request);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->head.status, 302);
  EXPECT_EQ(got->head.header("location"), "https://files.example.test/f.gguf");
  EXPECT_EQ(ledger_lines().size(), 1u);  // the request's own line, none for the redirect
}

TEST_F(NetTest, TransportErrorTexts) {
  // A refused connection, also after a redirect: the text names the host being talked to.
  int port = closed_port();
  auto refused = get_with_busy_retries(
      context(), "http://127.0.0.1:" + std::to_string(port) + "/", EgressKind::catalog, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unreachable: HTTP request at 127.0.0.1 (direct): connection refused");
  // The direct refusal above names 127.0.0.1. After this redirect, the text names localhost and
  // the metadata request/redirect stage instead.
  service.script("/away", {redirect_to("http://localhost:" + std::to_string(port) + "/")});
  auto after = fetch_metadata_text(context(), service.http_url("/away"), EgressKind::catalog, "", 5s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(),
            "unreachable: metadata request/redirect at localhost (direct): connection refused");

  // A certificate from a CA the system does not trust.
  service.script("/tls", {body_of("{}")});
  // https_url serves a certificate the client does not accept, and the failure text points at the
  // certificate environment variables.
  auto untrusted = get_with_busy_retries(context(), service.https_url("/tls"), EgressKind::catalog, "");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().display(),
            "unreachable: HTTP request at localhost (direct): TLS certificate verification failed; "
            "check SSL_CERT_FILE or SSL_CERT_DIR");

  // A proxy that refuses the tunnel, and one that wants credentials.
  test::ScopedEnv proxied(service.proxy_env());
  // With the proxy environment set, the service base host is reached through a CONNECT at the fake
  // proxy. Refusing that CONNECT with 403 or with 407 gives two different texts, both naming the
  // proxy route.
  const std::string base(service_base_url());
  const std::string route = "(proxy 127.0.0.1:" + std::to_string(service.proxy_port()) + ")";
  service.refuse_connect(403);
  auto tunnel = get_with_busy_retries(context(), base + "/api/v1/search", EgressKind::catalog, "");
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().display(),
            "unreachable: HTTP request at api.ostrand.invalid " + route +
                ": proxy CONNECT tunnel failed");
  service.refuse_connect(407);
  auto auth = get_with_busy_retries(context(), base + "/api/v1/search", EgressKind::catalog, "");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().display(), "unreachable: HTTP request at api.ostrand.invalid " + route +
                                        ": proxy authentication required");
  // No request for the search path arrived, since neither tunnel was opened.
  for (const auto& request : service.requests()) EXPECT_NE(request.path, "/api/v1/search");
}

TEST_F(NetTest, TheServiceIsReachedThroughTheProxyWithTheTestCa) {
  test::ScopedEnv proxied(service.proxy_env());
  service.script("/api/v1/search", {body_of("\xEF\xBB\xBF{\"rows\":[]}")});
  std::string url = std::string(service_base_url()) + "/api/v1/search?q=x";
  auto got = fetch_metadata_text(context(), url, EgressKind::catalog, "", 5s);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "{\"rows\":[]}");  // byte-order mark dropped
  // Exactly one CONNECT is made, to the service host on port 443. The request inside the tunnel is
  // TLS, keeps its path and query, and has no accept-encoding value.
  EXPECT_EQ(service.connect_targets(), std::vector<std::string>{"api.ostrand.invalid:443"});
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(seen[0].target, "/api/v1/search?q=x");
  EXPECT_EQ(seen[0].header("accept-encoding"), "");
  // The ledger names the service host, not the proxy.
  EXPECT_EQ(ledger_lines().at(0)["destination"], "api.ostrand.invalid");
}

// The callback records every wait the retry loop asks for, in seconds, so each case compares the
// whole sequence of waits.
TEST_F(NetTest, BusyRetriesWaitAsTheServerAsks) {
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;
    std::vector<double> waits;  // seconds
    std::optional<std::uint16_t> status;  // none: success
  };
  auto busy = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
    return answer(status, std::move(body), std::move(h));
  };
  const FakeAnswer ok = body_of("done");
  // Traced from the rows: a server delay of 7 beats the base of 2, while 1.5 loses to it. 31
  // seconds is refused, and the 503 is returned at once. A past date header falls back to 2. Four
  // busy answers give the base waits 2, 5 and 10, then the last status. 501 and 404 come back
  // without a retry.
  const std::vector<Case> cases = {
      {"server delay above base", {busy(503, R"({"retry_after_s":7})"), ok}, {7}, std::nullopt},
      {"base delay above server", {busy(503, R"({"retry_after_s":1.5})"), ok}, {2}, std::nullopt},
      {"camel-case key", {busy(500, R"({"retryAfterSeconds":6})"), ok}, {6}, std::nullopt},
      {"too long to wait", {busy(503, R"({"retry_after_s":31})"), ok}, {}, 503},
      {"retry-after header", {busy(429, "busy", {{"Retry-After", "12"}}), ok}, {12}, std::nullopt},
      {"http date header", {busy(429, "busy", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), ok},
       {2}, std::nullopt},
      {"four busy answers", {busy(503, ""), busy(502, ""), busy(504, ""), busy(503, "")},
       {2, 5, 10}, 503},
      {"not implemented", {busy(501, ""), ok}, {}, 501},
      {"not found", {busy(404, ""), ok}, {}, 404},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh path per case keeps one case's unused answers from reaching the next.
    std::string path = "/busy" + std::to_string(n++);
    service.script(path, c.answers);
    std::vector<double> waits;
    auto got = get_with_busy_retries(context(), service.http_url(path), EgressKind::catalog, "",
                                     [&](std::chrono::nanoseconds d) {
                                       waits.push_back(std::chrono::duration<double>(d).count());
                                     });
    EXPECT_EQ(waits, c.waits) << c.name;
    if (c.status) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), NetFailure::status(*c.status)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, "done") << c.name;
    }
  }
}

TEST_F(NetTest, MetadataCapsAndBrokenBodies) {
  // Exactly 8 MiB, 8,388,608 bytes, is accepted for a catalog fetch; 8,388,609 bytes are refused
  // with the page-size text.
  const std::string eight(8 * 1024 * 1024, 'x');
  service.script("/exact", {body_of(eight)});
  service.script("/over", {body_of(eight + "y")});
  FakeAnswer cut_answer = body_of(std::string(1000, 'z'));
  // The connection closes after 10 of the 1000 bytes, which is reported as an interrupted body at
  // the metadata body stage.
  cut_answer.close_after_bytes = 10;
  service.script("/cut", {cut_answer});
  auto net = context();
  auto exact = fetch_metadata_text(net, service.http_url("/exact"), EgressKind::catalog, "", 20s);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), eight.size());
  auto over = fetch_metadata_text(net, service.http_url("/over"), EgressKind::catalog, "", 20s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "The metadata response exceeds 8 MiB. Try again or choose a smaller catalog page.");
  // The same 8,388,609 bytes pass for a serve_check fetch, so the cap depends on the egress kind.
  auto serve = fetch_metadata_text(net, service.http_url("/over"), EgressKind::serve_check, "a", 20s);
  ASSERT_TRUE(serve);
  auto cut = fetch_metadata_text(net, service.http_url("/cut"), EgressKind::catalog, "", 20s);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(),
            "unreachable: metadata body at 127.0.0.1 (direct): response body interrupted");
  service.script("/missing", {answer(404, "no")});
  auto missing = fetch_metadata_text(net, service.http_url("/missing"), EgressKind::catalog, "", 5s);
  EXPECT_EQ(missing.error(), NetFailure::status(404));
}

TEST_F(NetTest, AStalledTransferStopsWhenAsked) {
  FakeAnswer stall = body_of(std::string(100, 's'));
  stall.stall = true;
  service.script("/stall", {stall});
  auto client = shared_client_or_error(context());
  ASSERT_TRUE(client);
  // send is called on the shared client directly, so the test appends the ledger record for the
  // host itself before sending.
  ASSERT_TRUE(append_egress_record(ledger(), "127.0.0.1", EgressKind::download, "stall"));
  std::atomic<bool> stop{false};
  // The stopper waits until the service has seen the request, so the stop lands while the answer
  // is stalled rather than before the request is sent.
  std::thread stopper([&] {
    while (service.requests().empty()) std::this_thread::sleep_for(10ms);
    stop = true;
  });
  auto got = (*client)->send(get(service.http_url("/stall"), [&] { return stop.load(); }));
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::stopped);
  // release_stalls lets the fake service finish the stalled answer it is still holding.
  service.release_stalls();
}

TEST_F(NetTest, PostJson) {
  service.script("/ok", {answer(204)});
  service.script("/fail", {answer(500, "boom")});
  service.script("/moved", {redirect_to("/ok", 302)});
  auto net = context();
  // A 204 answer gives an empty string. The body keeps the fields in the order given, and the
  // extra header is sent alongside the JSON content type.
  auto ok = post_json(net, service.http_url("/ok"), {{"b", 2}, {"a", 1}}, {{"X-Extra", "1"}},
                      EgressKind::download, "download complete", 15s);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, "");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"b":2,"a":1})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-extra"), "1");

  auto fail = post_json(net, service.http_url("/fail"), {}, {}, EgressKind::download, "", 15s);
  EXPECT_EQ(fail.error(), NetFailure::status(500));
  auto moved = post_json(net, service.http_url("/moved"), {{"a", 1}}, {}, EgressKind::download, "", 15s);
  ASSERT_TRUE(moved);
  EXPECT_EQ(service.requests().back().method, "GET");  // 302 turns a POST into a GET

  std::size_t lines = ledger_lines().size();
  // A URL that the rule does not allow fails before any ledger line is written.
  auto refused = post_json(net, "http://example.com/x", {}, {}, EgressKind::download, "", 15s);
  EXPECT_EQ(refused.error(), NetFailure::text("url not allowed"));
  EXPECT_EQ(ledger_lines().size(), lines);

  // {"k":"..."} is 8 bytes of framing around the text.
  const std::size_t limit = 8 * 1024 * 1024;
  std::size_t before = service.requests().size();
  // limit - 8 characters plus 8 bytes of framing is exactly 8,388,608 bytes, and it is sent. One
  // more character makes 8,388,609 bytes, which are refused without a request, yet the ledger
  // still gains a line for each of the two calls.
  auto big = post_json(net, service.http_url("/ok"), {{"k", std::string(limit - 8, 'v')}}, {},
                       EgressKind::download, "", 30s);
  EXPECT_TRUE(big);
  EXPECT_EQ(service.requests().size(), before + 1);
  auto too_big = post_json(net, service.http_url("/ok"), {{"k", std::string(limit - 7, 'v')}}, {},
                           EgressKind::download, "", 30s);
  EXPECT_EQ(too_big.error(), NetFailure::text("request body too large"));
  EXPECT_EQ(service.requests().size(), before + 1);
  EXPECT_EQ(ledger_lines().size(), lines + 2);
}

// The answer's body is read only for a success, and only up to the limit.
TEST_F(NetTest, PostJsonAnswerBodyIsBounded) {
  // A 500 whose body stalls still yields status 500 rather than a timeout. A body one byte over
  // kPostAnswerLimit is refused, and one exactly at the limit is returned whole.
  FakeAnswer endless_error = answer(500, std::string(100, 'e'));
  endless_error.stall = true;  // headers, then nothing: reading its body would time out
  service.script("/error", {endless_error});
  service.script("/large", {body_of(std::string(kPostAnswerLimit + 1, 'x'))});
  service.script("/limit", {body_of(std::string(kPostAnswerLimit, 'x'))});
  auto net = context();

  auto error = post_json(net, service.http_url("/error"), {}, {}, EgressKind::download, "", 30s);
  EXPECT_EQ(error.error(), NetFailure::status(500));
  auto large = post_json(net, service.http_url("/large"), {}, {}, EgressKind::download, "", 30s);
  EXPECT_EQ(large.error(), NetFailure::text(kPostAnswerTooLarge));
  auto limit = post_json(net, service.http_url("/limit"), {}, {}, EgressKind::download, "", 30s);
  ASSERT_TRUE(limit) << limit.error().display();
  EXPECT_EQ(limit->size(), kPostAnswerLimit);
  service.release_stalls();
}

// A failure before the answer's head names the POST; one while its body is read is mapped like
// any body read, and a timeout there is still a timeout.
TEST_F(NetTest, PostJsonFailureTexts) {
  FakeAnswer cut = body_of(std::string(1000, 'z'));
  cut.close_after_bytes = 10;
  service.script("/cut", {cut});
  FakeAnswer stall = body_of(std::string(100, 's'));
  stall.stall = true;
  service.script("/stall", {stall});
  auto net = context();

  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  // No answer head comes from the closed port, so the text names the crash report POST stage.
  auto refused = post_json(net, refused_url, {}, {}, EgressKind::download, "", 5s);
  EXPECT_EQ(refused.error().display(),
            "unreachable: crash report POST at 127.0.0.1 (direct): connection refused");
  auto broken = post_json(net, service.http_url("/cut"), {}, {}, EgressKind::download, "", 5s);
  EXPECT_EQ(broken.error().display(),
            "unreachable: HTTP request at 127.0.0.1 (direct): response body interrupted");
  // 300 ms is short enough for the stalled body to time out; that failure stays a timeout instead
  // of becoming an interrupted body.
  auto slow = post_json(net, service.http_url("/stall"), {}, {}, EgressKind::download, "", 300ms);
  EXPECT_EQ(slow.error().display(), "unreachable: HTTP request at 127.0.0.1 (direct): timeout");
  service.release_stalls();
}

}  // namespace
}  // namespace ostrand
