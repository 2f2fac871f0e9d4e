// The catalog's two fixed vocabularies: the licence label shown for a row, and the
// quantisation rank that decides which GGUF file of a row is preferred.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrand {

inline constexpr std::string_view kUnknownLicenseLabel = "License: unknown";

// The canonical spelling of a licence identifier (case and surrounding white space ignored);
// "other" shows the trimmed `name`; llama2.* / llama3.* get a capital L; anything else comes
// back trimmed but otherwise unchanged.
std::string license_label(std::string_view identifier, std::optional<std::string_view> name);

// The label of a catalog row object, from its "license", "licenseName" and "licenseLabel".
std::string row_license_label(const nlohmann::json& row);

// Smaller is preferred: 0 for Q4_K_M up to 14 for F32, 50 for a path with no known tag and 99
// for projector and vocabulary files.
std::uint32_t quant_rank(std::string_view path);

}  // namespace ostrand
