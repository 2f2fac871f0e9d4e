/*
 * Tests the catalog reader, which turns a catalog JSON answer into a CatalogAnswer: a total,
 * summary flags and rows sorted by readiness, each row with derived fields such as license label,
 * purpose, chosen file, scan flag and storage flag. The helpers behind those fields are also
 * called directly: download_readiness, readiness_uncertain, scan_flagged and
 * catalog_file_from_json. Each is checked against its result inside a full row. The writers for
 * fit and file JSON, query percent-encoding and the collection of file names are tested on their
 * own. The parse_ok and one_row helpers report failures without stopping the test, so the later
 * cases in a table still run.
 */
#include <gtest/gtest.h>

#include "catalog/catalog.h"

namespace ostrand {
namespace {

// Answers as the reader gives them; printed forms keep their members in order.
using Json = nlohmann::json;
using Printed = nlohmann::ordered_json;

// A failed parse is recorded as a non-fatal failure carrying the reader's own error text, and a
// default answer is returned so the caller can go on checking.
CatalogAnswer parse_ok(std::string_view text) {
  auto answer = parse_catalog_answer(text);
  // The conditional keeps error() from being called on a successful result.
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
  return answer ? std::move(*answer) : CatalogAnswer{};
}

// The row text is wrapped as {"rows":[...]} so that it goes through the full answer reader,
// including the dropping of unusable rows. Exactly one row must survive; otherwise an empty row is
// returned.
CatalogRow one_row(std::string_view row_json) {
  auto answer = parse_ok(R"({"rows":[)" + std::string(row_json) + "]}");
  EXPECT_EQ(answer.rows.size(), 1u);
  return answer.rows.empty() ? CatalogRow{} : answer.rows.front();
}

// With an empty rows array, a true degraded, partial, retryable or stale flag is an error naming
// the retry delay. An integer retryAfterSeconds is used (12), while 1.5 falls back to 5. A missing
// or non-array rows member, or a top-level array, gives "no rows".
TEST(CatalogAnswer, FailuresAndEmptyAnswers) {
  const std::pair<const char*, const char*> failures[] = {
      {R"({"rows":[],"degraded":true})", "degraded catalog answer (retry after 5 s)"},
      {R"({"rows":[],"partial":true,"retryAfterSeconds":12})",
       "degraded catalog answer (retry after 12 s)"},
      {R"({"rows":[],"retryable":true,"retryAfterSeconds":1.5})",
       "degraded catalog answer (retry after 5 s)"},
      {R"({"rows":[],"stale":true})", "degraded catalog answer (retry after 5 s)"},
      {R"({"total":3})", "no rows"},
      {R"({"rows":{}})", "no rows"},
      {R"([1,2])", "no rows"},
  };
  for (const auto& [text, error] : failures) {
    auto answer = parse_catalog_answer(text);
    ASSERT_FALSE(answer.has_value()) << text;
    EXPECT_EQ(answer.error(), error) << text;
  }
  // Malformed JSON only has to fail; its error text is not pinned down.
  EXPECT_FALSE(parse_catalog_answer("{").has_value());
  // A repeated key makes the whole answer invalid.
  EXPECT_FALSE(parse_catalog_answer(R"({"rows":[],"rows":[]})").has_value());

  // Flags that are false or not booleans ("yes") do not count, so an empty rows array reads as an
  // empty answer with total 0.
  auto empty = parse_ok(R"({"rows":[],"degraded":false,"retryable":"yes"})");
  EXPECT_EQ(empty.total, 0u);
  EXPECT_TRUE(empty.rows.empty());
}

// The default total counts the raw array before rows without a non-empty string id are dropped:
// four elements give a total of 4, while only the row with id "a" is kept.
TEST(CatalogAnswer, TotalDefaultsToRowCountIncludingDroppedRows) {
  auto answer = parse_ok(R"({"rows":[{"id":"a"},{"id":""},{"name":"x"},7]})");
  EXPECT_EQ(answer.total, 4u);
  ASSERT_EQ(answer.rows.size(), 1u);
  EXPECT_EQ(answer.rows[0].id, "a");
  EXPECT_EQ(parse_ok(R"({"total":120,"rows":[{"id":"a"}]})").total, 120u);
  // Only a non-negative integer total is taken; -1 and 2.0 both fall back to the row count, 1.
  EXPECT_EQ(parse_ok(R"({"total":-1,"rows":[{"id":"a"}]})").total, 1u);
  EXPECT_EQ(parse_ok(R"({"total":2.0,"rows":[{"id":"a"}]})").total, 1u);
}

TEST(CatalogAnswer, SummaryFlagsAreKept) {
  // stale is 1 rather than true, so it stays false; the absent degraded flag also reads false.
  auto answer = parse_ok(R"({"rows":[{"id":"a"}],"partial":true,"stale":1,"retryAfterSeconds":9})");
  EXPECT_TRUE(answer.partial);
  EXPECT_FALSE(answer.degraded);
  EXPECT_FALSE(answer.stale);
  EXPECT_EQ(answer.retry_after_seconds, 9u);
}

TEST(CatalogAnswer, RowsSortStablyByReadiness) {
  // The expected order is ready, then unknown, then blocked, keeping input order within each
  // group. Readiness comes either from the readiness string or from downloadReady or
  // downloadReadyHint, and a row with none of them is unknown.
  auto answer = parse_ok(R"({"rows":[
      {"id":"b1","readiness":"blocked"},
      {"id":"r1","readiness":"ready"},
      {"id":"u1","readiness":"unknown"},
      {"id":"b2","downloadReady":false},
      {"id":"r2","downloadReadyHint":true},
      {"id":"u2"}]})");
  std::vector<std::string> ids;
  for (const auto& row : answer.rows) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "u1", "u2", "b1", "b2"}));
  // r1 was made ready by its readiness string, not by a hint flag, yet its hint is set; u1 stayed
  // unknown and has no hint.
  EXPECT_TRUE(answer.rows[0].download_ready_hint);
  EXPECT_FALSE(answer.rows[2].download_ready_hint);
}

