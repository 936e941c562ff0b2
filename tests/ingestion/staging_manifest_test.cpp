/*
 * Checks the text form of the staging manifest, a JSON map from relative path to doc_id, sig and
 * stat, in both directions. The encoder must match the general JSON writer byte for byte, and the
 * decoder must agree with a second one that goes through the general JSON reader. Decoded files
 * sit in a list, with an index by path that points into it. JSON of an unexpected shape or version
 * gives no files, while text that is no JSON throws.
 */
#include "tovik/ingestion/staging_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovik/core/models.h"
#include "tovik/util/json.h"

namespace {

namespace manifest = tovik::ingestion::manifest;
using tovik::core::Metadata;
using Entries = std::vector<manifest::StagingEntry>;

// The text the JSON writer gives for the files of `entries` (a later entry of one path wins).
std::string as_json_text(const Entries& entries) {
  Metadata files = Metadata::object();
  for (const auto& e : entries) files[e.relative] = {{"doc_id", e.doc_id}, {"sig", e.sig}, {"stat", e.stat}};
  const Metadata whole = {{"files", files}, {"version", manifest::STAGING_MANIFEST_VERSION}};
  return tovik::util::json::dumps(whole, {.indent = 2, .sort_keys = true, .ensure_ascii = true});
}

// The text is the very text the JSON writer gives for the same map, and reads back to the
// entries (the last of one path), whatever the names hold, and for none.
TEST(StagingIngestManifest, EntriesAreWrittenAsTheirJsonMapAndReadBack) {
  // The sets cover no entries, entries out of order, names that need escaping, and one path given
  // twice. Sorted by byte, the second set is written as a-b.md, a/one.md, b/two.md.
  const Entries cases[] = {
      {},
      {{"b/two.md", "h:2", "US-2", "9:8:7"}, {"a/one.md", "h:1", "US-1", "1:2:3"}, {"a-b.md", "", "a-b.md", "4:5:6"}},
      {{"b/\u00e4.md", "h:3", "US-3", "1:1:1"}, {"q\"uote\\.md", "h:4", "id\twith tab", "2:2:2"}},
      {{"same.md", "h:old", "S-1", "1:1:1"}, {"same.md", "h:new", "S-1", "2:2:2"}},
  };
  for (const auto& entries : cases) {
    const std::string text = manifest::encode_staging_manifest(entries);
    EXPECT_EQ(text, as_json_text(entries));
    const manifest::RecordedFiles read = manifest::decode_staging_manifest(text);
    EXPECT_EQ(read.files, manifest::detail::decode_staging_manifest_as_json(text).files);
    std::size_t distinct = 0;
    for (const auto& e : entries) {
      const auto found = read.by_path.find(e.relative);
      ASSERT_NE(found, read.by_path.end()) << e.relative;
      const manifest::RecordedFile& last = *found->second;
      // Both entries of "same.md" find the record with "h:new", but only the second has that sig,
      // so the count is 1 and equals the one file read. A duplicate added to the sets needs a sig
      // of its own, or both entries would be counted.
      if (last.sig == e.sig) ++distinct;  // the winner of its path
      EXPECT_TRUE(last.is_object);
    }
    EXPECT_EQ(read.files.size(), read.by_path.size());
    EXPECT_EQ(distinct, read.files.size());
  }
  const auto same = manifest::decode_staging_manifest(manifest::encode_staging_manifest(cases[3]));
  ASSERT_EQ(same.files.size(), 1u);
  EXPECT_EQ(same.files[0].sig, "h:new");
}

// Files that older writers or hands left: each reads as the general JSON reader sees it.
TEST(StagingIngestManifest, StoredFilesOfOtherShapesReadAsTheJsonReaderSeesThem) {
  using manifest::RecordedFile;
  // Fields left out of an expected record keep their defaults. That is how a missing stat, a
  // doc_id that is a number, and the entry "b.md", whose value is 7 and no object, are expected to
  // read.
  const RecordedFile a{.relative = "a.md", .is_object = true, .sig = "h:1", .doc_id = "A", .stat = "1:2:3"};
  const struct {
    const char* why;
    std::string text;
    std::vector<RecordedFile> files;
  } cases[] = {
      {"the saved layout", manifest::encode_staging_manifest({{"a.md", "h:1", "A", "1:2:3"}}), {a}},
      {"escaped names, another layout",
       R"({"version": 2, "files": {"\u00e9.md": {"stat": "1:2:3", "sig": "h:1", "doc_id": "A"}}})",
       {{.relative = "\xc3\xa9.md", .is_object = true, .sig = "h:1", .doc_id = "A", .stat = "1:2:3"}}},
      {"written before statuses were recorded", R"({"files": {"a.md": {"doc_id": "A", "sig": "h:1"}}, "version": 2})",
       {{.relative = "a.md", .is_object = true, .sig = "h:1", .doc_id = "A"}}},
      {"a path twice: first place, last value",
       R"({"files": {"a.md": {"doc_id": "OLD"}, "b.md": 7, "a.md": {"doc_id": "A", "sig": "h:1", "stat": "1:2:3"}},)"
       R"( "version": 2})",
       {a, {.relative = "b.md"}}},
      {"odd members", R"({"files": {"a.md": {"doc_id": 7, "sig": "h:1", "note": 1}}, "version": 2.0})",
       {{.relative = "a.md", .is_object = true, .sig = "h:1"}}},
      {"another version", R"({"files": {"a.md": {"doc_id": "A"}}, "version": 1})", {}},
      {"no map of files", R"({"files": [], "version": 2})", {}},
      {"no object", "[2]", {}},
  };
  for (const auto& c : cases) {
    const manifest::RecordedFiles read = manifest::decode_staging_manifest(c.text);
    EXPECT_EQ(read.files, c.files) << c.why;
    EXPECT_EQ(read.files, manifest::detail::decode_staging_manifest_as_json(c.text).files) << c.why;
    // This compares addresses: the index must point at the elements of this very list, also after
    // the decoder has returned the whole by value.
    for (const auto& file : read.files) EXPECT_EQ(read.by_path.at(file.relative), &file) << c.why;
  }
}

// Text that is no JSON gives the typed error, never a partial read: every cut of a saved
// manifest, and hostile bytes.
TEST(StagingIngestManifest, TornOrHostileTextIsAManifestError) {
  const std::string saved =
      manifest::encode_staging_manifest({{"a.md", "h:1", "A", "1:2:3"}, {"b/\u00e4.md", "h:2", "B", "4:5:6"}});
  // Cut 0 is the empty text, and the longest cut lacks only the last byte. The encoder must
  // therefore not end its text with a line feed, or that cut would be complete JSON.
  for (std::size_t cut = 0; cut < saved.size(); ++cut) {
    EXPECT_THROW(manifest::decode_staging_manifest(saved.substr(0, cut)), manifest::ManifestError) << cut;
  }
  std::string nul_in_name = "{\"files\": {\"a";
  // Added on its own because a string literal would end at the NUL. JSON does not allow a raw
  // control character within a string.
  nul_in_name.push_back('\0');
  nul_in_name.append(".md\": {}}, \"version\": 2}");
  std::string deep = "{\"files\": ";
  // A reader that calls itself for each bracket could run out of stack here before it reports the
  // error.
  deep.append(100000, '[');
  const std::vector<std::string> hostile = {
      std::string("\xEF\xBB\xBF").append(saved),
      "{\"files\": {\"\xFF\": {}}, \"version\": 2}",
      std::string(saved).append(" trailing"),
      deep,
      nul_in_name,
  };
  for (const auto& text : hostile) {
    // Only the first 40 bytes are shown, which keeps the deeply nested text out of a failure
    // message.
    EXPECT_THROW(manifest::decode_staging_manifest(text), manifest::ManifestError) << text.substr(0, 40);
  }
}

}  // namespace
