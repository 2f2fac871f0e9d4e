#include "diagnostics/redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "text_util.h"

namespace ostrand {

namespace {

struct RuleSource {
  const char* pattern;
  const char* replacement;
};

// Applied in this order; each rule sees the output of the rules before it. "\z" is the end
// of the text (PCRE's "$" would also match before a final line feed).
constexpr RuleSource kRuleSources[] = {
    {R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?(?:-----END [A-Z ]*PRIVATE KEY-----|\z))",
     "[redacted private key]"},
    {R"((?i)(\bbearer\s+)[^\s"'),;\]}]+)", "${1}[redacted]"},
    {R"((?i)(["']?(?:authorization|(?:local[_-]?)?api[_-]?(?:key|token)|(?:access[_-]?|refresh[_-]?)?token|password|secret|private[_-]?key)["']?\s*[:=]\s*)(?:"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|[^\s,;}&]+))",
     "${1}[redacted]"},
    // Access tokens by prefix: AI-model service keys (plain, project, vendor), model-hosting
    // tokens, our own service's tokens, and code-hosting tokens (five classic forms and the
    // fine-grained personal token).
    {R"(\b(?:sk-(?:proj-|ant-)?|hf_|qz_|gh[pousr]_|github_pat_)[^\s"'),;\]}&]+)", "[redacted]"},
    {R"(\b[0-9a-fA-F]{64}\b)", "[redacted]"},
};

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct Rule {
  std::unique_ptr<pcre2_code, CodeFree> code;
  std::string replacement;
};

std::vector<Rule> build_rules() {
  std::vector<Rule> rules;
  for (const auto& source : kRuleSources) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.pattern),
                                     PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                                     &offset, nullptr);
    // The patterns are constants: a failure here is a programming error.
    if (code == nullptr) std::abort();
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // optional speed-up; falls back silently
    rules.push_back(Rule{std::unique_ptr<pcre2_code, CodeFree>(code), source.replacement});
  }
  return rules;
}

// Built once, on first use; read-only afterwards.
const std::vector<Rule>& redaction_rules() {
  static const std::vector<Rule> rules = build_rules();
  return rules;
}

std::string replace_all(const Rule& rule, const std::string& text) {
  std::string out(text.size() + 64, '\0');
  std::uint32_t options =
      PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
  // At most: one retry with the needed output length, one on the interpreter, and one more
  // with the needed length in case the interpreter got further than the JIT code.
  for (int round = 0; round < 4; ++round) {
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(
        rule.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options,
        nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(rule.replacement.data()),
        rule.replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc >= 0) {
      out.resize(out_len);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.assign(out_len, '\0');  // out_len now holds the length needed
    } else if (rc == PCRE2_ERROR_JIT_STACKLIMIT && (options & PCRE2_NO_JIT) == 0) {
      // The JIT code keeps one frame per repetition of a group on its fixed 32 KiB stack, so
      // a quoted value of a few thousand characters exhausts it. The interpreter keeps its
      // frames on the heap, bounded only by the default heap limit.
      options |= PCRE2_NO_JIT;
    } else {
      break;
    }
  }
  // Matching limits exceeded: keep nothing rather than a text that may hold a secret.
  return "[redacted]";
}

}  // namespace

std::string redact(std::string_view text) {
  std::string current = utf8_lossy(text);
  for (const auto& rule : redaction_rules()) current = replace_all(rule, current);
  return current;
}

}  // namespace ostrand