// download_readiness takes the row object, the outer answer and whether a "downloadable" member
// may count. The cases show several rules. Row-level stale does not undo readiness "ready". The
// string matches regardless of case. downloadReady false still blocks. A stale outer answer, a
// partial row or a stale serve_verdict turn flag-based answers into unknown.
TEST(DownloadReadiness, FlagsAndQualityOfRowAndAnswer) {
  struct Case {
    const char* object;
    const char* outer;
    bool consider_downloadable;
    Readiness expected;
  };
  // A hosting member that is not an object is passed over, so downloadReadyHint false decides in
  // that case. "downloadable" is honoured only when consider_downloadable is true.
  const Case cases[] = {
      {R"({"readiness":"ready","stale":true})", "{}", true, Readiness::ready},
      {R"({"readiness":"Ready","downloadReady":false})", "{}", true, Readiness::blocked},
      {R"({"downloadReady":true})", "{}", true, Readiness::ready},
      {R"({"downloadReady":true})", R"({"stale":true})", true, Readiness::unknown},
      {R"({"downloadReady":false})", R"({"stale":true})", true, Readiness::unknown},
      {R"({"downloadReady":false})", "{}", true, Readiness::blocked},
      {R"({"downloadReady":true,"partial":true})", "{}", true, Readiness::unknown},
      {R"({"downloadReady":true,"serve_verdict":{"freshness":"stale"}})", "{}", true,
       Readiness::unknown},
      {R"({"downloadReady":true})", R"({"serve_verdict":{"freshness":"fresh"}})", true,
       Readiness::ready},
      // The first flag present decides, even when it is no boolean.
      {R"({"downloadReady":null,"downloadReadyHint":true})", "{}", true, Readiness::unknown},
      {R"({"downloadReady":"true"})", "{}", true, Readiness::unknown},
      {R"({"hosting":{"downloadReady":true},"downloadReadyHint":false})", "{}", true,
       Readiness::ready},
      {R"({"hosting":[],"downloadReadyHint":false})", "{}", true, Readiness::blocked},
      {R"({"downloadable":true})", "{}", true, Readiness::ready},
      {R"({"downloadable":true})", "{}", false, Readiness::unknown},
      {"{}", "{}", true, Readiness::unknown},
  };
  for (const auto& c : cases) {
    // Each failure message names both the row object and the outer object, so the failing case can
    // be told apart.
    EXPECT_EQ(download_readiness(Json::parse(c.object), Json::parse(c.outer),
                                 c.consider_downloadable),
              c.expected)
        << c.object << " in " << c.outer;
  }
}

