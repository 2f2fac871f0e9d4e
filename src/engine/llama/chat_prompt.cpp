/*
 * Builds the token list a reply starts from. System texts may first gain a /no_think line.
 * build_prompt_tokens then turns messages from a start index into llama.cpp messages, removing
 * earlier Qwen 3 thinking blocks and refusing NUL bytes, and renders them with the model's
 * template or the Gemma 4 renderer. It then adds the Qwen 3 empty thinking block when asked,
 * tokenises with special texts parsed and prepends BOS where the model needs it.
 * checkpoint_prompt_tokens repeats the template path without a generation prompt, and
 * ChatModelFacts carries the metadata both read.
 */
#include "engine/llama/chat_prompt.h"

#include <algorithm>
#include <climits>

#include "engine/gemma4_prompt.h"
#include "text_util.h"

namespace ostrand {
namespace {

// Models up to this size answer faster and better with their thinking mode off.
constexpr std::uint64_t kSmallModelMaxParams = 9'000'000'000ULL;
constexpr std::string_view kNoThinkLine = "/no_think";
constexpr std::string_view kThinkLine = "/think";
constexpr std::string_view kQwen3NoThinkSuffix = "<think>\n\n</think>\n\n";

// Trims only the end, using where the trimmed view stops: "  a \n" becomes "  a" with its leading
// spaces kept, and an all-blank text gives an empty view.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

// Everything after the last '\n', or the whole text when there is none.
std::string_view last_line(std::string_view text) {
  const std::size_t newline = text.rfind('\n');
  return newline == std::string_view::npos ? text : text.substr(newline + 1);
}

// llama.cpp's view of messages[start..]; the pointers stay valid while `messages` lives.
std::expected<std::vector<llama_chat_message>, std::string> to_llama_messages(
    std::string_view architecture, const std::vector<ChatMessage>& messages, std::size_t start,
    std::size_t end, std::vector<std::string>& stripped_contents) {
  stripped_contents.clear();
  // The reserve matters: each llama_chat_message keeps c_str pointers into these strings, and a
  // reallocation during push_back could move short strings and invalidate pointers taken earlier.
  stripped_contents.reserve(end - start);
  std::vector<llama_chat_message> out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    const ChatMessage& message = messages[i];
    stripped_contents.push_back(
        strip_assistant_thinking(architecture, message.role, message.content));
    const std::string& content = stripped_contents.back();
    // llama.cpp reads role and content as C strings, so an embedded NUL would cut them short; such
    // input is refused instead.
    if (message.role.find('\0') != std::string::npos || content.find('\0') != std::string::npos) {
      return std::unexpected("message: a role or content contains a NUL byte");
    }
    out.push_back({message.role.c_str(), content.c_str()});
  }
  return out;
}

std::expected<std::string, std::string> apply_chat_template(
    const char* chat_template, const std::vector<llama_chat_message>& messages, bool add_ass) {
  std::size_t total = 0;
  for (const llama_chat_message& m : messages) total += std::char_traits<char>::length(m.content);
  // First guess at the rendered size is twice the content bytes plus 256 for template markup,
  // capped at INT32_MAX because the length is passed as int32_t.
  std::string buf(std::min<std::size_t>(2 * total + 256, INT32_MAX), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int32_t n = llama_chat_apply_template(chat_template, messages.data(), messages.size(),
                                                add_ass, buf.data(),
                                                static_cast<int32_t>(buf.size()));
    if (n < 0) {
      return std::unexpected("apply template: llama.cpp cannot render this model's chat template");
    }
    // The call returns the full rendered length even when it did not fit: 900 bytes into a
    // 600-byte buffer returns 900, the buffer grows to 900 and the second attempt fits.
    if (static_cast<std::size_t>(n) <= buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(static_cast<std::size_t>(n));
  }
  return std::unexpected("apply template: the rendered prompt kept growing");
}

bool any_system_message_ends_with(const std::vector<ChatMessage>& messages,
                                  std::string_view line) {
  return std::any_of(messages.begin(), messages.end(), [&](const ChatMessage& m) {
    return m.role == "system" && ends_with_line(m.content, line);
  });
}

}  // namespace

// Walks back from the end, skipping lines that are blank after trimming. For "hi\n/think\n\n" the
// candidates are "", "" and then "/think", which matches; a text with no non-blank line gives
// false.
bool ends_with_line(std::string_view text, std::string_view line) {
  while (true) {
    const std::size_t newline = text.rfind('\n');
    const std::string_view candidate =
        trim_unicode_white_space(newline == std::string_view::npos ? text : text.substr(newline + 1));
    if (!candidate.empty()) return candidate == line;
    if (newline == std::string_view::npos) return false;
    text = text.substr(0, newline);
  }
}

bool ends_with_think_line(std::string_view text) { return ends_with_line(text, kThinkLine); }

std::string apply_no_think(std::uint64_t n_params, std::string_view text) {
  // Left unchanged for a parameter count of 0, for counts above kSmallModelMaxParams, or when the
  // text already ends with a /think line.
  if (n_params == 0 || n_params > kSmallModelMaxParams || ends_with_think_line(text)) {
    return std::string(text);
  }
  const std::string_view t = trim_end(text);
  // An existing /no_think last line is not repeated. "Be brief.\n" becomes "Be brief.\n/no_think"
  // and "" becomes "/no_think"; in this branch trailing white space is dropped.
  if (trim_unicode_white_space(last_line(t)) == kNoThinkLine) return std::string(t);
  if (!t.empty()) return std::string(t) + "\n" + std::string(kNoThinkLine);
  return std::string(kNoThinkLine);
}

void apply_system_message_rule(std::uint64_t n_params, std::vector<ChatMessage>& messages) {
  // Only the first system message is changed; later ones keep their text.
  for (ChatMessage& message : messages) {
    if (message.role == "system") {
      message.content = apply_no_think(n_params, message.content);
      return;
    }
  }
  // apply_no_think("") gives "/no_think" for small models and "" otherwise, so a system message is
  // inserted only when there is a line to carry.
  std::string content = apply_no_think(n_params, "");
  if (!content.empty()) messages.insert(messages.begin(), {"system", std::move(content)});
}

bool is_gemma4(std::string_view architecture) { return architecture == "gemma4"; }

bool is_qwen3_family(std::string_view architecture) {
  return architecture == "qwen3" || architecture == "qwen35" || architecture == "qwen35moe";
}

std::string strip_assistant_thinking(std::string_view architecture, std::string_view role,
                                     std::string_view content) {
  // Only Qwen 3 family assistant turns change. Everything up to the last "</think>" goes, along
  // with the newlines after it, then anything from a remaining "<think>" on. So
  // "<think>x</think>\n\nHi" gives "Hi" and "Hi<think>draft" gives "Hi".
  if (!is_qwen3_family(architecture) || role != "assistant") return std::string(content);
  constexpr std::string_view kClose = "</think>";
  if (const std::size_t close = content.rfind(kClose); close != std::string_view::npos) {
    content.remove_prefix(close + kClose.size());
    while (content.starts_with('\n')) content.remove_prefix(1);
  }
  return std::string(content.substr(0, content.find("<think>")));
}

std::optional<std::string> model_meta_text(const llama_model* model, const char* key) {
  std::string buf(256, '\0');
  int32_t n = llama_model_meta_val_str(model, key, buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  // The call returns the value's full length, as snprintf does, so a result of 256 or more means
  // the value was cut. The buffer then grows to that length plus one for the terminator and is
  // read again.
  if (static_cast<std::size_t>(n) >= buf.size()) {
    buf.resize(static_cast<std::size_t>(n) + 1);
    n = llama_model_meta_val_str(model, key, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

ChatModelFacts read_chat_model_facts(const llama_model* model) {
  ChatModelFacts facts;
  facts.model = model;
  // An absent architecture becomes "", which matches none of the architecture checks.
  facts.architecture = model_meta_text(model, "general.architecture").value_or("");
  facts.add_bos = model_meta_text(model, "tokenizer.ggml.add_bos_token");
  // The nullptr name asks for the model's default template; the result is null when there is none,
  // which build_prompt_tokens refuses.
  facts.chat_template = llama_model_chat_template(model, nullptr);
  facts.bos = llama_vocab_bos(llama_model_get_vocab(model));
  return facts;
}

std::expected<void, std::string> apply_bos_rule(std::vector<llama_token>& tokens,
                                                std::string_view architecture,
                                                const std::optional<std::string>& add_bos,
                                                llama_token bos) {
  if (architecture != "llama" && architecture != "gemma3") return {};
  // A nullopt add_bos compares unequal to "true", so models without the key get no BOS; a BOS
  // already in front is not added twice.
  if (add_bos != "true") return {};
  if (bos < 0) {
    return std::unexpected("The model declares a BOS token but no valid token is available.");
  }
  if (tokens.empty() || tokens.front() != bos) tokens.insert(tokens.begin(), bos);
  return {};
}

std::expected<std::vector<llama_token>, std::string> tokenize_prompt_text(
    const llama_vocab* vocab, std::string_view text) {
  // The two extra token slots allocated below must still fit in int32_t.
  if (text.size() > static_cast<std::size_t>(INT32_MAX) - 2) {
    return std::unexpected("the text is too long to tokenise");
  }
  const auto text_len = static_cast<int32_t>(text.size());
  // Starts with room for the text length plus two tokens. When that is short, llama_tokenize
  // returns the needed count negated: -3000 resizes to 3000 and retries. INT32_MIN is not taken as
  // a size.
  std::vector<llama_token> tokens(text.size() + 2);
  int32_t n = llama_tokenize(vocab, text.data(), text_len, tokens.data(),
                             static_cast<int32_t>(tokens.size()), false, true);
  if (n < 0 && n != INT32_MIN) {
    tokens.resize(static_cast<std::size_t>(-static_cast<int64_t>(n)));
    n = llama_tokenize(vocab, text.data(), text_len, tokens.data(),
                       static_cast<int32_t>(tokens.size()), false, true);
  }
  if (n < 0) return std::unexpected("llama.cpp could not tokenise the text");
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

std::expected<std::vector<llama_token>, std::string> build_prompt_tokens(
    const ChatModelFacts& facts, const std::vector<ChatMessage>& messages, std::size_t start) {
  if (facts.chat_template == nullptr) {
    return std::unexpected("chat template: the model has no built-in chat template");
  }
  // A start past the end is clamped, giving an empty message range.
  start = std::min(start, messages.size());
  std::vector<std::string> contents;
  // Converted before the renderer is chosen, so NUL bytes are refused for Gemma 4 too, whose
  // renderer reads `messages` directly.
  auto chat = to_llama_messages(facts.architecture, messages, start, messages.size(), contents);
  if (!chat) return std::unexpected(chat.error());

  std::string prompt;
  if (is_gemma4(facts.architecture)) {
    const bool think = any_system_message_ends_with(messages, kThinkLine);
    auto rendered = render_gemma4_prompt(messages, start, think);
    if (!rendered) return std::unexpected("apply template: " + rendered.error());
    prompt = std::move(*rendered);
  } else {
    // add_ass true appends the assistant generation prompt.
    auto rendered = apply_chat_template(facts.chat_template, *chat, true);
    if (!rendered) return std::unexpected(rendered.error());
    prompt = std::move(*rendered);
  }

  if (is_qwen3_family(facts.architecture) && any_system_message_ends_with(messages, kNoThinkLine) &&
      !prompt.ends_with("</think>\n\n")) {
    prompt += kQwen3NoThinkSuffix;
  }

  auto tokens = tokenize_prompt_text(llama_model_get_vocab(facts.model), prompt);
  if (!tokens) return std::unexpected("tokenize: " + tokens.error());
  if (auto bos = apply_bos_rule(*tokens, facts.architecture, facts.add_bos, facts.bos); !bos) {
    return std::unexpected(bos.error());
  }
  return tokens;
}

std::optional<std::vector<llama_token>> checkpoint_prompt_tokens(
    const llama_model* model, const std::vector<ChatMessage>& messages, std::size_t count) {
  // count must name at least one existing message.
  if (count == 0 || count > messages.size()) return std::nullopt;
  const ChatModelFacts facts = read_chat_model_facts(model);
  if (is_gemma4(facts.architecture) || facts.chat_template == nullptr) return std::nullopt;
  std::vector<std::string> contents;
  auto chat = to_llama_messages(facts.architecture, messages, 0, count, contents);
  if (!chat) return std::nullopt;
  // add_ass false ends the prefix after the last message, without the generation prompt that
  // build_prompt_tokens adds.
  auto prompt = apply_chat_template(facts.chat_template, *chat, false);
  if (!prompt) return std::nullopt;
  auto tokens = tokenize_prompt_text(llama_model_get_vocab(model), *prompt);
  if (!tokens) return std::nullopt;
  if (!apply_bos_rule(*tokens, facts.architecture, facts.add_bos, facts.bos)) return std::nullopt;
  return std::move(*tokens);
}

}  // namespace ostrand
