// The JSON reader for every record the program reads back: a repeated key in any object
// makes the document invalid (nlohmann-json alone would keep the last one silently),
// nothing but white space may surround the value, and a leading byte-order mark (which
// nlohmann-json alone would skip) is refused.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrand {

// Members keep their document order.
std::expected<nlohmann::ordered_json, std::string> parse_strict_json(std::string_view text);

// A record is a JSON object, or a JSON array of its field values in declaration order.
// Looks up field `index` (named `names[index]`) in either form; nullptr when absent.
// Unknown keys are simply never asked for.
const nlohmann::ordered_json* record_field(const nlohmann::ordered_json& record,
                                           std::span<const std::string_view> names,
                                           std::size_t index);

// The whole content of the file at `path`; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// A JSON object file mapping keys to records, each read by `parse` (which returns an
// optional record). A missing or unreadable file, invalid JSON, or any record that does not
// parse makes the whole file count as empty.
template <typename Parse>
auto read_json_record_map(const std::filesystem::path& path, Parse parse)
    -> std::map<std::string,
                typename std::invoke_result_t<Parse, const nlohmann::ordered_json&>::value_type> {
  using Record = typename std::invoke_result_t<Parse, const nlohmann::ordered_json&>::value_type;
  auto text = read_whole_file(path);
  if (!text) return {};
  auto doc = parse_strict_json(*text);
  if (!doc || !doc->is_object()) return {};
  std::map<std::string, Record> records;
  for (const auto& [key, value] : doc->items()) {
    auto record = parse(value);
    if (!record) return {};
    records[key] = std::move(*record);
  }
  return records;
}

}  // namespace ostrand
