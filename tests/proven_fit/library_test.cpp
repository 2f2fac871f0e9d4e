/*
 * Tests parse_library, which turns library text into either a parsed library or an error string,
 * and read_library, which loads library.json from a data directory. The table test shows what the
 * parser accepts. A document and each of its records may be an object of named fields or an array
 * of field values by position. Unknown keys are ignored, while a repeated key or a second value
 * after the document is refused. The file tests show that a missing file, a file others can write
 * and a symbolic link all read as an empty library, while a bad owner-only file is an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "proven_fit/library.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

// Smallest model record the cases treat as valid; the "model without checked" case shows that
// dropping checked makes a model invalid.
const std::string kModel =
    R"({"id":"m1","name":"n","path":"p","addedAt":"t","checked":true,"appManaged":false})";
// Answer record reused in the answer and deleted cases; one case shows that leaving out savedAt
// fails the whole document.
const std::string kAnswer =
    R"({"recordVersion":1,"id":"a","question":"q","answerSnippet":"s","programName":"p",)"
    R"("savedAt":"t","sourceChatId":"c","sourceMessageId":"m"})";

// Each case pairs a text with whether parse_library must accept it. A leading byte-order mark and
// surrounding white space are allowed. Nulls stand for absent optional fields. An array model with
// 13 values is too long, and one with 4 is too short. A deleted entry must name a known kind and
// carry an item, with deletedAt or deleted_at but not both. schemaVersion must be a whole number
// from 0 below 2^32, so -1, 1.5 and 4294967296 all fail.
TEST(Library, DocumentsValidAndInvalid) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", true},
      {"white space around", " \n{}\t ", true},
      {"minimal model", R"({"models":[)" + kModel + "]}", true},
      {"unknown keys anywhere", R"({"tags":[1,2],"models":[{"id":"m1","name":"n","path":"p",)"
                                R"("addedAt":"t","checked":true,"appManaged":true,"x":{}}]})",
       true},
      {"model without checked", R"({"models":[{"id":"m","name":"n","path":"p","addedAt":"t",)"
                                R"("appManaged":true}]})",
       false},
      {"model with null licence and digests",
       R"({"models":[{"id":"m","name":"n","path":"p","addedAt":"t","checked":false,)"
       R"("appManaged":false,"licenseLabel":null,"sha256":null,"expectedSha256":null}]})",
       true},
      {"model as array", R"({"models":[["m","n","p","t",true,false]]})", true},
      {"model array missing checked", R"({"models":[["m","n","p","t"]]})", false},
      {"model array too long",
       R"({"models":[["m","n","p","t",true,false,"",null,false,null,null,null,1]]})", false},
      {"repeated key in a model", R"({"models":[{"id":"m","id":"m2","name":"n","path":"p",)"
                                  R"("addedAt":"t","checked":true,"appManaged":true}]})",
       false},
      {"answer", R"({"answers":[)" + kAnswer + "]}", true},
      {"answer without savedAt after valid models",
       R"({"models":[)" + kModel +
           R"(],"answers":[{"recordVersion":1,"id":"a","question":"q","answerSnippet":"s",)"
           R"("programName":"p","sourceChatId":"c","sourceMessageId":"m"}]})",
       false},
      {"answer version negative", R"({"answers":[{"recordVersion":-1,"id":"a","question":"q",)"
                                  R"("answerSnippet":"s","programName":"p","savedAt":"t",)"
                                  R"("sourceChatId":"c","sourceMessageId":"m"}]})",
       false},
      {"deleted model with deleted_at", R"({"deleted":[{"item":)" + kModel +
                                            R"(,"deleted_at":"x","kind":"model"}]})",
       true},
      {"deleted answer as array", R"({"deleted":[["answer","x",)" + kAnswer + "]]}", true},
      {"deleted with both spellings", R"({"deleted":[{"kind":"model","deletedAt":"x",)"
                                      R"("deleted_at":"y","item":)" +
                                          kModel + "}]}",
       false},
      {"deleted with unknown kind", R"({"deleted":[{"kind":"chat","deletedAt":"x","item":{}}]})",
       false},
      {"deleted without item", R"({"deleted":[{"kind":"model","deletedAt":"x"}]})", false},
      {"schema version 7", R"({"schemaVersion":7})", true},
      {"schema version -1", R"({"schemaVersion":-1})", false},
      {"schema version 1.5", R"({"schemaVersion":1.5})", false},
      {"schema version 2^32", R"({"schemaVersion":4294967296})", false},
      {"document as array", R"([3,[)" + kModel + "]]", true},
      {"second value after the document", "{} {}", false},
      {"not a record", "5", false},
      {"models not an array", R"({"models":{}})", false},
  };
  // The parser's error is appended only when parsing fails, so a wrongly accepted case prints just
  // its name.
  for (const auto& c : cases) {
    auto library = parse_library(c.text);
    EXPECT_EQ(library.has_value(), c.valid) << c.name << (library ? "" : ": " + library.error());
  }
}

// Checks that named fields are copied and that fields left out of a model take defaults: an empty
// purpose, false flags and an empty sha256.
TEST(Library, FieldsAndDefaults) {
  auto library = parse_library(R"({"schemaVersion":7,"models":[)" + kModel +
                               R"(,{"id":"m2","name":"n","path":"p","addedAt":"t","checked":true,)"
                               R"("appManaged":true,"expectedSha256":"AB","importCheck":"matched"}]})");
  ASSERT_TRUE(library) << library.error();
  EXPECT_EQ(library->schema_version, 7u);
  ASSERT_EQ(library->models.size(), 2u);
  const auto& first = library->models[0];
  EXPECT_EQ(first.id, "m1");
  EXPECT_TRUE(first.checked);
  EXPECT_FALSE(first.app_managed);
  EXPECT_EQ(first.purpose, "");
  EXPECT_FALSE(first.scan_flagged);
  // kModel has no sha256, so the optional stays empty rather than holding an empty string.
  EXPECT_FALSE(first.sha256);
  EXPECT_EQ(library->models[1].expected_sha256, "AB");
  EXPECT_EQ(library->models[1].import_check, "matched");
  // A document with no schemaVersion reads as version 1, not 0.
  auto empty = parse_library("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schema_version, 1u);
  EXPECT_TRUE(empty->models.empty());
}

// A missing library.json is not an error: read_library succeeds with no models.
TEST(Library, ReadingTheFile) {
  test::TempDir dir;
  auto missing = read_library(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->models.empty());

  // Mode 0600 leaves the file writable only by its owner, which read_library needs before it reads
  // the content.
  test::write_file(dir / "library.json", R"({"models":[)" + kModel + "]}");
  ::chmod((dir / "library.json").c_str(), 0600);
  auto read = read_library(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->models.size(), 1u);

  // A file others can change is not trusted: it reads as missing.
  ::chmod((dir / "library.json").c_str(), 0666);
  // The read still succeeds, but with no models, exactly as if the file were absent.
  auto shared = read_library(dir.path());
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->models.empty());

  ::chmod((dir / "library.json").c_str(), 0600);
  // An id given as a number fails parsing, and an owner-only file that fails to parse is reported
  // as an error, unlike the missing and shared cases.
  test::write_file(dir / "library.json", R"({"models":[{"id":1}]})");
  EXPECT_FALSE(read_library(dir.path()));
}

// The link points at a valid owner-only file, yet library.json read through the link still gives
// an empty library.
TEST(Library, SymbolicLinkReadsAsMissing) {
  test::TempDir dir;
  test::write_file(dir / "real.json", R"({"models":[)" + kModel + "]}");
  ::chmod((dir / "real.json").c_str(), 0600);
  std::filesystem::create_symlink(dir / "real.json", dir / "library.json");
  auto read = read_library(dir.path());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->models.empty());
}

}  // namespace
}  // namespace ostrand
