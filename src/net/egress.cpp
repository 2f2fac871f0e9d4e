/*
 * Writes the egress ledger, where each outgoing request is described by one compact JSON line
 * appended to egress.jsonl. Each kind maps through the kKinds table to its ledger text and a
 * "what" template. append_egress_record checks the directory and fills the template with the
 * caller's value. It then redacts the destination and description, renders the line with
 * egress_line and appends it under a process-wide mutex.
 */
#include "net/egress.h"

#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "atomic_json.h"
#include "diagnostics/redact.h"

namespace ostrand {

namespace {

// One row per EgressKind: the kind's ledger text and its description template, whose "{}" takes
// the caller's value.
struct KindInfo {
  std::string_view text;
  std::string_view what;
};

// In enumeration order. The quotes are U+201C / U+201D and the apostrophe U+2019.
constexpr KindInfo kKinds[] = {
    {"update-check", "update check (\u201Cnewer than {}?\u201D)"},
    {"catalog", "the model list"},
    {"model-request", "a model request or its status (no chat text)"},
    {"serve-check", "checking a download will work ({})"},
    {"download", "downloading {}"},
    {"fingerprint-lookup", "a file\u2019s fingerprint, to find it in the catalog"},
    {"crash-report", "a crash report you chose to send ({})"},
    {"remote-connection", "your paired computer: {}"},
    {"public-research", "a public source URL you approved (no private files or chat)"},
    {"always-on", "your always-on box: {}"},
    {"run-report", "how a local model ran: {}"},
};

// Replaces only the first "{}"; a template without one comes back unchanged and the value is
// dropped. Example: "downloading {}" with "x.bin" gives "downloading x.bin".
std::string fill_template(std::string_view templ, std::string_view value) {
  auto at = templ.find("{}");
  if (at == std::string_view::npos) return std::string(templ);
  std::string out(templ.substr(0, at));
  out += value;
  out += templ.substr(at + 2);
  return out;
}

// Only appends to egress.jsonl hold it, so that whole lines never interleave.
std::mutex& ledger_lock() {
  // A function-local static, so the mutex is built on first use and shared by every caller in the
  // process.
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string_view egress_kind_text(EgressKind kind) {
  // The enum's underlying value indexes kKinds directly, so enumerators and table rows must stay
  // in the same order.
  return kKinds[static_cast<std::size_t>(kind)].text;
}

std::string_view egress_what_template(EgressKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].what;
}

std::string egress_line(const EgressRecord& record) {
  nlohmann::ordered_json line;
  line["ts"] = record.ts;
  line["destination"] = record.destination;
  line["kind"] = std::string(egress_kind_text(record.kind));
  line["what"] = record.what;
  // Indent -1 keeps the JSON on one line; invalid UTF-8 in a field is replaced instead of
  // throwing.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<EgressRecord, IoError> append_egress_record(const std::filesystem::path& path,
                                                          std::string_view destination,
                                                          EgressKind kind, std::string_view value) {
  if (path.has_parent_path()) {
    if (auto dir = check_data_dir(path.parent_path()); !dir) return std::unexpected(dir.error());
  }
  EgressRecord record;
  record.ts = utc_date_time_now();
  record.destination = redact(destination);
  record.kind = kind;
  // Redaction runs after filling, so the caller's value is redacted together with the template
  // text.
  record.what = redact(fill_template(egress_what_template(kind), value));
  const std::string line = egress_line(record);

  // Taken only after the line is built, so formatting and redaction stay outside the lock.
  std::lock_guard<std::mutex> hold(ledger_lock());
  auto file = open_private_file(path, /*write=*/true, /*append=*/true);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_all(file->get(), line); !written) {
    return std::unexpected(written.error());
  }
  // Releases the file handle while the lock is still held.
  file->reset();
  return record;
}

}  // namespace ostrand
