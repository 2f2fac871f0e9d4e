/*
 * Turns library.json text into a Library, failing with a message at the first record that does not
 * fit. Record gives typed access to one JSON object or array, using an index into a field-name
 * table. Each getter either requires its field, supplies a fallback, or treats null as absent, and
 * throws Invalid on a wrong type. parse_library catches Invalid and returns its text, so
 * model_row, answer_record and deleted_item can simply stop at the first bad field. read_library
 * adds the file read and maps an absent or refused file to an empty library.
 */
#include "proven_fit/library.h"

#include <array>
#include <limits>

#include "private_read.h"
#include "strict_json.h"

namespace ostrand {
namespace {

using Json = nlohmann::json;

// library.json holds whole answer texts; anything far beyond this is not a library we wrote.
constexpr std::size_t kMaxLibraryBytes = 64u << 20;

// Thrown and caught only within this file. why reads, for example, model: missing "id".
struct Invalid {
  std::string why;
};

// One record, given as an object or as an array of its fields in declaration order.
class Record {
 public:
  // A Record holds references to value and names, so it must not outlive either; the name tables
  // below are static. An array may be shorter than names, and only a longer one is refused here.
  Record(const Json& value, std::span<const std::string_view> names, std::string_view what)
      : value_(value), names_(names), what_(what) {
    if (value.is_array() && value.size() > names.size()) {
      throw Invalid{std::string(what) + ": too many fields"};
    }
    if (!value.is_object() && !value.is_array()) {
      throw Invalid{std::string(what) + ": not an object or array"};
    }
  }

  // Delegates to record_field with this record's name table. Every caller treats a null result as
  // an absent field.
  const Json* find(std::size_t i) const { return record_field(value_, names_, i); }

  std::string text(std::size_t i) const {
    const Json* v = find(i);
    if (v == nullptr) throw missing(i);
    if (!v->is_string()) throw wrong(i);
    return v->get<std::string>();
  }
  std::string text_or(std::size_t i, std::string fallback) const {
    const Json* v = find(i);
    if (v == nullptr) return fallback;
    if (!v->is_string()) throw wrong(i);
    return v->get<std::string>();
  }
  // Both an absent field and JSON null read as no value. Any other non-string value throws.
  std::optional<std::string> optional_text(std::size_t i) const {
    const Json* v = find(i);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw wrong(i);
    return v->get<std::string>();
  }
  bool boolean(std::size_t i) const {
    const Json* v = find(i);
    if (v == nullptr) throw missing(i);
    if (!v->is_boolean()) throw wrong(i);
    return v->get<bool>();
  }
  bool boolean_or(std::size_t i, bool fallback) const {
    const Json* v = find(i);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) throw wrong(i);
    return v->get<bool>();
  }
  std::uint32_t u32(std::size_t i) const {
    const Json* v = find(i);
    if (v == nullptr) throw missing(i);
    return to_u32(*v, i);
  }
  std::uint32_t u32_or(std::size_t i, std::uint32_t fallback) const {
    const Json* v = find(i);
    return v == nullptr ? fallback : to_u32(*v, i);
  }
  // Returns a null pointer when the field is absent, and parse_library then leaves that list
  // empty.
  const Json* array(std::size_t i) const {
    const Json* v = find(i);
    if (v != nullptr && !v->is_array()) throw wrong(i);
    return v;
  }

 private:
  std::uint32_t to_u32(const Json& v, std::size_t i) const {
    // Integers only: a fraction, an exponent or a negative value is refused.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0) return 0;
    throw wrong(i);
  }
  Invalid missing(std::size_t i) const {
    return Invalid{std::string(what_) + ": missing \"" + std::string(names_[i]) + "\""};
  }
  Invalid wrong(std::size_t i) const {
    return Invalid{std::string(what_) + ": bad \"" + std::string(names_[i]) + "\""};
  }

