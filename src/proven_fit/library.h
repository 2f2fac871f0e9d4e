// The application's model and answer library (library.json), as this program reads it. The
// program never writes it; run reports read it to find out whether a model is a checked one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrand {

struct ModelRow {
  std::string id;
  std::string name;
  std::string path;
  std::string added_at;
  bool checked = false;
  bool app_managed = false;
  std::string purpose;
  std::optional<std::string> license_label;
  bool scan_flagged = false;
  std::optional<std::string> sha256;
  std::optional<std::string> expected_sha256;  // takes precedence over sha256
  std::optional<std::string> import_check;     // "matched" counts as a passed check
};

struct AnswerRecord {
  std::uint32_t record_version = 0;
  std::string id;
  std::string question;
  std::string answer_snippet;
  std::string answer_text;
  std::string program_name;
  std::string saved_at;
  std::string source_chat_id;
  std::string source_message_id;
};

struct DeletedItem {
  std::string deleted_at;
  std::variant<ModelRow, AnswerRecord> item;
};

struct Library {
  std::uint32_t schema_version = 1;
  std::vector<ModelRow> models;
  std::vector<AnswerRecord> answers;
  std::vector<DeletedItem> deleted;
};

// Parses a library document. Every record may be an object (unknown keys skipped, a repeated
// key refused) or an array of its fields in declaration order. The error says why.
std::expected<Library, std::string> parse_library(std::string_view text);

// Reads "library.json" in `data_dir`. A missing file is the empty library. The file is
// opened as a private file of ours and read up to a size bound; a file that fails that check
// reads as missing.
std::expected<Library, std::string> read_library(const std::filesystem::path& data_dir);

}  // namespace ostrand