TEST(ReadinessUncertain, QualityStatusReadinessAndUnconfirmed) {
  // The cases show which inputs count as uncertain. degraded must be boolean true. The freshness
  // value must be exactly "stale", matched case-sensitively. status may be "unconfirmed" or
  // "partial", and readiness "unknown". unconfirmed must be the boolean true; the string "true" is
  // ignored.
  const std::pair<const char*, bool> cases[] = {
      {"{}", false},
      {R"({"degraded":true})", true},
      {R"({"serve_verdict":{"freshness":"stale"}})", true},
      {R"({"serve_verdict":{"freshness":"STALE"}})", false},
      {R"({"status":"unconfirmed"})", true},
      {R"({"status":"partial"})", true},
      {R"({"status":"ok"})", false},
      {R"({"readiness":"unknown"})", true},
      {R"({"readiness":"blocked"})", false},
      {R"({"unconfirmed":true})", true},
      {R"({"unconfirmed":"true"})", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(readiness_uncertain(Json::parse(text)), expected) << text;
  }
}

TEST(CatalogRow, FieldsOfAFullRow) {
  // The row's sampleFiles has three entries. The entry with an empty path is dropped. The README
  // entry is kept even though it has no size, which leaves two files.
  auto row = one_row(R"({
      "id":"acme/tiny","name":"Tiny","owner":"acme","repo":"tiny-gguf","task":"text-generation",
      "license":"apache-2.0","sizeBytes":0,"downloadReady":true,
      "hosting":{"mirroredFiles":2,"mirroredBytes":10},
      "tags":["chat",3,"gguf",null],
      "sampleFiles":[{"path":"tiny-Q8_0.gguf","sizeBytes":900,"format":"gguf","sha256":"ab"},
                     {"path":"","sizeBytes":1,"format":"gguf"},
                     {"path":"README.md","format":"md","scanState":"flagged"}]})");
  EXPECT_EQ(row.name, "Tiny");
  EXPECT_EQ(row.owner, "acme");
  EXPECT_EQ(row.repo, "tiny-gguf");
  // The license label is normalised from the lower-case id "apache-2.0".
  EXPECT_EQ(row.license_label, "Apache-2.0");
  // A sizeBytes of 0 is kept as 0 and is not treated as missing.
  EXPECT_EQ(row.size_bytes, 0u);
  EXPECT_EQ(row.readiness, Readiness::ready);
  // mirroredFiles 2 and mirroredBytes 10 are both above zero, which sets bytes_on_storage.
  EXPECT_TRUE(row.bytes_on_storage);
  // Non-string tags (3 and null) are dropped, and the string tags keep their order.
  EXPECT_EQ(row.tags, (std::vector<std::string>{"chat", "gguf"}));
  ASSERT_EQ(row.sample_files.size(), 2u);
  EXPECT_EQ(row.sample_files[0],
            (CatalogFile{"tiny-Q8_0.gguf", 900, std::nullopt, "gguf", std::nullopt, std::nullopt,
                         false}));
  // scanState "flagged" on the README entry sets that file's flag.
  EXPECT_TRUE(row.sample_files[1].scan_flagged);
  // The chosen file is the gguf entry that has a size, and its name and size are copied up to the
  // row.
  EXPECT_EQ(row.file_name, "tiny-Q8_0.gguf");
  EXPECT_EQ(row.file_size_bytes, 900u);
  EXPECT_FALSE(row.fit.has_value());
  EXPECT_FALSE(row.first_seen_epoch.has_value());
}

