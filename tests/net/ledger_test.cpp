// The egress ledger line, the URL rule and the redirect policy's decisions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "net/egress.h"
#include "net/request_scope.h"
#include "net/url.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "text_util.h"

namespace ostrand {
namespace {

using test::count_lines;
using test::read_file;
using test::TempDir;

// Each call appends one JSON line, and the text in "what" is built from the kind and is not the
// raw argument: a catalog line says "the model list" whatever it is given, and a fingerprint
// lookup says a fixed sentence even for an empty argument.
TEST(Egress, LineHasItsFourKeysInOrderAndRedactsWhat) {
  TempDir dir;
  auto ledger = dir / "data" / "egress.jsonl";
  ASSERT_TRUE(append_egress_record(ledger, "api.example.test", EgressKind::catalog, "ignored"));
  ASSERT_TRUE(append_egress_record(ledger, "h", EgressKind::download, "model.gguf"));
  // The value after api_key= must come out as [redacted] in the ledger and never as the secret
  // itself.
  ASSERT_TRUE(append_egress_record(ledger, "h", EgressKind::update_check, "api_key=SECRET"));
  ASSERT_TRUE(append_egress_record(ledger, "h", EgressKind::fingerprint_lookup, ""));
  std::string text = read_file(ledger);
  // ordered_json keeps keys in the order they were written, so the key-order check on the first
  // line means something; plain json would sort them.
  std::vector<nlohmann::ordered_json> lines;
  std::size_t start = 0;
  // Only text that ends with a newline becomes a line, so getting exactly four lines also shows
  // that every record ends with '\n'.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(nlohmann::ordered_json::parse(text.substr(start, nl - start)));
  }
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : lines[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "destination", "kind", "what"}));
  EXPECT_EQ(lines[0]["destination"], "api.example.test");
  EXPECT_EQ(lines[0]["kind"], "catalog");
  EXPECT_EQ(lines[0]["what"], "the model list");
  EXPECT_EQ(lines[1]["what"], "downloading model.gguf");
  EXPECT_EQ(lines[2]["kind"], "update-check");
  // The credential value runs to the next white space, so the closing quote goes with it.
  EXPECT_EQ(lines[2]["what"], "update check (\u201Cnewer than api_key=[redacted]");
  EXPECT_EQ(lines[3]["what"], "a file\u2019s fingerprint, to find it in the catalog");
  // Only the timestamp's length is checked, because its value depends on the clock.
  EXPECT_EQ(lines[0]["ts"].get<std::string>().size(), 20u);
  // Compact output puts no space after a colon, so finding none anywhere shows that no line was
  // pretty-printed.
  EXPECT_EQ(text.find(": "), std::string::npos);  // compact
  struct stat st{};
  ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
  // The ledger is readable and writable by its owner only, with no group or other bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The download command's plan request logs the artifact id as given on the command line,
// which need not be valid UTF-8; the ledger line must be.
TEST(Egress, TextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  TempDir dir;
  auto ledger = dir / "egress.jsonl";
  // A lone 0xff byte is not valid UTF-8; both the destination and the "what" text carry one.
  ASSERT_TRUE(append_egress_record(ledger, "api.h\xff", EgressKind::serve_check, "acme/t\xffy"));
  const std::string text = read_file(ledger);
  // The bytes are checked before the parse, so a failure prints the raw ledger text.
  EXPECT_TRUE(is_valid_utf8(text)) << text;
  auto line = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(line["destination"], "api.h\uFFFD");
  EXPECT_EQ(line["what"], "checking a download will work (acme/t\uFFFDy)");
}

