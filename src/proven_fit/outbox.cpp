/*
 * Keeps the proven-fit outbox, a JSON file of queued run reports with per-day send counters and a
 * key seed that is replaced once it is 30 days old. read_outbox and parse_outbox turn the file
 * into an Outbox, and any damaged, oversized or refused file reads as a fresh default Outbox.
 * enqueue_run_report and rotate_outbox_key change the outbox in memory, while outbox_to_json and
 * write_outbox store it back with its members in a fixed order. Day texts are compared as day
 * numbers through day_number. outbox_lock hands out one mutex shared by every caller in the
 * process.
 */
#include "proven_fit/outbox.h"

#include <charconv>
#include <limits>
#include <string>
#include <unordered_set>

#include "atomic_json.h"
#include "private_read.h"
#include "text_util.h"

namespace ostrand {
namespace {

constexpr const char* kOutboxFile = "proven-fit-outbox.json";
// Fifty reports of a few hundred bytes each and the counters: a file far larger than this
// was not written by us.
constexpr std::size_t kMaxOutboxBytes = 4u << 20;

struct Invalid {};

// Accepts an optional leading plus followed by decimal digits only. Empty text, trailing
// characters or a negative value give none.
std::optional<std::int64_t> parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size() || value < 0) return std::nullopt;
  return value;
}

// The inverse of the days-to-civil conversion, with 400-year eras counted from 0000-03-01.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counting years from March puts the leap day at the end of the year, and the result counts days
  // from 1970-01-01. For example, 1970-01-01 gives y 1969, era 4, yoe 369, mp 10, doy 306 and doe
  // 135080, and 4·146097 + 135080 − 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string text_field(const nlohmann::json& v) {
  if (!v.is_string()) throw Invalid{};
  return v.get<std::string>();
}

std::uint64_t unsigned_field(const nlohmann::json& v, std::uint64_t max) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) throw Invalid{};
  return v.get<std::uint64_t>();
}

void set_field(Outbox& out, std::size_t index, const nlohmann::json& v) {
  switch (index) {
    case 0: out.key_seed_hex = text_field(v); break;
    case 1: out.key_day = text_field(v); break;
    case 2:
      if (!v.is_array()) throw Invalid{};
      // Queued reports are kept as arbitrary JSON values, and their content is not checked here.
      out.queue.assign(v.begin(), v.end());
      break;
    case 3: out.day = text_field(v); break;
    case 4:
      out.sent_today = static_cast<std::uint32_t>(
          unsigned_field(v, std::numeric_limits<std::uint32_t>::max()));
      break;
    case 5:
      if (!v.is_object()) throw Invalid{};
      // Each count must be an unsigned integer that fits in 32 bits. A single bad count rejects
      // the whole outbox through Invalid.
      for (const auto& [key, count] : v.items()) {
        out.per_file_today[key] = static_cast<std::uint32_t>(
            unsigned_field(count, std::numeric_limits<std::uint32_t>::max()));
      }
      break;
    case 6: out.last_sent_secs = unsigned_field(v, std::numeric_limits<std::uint64_t>::max()); break;
    default: break;
  }
}

}  // namespace

std::optional<std::int64_t> day_number(std::string_view day_text) {
  std::int64_t parts[3];
  std::size_t count = 0;
  std::size_t start = 0;
  // Splits on dashes into exactly three numeric parts, each at most 1e9. Month and day are not
  // range-checked. For example, 2024-01-05 gives {2024, 1, 5}, while 2024-01 or 2024--05 gives
  // none.
  for (;;) {
    std::size_t dash = day_text.find('-', start);
    std::string_view piece = day_text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    // A fourth piece is refused before it is parsed, so parts never receives more than three
    // values.
    if (count == 3) return std::nullopt;
    auto value = parse_part(piece);
    if (!value || *value > 1'000'000'000) return std::nullopt;
    parts[count++] = *value;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 3) return std::nullopt;
  return days_from_civil(parts[0], parts[1], parts[2]);
}

std::mutex& outbox_lock() {
  // A function-local static, built on the first call and then returned as the same mutex to every
  // caller.
  static std::mutex lock;
  return lock;
}

Outbox parse_outbox(std::string_view text) {
  // nlohmann would skip a leading byte-order mark; the outbox is plain JSON, which may begin
  // only with white space, so such a file reads as damaged.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  // Members of the outbox itself may not repeat; inside "perFileToday" and the queued reports
  // a repeated key keeps its later value, as nlohmann's own parser does.
  bool repeated_top_level_key = false;
  std::unordered_set<std::string> top_keys;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      // Keys at depth 1 are the outbox's own members. Keys inside queued reports or perFileToday
      // sit deeper and are not tracked.
      repeated_top_level_key |= !top_keys.insert(parsed.get_ref<const std::string&>()).second;
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  // A parse error or a repeated member gives a default Outbox rather than an error, so a damaged
  // file starts a new outbox.
  if (doc.is_discarded() || repeated_top_level_key) return {};
  Outbox out;
  try {
    if (doc.is_object()) {
      static constexpr std::string_view kKeys[] = {"keySeedHex", "keyDay",       "queue",
                                                   "day",        "sentToday",    "perFileToday",
                                                   "lastSentSecs"};
      for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        auto it = doc.find(std::string(kKeys[i]));
        if (it != doc.end()) set_field(out, i, *it);
      }
    } else if (doc.is_array() && doc.size() <= 7) {
      // The array form lists the fields in kKeys order and may stop early. More than seven
      // elements rejects the document above.
      for (std::size_t i = 0; i < doc.size(); ++i) set_field(out, i, doc[i]);
    } else {
      return {};
    }
  } catch (const Invalid&) {
    return {};
  }
  return out;
}