  const Json& value_;
  std::span<const std::string_view> names_;
  std::string_view what_;
};

// The order in these tables is the field order of the array form, and it must match the indices
// that model_row, answer_record and parse_library pass.
constexpr std::array<std::string_view, 12> kModelFields = {
    "id",           "name",        "path",   "addedAt",        "checked",    "appManaged",
    "purpose",      "licenseLabel", "scanFlagged", "sha256", "expectedSha256", "importCheck"};
constexpr std::array<std::string_view, 9> kAnswerFields = {
    "recordVersion", "id",      "question",     "answerSnippet",  "answerText",
    "programName",   "savedAt", "sourceChatId", "sourceMessageId"};
constexpr std::array<std::string_view, 4> kLibraryFields = {"schemaVersion", "models", "answers",
                                                            "deleted"};

ModelRow model_row(const Json& value) {
  Record r(value, kModelFields, "model");
  ModelRow row;
  row.id = r.text(0);
  row.name = r.text(1);
  row.path = r.text(2);
  row.added_at = r.text(3);
  row.checked = r.boolean(4);
  row.app_managed = r.boolean(5);
  row.purpose = r.text_or(6, "");
  row.license_label = r.optional_text(7);
  row.scan_flagged = r.boolean_or(8, false);
  row.sha256 = r.optional_text(9);
  row.expected_sha256 = r.optional_text(10);
  row.import_check = r.optional_text(11);
  return row;
}

AnswerRecord answer_record(const Json& value) {
  Record r(value, kAnswerFields, "answer");
  AnswerRecord a;
  a.record_version = r.u32(0);
  a.id = r.text(1);
  a.question = r.text(2);
  a.answer_snippet = r.text(3);
  a.answer_text = r.text_or(4, "");
  a.program_name = r.text(5);
  a.saved_at = r.text(6);
  a.source_chat_id = r.text(7);
  a.source_message_id = r.text(8);
  return a;
}

// {"kind": ..., "deletedAt" (or "deleted_at"): ..., "item": ...}, keys in any order, or
// [kind, deletedAt, item].
DeletedItem deleted_item(const Json& value) {
  const Json* kind = nullptr;
  const Json* deleted_at = nullptr;
  const Json* item = nullptr;
  if (value.is_object()) {
    // Unknown keys are skipped. deletedAt and deleted_at share one slot, so giving both is refused
    // as a repeat.
    for (const auto& [key, v] : value.items()) {
      const Json** slot = nullptr;
      if (key == "kind") slot = &kind;
      if (key == "deletedAt" || key == "deleted_at") slot = &deleted_at;
      if (key == "item") slot = &item;
      if (slot == nullptr) continue;
      if (*slot != nullptr) throw Invalid{"deleted: field given twice"};
      *slot = &v;
    }
  } else if (value.is_array() && value.size() == 3) {
    // The array form must have exactly three elements, in the order kind, deletedAt, item.
    kind = &value[0];
    deleted_at = &value[1];
    item = &value[2];
  } else {
    throw Invalid{"deleted: not a deleted entry"};
  }
  if (kind == nullptr || !kind->is_string()) throw Invalid{"deleted: bad kind"};
  if (deleted_at == nullptr || !deleted_at->is_string()) throw Invalid{"deleted: bad deletedAt"};
  if (item == nullptr) throw Invalid{"deleted: missing item"};
  DeletedItem out;
  out.deleted_at = deleted_at->get<std::string>();
  // kind chooses which record reader parses item, so a bad item fails with that reader's message,
  // such as answer: missing "id".
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "model") {
    out.item = model_row(*item);
  } else if (k == "answer") {
    out.item = answer_record(*item);
  } else {
    throw Invalid{"deleted: unknown kind"};
  }
  return out;
}

}  // namespace

std::expected<Library, std::string> parse_library(std::string_view text) {
  // A UTF-8 byte-order mark at the start is dropped before the strict parse.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(doc.error());
  try {
    Record r(*doc, kLibraryFields, "library");
    Library library;
    // A missing schemaVersion reads as 1. The value is not compared against any supported version
    // here.
    library.schema_version = r.u32_or(0, 1);
    if (const Json* models = r.array(1)) {
      for (const auto& m : *models) library.models.push_back(model_row(m));
    }
    if (const Json* answers = r.array(2)) {
      for (const auto& a : *answers) library.answers.push_back(answer_record(a));
    }
    if (const Json* deleted = r.array(3)) {
      for (const auto& d : *deleted) library.deleted.push_back(deleted_item(d));
    }
    return library;
  } catch (const Invalid& invalid) {
    return std::unexpected(invalid.why);
  }
}

std::expected<Library, std::string> read_library(const std::filesystem::path& data_dir) {
  auto text = read_private_text(data_dir / "library.json", kMaxLibraryBytes);
  if (!text) {
    // Only an I/O failure is an error. A missing, oversized or refused file gives the empty
    // library, with schema version 1.
    if (text.error() == PrivateReadFailure::io) return std::unexpected("cannot read library");
    return Library{};
  }
  return parse_library(*text);
}

}  // namespace ostrand