TEST(CatalogRow, BytesOnStorageNeedsBothCountsAboveZero) {
  // A zero count, a missing count or a count given as a string each leave bytes_on_storage false.
  EXPECT_FALSE(one_row(R"({"id":"a","hosting":{"mirroredFiles":2,"mirroredBytes":0}})")
                   .bytes_on_storage);
  EXPECT_FALSE(one_row(R"({"id":"a","hosting":{"mirroredFiles":2}})").bytes_on_storage);
  EXPECT_FALSE(one_row(R"({"id":"a","hosting":{"mirroredFiles":2,"mirroredBytes":"9"}})")
                   .bytes_on_storage);
}

TEST(CatalogRow, Purposes) {
  // The cases show how purpose is chosen. A blank purpose is ignored, while a non-blank one is
  // kept verbatim with its spaces. The task matches without regard to case ("TEXT-TO-IMAGE"), but
  // a leading space breaks the match. A code tag is matched case-sensitively, both as "code" and
  // inside "starcoder", and it turns text-generation into the code purpose. Anything unmatched, or
  // a non-string purpose, falls back to the generic text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a","purpose":"  ","task":"Text-Generation","tags":["llm","starcoder"]})",
       "Describe what you need. Get code to try."},
      {R"({"id":"a","task":"text-generation","tags":["Code"]})",
       "Chat with it. Ask questions, get explanations, draft anything."},
      {R"({"id":"a","task":"conversational","tags":["code"]})",
       "Describe what you need. Get code to try."},
      {R"({"id":"a","purpose":" Writes poems. ","task":"text-to-image"})", " Writes poems. "},
      {R"({"id":"a","task":"TEXT-TO-IMAGE"})", "Makes pictures from a few words."},
      {R"({"id":"a","task":"text2text-generation","tags":["code"]})",
       "Chat with it. Ask questions, get explanations, draft anything."},
      {R"({"id":"a","task":"sentence-similarity"})",
       "Helps other models search and sort your documents."},
      {R"({"id":"a","task":"feature-extraction"})",
       "Helps other models search and sort your documents."},
      {R"({"id":"a","task":"automatic-speech-recognition"})", "Turns speech into written words."},
      {R"({"id":"a","task":" text-generation"})",
       "Device compatibility is unknown. Open it to see what it does."},
      {R"({"id":"a","purpose":7})", "Device compatibility is unknown. Open it to see what it does."},
  };
  for (const auto& [text, purpose] : cases) EXPECT_EQ(one_row(text).purpose, purpose) << text;
}

TEST(CatalogRow, ChosenFile) {
  // The cases show how the file is chosen. Q4_K_M ranks above Q8_0. The format is compared without
  // regard to case. If the preferred file has no size, nothing is chosen. Equal ranks go to the
  // smaller file and then to the earlier one. mmproj files are passed over even when they are
  // smaller. Non-gguf files, or a sampleFiles that is not an array, give no choice.
  struct Case {
    const char* files;
    std::optional<std::string> name;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {R"([{"path":"m-Q8_0.gguf","sizeBytes":8,"format":"gguf"},
           {"path":"m-Q4_K_M.gguf","sizeBytes":4,"format":"GGUF"}])",
       "m-Q4_K_M.gguf", 4},
      // The preferred file has no size: no chosen file, not the next best.
      {R"([{"path":"m-Q8_0.gguf","sizeBytes":8,"format":"gguf"},
           {"path":"m-Q4_K_M.gguf","format":"gguf"}])",
       std::nullopt, std::nullopt},
      // Equal rank: the smaller file; equal keys: the earlier one.
      {R"([{"path":"b-Q4_0.gguf","sizeBytes":9,"format":"gguf"},
           {"path":"a-Q4_0.gguf","sizeBytes":7,"format":"gguf"},
           {"path":"c-Q4_0.gguf","sizeBytes":7,"format":"gguf"}])",
       "a-Q4_0.gguf", 7},
      {R"([{"path":"mmproj-F16.gguf","sizeBytes":1,"format":"gguf"},
           {"path":"m.gguf","sizeBytes":5,"format":"gguf"}])",
       "m.gguf", 5},
      {R"([{"path":"m-Q4_K_M.safetensors","sizeBytes":4,"format":"safetensors"}])", std::nullopt,
       std::nullopt},
      {R"("none")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The files text is spliced in unparsed, so the string "none" reaches the reader as the
    // sampleFiles value.
    auto row = one_row(R"({"id":"a","sampleFiles":)" + std::string(c.files) + "}");
    EXPECT_EQ(row.file_name, c.name) << c.files;
    EXPECT_EQ(row.file_size_bytes, c.size) << c.files;
  }
}

