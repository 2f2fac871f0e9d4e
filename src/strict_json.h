// The JSON reader for every record the program reads back: a repeated key in any object
// makes the document invalid (nlohmann-json alone would keep the last one silently),
// nothing but white space may surround the value, and a leading byte-order mark (which
// nlohmann-json alone would skip) is refused.
#pragma once

#include <expected>
#include <optional>
#include <span>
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

}  // namespace ostrand
