// The redaction rules as one table of inputs and the texts stored in their place.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/redact.h"

namespace ostrand {
namespace {

struct RedactCase {
  const char* name;
  std::string input;
  std::string expected;
};

const std::string kHex64(64, 'a');
// Far longer than the regular-expression engine's JIT stack can match in one go.
const std::string kLongValue(100000, 'v');

const RedactCase kCases[] = {
    {"authorization header line", "Authorization: Bearer abc.def-123",
     "Authorization: [redacted] [redacted]"},
    {"bearer token alone, stops at a quote", "token=\"x\" bearer QWERTY\" rest",
     "token=[redacted] bearer [redacted]\" rest"},
    {"non-breaking space after Bearer", "use Bearer\xC2\xA0secret123 now",
     "use Bearer\xC2\xA0[redacted] now"},
    {"query pair with api key", "?api_key=SECRET&page=2", "?api_key=[redacted]&page=2"},
    {"json password with a blank", R"({"password": "two words", "user": "me"})",
     R"({"password": [redacted], "user": "me"})"},
    {"single-quoted secret", "secret='a\\'b' end", "secret=[redacted] end"},
    {"100k-character quoted secret", R"({"token": ")" + kLongValue + R"(", "user": "me"})",
     R"({"token": [redacted], "user": "me"})"},
    {"local api token", "LOCAL-API-TOKEN: zzz", "LOCAL-API-TOKEN: [redacted]"},
    {"pem block with end marker",
     "a -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY----- b",
     "a [redacted private key] b"},
    {"pem block without end marker", "key: -----BEGIN PRIVATE KEY-----\nMIIE\nmore\n",
     "key: [redacted private key]"},
    {"pem block lower case is not a marker", "-----begin private key-----",
     "-----begin private key-----"},
    {"access token prefixes", "sk-proj-abc hf_xyz qz_tok ghp_123 github_pat_9 (sk-ant-q)",
     "[redacted] [redacted] [redacted] [redacted] [redacted] ([redacted])"},
    {"64 hex digits", "sha " + kHex64 + ".", "sha [redacted]."},
    {"63 hex digits", "sha " + std::string(63, 'b'), "sha " + std::string(63, 'b')},
    {"65 hex digits", "sha " + std::string(65, 'c'), "sha " + std::string(65, 'c')},
    {"no match", "downloading model.gguf from the catalog",
     "downloading model.gguf from the catalog"},
    {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
};

TEST(Redact, Table) {
  for (const auto& c : kCases) {
    EXPECT_EQ(redact(c.input), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ostrand