TEST(ScanFlagged, StateAndLabel) {
  // Only the exact state "flagged" counts. Any scanLabel that is present and not null flags the
  // file, even false or an empty string.
  const std::pair<const char*, bool> cases[] = {
      {R"({"scanState":"flagged"})", true},  {R"({"scanState":"Flagged"})", false},
      {R"({"scanLabel":false})", true},      {R"({"scanLabel":""})", true},
      {R"({"scanLabel":null})", false},      {"{}", false},
  };
  for (const auto& [text, flagged] : cases) {
    EXPECT_EQ(scan_flagged(Json::parse(text)), flagged) << text;
    // The same object, given an id, is read as a row, whose scan flag must agree with the direct
    // call.
    Json row = Json::parse(text);
    row["id"] = "a";
    EXPECT_EQ(one_row(row.dump()).scan_flagged, flagged) << text;
  }
}

TEST(CatalogFileFromJson, DigestAndDownloadability) {
  const std::string digest(64, 'A');
  const std::string lower(64, 'a');
  // A 64-digit upper-case digest is stored lower-cased. downloadUrl wins over verifiedDownloadUrl
  // when both are strings.
  auto file = catalog_file_from_json(
      true, Json::parse(R"({"path":"m.gguf","sizeBytes":5,"format":"gguf","sha256":")" + digest +
                        R"(","downloadUrl":"https://h/m","verifiedDownloadUrl":"https://v/m"})"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->sha256, lower);
  EXPECT_EQ(file->download_url, "https://h/m");
  EXPECT_EQ(file->size_bytes, 5u);

  // A 63-digit digest is dropped. A non-string downloadUrl (7) falls back to verifiedDownloadUrl.
  auto short_digest = catalog_file_from_json(
      true, Json::parse(R"({"path":"m","sha256":")" + std::string(63, 'a') +
                        R"(","downloadUrl":7,"verifiedDownloadUrl":"https://v/m"})"));
  ASSERT_TRUE(short_digest.has_value());
  EXPECT_FALSE(short_digest->sha256.has_value());
  EXPECT_EQ(short_digest->download_url, "https://v/m");

  // Each of these inputs keeps the file but withholds its URL: a caller that says the file is not
  // downloadable, status "unconfirmed", downloadReady false, readiness "blocked", or stale true.
  const std::pair<bool, const char*> dropped[] = {
      {false, R"({"path":"m","downloadUrl":"https://h/m"})"},
      {true, R"({"path":"m","downloadUrl":"https://h/m","status":"unconfirmed"})"},
      {true, R"({"path":"m","downloadUrl":"https://h/m","downloadReady":false})"},
      {true, R"({"path":"m","downloadUrl":"https://h/m","readiness":"blocked"})"},
      {true, R"({"path":"m","downloadUrl":"https://h/m","stale":true})"},
  };
  for (const auto& [downloadable, text] : dropped) {
    auto f = catalog_file_from_json(downloadable, Json::parse(text));
    ASSERT_TRUE(f.has_value()) << text;
    EXPECT_FALSE(f->download_url.has_value()) << text;
  }
  // The string "no" is not the boolean false, so it does not withhold the URL.
  auto kept = catalog_file_from_json(
      true, Json::parse(R"({"path":"m","downloadUrl":"https://h/m","downloadReady":"no"})"));
  EXPECT_EQ(kept->download_url, "https://h/m");
  // An empty path, or JSON that is not an object, yields no file at all.
  EXPECT_FALSE(catalog_file_from_json(true, Json::parse(R"({"path":""})")).has_value());
  EXPECT_FALSE(catalog_file_from_json(true, Json::parse("[]")).has_value());
}

TEST(CatalogJson, FitAndFileMembers) {
  Printed object = Printed::object();
  // No estimate writes "fit" as null.
  write_fit_json(object, std::nullopt);
  EXPECT_EQ(object.dump(), R"({"fit":null})");
  // Writing again replaces the member, so the object keeps a single "fit". The member order is
  // class, needsBytes, machineBytes, with a missing needsBytes written as null and a missing
  // source left out.
  write_fit_json(object, FitEstimate{std::nullopt, std::nullopt, 16, FitClass::unknown});
  EXPECT_EQ(object.dump(), R"({"fit":{"class":"unknown","needsBytes":null,"machineBytes":16}})");
  write_fit_json(object,
                 FitEstimate{5, std::string(kFitServiceSource), 16, FitClass::tooBig});
  EXPECT_EQ(object.dump(),
            R"({"fit":{"class":"tooBig","needsBytes":5,"machineBytes":16,)"
            R"("source":"catalog-fit-service.v1"}})");

  // The quote in the path comes out escaped by the JSON dump. The missing download URL and fit are
  // written as null, and scanFlagged comes last.
  CatalogFile file{"a\"b.gguf", 3, std::string(64, 'f'), "gguf", std::nullopt, std::nullopt, true};
  EXPECT_EQ(catalog_file_json(file).dump(),
            R"({"path":"a\"b.gguf","sizeBytes":3,"sha256":")" + std::string(64, 'f') +
                R"(","format":"gguf","downloadUrl":null,"fit":null,"scanFlagged":true})");
}

TEST(CatalogJson, FitClassNames) {
  const std::pair<FitClass, const char*> names[] = {
      {FitClass::fits, "fits"},       {FitClass::tight, "tight"},   {FitClass::streams, "streams"},
      {FitClass::cluster, "cluster"}, {FitClass::tooBig, "tooBig"}, {FitClass::unknown, "unknown"},
  };
  // Each class name is spelled exactly as it appears in the fit JSON, for example "tooBig".
  for (const auto& [fit_class, name] : names) EXPECT_EQ(fit_class_name(fit_class), name);
}

TEST(PercentEncodeQuery, KeepsUnreservedBytesOnly) {
  // Letters, digits and -._~ pass through unchanged; every other byte becomes %XX in upper-case
  // hex.
  EXPECT_EQ(percent_encode_query("AZaz09-._~"), "AZaz09-._~");
  // A space becomes %20, not "+".
  EXPECT_EQ(percent_encode_query("tiny llama"), "tiny%20llama");
  EXPECT_EQ(percent_encode_query("a,b"), "a%2Cb");
  EXPECT_EQ(percent_encode_query("{\"x\":\"y/z\"}"), "%7B%22x%22%3A%22y%2Fz%22%7D");
  // Each byte of a multi-byte UTF-8 character is escaped separately, and so are "+" and "%".
  EXPECT_EQ(percent_encode_query("caf\xC3\xA9+%"), "caf%C3%A9%2B%25");
  EXPECT_EQ(percent_encode_query(""), "");
}

TEST(CollectCatalogFiles, StringElementsOnly) {
  // Only string elements of an array are collected, in order; numbers, null and objects are
  // skipped.
  EXPECT_EQ(collect_catalog_files(Json::parse(R"(["a",1,null,"b",{}])")),
            (std::vector<std::string>{"a", "b"}));
  // An object, even one holding string values, yields nothing.
  EXPECT_TRUE(collect_catalog_files(Json::parse(R"({"a":"b"})")).empty());
}

}  // namespace
}  // namespace ostrand
