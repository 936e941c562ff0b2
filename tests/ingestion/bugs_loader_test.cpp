/*
 * Checks how bug records kept as JSON files become documents: their ids, headings, text blocks,
 * metadata and errors. parse_bug is called directly where the content of a single file matters,
 * while load_bugs is drained or stepped to see which files are picked and in what order. The
 * sequences are lazy, so a failure shows at next() or rest() and not at the call that made them.
 * Apart from the sample corpus, each test writes its input into a TempDir of its own.
 */
#include "tovik/ingestion/bugs_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/corpus_files.h"
#include "support/temp_dir.h"
#include "tovik/core/errors.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"

namespace {

namespace fs = std::filesystem;
namespace bugs = tovik::ingestion::bugs_loader;
using tovik::core::Document;
using tovik::testing::TempDir;
using tovik::testing::write_file;
using ::testing::ElementsAre;

// Keeps the order of the documents, so one ElementsAre checks order, count and ids together.
std::vector<std::string> ids_of(const std::vector<Document>& docs) {
  std::vector<std::string> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  return ids;
}

TEST(BugsLoader, LoadsTheSampleCorpus) {
  const auto docs = bugs::load_bugs(tovik::testing::corpus_fixture("bugs")).rest();
  // component order: the sub-folder "2024" sorts before the files beside it
  EXPECT_THAT(ids_of(docs), ElementsAre("invoice-rounding", "BUG-12", "BUG-15"));

  // This index and the two below rely on the order just checked.
  const Document& bug12 = docs[1];
  // Blocks are parted by one blank line and the text ends without a line feed. Files become bullet
  // lines here, while the metadata below joins them with a comma and a space.
  EXPECT_EQ(bug12.text,
            "# BUG-12 — Sign-in fails for e-mail addresses with capital letters\n\n"
            "## Symptom\nCustomers who registered as Ada@Example.com cannot sign in with ada@example.com; the form "
            "says the password is wrong.\n\n"
            "## Root Cause\nThe login query compared the e-mail column with the typed address byte for byte, while "
            "registration stored it as typed.\n\n"
            "## Fix Summary\nBoth registration and sign-in now store and compare the address lower-cased; a "
            "migration lower-cased the existing rows.\n\n"
            "## Pattern Tags\ncase-sensitivity, authentication\n\n"
            "## Files Touched\n- src/app/auth.py\n- web/src/login.ts");
  // Comparing the dumped text pins the order of the keys and the type of each value, not just
  // their presence.
  EXPECT_EQ(tovik::util::json::dumps(bug12.metadata),
            R"({"kind": "bug", "bug_id": "BUG-12", "title": "Sign-in fails for e-mail addresses with capital letters", )"
            R"("severity": "high", "epic": "EPIC-1", "status": "resolved", "related_spec": "US-101", )"
            R"("related_adr": "ADR-3", "related_pr": "PR-48", "files_touched": "src/app/auth.py, web/src/login.ts", )"
            R"("pattern_tags": "case-sensitivity, authentication", "resolved": "2024-02-02", "resolved_by": "Omar Haddad"})");

  const Document& bug15 = docs[2];
  // The heading trims the title; only the metadata keeps the spaces around it.
  EXPECT_THAT(bug15.text, ::testing::StartsWith("# BUG-15 — Account lock-out never expires\n\n"));
  EXPECT_EQ(bug15.metadata["title"], "  Account lock-out never expires  ");  // kept as found
  EXPECT_EQ(bug15.metadata["related_pr"], 52);                               // a number stays a number
  EXPECT_TRUE(bug15.metadata["resolved_by"].is_null());                      // JSON null is absent
  EXPECT_EQ(bug15.metadata["related_adr"], "");                              // missing is ""

  const Document& rounding = docs[0];
  EXPECT_EQ(rounding.metadata["bug_id"], "invoice-rounding");
  EXPECT_EQ(rounding.metadata["pattern_tags"], "");
  EXPECT_EQ(rounding.text.find("## Fix Summary"), std::string::npos);  // empty member, no block
}

// A missing, empty, null or zero id falls back to the file name without its last extension, so
// a.b.json gives a.b. Other values are turned into text: 42 gives "42" and true gives "True".
TEST(BugsLoader, IdsAndHeadingTable) {
  const struct {
    const char* file;
    const char* json;
    const char* id;
    // Compared with the whole text: with no other members there are no blocks, and a missing title
    // still leaves the dash and the space after it.
    const char* heading;
  } cases[] = {
      {"BUG-7.json", R"({"title": "T"})", "BUG-7", "# BUG-7 — T"},
      {"BUG-7.json", R"({"id": "", "title": "T"})", "BUG-7", "# BUG-7 — T"},
      {"BUG-7.json", R"({"id": null})", "BUG-7", "# BUG-7 — "},
      {"BUG-7.json", R"({"id": 0})", "BUG-7", "# BUG-7 — "},
      {"BUG-7.json", R"({"id": 42, "title": " padded "})", "42", "# 42 — padded"},
      {"a.b.json", R"({})", "a.b", "# a.b — "},
      {"x.json", R"({"id": true})", "True", "# True — "},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Several cases reuse BUG-7.json, so each must be parsed before the next one overwrites it.
    write_file(dir / c.file, c.json);
    const Document doc = bugs::parse_bug(dir / c.file);
    EXPECT_EQ(doc.id, c.id) << c.json;
    EXPECT_EQ(doc.text, c.heading) << c.json;
    EXPECT_EQ(doc.metadata["bug_id"], c.id) << c.json;
    // Even {} yields all 13 keys, so readers of the metadata can count on each key being there.
    EXPECT_EQ(doc.metadata.size(), 13u) << c.json;
  }
}

TEST(BugsLoader, BlocksKeepTheirFixedOrder) {
  TempDir dir;
  // The members stand in another order than the expected blocks, so the order must come from the
  // loader. The empty symptom gives no block, the spaces around the cause survive, and a plain
  // string counts as one tag.
  write_file(dir / "b.json",
             R"({"files_touched": ["a.py"], "fix_summary": "fix", "symptom": "", "root_cause": "  cause  ",)"
             R"( "pattern_tags": "single-tag", "id": "B-1"})");
  const Document doc = bugs::parse_bug(dir / "b.json");
  EXPECT_EQ(doc.text,
            "# B-1 — \n\n## Root Cause\n  cause  \n\n## Fix Summary\nfix\n\n## Pattern Tags\nsingle-tag\n\n"
            "## Files Touched\n- a.py");
  EXPECT_EQ(doc.metadata["files_touched"], "a.py");
  EXPECT_EQ(doc.metadata["pattern_tags"], "single-tag");
}

// A null title is refused although a missing one is accepted in the table above. One wrong element
// is enough to fail a whole list, and the lone byte E9 is not valid UTF-8.
TEST(BugsLoader, BadFilesFailWithTheirOwnError) {
  TempDir dir;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not-json.json", "{\"id\": "},
      {"list.json", "[1, 2]"},
      {"bad-title.json", R"({"title": 5})"},
      {"null-title.json", R"({"title": null})"},
      {"bad-tag.json", R"({"pattern_tags": ["ok", 3]})"},
      {"bad-file.json", R"({"files_touched": [null]})"},
      {"object-tags.json", R"({"pattern_tags": {"a": 1}})"},
      {"latin1.json", "{\"title\": \"caf\xE9\"}"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    EXPECT_THROW(bugs::parse_bug(dir / c.name), std::exception) << c.name;
  }
  // The loop only asks for some exception; these lines pin the types that callers can tell apart.
  // They reuse the files the loop wrote, except missing.json, which is never created.
  EXPECT_THROW(bugs::parse_bug(dir / "bad-title.json"), tovik::core::TypeError);
  EXPECT_THROW(bugs::parse_bug(dir / "not-json.json"), tovik::util::json::JsonError);
  EXPECT_THROW(bugs::parse_bug(dir / "latin1.json"), tovik::ingestion::DecodeError);
  EXPECT_THROW(bugs::parse_bug(dir / "missing.json"), tovik::util::fs::FsError);

  // A byte-order mark and CR LF line ends are accepted.
  write_file(dir / "bom.json", "\xEF\xBB\xBF{\r\n\"id\": \"BOM-1\"\r\n}\r\n");
  EXPECT_EQ(bugs::parse_bug(dir / "bom.json").id, "BOM-1");
}

TEST(BugsLoader, SelectionOrderFilterAndFirstBadFileEndsTheLoad) {
  TempDir dir;
  // Compared as whole strings, "a-b.json" would come before "a/b.json", since '-' sorts before
  // '/'. Compared by component, "a" is a prefix of "a-b.json" and comes first.
  write_file(dir / "a-b.json", R"({"id": "second"})");
  write_file(dir / "a/b.json", R"({"id": "first"})");
  write_file(dir / "c.JSON", R"({"id": "upper case is not selected"})");
  write_file(dir / "d.json", R"({"id": "filtered"})");
  // Would sort ahead of the others, so if .git were walked the first next() would return "never".
  write_file(dir / ".git/e.json", R"({"id": "never"})");
  write_file(dir / "z.json", "not json");
  write_file(dir / "zz.json", R"({"id": "after the bad one"})");
  // The filter sees the path of a file and keeps those for which it returns true.
  auto docs = bugs::load_bugs(dir.path(), [](const fs::path& p) { return p.filename() != "d.json"; });
  EXPECT_EQ(docs.next()->id, "first");
  EXPECT_EQ(docs.next()->id, "second");
  // Reaching z.json on the third read also shows that c.JSON and d.json were passed over. After
  // the throw the sequence is finished, so zz.json is not delivered.
  EXPECT_THROW(docs.next(), tovik::util::json::JsonError);
  EXPECT_FALSE(docs.next());
}

TEST(BugsLoader, AFolderNamedLikeABugFileFailsTheLoad) {
  TempDir dir;
  // Selection goes by name, so this folder is picked like a file and the load fails on reading it
  // instead of skipping it.
  fs::create_directories(dir / "x.json");
  auto docs = bugs::load_bugs(dir.path());
  EXPECT_THROW(docs.next(), tovik::util::fs::FsError);
}

TEST(BugsLoader, MissingFolderFailsOnFirstRead) {
  TempDir dir;
  // Making the sequence does not touch the missing folder; the first next() does, and its message
  // names the full path.
  auto paths = bugs::iter_bug_files(dir / "gone");
  EXPECT_EQ(tovik::testing::message_of<tovik::ingestion::SourceNotFoundError>([&] { paths.next(); }),
            "bugs source not found: " + (dir / "gone").string());
}

}  // namespace
