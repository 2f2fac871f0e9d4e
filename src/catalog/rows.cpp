/*
 * Reads the catalog service's JSON answer into CatalogRow and CatalogFile values and prints them
 * back as JSON. parse_catalog_answer checks the answer's flags, builds each row with
 * build_catalog_row and orders the rows by readiness. build_catalog_row derives readiness, a
 * fallback purpose and the chosen GGUF file that the fit code later weighs. The json_* readers
 * each accept one exact JSON type and treat anything else as absent. catalog_row_json and
 * catalog_file_json print with an order-keeping JSON type, so members appear in the order they are
 * assigned.
 */
#include <algorithm>
#include <array>
#include <tuple>

#include "catalog/catalog.h"
#include "labels/labels.h"
#include "labels/unicode_case.h"
#include "strict_json.h"
#include "text_util.h"

namespace ostrand {
namespace {

// Answers are read as parsed; the printed forms keep their members in the fixed order.
using Json = nlohmann::json;
using Printed = nlohmann::ordered_json;

// The retry delay named in the error when an empty degraded answer gives none.
constexpr std::uint64_t kDefaultDegradedRetrySeconds = 5;
constexpr std::size_t kSha256HexLength = 64;

constexpr std::string_view kPurposeImages = "Makes pictures from a few words.";
constexpr std::string_view kPurposeCode = "Describe what you need. Get code to try.";
constexpr std::string_view kPurposeChat =
    "Chat with it. Ask questions, get explanations, draft anything.";
constexpr std::string_view kPurposeSearch = "Helps other models search and sort your documents.";
constexpr std::string_view kPurposeSpeech = "Turns speech into written words.";
constexpr std::string_view kPurposeUnknown =
    "Device compatibility is unknown. Open it to see what it does.";

// The member `key` of `object`, or nullptr when `object` is no object or lacks it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool text_equals(const Json& object, std::string_view key, std::string_view expected) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() &&
         value->get_ref<const std::string&>() == expected;
}

// A non-blank purpose from the answer wins as given, untrimmed. Otherwise the lowercased task
// picks a fixed text. For text generation or conversation, any tag containing "code", such as
// "coder", picks the code text. An empty or unlisted task gets kPurposeUnknown.
std::string purpose_of(const Json& object, const std::string& task,
                       const std::vector<std::string>& tags) {
  const Json* given = member(object, "purpose");
  if (given != nullptr && given->is_string()) {
    const auto& text = given->get_ref<const std::string&>();
    if (!trim_unicode_white_space(text).empty()) return text;
  }
  const std::string kind = unicode_lower(task);
  if (kind == "text-to-image") return std::string(kPurposeImages);
  if (kind == "text-generation" || kind == "conversational") {
    bool code = std::any_of(tags.begin(), tags.end(),
                            [](const std::string& tag) { return tag.find("code") != std::string::npos; });
    return std::string(code ? kPurposeCode : kPurposeChat);
  }
  if (kind == "text2text-generation") return std::string(kPurposeChat);
  if (kind == "feature-extraction" || kind == "sentence-similarity") {
    return std::string(kPurposeSearch);
  }
  if (kind == "automatic-speech-recognition") return std::string(kPurposeSpeech);
  return std::string(kPurposeUnknown);
}

// True only when the hosting object reports a positive count of mirrored files and a positive byte
// total; a missing, negative or non-integer value gives false.
bool bytes_on_storage(const Json& object) {
  const Json* hosting = member(object, "hosting");
  if (hosting == nullptr || !hosting->is_object()) return false;
  auto files = json_integer_field(*hosting, "mirroredFiles");
  auto bytes = json_integer_field(*hosting, "mirroredBytes");
  return files && bytes && *files > 0 && *bytes > 0;
}

// Entries without a path are dropped; a missing or non-array member gives an empty list.
std::vector<CatalogFile> sample_files_of(const Json& object) {
  std::vector<CatalogFile> files;
  const Json* array = member(object, "sampleFiles");
  if (array == nullptr || !array->is_array()) return files;
  for (const Json& element : *array) {
    if (auto file = sample_file_from_json(element)) files.push_back(std::move(*file));
  }
  return files;
}

// An empty optional prints as JSON null, so the member is always present.
Printed optional_json(const std::optional<std::uint64_t>& value) {
  return value ? Printed(*value) : Printed(nullptr);
}
Printed optional_json(const std::optional<std::string>& value) {
  return value ? Printed(*value) : Printed(nullptr);
}

}  // namespace

