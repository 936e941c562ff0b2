// The staged write-back store: id, body and axis refusals, the file form, and
// listing and archiving of pending records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/writeback/store.h"

namespace stdfs = std::filesystem;

namespace tovik::writeback {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::ThrowsMessage;
using testing::TempDir;

// Ids are tested through build_record, which checks the whole string: "x\n" must fail, so a match
// that tolerates a trailing newline is not enough. ".." passes because dots are in the allowed
// set, while "../etc" fails on its slash. An accepted id later becomes the file name, with ".json"
// added.
TEST(WriteBackStore, IdsMustMatchTheWholePattern) {
  // 64 characters is the longest id accepted; max + "a" below is 65 and must be refused.
  const std::string max(64, 'a');
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {max, true},         {"BUG-901", true},      {"a.b_c-D9", true},    {max + "a", false}, {"", false},
      {"a/b", false},      {"a b", false},         {"caf\u00e9", false},  {"..", true},       {"x\n", false},
      {"a\\b", false},     {"../etc", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(build_record({.doc_id = c.id, .body = "b"})["id"], c.id);
    } else {
      // The pattern quoted in the message is escaped so that it is compared literally; only the id
      // between the quotes may vary, and it may be empty.
      EXPECT_THAT([&] { build_record({.doc_id = c.id, .body = "b"}); },
                  ThrowsMessage<std::invalid_argument>(MatchesRegex("invalid id '.*': must match "
                                                                    "\\^\\[A-Za-z0-9\\._-\\]\\{1,64\\}\\$")))
          << c.id;
    }
  }
  EXPECT_THAT([] { build_record({.doc_id = "a/b", .body = "b"}); },
              ThrowsMessage<std::invalid_argument>("invalid id 'a/b': must match ^[A-Za-z0-9._-]{1,64}$"));
  // Both fields are bad here, which pins the order of the checks: the id is reported before the
  // body.
  EXPECT_THAT([] { build_record({.doc_id = "a/b", .body = " "}); },
              ThrowsMessage<std::invalid_argument>(::testing::HasSubstr("invalid id")));
  // A body of nothing but whitespace counts as empty.
  EXPECT_THAT([] { build_record({.doc_id = "ok", .body = " \n\t"}); },
              ThrowsMessage<std::invalid_argument>("body must be non-empty"));
}

TEST(WriteBackStore, RecordKeepsItsOrderAndDefaults) {
  // The emptiness check must not trim what is stored, so the surrounding blanks survive. An empty
  // author falls back to "unknown".
  const Record record = build_record({.doc_id = "ADR-014", .body = "  keep blanks  ", .author = ""});
  EXPECT_EQ(record["title"], "");
  EXPECT_EQ(record["body"], "  keep blanks  ");
  EXPECT_EQ(record["metadata"], Record::object());
  EXPECT_EQ(record["provenance"]["source"], "agent");
  EXPECT_EQ(record["provenance"]["author"], "unknown");
  EXPECT_THAT(record["provenance"]["recorded_at"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  // Keys must come out in insertion order; a JSON type that sorts its keys would put "body" first
  // and "title" last.
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("id", "title", "body", "metadata", "provenance"));
}

TEST(WriteBackStore, PendingFileIsUtf8TwoSpaceIndentedAndReplacedWhole) {
  TempDir dir;
  // The axis is refused before any directory is created, so a bad name leaves no write_back tree
  // behind.
  EXPECT_THAT([&] { write_pending(dir.path(), "bugs", build_record({.doc_id = "x", .body = "b"})); },
              ThrowsMessage<std::invalid_argument>("axis 'bugs' must be one of ('specs', 'bug_memory', 'devops')"));
  EXPECT_FALSE(stdfs::exists(dir / "write_back"));

  Record record = build_record({.doc_id = "BUG-1", .title = "Caf\u00e9", .body = "r\u00e9sum\u00e9", .author = "agent"});
  // build_record stamps the current time, so it is overwritten with a fixed value to make the
  // exact file comparison below possible.
  record["provenance"]["recorded_at"] = "2025-01-31T09:05:07Z";
  const auto path = write_pending(dir.path(), "bug_memory", record);
  EXPECT_EQ(path, dir / "write_back" / "pending" / "bug_memory" / "BUG-1.json");
  // The comparison covers every byte: accented letters are written raw rather than as escapes, an
  // empty object stays on one line, and there is no newline at the end.
  EXPECT_EQ(util::fs::read_file(path),
            "{\n  \"id\": \"BUG-1\",\n  \"title\": \"Caf\u00e9\",\n  \"body\": \"r\u00e9sum\u00e9\",\n"
            "  \"metadata\": {},\n  \"provenance\": {\n    \"source\": \"agent\",\n    \"author\": \"agent\",\n"
            "    \"recorded_at\": \"2025-01-31T09:05:07Z\"\n  }\n}");
  // The path depends only on axis and id, so a second record for BUG-1 replaces the first and the
  // listing still holds one entry.
  write_pending(dir.path(), "bug_memory", build_record({.doc_id = "BUG-1", .body = "second"}));
  const auto pending = iter_pending(dir.path(), "bug_memory");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].second["body"], "second");
}

