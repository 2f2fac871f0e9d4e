// The egress ledger: one line in egress.jsonl before anything is sent over the network.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "private_files.h"

namespace ostrand {

enum class EgressKind : std::uint8_t {
  update_check,
  catalog,
  model_request,
  serve_check,
  download,
  fingerprint_lookup,
  crash_report,
  remote_connection,
  public_research,
  always_on,
  run_report,
};

// "update-check", "catalog", ... as written to the ledger.
std::string_view egress_kind_text(EgressKind kind);
// The kind's "what" template; "{}" stands for the caller's value text.
std::string_view egress_what_template(EgressKind kind);

struct EgressRecord {
  std::string ts;
  std::string destination;  // redacted
  EgressKind kind = EgressKind::catalog;
  std::string what;  // the template filled with the value, redacted
};

// The compact JSON line of `record` (keys ts, destination, kind, what) with its line feed.
std::string egress_line(const EgressRecord& record);

// Composes the record for (destination, kind, value) and appends its line to the ledger at
// `path` through open_private_file, under the process-wide ledger lock. The ledger's
// directory passes check_data_dir first. Nothing is written on failure.
std::expected<EgressRecord, IoError> append_egress_record(const std::filesystem::path& path,
                                                          std::string_view destination,
                                                          EgressKind kind, std::string_view value);

}  // namespace ostrand