TEST(Egress, UnsafeLedgerFileIsRefused) {
  TempDir dir;
  auto ledger = dir / "egress.jsonl";
  test::write_file(ledger, "");
  ::chmod(ledger.c_str(), 0660);
  EXPECT_FALSE(append_egress_record(ledger, "h", EgressKind::catalog, ""));
  std::filesystem::remove(ledger);
  std::filesystem::create_symlink(dir / "elsewhere", ledger);
  EXPECT_FALSE(append_egress_record(ledger, "h", EgressKind::catalog, ""));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(Url, AllowedAndDestination) {
  struct Case {
    const char* url;
    bool allowed;
    const char* destination;
  };
  const Case cases[] = {
      {"https://example.com/x", true, "example.com"},
      {"HTTPS://Example.COM", true, "example.com"},
      {"http://localhost/x", true, "localhost"},
      {"http://localhost:8080/x", true, "localhost"},
      {"http://127.0.0.1:1/x", true, "127.0.0.1"},
      {"http://[::1]:9/x", true, "[::1]"},
      {"http://example.com/x", false, "example.com"},
      {"http://127.0.0.2/x", false, "127.0.0.2"},
      {"ftp://localhost/x", false, "localhost"},
      {"not a url", false, "unknown host"},
      {"", false, "unknown host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_allowed(c.url), c.allowed) << c.url;
    EXPECT_EQ(request_destination(c.url), c.destination) << c.url;
  }
}

// A redirect is logged as a download only when the host changes. Leaving https, or going from a
// remote host to this machine's addresses, is refused before anything is logged.
TEST(RedirectPolicy, Decisions) {
  TempDir dir;
  auto ledger = dir / "egress.jsonl";
  using Action = RedirectDecision::Action;
  struct Case {
    const char* from;
    const char* to;
    Action action;
    const char* error;
    std::size_t ledger_lines_added;
  };
  const Case cases[] = {
      {"https://a.test/1", "https://a.test/2", Action::follow, "", 0},
      {"https://a.test/1", "https://b.test/2", Action::follow, "", 1},
      {"https://a.test/1", "http://b.test/2", Action::error, kRedirectAwayFromHttps, 0},
      // A remote server may not send the program to services on this machine.
      {"https://a.test/1", "http://127.0.0.1:8/", Action::error, kRedirectAwayFromHttps, 0},
      {"https://a.test/1", "https://localhost/", Action::error, kRedirectAwayFromHttps, 0},
      {"https://a.test/1", "https://[::ffff:127.0.0.1]/", Action::error, kRedirectAwayFromHttps, 0},
      {"https://a.test/1", "https://0.0.0.0/", Action::error, kRedirectAwayFromHttps, 0},
      {"https://a.test/1", "https://[::]/", Action::error, kRedirectAwayFromHttps, 0},
      {"https://a.test/1", "https://127.1.2.3/", Action::error, kRedirectAwayFromHttps, 0},
      {"https://a.test/1", "https://128.0.0.1/", Action::follow, "", 1},
      {"https://localhost/1", "http://127.0.0.1:8/", Action::follow, "", 1},
      {"http://127.0.0.1/1", "http://127.0.0.1:9/", Action::follow, "", 0},
      // The URL rule holds for redirects from plain http too.
      {"http://127.0.0.1/1", "http://b.test/2", Action::error, kRedirectNotAllowed, 0},
      {"http://localhost/1", "ftp://localhost/2", Action::error, kRedirectNotAllowed, 0},
  };
  for (const auto& c : cases) {
    // Counting before each case measures only the lines that this one decision added.
    std::size_t before = count_lines(ledger);
    auto decision = redirect_policy(ledger, RedirectAttempt{c.to, {c.from}});
    EXPECT_EQ(decision.action, c.action) << c.from << " -> " << c.to;
    EXPECT_EQ(decision.error, c.error) << c.from << " -> " << c.to;
    EXPECT_EQ(count_lines(ledger) - before, c.ledger_lines_added) << c.from << " -> " << c.to;
  }
  // The first line in the ledger comes from the a.test to b.test case, the first case that adds
  // one.
  auto line = nlohmann::json::parse(read_file(ledger).substr(0, read_file(ledger).find('\n')));
  EXPECT_EQ(line["destination"], "b.test");
  EXPECT_EQ(line["kind"], "download");
  EXPECT_EQ(line["what"], "downloading redirect");

  // The chain limit, the stop switch and a ledger that cannot be written.
  std::vector<std::string> ten(10, "https://a.test/");
  // With ten earlier URLs in the chain the redirect is refused; with nine it is followed. The host
  // stays a.test, so neither case writes a ledger line.
  EXPECT_EQ(redirect_policy(ledger, {"https://a.test/x", ten}).error, kTooManyRedirects);
  ten.pop_back();
  EXPECT_EQ(redirect_policy(ledger, {"https://a.test/x", ten}).action, Action::follow);
  {
    // While this guard is alive, a redirect that would otherwise be followed is stopped instead.
    StopAtRedirect stop;
    EXPECT_EQ(redirect_policy(ledger, {"https://c.test/", {"https://a.test/"}}).action,
              Action::stop);
  }
  ::chmod(ledger.c_str(), 0620);
  std::size_t before = count_lines(ledger);
  EXPECT_EQ(redirect_policy(ledger, {"https://c.test/", {"https://a.test/"}}).error,
            kRedirectNotRecorded);
  EXPECT_EQ(count_lines(ledger), before);
}

// A URL noted outside any scope is dropped. Each new scope starts empty, and leaving an inner
// scope brings back the outer scope's URL.
TEST(RequestScope, TracksTheCurrentUrlOnlyInsideAScope) {
  note_redirect_url("https://outside.test/");
  EXPECT_FALSE(request_context_url());
  {
    RequestScope scope;
    EXPECT_FALSE(request_context_url());
    note_redirect_url("https://a.test/");
    {
      RequestScope inner;
      EXPECT_FALSE(request_context_url());
    }
    EXPECT_EQ(request_context_url(), "https://a.test/");
  }
  EXPECT_FALSE(request_context_url());
}

}  // namespace
}  // namespace ostrand
