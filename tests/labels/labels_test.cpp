/*
 * Table-driven checks of license_label, row_license_label and quant_rank, then direct checks of
 * unicode_upper and unicode_lower. Each table row pairs an input with its expected result. Each
 * loop streams the input into the failure message, so a failing row identifies itself.
 */
#include "labels/labels.h"

#include <gtest/gtest.h>

#include "labels/unicode_case.h"

namespace ostrand {
namespace {

using Json = nlohmann::json;

TEST(LicenseLabel, IdentifiersAndNames) {
  struct Case {
    std::string identifier;
    std::optional<std::string> name;
    std::string label;
  };
  // The rows show several rules. Known identifiers get one canonical spelling whatever their case
  // or surrounding whitespace. Unrecognised ones come back trimmed. Empty, blank or unknown input
  // gives the unknown label. A name counts only beside other, in any case, and only when it is not
  // blank once trimmed.
  const Case cases[] = {
      {"mit", std::nullopt, "MIT"},
      {"  Apache-2.0\t", std::nullopt, "Apache-2.0"},
      {"APACHE-2.0", std::nullopt, "Apache-2.0"},
      {"gpl-3.0-or-later", std::nullopt, "GPL-3.0-or-later"},
      {"CC-BY-NC-4.0", std::nullopt, "CC-BY-NC-4.0"},
      {"llama-3.2", std::nullopt, "Llama-3.2"},
      {"unknown", std::nullopt, "License: unknown"},
      {"isc", std::nullopt, "isc"},
      {" Custom Thing ", std::nullopt, "Custom Thing"},
      {"", std::nullopt, "License: unknown"},
      {"   ", std::nullopt, "License: unknown"},
      {"other", std::string("  My Licence "), "My Licence"},
      {"Other", std::string("   "), "License: unknown"},
      {"other", std::nullopt, "License: unknown"},
      {"llama3.1", std::nullopt, "Llama3.1"},
      {"LLAMA3.1", std::nullopt, "LLAMA3.1"},
      {"llama2.7b", std::nullopt, "Llama2.7b"},
      {"llama4.0", std::nullopt, "llama4.0"},
      {"mit", std::string("ignored"), "MIT"},
  };
  for (const auto& c : cases) {
    // The optional string_view points into the row's own string, which lives in the const array
    // for the whole loop.
    std::optional<std::string_view> name;
    if (c.name) name = *c.name;
    EXPECT_EQ(license_label(c.identifier, name), c.label) << "identifier '" << c.identifier << "'";
  }
}

// A license that is not a string, or is blank, falls back to licenseLabel with its License: prefix
// stripped. With license set to other, licenseName wins, and a label without that prefix gives the
// unknown label. The same bare label with no license field is kept as it is.
TEST(LicenseLabel, RowObjects) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"license":"mit"})", "MIT"},
      {R"({"licenseLabel":"License: MIT"})", "MIT"},
      {R"({"licenseLabel":"  License: MIT  "})", "MIT"},
      {R"({"licenseLabel":"No license listed"})", "License: unknown"},
      {R"({"licenseLabel":"License: unknown"})", "License: unknown"},
      {R"({"license":"other","licenseLabel":"License: Acme Research Terms"})",
       "Acme Research Terms"},
      {R"({"license":"other","licenseLabel":"License: unknown"})", "License: unknown"},
      {R"({"license":"other","licenseLabel":"Acme"})", "License: unknown"},
      {R"({"license":"other","licenseName":" Named ","licenseLabel":"License: Ignored"})", "Named"},
      {R"({"license":"apache-2.0","licenseName":"x"})", "Apache-2.0"},
      {R"({"licenseName":"x"})", "License: unknown"},
      {R"({"licenseLabel":"Bespoke"})", "Bespoke"},
      {R"({"licenseLabel":"License: llama3.2"})", "Llama3.2"},
      {R"({"license":7,"licenseLabel":"License: MIT"})", "MIT"},
      {R"({"license":"  ","licenseLabel":"License: MIT"})", "MIT"},
      {R"({})", "License: unknown"},
      {R"([])", "License: unknown"},
  };
  for (const auto& [text, label] : cases) {
    EXPECT_EQ(row_license_label(Json::parse(text)), label) << text;
  }
}

// Ranks follow the tag table from 0 upward. The mmproj and ggml-vocab files get 99. 50 is the rank
// when no tag is found, the empty path included.
TEST(QuantRank, PathsRankByFirstTagInTableOrder) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"model-Q4_K_M.gguf", 0},
      {"model-q4_k_s.gguf", 1},
      {"model.Q4_0.gguf", 2},
      {"model.Q4_1.gguf", 3},
      {"m-Q5_K_M.gguf", 4},
      {"m-Q5_K_S.gguf", 5},
      {"m-Q5_0.gguf", 6},
      {"m-Q6_K.gguf", 7},
      {"m-q8_0.gguf", 8},
      {"m-IQ4_XS.gguf", 9},
      {"m-Q3_K_L.gguf", 10},
      {"m-Q2_K.gguf", 11},
      {"m-BF16.gguf", 12},
      {"m-f32.gguf", 14},
      {"mmproj-model-F16.gguf", 99},
      {"ggml-vocab-llama.gguf", 99},
      {"model.gguf", 50},
      {"", 50},
      // Table order decides, not position in the path.
      {"Q8_0/model-Q4_K_M.gguf", 0},
      // Full upper-casing: the ligature and the long s become ASCII letters.
      {"model-\xEF\xAC\x80" "16.gguf", 12},
      {"model-q4_k_\xC5\xBF.gguf", 1},
      {"\xC4\xB1q4_xs.gguf", 9},
  };
  for (const auto& [path, rank] : cases) EXPECT_EQ(quant_rank(path), rank) << path;
}

// Case mapping can change the length of the text: upper-casing yields the extra letter in STRASSE,
// and lower-casing the two-byte capital yields three bytes.
TEST(UnicodeCase, MapsBeyondAscii) {
  EXPECT_EQ(unicode_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(unicode_upper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");  // Kelvin sign
  EXPECT_EQ(unicode_upper("a\xFF" "b"), "A\xFF" "B");  // invalid bytes are kept
}

}  // namespace
}  // namespace ostrand
