/*
 * Keeps the speed-receipts file in the data directory, a JSON object mapping a key of model
 * identity and plan hash to one measured receipt. record_speed_receipt reads every saved receipt
 * through parse_receipt, replaces or adds the one for its key, and rewrites the whole file
 * atomically with keys in ascending order. A plan's hash is the SHA-256 of load_params_json, which
 * fixes the field order and writes fixed values for the expected-speed section.
 */
#include "engine/llama/speed_receipts.h"

#include <array>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "atomic_json.h"
#include "strict_json.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {
namespace {

// parse_receipt reads fields by their index here, so reordering this array changes which variable
// gets which field.
constexpr std::array<std::string_view, 7> kReceiptFields = {
    "sha256", "planHash", "prefillMs", "decodeTokS", "coldStartS", "ssdMbps", "recordedAt"};

std::optional<SpeedReceipt> parse_receipt(const nlohmann::json& record) {
  const auto field = [&](std::size_t i) { return record_field(record, kReceiptFields, i); };
  const auto* sha = field(0);
  const auto* plan = field(1);
  const auto* prefill = field(2);
  const auto* decode = field(3);
  const auto* cold = field(4);
  const auto* ssd = field(5);
  const auto* recorded = field(6);
  // Every field but coldStartS is required with its JSON type; prefillMs must be an unsigned
  // integer, so a negative or fractional value drops the whole record.
  if (!sha || !sha->is_string() || !plan || !plan->is_string() || !prefill ||
      !prefill->is_number_unsigned() || !decode || !decode->is_number() || !ssd ||
      !ssd->is_number() || !recorded || !recorded->is_string()) {
    return std::nullopt;
  }
  // coldStartS may be missing or null, leaving the receipt's value empty; any other non-number
  // drops the record.
  if (cold && !cold->is_null() && !cold->is_number()) return std::nullopt;
  SpeedReceipt receipt;
  receipt.sha256 = sha->get<std::string>();
  receipt.planHash = plan->get<std::string>();
  receipt.prefillMs = prefill->get<std::uint64_t>();
  receipt.decodeTokS = decode->get<double>();
  if (cold && cold->is_number()) receipt.coldStartS = cold->get<double>();
  receipt.ssdMbps = ssd->get<double>();
  receipt.recordedAt = recorded->get<std::string>();
  return receipt;
}

// The saved receipts; any fault in the file, or a file that the private-file guard refuses or
// that exceeds kMaxStateFileBytes, makes it count as empty.
std::map<std::string, SpeedReceipt> read_receipts(const std::filesystem::path& data_dir) {
  return read_json_record_map(data_dir / kSpeedReceiptsFile, parse_receipt);
}

nlohmann::ordered_json receipt_json(const SpeedReceipt& receipt) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sha256"] = utf8_lossy(receipt.sha256);
  out["planHash"] = utf8_lossy(receipt.planHash);
  out["prefillMs"] = receipt.prefillMs;
  out["decodeTokS"] = receipt.decodeTokS;
  // A NaN or infinite cold start is written as null, which parse_receipt reads back as an empty
  // value instead of refusing the record.
  if (receipt.coldStartS && std::isfinite(*receipt.coldStartS)) {
    out["coldStartS"] = *receipt.coldStartS;
  } else {
    out["coldStartS"] = nullptr;
  }
  out["ssdMbps"] = receipt.ssdMbps;
  out["recordedAt"] = utf8_lossy(receipt.recordedAt);
  return out;
}

}  // namespace

std::string load_params_json(const LoadPlan& plan) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["nGpuLayers"] = plan.nGpuLayers;
  json["expertsOnCpu"] = plan.expertsOnCpu;
  json["mmap"] = plan.mmap;
  json["mlock"] = plan.mlock;
  json["nCtx"] = plan.nCtx;
  json["threads"] = plan.threads;
  json["prefillUbatch"] = plan.prefillUbatch;
  json["streamingExperts"] = plan.streamingExperts;
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  // Fixed values instead of the plan's own, so the expected speed never changes the plan hash and
  // plans differing only there share one receipt key.
  expected["low"] = 0.0;
  expected["high"] = 0.0;
  expected["source"] = "";
  json["expected"] = std::move(expected);
  return json.dump();
}

std::string load_plan_hash(const LoadPlan& plan) {
  std::string text;
  try {
    text = load_params_json(plan);
  } catch (const nlohmann::json::exception&) {
    // Every plan that fails to serialise therefore gets the same hash.
    text.clear();  // the hash of the empty input
  }
  return sha256_hex(text);
}

std::string speed_receipt_key(std::string_view identity, std::string_view plan_hash) {
  // The identity passes through utf8_lossy so the key is valid UTF-8; the plan hash is appended
  // unchanged after the "|" separator.
  return utf8_lossy(identity) + "|" + std::string(plan_hash);
}

std::expected<void, std::string> record_speed_receipt(const std::filesystem::path& data_dir,
                                                      const std::string& key,
                                                      const SpeedReceipt& receipt) {
  // A faulty or refused file reads as empty, so the rewrite then holds only this receipt.
  auto receipts = read_receipts(data_dir);
  receipts[key] = receipt;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  try {
    // std::map walks its keys in ascending byte order.
    for (const auto& [k, value] : receipts) doc[utf8_lossy(k)] = receipt_json(value);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // On a failed write its error text is returned and this receipt is not recorded.
  auto written = write_json_atomic(data_dir / kSpeedReceiptsFile, doc, JsonLayout::pretty,
                                   TempName::qz_prefix);
  if (!written) return std::unexpected(written.error().text);
  return {};
}

}  // namespace ostrand