// The unknown case falls through to the shared return, which also covers any value outside the
// listed enumerators.
std::string_view fit_class_name(FitClass fit_class) {
  switch (fit_class) {
    case FitClass::fits: return "fits";
    case FitClass::tight: return "tight";
    case FitClass::streams: return "streams";
    case FitClass::cluster: return "cluster";
    case FitClass::tooBig: return "tooBig";
    case FitClass::unknown: break;
  }
  return "unknown";
}

std::string_view readiness_name(Readiness readiness) {
  switch (readiness) {
    case Readiness::ready: return "ready";
    case Readiness::blocked: return "blocked";
    case Readiness::unknown: break;
  }
  return "unknown";
}

std::string json_text_field(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return {};
  return value->get<std::string>();
}

std::optional<std::uint64_t> json_integer_field(const Json& object, std::string_view key) {
  // The reader keeps non-negative integers as unsigned; "-0", fractions, exponents and
  // integers beyond 64 bits arrive as other number types.
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// Only a JSON true counts; a missing member, false, or a non-boolean such as "true" or 1 gives
// false.
bool json_flag(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Only string elements are kept, in order; build_catalog_row uses this for tags.
std::vector<std::string> collect_catalog_files(const Json& array) {
  std::vector<std::string> texts;
  if (!array.is_array()) return texts;
  for (const Json& element : array) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

// True when serve_verdict.freshness is the string "stale"; text_equals gives false for a verdict
// that is not an object.
bool serve_verdict_stale(const Json& object) {
  const Json* verdict = member(object, "serve_verdict");
  return verdict != nullptr && text_equals(*verdict, "freshness", "stale");
}

bool row_quality_flagged(const Json& object) {
  return json_flag(object, "partial") || json_flag(object, "degraded") ||
         json_flag(object, "stale") || serve_verdict_stale(object);
}

// A file or row is flagged by scanState "flagged" or by any scanLabel that is not null, even an
// empty string.
bool scan_flagged(const Json& object) {
  if (text_equals(object, "scanState", "flagged")) return true;
  const Json* label = member(object, "scanLabel");
  return label != nullptr && !label->is_null();
}

// An explicit readiness of ready, unknown or blocked wins outright, even on a flagged row.
// Otherwise the first present member decides, checked in order: downloadReady,
// hosting.downloadReady, downloadReadyHint, and downloadable when consider_downloadable is set. If
// that member is not a boolean the result is unknown, and the later members are not tried. A
// quality flag on the row or on the whole answer turns a boolean into unknown.
Readiness download_readiness(const Json& object, const Json& outer, bool consider_downloadable) {
  const Json* stated = member(object, "readiness");
  if (stated != nullptr && stated->is_string()) {
    const auto& text = stated->get_ref<const std::string&>();
    if (text == "ready") return Readiness::ready;
    if (text == "unknown") return Readiness::unknown;
    if (text == "blocked") return Readiness::blocked;
  }
  const Json* flag = member(object, "downloadReady");
  if (flag == nullptr) {
    if (const Json* hosting = member(object, "hosting")) flag = member(*hosting, "downloadReady");
  }
  if (flag == nullptr) flag = member(object, "downloadReadyHint");
  if (flag == nullptr && consider_downloadable) flag = member(object, "downloadable");
  if (flag == nullptr || !flag->is_boolean()) return Readiness::unknown;
  if (row_quality_flagged(object) || row_quality_flagged(outer)) return Readiness::unknown;
  return flag->get<bool>() ? Readiness::ready : Readiness::blocked;
}

bool readiness_uncertain(const Json& object) {
  if (row_quality_flagged(object)) return true;
  const Json* status = member(object, "status");
  if (status != nullptr && status->is_string()) {
    // Any of these status texts makes readiness uncertain.
    static constexpr std::array<std::string_view, 5> kUncertain{"stale", "partial", "unknown",
                                                                "degraded", "unconfirmed"};
    const auto& text = status->get_ref<const std::string&>();
    if (std::find(kUncertain.begin(), kUncertain.end(), text) != kUncertain.end()) return true;
  }
  return text_equals(object, "readiness", "unknown") || json_flag(object, "unconfirmed");
}

// Among files whose format is gguf in any ASCII case, picks the lowest (quant_rank of the path,
// size) pair: the rank decides first, then the smaller file. Because the comparison is strict, the
// first of equal keys wins. Returns a pointer into `files`, or nullptr when no file is gguf.
const CatalogFile* pick_gguf_file(std::span<const CatalogFile> files) {
  const CatalogFile* best = nullptr;
  std::tuple<std::uint32_t, std::uint64_t> best_key{};
  for (const CatalogFile& file : files) {
    if (ascii_lower(file.format) != "gguf") continue;
    std::tuple<std::uint32_t, std::uint64_t> key{quant_rank(file.path), file.size_bytes};
    if (best == nullptr || key < best_key) {
      best = &file;
      best_key = key;
    }
  }
  return best;
}

CatalogFile copy_catalog_file(const CatalogFile& file) { return file; }

// Sample files carry no sha256 or download URL. A missing or empty path rejects the entry, and a
// missing size reads as 0.
std::optional<CatalogFile> sample_file_from_json(const Json& object) {
  CatalogFile file;
  file.path = json_text_field(object, "path");
  if (file.path.empty()) return std::nullopt;
  file.size_bytes = json_integer_field(object, "sizeBytes").value_or(0);
  file.format = json_text_field(object, "format");
  file.scan_flagged = scan_flagged(object);
  return file;
}

std::optional<CatalogFile> catalog_file_from_json(bool downloadable, const Json& object) {
  CatalogFile file;
  file.path = json_text_field(object, "path");
  if (file.path.empty()) return std::nullopt;
  // The hash is lowercased and kept only when its length is exactly 64 bytes; its characters are
  // not checked.
  if (const Json* sha = member(object, "sha256"); sha != nullptr && sha->is_string()) {
    std::string lower = unicode_lower(sha->get_ref<const std::string&>());
    if (lower.size() == kSha256HexLength) file.sha256 = std::move(lower);
  }
  // The first of the two keys that holds a string supplies the URL.
  for (std::string_view key : {"downloadUrl", "verifiedDownloadUrl"}) {
    const Json* url = member(object, key);
    if (url != nullptr && url->is_string()) {
      file.download_url = url->get<std::string>();
      break;
    }
  }
  file.size_bytes = json_integer_field(object, "sizeBytes").value_or(0);
  file.format = json_text_field(object, "format");
  file.scan_flagged = scan_flagged(object);
  const Json* ready = member(object, "downloadReady");
  bool not_ready = ready != nullptr && ready->is_boolean() && !ready->get<bool>();
  // The URL is dropped, but the file is kept, when the row is not downloadable, readiness is
  // uncertain, downloadReady is false or readiness is blocked.
  if (!downloadable || readiness_uncertain(object) || not_ready ||
      text_equals(object, "readiness", "blocked")) {
    file.download_url.reset();
  }
  return file;
}

// A row needs a non-empty id. `answer` is the whole response and is read only for its quality
// flags.
std::optional<CatalogRow> build_catalog_row(const Json& object, const Json& answer) {
  CatalogRow row;
  row.id = json_text_field(object, "id");
  if (row.id.empty()) return std::nullopt;
  if (const Json* tags = member(object, "tags")) row.tags = collect_catalog_files(*tags);
  row.task = json_text_field(object, "task");
  row.readiness = download_readiness(object, answer, true);
  row.bytes_on_storage = bytes_on_storage(object);
  row.sample_files = sample_files_of(object);
  // A chosen GGUF file of size 0 leaves file_size_bytes and file_name empty. The fit rule then
  // marks the row unknown, and the fit request sends no file name for it.
  if (const CatalogFile* chosen = pick_gguf_file(row.sample_files);
      chosen != nullptr && chosen->size_bytes != 0) {
    row.file_size_bytes = chosen->size_bytes;
    row.file_name = chosen->path;
  }
  // This must follow the tags and task assignments, which it reads.
  row.purpose = purpose_of(object, row.task, row.tags);
  row.name = json_text_field(object, "name");
  row.owner = json_text_field(object, "owner");
  row.repo = json_text_field(object, "repo");
  row.license = json_text_field(object, "license");
  row.license_label = row_license_label(object);
  row.scan_flagged = scan_flagged(object);
  row.size_bytes = json_integer_field(object, "sizeBytes");
  row.download_ready_hint = row.readiness == Readiness::ready;
  return row;
}

std::expected<CatalogAnswer, std::string> parse_catalog_answer(std::string_view bytes) {
  auto parsed = parse_strict_json(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& answer = *parsed;
  const Json* rows = member(answer, "rows");
  if (rows == nullptr || !rows->is_array()) return std::unexpected(std::string("no rows"));

  CatalogAnswer result;
  result.partial = json_flag(answer, "partial");
  result.degraded = json_flag(answer, "degraded");
  result.stale = json_flag(answer, "stale");
  result.retry_after_seconds = json_integer_field(answer, "retryAfterSeconds");
  // An empty row list is an error only when the answer also says it is partial, degraded, stale or
  // retryable. For example, retryAfterSeconds 30 gives "degraded catalog answer (retry after 30
  // s)", and a missing value gives 5.
  if (rows->empty() &&
      (result.partial || result.degraded || result.stale || json_flag(answer, "retryable"))) {
    return std::unexpected(
        "degraded catalog answer (retry after " +
        std::to_string(result.retry_after_seconds.value_or(kDefaultDegradedRetrySeconds)) + " s)");
  }
  // Without a total, the count is the number of row elements, including any later dropped for
  // lacking an id.
  result.total = json_integer_field(answer, "total").value_or(rows->size());
  result.rows.reserve(rows->size());
  for (const Json& element : *rows) {
    if (auto row = build_catalog_row(element, answer)) result.rows.push_back(std::move(*row));
  }
  // stable_sort orders the rows by Readiness's declared order and keeps the service's order among
  // rows of equal readiness.
  std::stable_sort(result.rows.begin(), result.rows.end(),
                   [](const CatalogRow& a, const CatalogRow& b) { return a.readiness < b.readiness; });
  return result;
}

// A missing fit prints as null; the source member is written only when the fit has one.
void write_fit_json(Printed& object, const std::optional<FitEstimate>& fit) {
  if (!fit) {
    object["fit"] = nullptr;
    return;
  }
  Printed value = Printed::object();
  value["class"] = fit_class_name(fit->fit_class);
  value["needsBytes"] = optional_json(fit->needs_bytes);
  value["machineBytes"] = fit->machine_bytes;
  if (fit->source) value["source"] = *fit->source;
  object["fit"] = std::move(value);
}

Printed catalog_file_json(const CatalogFile& file) {
  Printed object = Printed::object();
  object["path"] = file.path;
  object["sizeBytes"] = file.size_bytes;
  object["sha256"] = optional_json(file.sha256);
  object["format"] = file.format;
  object["downloadUrl"] = optional_json(file.download_url);
  write_fit_json(object, file.fit);
  object["scanFlagged"] = file.scan_flagged;
  return object;
}

// The member order here is the printed order.
Printed catalog_row_json(const CatalogRow& row) {
  Printed object = Printed::object();
  object["id"] = row.id;
  object["name"] = row.name;
  object["owner"] = row.owner;
  object["repo"] = row.repo;
  object["task"] = row.task;
  object["purpose"] = row.purpose;
  object["license"] = row.license;
  object["licenseLabel"] = row.license_label;
  object["scanFlagged"] = row.scan_flagged;
  object["sizeBytes"] = optional_json(row.size_bytes);
  object["downloadReadyHint"] = row.download_ready_hint;
  object["readiness"] = readiness_name(row.readiness);
  object["bytesOnStorage"] = row.bytes_on_storage;
  object["tags"] = row.tags;
  object["fileSizeBytes"] = optional_json(row.file_size_bytes);
  object["fileName"] = optional_json(row.file_name);
  Printed files = Printed::array();
  for (const CatalogFile& file : row.sample_files) files.push_back(catalog_file_json(file));
  object["sampleFiles"] = std::move(files);
  write_fit_json(object, row.fit);
  object["firstSeenEpoch"] = optional_json(row.first_seen_epoch);
  return object;
}

// Keeps only letters, digits, '-', '.', '_' and '~'. Every other byte, including each byte of a
// multibyte UTF-8 character, becomes %XX in uppercase hex; for example, "a b,c" becomes
// "a%20b%2Cc".
std::string percent_encode_query(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                byte == '~';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace ostrand
