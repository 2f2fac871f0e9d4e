/*
 * Turns catalog licence fields into one display label, and ranks GGUF file paths by their
 * quantisation tag. license_label normalises one identifier through a fixed table, the "other"
 * case and a llama prefix rule. row_license_label decides which of a row's three licence fields
 * feed it, falling back to the bare given label or to kUnknownLicenseLabel. quant_rank upper-cases
 * a path and returns the rank of the first tag of kQuantTags that it contains.
 */
#include "labels/labels.h"

#include <array>
#include <utility>

#include "labels/unicode_case.h"
#include "text_util.h"

namespace ostrand {
namespace {

using Json = nlohmann::json;

// Keys are lower case because license_label lowers the trimmed identifier before comparing;
// "unknown" maps to the full "License: unknown" label, not a bare name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kLicenseTable{{
    {"mit", "MIT"},
    {"apache-2.0", "Apache-2.0"},
    {"gpl-2.0", "GPL-2.0"},
    {"gpl-3.0", "GPL-3.0"},
    {"gpl-3.0-only", "GPL-3.0-only"},
    {"gpl-3.0-or-later", "GPL-3.0-or-later"},
    {"lgpl-3.0", "LGPL-3.0"},
    {"agpl-3.0", "AGPL-3.0"},
    {"mpl-2.0", "MPL-2.0"},
    {"bsd-2-clause", "BSD-2-Clause"},
    {"bsd-3-clause", "BSD-3-Clause"},
    {"cc0-1.0", "CC0-1.0"},
    {"cc-by-4.0", "CC-BY-4.0"},
    {"cc-by-sa-4.0", "CC-BY-SA-4.0"},
    {"cc-by-nc-4.0", "CC-BY-NC-4.0"},
    {"llama-3", "Llama-3"},
    {"llama-3.1", "Llama-3.1"},
    {"llama-3.2", "Llama-3.2"},
    {"unknown", kUnknownLicenseLabel},
}};

// Tags in preference order; the first one a path contains decides its rank.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 14> kQuantTags{{
    {"Q4_K_M", 0},
    {"Q4_K_S", 1},
    {"Q4_0", 2},
    {"Q4_1", 3},
    {"Q5_K_M", 4},
    {"Q5_K_S", 5},
    {"Q5_0", 6},
    {"Q6_K", 7},
    {"Q8_0", 8},
    {"IQ4", 9},
    {"Q3_K", 10},
    {"Q2_K", 11},
    {"F16", 12},
    {"F32", 14},
}};

constexpr std::uint32_t kAuxiliaryFileRank = 99;
constexpr std::uint32_t kUntaggedRank = 50;
constexpr std::string_view kLabelPrefix = "License: ";
constexpr std::string_view kNoLicenseListed = "No license listed";

// Gives an empty string for a non-object, a missing key or a non-string value, so callers treat
// all three as a blank field.
std::string text_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string license_label(std::string_view identifier, std::optional<std::string_view> name) {
  std::string_view trimmed = trim_unicode_white_space(identifier);
  if (trimmed.empty()) return std::string(kUnknownLicenseLabel);
  std::string key = ascii_lower(trimmed);
  if (key == "other") {
    std::string_view other = name ? trim_unicode_white_space(*name) : std::string_view();
    return std::string(other.empty() ? kUnknownLicenseLabel : other);
  }
  for (const auto& [table_key, label] : kLicenseTable) {
    if (key == table_key) return std::string(label);
  }
  // Example: "Llama3.2-Community" lowers to "llama3.2-community" and matches no table key, so the
  // result is "L" plus "lama3.2-Community", keeping the rest as given.
  if (key.starts_with("llama2.") || key.starts_with("llama3.")) {
    return "L" + std::string(trimmed.substr(1));
  }
  return std::string(trimmed);
}

std::string row_license_label(const Json& row) {
  std::string identifier = text_field(row, "license");
  if (row.is_object()) {
    auto name = row.find("licenseName");
    if (name != row.end() && name->is_string()) {
      return license_label(identifier, name->get_ref<const std::string&>());
    }
  }
  std::string given_text = text_field(row, "licenseLabel");
  std::string_view given = trim_unicode_white_space(given_text);
  std::optional<std::string_view> given_name;
  if (given.starts_with(kLabelPrefix) && given != kUnknownLicenseLabel) {
    given_name = given.substr(kLabelPrefix.size());
  }
  if (!trim_unicode_white_space(identifier).empty()) return license_label(identifier, given_name);
  // With no identifier, the given label itself is normalised: "License: MIT" strips to "MIT" and
  // returns "MIT". Blank labels and "No license listed" fall through to the unknown label.
  if (!given.empty() && given != kNoLicenseListed) {
    std::string_view bare = given.starts_with(kLabelPrefix) ? given.substr(kLabelPrefix.size()) : given;
    return license_label(bare, std::nullopt);
  }
  return std::string(kUnknownLicenseLabel);
}

std::uint32_t quant_rank(std::string_view path) {
  std::string upper = unicode_upper(path);
  if (upper.find("MMPROJ") != std::string::npos || upper.find("VOCAB") != std::string::npos) {
    return kAuxiliaryFileRank;
  }
  // Table order settles a path with several tags: one holding both "Q4_0" and "Q8_0" gets 2. The
  // match ignores case, so "q4_k_m" ranks 0, and "IQ4_XS" matches only "IQ4" for 9.
  for (const auto& [tag, rank] : kQuantTags) {
    if (upper.find(tag) != std::string::npos) return rank;
  }
  return kUntaggedRank;
}

}  // namespace ostrand