Outbox read_outbox(const std::filesystem::path& data_dir) {
  auto text = read_private_text(data_dir / kOutboxFile, kMaxOutboxBytes);
  if (!text) return {};
  return parse_outbox(*text);
}

void rotate_outbox_key(Outbox& outbox, std::string_view today,
                       std::span<const std::uint8_t, 32> bytes) {
  auto now = day_number(today);
  auto made = day_number(outbox.key_day);
  // The subtraction is unsigned, so a key day later than today wraps to a huge value and forces a
  // new key. For example, with a key day of 100, today 129 keeps the key and today 130 replaces
  // it. A seed that is not 64 characters long is always replaced.
  if (now && made && outbox.key_seed_hex.size() == 64 &&
      static_cast<std::uint64_t>(*now) - static_cast<std::uint64_t>(*made) <= 29) {
    return;
  }
  outbox.key_seed_hex = lower_hex(bytes.data(), bytes.size());
  outbox.key_day = std::string(today);
}

bool enqueue_run_report(Outbox& outbox, nlohmann::json report, std::string_view today) {
  // A new day resets both send counters, but the queue itself is kept.
  if (outbox.day != today) {
    outbox.day = std::string(today);
    outbox.sent_today = 0;
    outbox.per_file_today.clear();
  }
  std::string file;
  // Reports without a string sha256 all count under the empty file name.
  if (auto it = report.find("sha256"); it != report.end() && it->is_string()) {
    file = it->get<std::string>();
  }
  auto found = outbox.per_file_today.find(file);
  const std::uint32_t count = found == outbox.per_file_today.end() ? 0 : found->second;
  // Three limits apply: the total queued, the reports for this file today, and queued plus sent
  // today. A refused report leaves every counter unchanged.
  if (outbox.queue.size() >= kOutboxQueueLimit || count >= kOutboxPerModelPerDay ||
      outbox.queue.size() + outbox.sent_today >= kOutboxPerDay) {
    return false;
  }
  outbox.per_file_today[file] = count + 1;
  outbox.queue.push_back(std::move(report));
  return true;
}

nlohmann::ordered_json outbox_to_json(const Outbox& outbox) {
  // ordered_json keeps members in insertion order, so the file lists them in kKeys order.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["keySeedHex"] = outbox.key_seed_hex;
  doc["keyDay"] = outbox.key_day;
  doc["queue"] = nlohmann::ordered_json::array();
  // nlohmann::json keeps object keys sorted, so every report prints in byte order.
  for (const auto& report : outbox.queue) doc["queue"].push_back(nlohmann::ordered_json(report));
  doc["day"] = outbox.day;
  doc["sentToday"] = outbox.sent_today;
  doc["perFileToday"] = nlohmann::ordered_json::object();
  for (const auto& [file, count] : outbox.per_file_today) doc["perFileToday"][file] = count;
  doc["lastSentSecs"] = outbox.last_sent_secs;
  return doc;
}

std::expected<void, IoError> write_outbox(const std::filesystem::path& data_dir,
                                          const Outbox& outbox) {
  // Hands the document to write_json_atomic with the pretty layout and the qz_prefix temporary
  // name.
  return write_json_atomic(data_dir / kOutboxFile, outbox_to_json(outbox), JsonLayout::pretty,
                           TempName::qz_prefix);
}

}  // namespace ostrand
