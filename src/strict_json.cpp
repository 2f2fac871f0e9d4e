#include "strict_json.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace ostrand {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Builds the document like nlohmann's own DOM parser, but refuses a key that its object
// already holds. Each key takes its slot in the object's map when it is read, so the check
// for a repeat and the insertion are one logarithmic lookup. The open containers live on a
// heap stack (nlohmann's SAX parser does not recurse either), so deep nesting cannot
// overflow the thread's stack.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (!put(Json::object())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool key(string_t& k) {
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    auto [slot, inserted] = members.try_emplace(std::move(k));
    if (!inserted) {
      error_ = "repeated key \"" + slot->first + "\"";
      return false;
    }
    slot_ = &slot->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!put(Json::array())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // An array element is appended; an object member fills the slot its key made. A value is
  // put only while its container is open, and a container's elements are added only while
  // no child of it is open, so the pointers on the stack stay valid.
  bool put(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
    } else if (stack_.back()->is_object()) {
      *slot_ = std::move(value);
      last_ = slot_;
    } else {
      auto& array = stack_.back()->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      last_ = &array.back();
    }
    return true;
  }

  Json root_;
  Json* last_ = nullptr;
  Json* slot_ = nullptr;
  std::vector<Json*> stack_;
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text) {
  // nlohmann skips a leading UTF-8 byte-order mark on its own; a JSON text may begin only
  // with white space, so a reader that allows the mark strips it before calling this.
  if (text.starts_with(kUtf8ByteOrderMark)) return std::unexpected("byte-order mark before JSON");
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? "invalid JSON" : builder.error());
  return builder.take();
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

const nlohmann::json* record_field(const nlohmann::json& record,
                                   std::span<const std::string_view> names, std::size_t index) {
  if (record.is_object()) {
    auto it = record.find(names[index]);
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array() && index < record.size()) return &record[index];
  return nullptr;
}

}  // namespace ostrand
