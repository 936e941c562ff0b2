/*
 * Writes small files into a temporary folder and checks the id each staged document gets: from its
 * front matter or JSON record when that gives one, otherwise from its path. Unreadable input has
 * to throw rather than fall back to a path. The last test checks how two path filters are joined
 * into one.
 */
#include "tovik/ingestion/doc_ids.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tovik/ingestion/staged_documents.h"
#include "tovik/util/fs.h"

namespace ingestion = tovik::ingestion;
namespace stdfs = std::filesystem;
using tovik::testing::TempDir;

namespace {

TEST(StagedDocIds, DevopsIdFromFrontMatterElseRelativePath) {
  TempDir dir;
  // Both fences must be exactly three dashes ended by a line break: a trailing space, or a closing
  // fence at the very end of the text, means no front matter. An empty id, 0, broken YAML and a
  // list fall back to the relative path too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\nid: WI-7\n---\nbody", "WI-7"},           {"\xef\xbb\xbf---\r\nid: 7\r\ntitle: x\r\n---\r\nbody", "7"},
      {"---\nid: 2024-01-15\n---\n", "2024-01-15"},   {"no front matter", "sub/item.md"},
      {"---\ntitle: no id\n---\n", "sub/item.md"},    {"---\nid: ''\n---\n", "sub/item.md"},
      {"---\nid: 0\n---\n", "sub/item.md"},           {"---\nid: [unclosed\n---\n", "sub/item.md"},
      {"---\n- id\n- list\n---\n", "sub/item.md"},    {"--- \nid: WI-7\n---\n", "sub/item.md"},
      {"---\nid: WI-7\n--- \nmore\n", "sub/item.md"}, {"---\nid: WI-7\n---", "sub/item.md"},
      {"---\n---\nid: WI-8\n---\n", "WI-8"},  // the block "---\nid: WI-8" opens with a YAML document marker
  };
  for (const auto& [content, expected] : cases) {
    const auto p = dir.write("sub/item.md", content);
    EXPECT_EQ(ingestion::devops_doc_id(p, dir.path()), expected) << content;
  }
  const auto bad = dir.write("bad.md", "---\nid: \xff\n---\n");
  EXPECT_ANY_THROW(ingestion::devops_doc_id(bad, dir.path()));
}

TEST(StagedDocIds, BugIdFromRecordElseStem) {
  TempDir dir;
  EXPECT_EQ(ingestion::bugs_doc_id(dir.write("x.json", R"({"id": "BUG-042"})"), {}), "BUG-042");
  EXPECT_EQ(ingestion::bugs_doc_id(dir.write("x.json", "\xef\xbb\xbf{\"id\": 42}"), {}), "42");
  EXPECT_EQ(ingestion::bugs_doc_id(dir.write("bug-042.json", R"({"id": ""})"), {}), "bug-042");
  // Only the last extension is dropped, so a.b.json gives a.b.
  EXPECT_EQ(ingestion::bugs_doc_id(dir.write("a.b.json", R"({"title": "t"})"), {}), "a.b");
  EXPECT_EQ(ingestion::bugs_doc_id(dir.write("n.json", R"({"id": null})"), {}), "n");
  EXPECT_ANY_THROW(ingestion::bugs_doc_id(dir.write("bad.json", "{not json"), {}));
  EXPECT_ANY_THROW(ingestion::bugs_doc_id(dir.write("list.json", "[1]"), {}));
  EXPECT_ANY_THROW(ingestion::bugs_doc_id(dir / "missing.json", {}));
}

TEST(StagedDocIds, BothAsksTheSecondFilterOnlyAfterTheFirstAccepts) {
  ingestion::PathFilter first = [](const stdfs::path& p) { return p.extension() == ".md"; };
  // An empty second filter leaves the decision to the first.
  EXPECT_TRUE(ingestion::both(first, {})("a.md"));
  int second_calls = 0;
  auto both = ingestion::both(first, [&](const stdfs::path& p) {
    ++second_calls;
    return p.filename() != "no.md";
  });
  EXPECT_FALSE(both("a.txt"));
  EXPECT_EQ(second_calls, 0);
  EXPECT_TRUE(both("a.md"));
  EXPECT_FALSE(both("no.md"));
  // Two calls: a.md and no.md reached the second filter, a.txt did not.
  EXPECT_EQ(second_calls, 2);
}

}  // namespace
