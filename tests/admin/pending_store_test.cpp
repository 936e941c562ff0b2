/*
 * Checks how write-back records turn into documents and how pending files are listed and archived.
 * Records are parsed from JSON text with their key order kept, so the dumped metadata can be
 * compared as one string. The file test works in a temporary folder laid out by write_back_dir,
 * where a record moves from the pending to the promoted folder of its axis.
 */
#include "tovik/admin/pending_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"

namespace admin = tovik::admin;
namespace stdfs = std::filesystem;
using tovik::core::Value;

namespace {

Value parse(const std::string& text) { return tovik::util::json::loads_ordered(text); }

TEST(PendingStore, RecordsBecomeDocumentsWithProvenanceInMetadataOrder) {
  struct Case {
    std::string record;
    std::string metadata;  // the document's metadata, dumped
  };
  // A key that the metadata already has keeps its place and takes the new value, so m2's "title"
  // stays second while the provenance keys go to the end. Null metadata and empty-string
  // provenance count as not set, so m3 gives the same result as m1.
  const std::vector<Case> cases = {
      {R"({"id": "m1", "body": "b"})",
       R"({"title":"","provenance_source":"agent","provenance_recorded_at":""})"},
      {R"({"id": "m2", "body": "b", "title": "T", "metadata": {"kind": "note", "title": "old", "z": 1},
          "provenance": {"source": "agent", "author": "cursor", "recorded_at": "2026-12-01T10:00:00Z"}})",
       R"({"kind":"note","title":"T","z":1,"provenance_source":"agent","provenance_recorded_at":"2026-12-01T10:00:00Z"})"},
      {R"({"id": "m3", "body": "b", "metadata": null, "provenance": ""})",
       R"({"title":"","provenance_source":"agent","provenance_recorded_at":""})"},
  };
  for (const auto& c : cases) {
    const auto doc = admin::document_from_record(parse(c.record));
    EXPECT_EQ(doc.text, "b");
    EXPECT_EQ(doc.metadata.dump(), c.metadata) << c.record;
  }
  // In turn: no id, no body, metadata that is a list, provenance that is non-empty text, and a
  // record that is no object.
  for (const std::string bad : {R"({"body": "b"})", R"({"id": "x"})", R"({"id": "x", "body": "b", "metadata": [1]})",
                                R"({"id": "x", "body": "b", "provenance": "agent"})", R"([1])"}) {
    EXPECT_THROW(admin::document_from_record(parse(bad)), std::invalid_argument) << bad;
  }
}

TEST(PendingStore, PendingFilesInNameOrderAndArchivedByMove) {
  tovik::testing::TempDir dir;
  EXPECT_TRUE(admin::iter_pending(dir.path(), "specs").empty());
  const stdfs::path pending = admin::write_back_dir(dir.path(), "pending", "specs");
  stdfs::create_directories(pending);
  // b.json is written before a.json, so the order checked below must come from the names.
  tovik::util::fs::atomic_write(pending / "b.json", R"({"id": "b"})");
  tovik::util::fs::atomic_write(pending / "a.json", R"({"id": "a"})");
  tovik::util::fs::atomic_write(pending / "notes.txt", "not a record");
  const auto records = admin::iter_pending(dir.path(), "specs");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first.filename(), "a.json");
  EXPECT_EQ(records[1].second["id"], "b");

  const stdfs::path promoted = admin::write_back_dir(dir.path(), "promoted", "specs");
  stdfs::create_directories(promoted);
  tovik::util::fs::atomic_write(promoted / "a.json", "older");
  admin::archive_promoted(dir.path(), "specs", records[0].first);
  EXPECT_FALSE(stdfs::exists(pending / "a.json"));
  EXPECT_EQ(tovik::util::fs::read_file(promoted / "a.json"), R"({"id": "a"})");

  // One broken file fails the whole listing, although b.json beside it is still readable.
  tovik::util::fs::atomic_write(pending / "c.json", "{");
  EXPECT_THROW(admin::iter_pending(dir.path(), "specs"), std::runtime_error);
}

}  // namespace
