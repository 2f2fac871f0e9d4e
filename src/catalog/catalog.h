// The catalog answer as rows: the record types that the catalog and download commands print,
// and the JSON readers they share (readiness, file entries, text fields). Readers take the
// strict reader's nlohmann::json; the printed forms are nlohmann::ordered_json, built from the
// records' own fields in their fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrand {

// The order is the wire order of the enum; names are what the commands print.
enum class FitClass : std::uint8_t { fits, tight, streams, cluster, tooBig, unknown };
std::string_view fit_class_name(FitClass fit_class);

// The fit source written by the fit service; the local rule leaves the source empty.
inline constexpr std::string_view kFitServiceSource = "catalog-fit-service.v1";

struct FitEstimate {
  std::optional<std::uint64_t> needs_bytes;
  std::optional<std::string> source;
  std::uint64_t machine_bytes = 0;
  FitClass fit_class = FitClass::unknown;

  bool operator==(const FitEstimate&) const = default;
};

// Rows are sorted by this value: ready first.
enum class Readiness : std::uint8_t { ready, unknown, blocked };
std::string_view readiness_name(Readiness readiness);

struct CatalogFile {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;  // 64 lower-case characters when present
  std::string format;
  std::optional<std::string> download_url;
  std::optional<FitEstimate> fit;  // never set for files
  bool scan_flagged = false;

  bool operator==(const CatalogFile&) const = default;
};

struct CatalogRow {
  std::string id;
  std::string name;
  std::string owner;
  std::string repo;
  std::string task;
  std::string purpose;
  std::string license;
  std::string license_label;
  bool scan_flagged = false;
  std::optional<std::uint64_t> size_bytes;
  bool download_ready_hint = false;
  Readiness readiness = Readiness::unknown;
  bool bytes_on_storage = false;
  std::vector<std::string> tags;
  // The preferred GGUF sample file (pick_gguf_file), absent when none has a known size.
  std::optional<std::uint64_t> file_size_bytes;
  std::optional<std::string> file_name;
  std::vector<CatalogFile> sample_files;
  std::optional<FitEstimate> fit;
  std::optional<std::uint64_t> first_seen_epoch;  // never filled from an answer
};

struct CatalogSummary {
  std::string fetched_at;
  std::uint64_t fetched_at_epoch = 0;
  std::uint64_t total = 0;
  std::vector<CatalogRow> rows;
  std::optional<std::string> query;  // as the user gave it, untrimmed
  bool partial = false;
  bool degraded = false;
  bool stale = false;
  std::optional<std::uint64_t> retry_after_seconds;
};

struct CatalogAnswer {
  std::uint64_t total = 0;
  std::vector<CatalogRow> rows;  // stably sorted by readiness
  // The answer's own quality flags, for the summary.
  bool partial = false;
  bool degraded = false;
  bool stale = false;
  std::optional<std::uint64_t> retry_after_seconds;
};

// The search answer as rows. Errors: the JSON parser's message, "no rows", or
// "degraded catalog answer (retry after {} s)" for an empty answer flagged as incomplete.
std::expected<CatalogAnswer, std::string> parse_catalog_answer(std::string_view bytes);

// One row of the answer; nullopt when its "id" is missing or empty.
std::optional<CatalogRow> build_catalog_row(const nlohmann::json& row,
                                            const nlohmann::json& answer);

// Readiness from "readiness", else from the first of the downloadReady flags present,
// downgraded to unknown when the object or the outer answer is flagged as low quality.
Readiness download_readiness(const nlohmann::json& object,
                             const nlohmann::json& outer, bool consider_downloadable);
// Whether a download plan's (or file's) readiness cannot be trusted yet.
bool readiness_uncertain(const nlohmann::json& object);
bool row_quality_flagged(const nlohmann::json& object);
bool serve_verdict_stale(const nlohmann::json& object);
bool scan_flagged(const nlohmann::json& object);

// The preferred GGUF file: smallest (quant_rank of the path, size), the earlier on ties;
// nullptr when no file has the format gguf (ASCII case ignored).
const CatalogFile* pick_gguf_file(std::span<const CatalogFile> files);
CatalogFile copy_catalog_file(const CatalogFile& file);

// A catalog row's sample file: no digest, no URL. nullopt when the path is empty.
std::optional<CatalogFile> sample_file_from_json(const nlohmann::json& object);
// A download plan's file; its URL is dropped unless `downloadable` and the file's own
// readiness allow it. nullopt when the path is empty.
std::optional<CatalogFile> catalog_file_from_json(bool downloadable,
                                                  const nlohmann::json& object);

// Field readers of the answers: the string value unchanged, else "".
std::string json_text_field(const nlohmann::json& object, std::string_view key);
// A number written as a non-negative integer that fits in 64 bits, else nullopt.
std::optional<std::uint64_t> json_integer_field(const nlohmann::json& object,
                                                std::string_view key);
// A boolean value, else false.
bool json_flag(const nlohmann::json& object, std::string_view key);
// The string elements of an array, in order; other elements are skipped.
std::vector<std::string> collect_catalog_files(const nlohmann::json& array);

// Sets the member "fit" of `object`: null without a fit, else class, needsBytes,
// machineBytes and (only when present) source, in that order.
void write_fit_json(nlohmann::ordered_json& object, const std::optional<FitEstimate>& fit);
// The printed forms of a file and a row, members in their fixed order.
nlohmann::ordered_json catalog_file_json(const CatalogFile& file);
nlohmann::ordered_json catalog_row_json(const CatalogRow& row);

// Percent-encodes every byte except ASCII letters, digits and "-._~" (upper-case hex).
std::string percent_encode_query(std::string_view text);

}  // namespace ostrand