TEST(WriteBackStore, ListingSkipsTemporaryFilesAndArchivingReplaces) {
  TempDir dir;
  // An axis whose pending directory does not exist yet lists as empty rather than failing.
  EXPECT_TRUE(iter_pending(dir.path(), "specs").empty());
  write_pending(dir.path(), "specs", build_record({.doc_id = "b", .body = "B"}));
  // "b" is written before "a" so that the expected order A, B shows sorting by file name, not
  // order of writing.
  write_pending(dir.path(), "specs", build_record({.doc_id = "a", .body = "A"}));
  // Half-written JSON would make the listing throw if it were parsed, so this file must be passed
  // over by its name alone.
  std::ofstream(pending_dir(dir.path(), "specs") / "c.json.tmp") << "{half";
  const auto pending = iter_pending(dir.path(), "specs");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].second["body"], "A");
  EXPECT_EQ(pending[1].second["body"], "B");

  stdfs::create_directories(promoted_dir(dir.path(), "specs"));
  // An earlier archive of the same id is already in place; archiving has to replace it, not stop
  // or keep "old".
  std::ofstream(promoted_dir(dir.path(), "specs") / "a.json") << "old";
  archive_promoted(dir.path(), "specs", pending[0].first);
  EXPECT_FALSE(stdfs::exists(pending[0].first));
  EXPECT_THAT(util::fs::read_file(promoted_dir(dir.path(), "specs") / "a.json"), ::testing::HasSubstr("\"A\""));

  // A finished .json file that cannot be parsed fails the whole listing, even though b.json is
  // still valid, and the error names the file.
  std::ofstream(pending_dir(dir.path(), "specs") / "broken.json") << "{not json";
  EXPECT_THAT([&] { iter_pending(dir.path(), "specs"); },
              ThrowsMessage<std::runtime_error>(::testing::HasSubstr("broken.json")));
}

TEST(WriteBackStore, RecordsBecomeDocumentsWithProvenanceInMetadataOrder) {
  struct Case {
    std::string record;
    std::string metadata;  // the document's metadata, dumped
  };
  // Provenance keys are appended after the record's own metadata. In m2 the "title" key keeps its
  // second place while its value changes from "old" to "T", and author and project are not carried
  // over. In m3 null metadata and an empty string provenance are treated as absent.
  const std::vector<Case> cases = {
      {R"({"id": "m1", "body": "b"})", R"({"title":"","provenance_source":"agent","provenance_recorded_at":""})"},
      {R"({"id": "m2", "body": "b", "title": "T", "metadata": {"kind": "note", "title": "old", "z": 1},
          "provenance": {"source": "agent", "author": "cursor", "recorded_at": "2026-12-01T10:00:00Z",
                         "project": "alpha"}})",
       R"({"kind":"note","title":"T","z":1,"provenance_source":"agent","provenance_recorded_at":"2026-12-01T10:00:00Z"})"},
      {R"({"id": "m3", "body": "b", "metadata": null, "provenance": ""})",
       R"({"title":"","provenance_source":"agent","provenance_recorded_at":""})"},
  };
  for (const auto& c : cases) {
    const auto doc = to_document(Record::parse(c.record));
    EXPECT_EQ(doc.text, "b");
    EXPECT_EQ(doc.metadata.dump(), c.metadata) << c.record;
  }
  // Refused in turn: no id, no body, metadata that is an array, provenance that is a non-empty
  // string, and a top level that is not an object.
  for (const std::string bad : {R"({"body": "b"})", R"({"id": "x"})", R"({"id": "x", "body": "b", "metadata": [1]})",
                                R"({"id": "x", "body": "b", "provenance": "agent"})", R"([1])"}) {
    EXPECT_THROW(to_document(Record::parse(bad)), std::invalid_argument) << bad;
  }
}

TEST(WriteBackStore, ARecordBelongsToThePairItNamesWhereverItNamesIt) {
  const Record proposed = build_record({.doc_id = "n", .body = "b", .scope = std::make_pair("alpha", "dev")});
  // Each half of the pair is compared only if the record names it: with project "alpha" and no
  // environment, a record belongs to alpha/prd as well.
  const struct {
    Record record;
    const char* project;
    const char* environment;
    bool belongs;
  } cases[] = {
      {proposed, "alpha", "dev", true},
      {proposed, "beta", "dev", false},
      {proposed, "alpha", "prd", false},
      // Written before the owner moved into the provenance.
      {Record::parse(R"({"id": "n", "body": "b", "project": "alpha", "environment": "dev"})"), "beta", "dev", false},
      {Record::parse(R"({"id": "n", "body": "b", "project": "alpha"})"), "alpha", "prd", true},
      // Naming no owner: whoever promotes it.
      {build_record({.doc_id = "n", .body = "b"}), "beta", "prd", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(belongs_to(c.record, c.project, c.environment), c.belongs) << c.record.dump() << " " << c.project;
  }
  EXPECT_EQ(record_owner(proposed).project, "alpha");
}

TEST(WritebackAxes, ProposalNamesFeedTheirAxes) {
  // The proposal name and the axis name differ only here: "bug_memory" feeds "bugs", and "bugs"
  // itself is refused below.
  EXPECT_EQ(writeback_axis("bug_memory").name, "bugs");
  EXPECT_EQ(writeback_axis("specs").name, "specs");
  EXPECT_EQ(writeback_axis("devops").name, "devops");
  // The collection names and the code axis are not write-back names.
  for (const std::string other : {"bugs", "code", "", "Specs"}) {
    // Names are case-sensitive, and the refusal has the same wording as the one from
    // write_pending.
    EXPECT_THAT([&] { writeback_axis(other); }, ThrowsMessage<std::invalid_argument>(
                                                    "axis '" + other + "' must be one of ('specs', 'bug_memory', 'devops')"));
  }
}

}  // namespace
}  // namespace tovik::writeback
