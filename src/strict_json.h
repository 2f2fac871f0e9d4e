// The JSON reader for every record the program reads back: a repeated key in any object
// makes the document invalid (nlohmann-json alone would keep the last one silently),
// nothing but white space may surround the value, and a leading byte-order mark (which
// nlohmann-json alone would skip) is refused. Reading takes O(n log n) time in the number of
// members, however the text is shaped, so answers and state files from outside cannot stall
// the program; nesting depth costs heap, not stack.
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

#include "private_files.h"
#include "private_read.h"

namespace ostrand {

// Objects come back as nlohmann::json, whose members live in a std::map: lookups are
// logarithmic and members iterate in byte order of their keys, not in document order. Records
// whose output order matters are printed from their own fields, never from a parsed value.
std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);

// A record is a JSON object, or a JSON array of its field values in declaration order.
// Looks up field `index` (named `names[index]`) in either form; nullptr when absent.
// Unknown keys are simply never asked for.
const nlohmann::json* record_field(const nlohmann::json& record,
                                   std::span<const std::string_view> names, std::size_t index);

// The whole content of the file at `path`; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// A JSON object file of the data directory mapping keys to records, each read by `parse`
// (which returns an optional record). The file is read through open_private_file with a cap
// of kMaxStateFileBytes; a missing, refused (a link, a FIFO, a device, a file of someone
// else), oversized or unreadable file, a file in a directory that check_data_dir refuses
// (where the program would not write it either), invalid JSON, or any record that does not
// parse makes the whole file count as empty.
template <typename Parse>
auto read_json_record_map(const std::filesystem::path& path, Parse parse)
    -> std::map<std::string,
                typename std::invoke_result_t<Parse, const nlohmann::json&>::value_type> {
  using Record = typename std::invoke_result_t<Parse, const nlohmann::json&>::value_type;
  auto text = read_private_text(path, kMaxStateFileBytes);
  // The directory is checked only once its file was read, so a read never creates it.
  if (!text || !check_data_dir(path.parent_path())) return {};
  auto doc = parse_strict_json(*text);
  if (!doc || !doc->is_object()) return {};
  std::map<std::string, Record> records;
  for (const auto& [key, value] : doc->items()) {
    auto record = parse(value);
    if (!record) return {};
    // Both maps walk their keys in the same order, so each insertion goes at the end.
    records.emplace_hint(records.end(), key, std::move(*record));
  }
  return records;
}

}  // namespace ostrand
