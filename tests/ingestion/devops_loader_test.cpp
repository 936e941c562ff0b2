/*
 * Loads Markdown work items whose YAML front matter becomes metadata and, in part, header lines
 * set above the body. parse_devops reads one file relative to a root, iter_devops_files selects
 * the files below a root, and load_devops returns the documents of a whole folder. Apart from the
 * sample mirror, the tests write their files into a temporary folder and compare the text, id and
 * metadata that come back.
 */
#include "tovik/ingestion/devops_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/corpus_files.h"
#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/yaml.h"

namespace {

namespace fs = std::filesystem;
namespace devops = tovik::ingestion::devops_loader;
using tovik::core::Document;
using tovik::testing::TempDir;
using tovik::testing::write_file;
using ::testing::ElementsAre;

TEST(DevopsLoader, LoadsTheSampleMirror) {
  const auto docs = devops::load_devops(tovik::testing::corpus_fixture("devops"));
  std::vector<std::string> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  EXPECT_THAT(ids, ElementsAre("WI-101", "WI-130", "WI-100"));  // backlog/, bugs/, features/

  const Document& wi101 = docs[0];
  // Only heading, type, state, parent and assignee reach the text. Fields such as blocked_by and
  // story_points stay in the metadata alone.
  EXPECT_EQ(wi101.text,
            "# WI-101 — Password reset by e-mail link\nType: Product Backlog Item | State: Ready for QA\n"
            "Parent: Customer sign-in\nAssigned to: Omar Haddad\n\n## Description\n\nSend a one-time reset link "
            "that expires after 30 minutes (US-102).\n\n## Acceptance Criteria\n\n- The link works once.\n"
            "- An expired link shows a page to request a new one.");
  EXPECT_EQ(tovik::util::json::dumps(wi101.metadata),
            R"({"id": "WI-101", "title": "Password reset by e-mail link", "work_item_type": "Product Backlog Item", )"
            R"("state": "Ready for QA", "parent_id": "WI-100", "parent_title": "Customer sign-in", )"
            R"("area_path": "HarborBooks\\Accounts", "assigned_to": "Omar Haddad", "blocked_by": "WI-130", )"
            R"("story_points": 3, "source_file": "backlog/WI-101.md"})");

  const Document& wi100 = docs[2];
  EXPECT_EQ(wi100.metadata["tags"], "accounts, security");
  EXPECT_EQ(wi100.metadata["changed_date"], "2024-02-20");
  EXPECT_EQ(wi100.metadata["priority"], 1);
  EXPECT_FALSE(wi100.metadata.contains("kind"));
}

// The raw file content and the text expected from it; the name is printed when a case fails.
struct HeaderCase {
  const char* name;
  std::string raw;
  std::string text;
};

TEST(DevopsLoader, IndexedTextTable) {
  // Front matter counts only as a mapping between two fences, with a line feed after the closing
  // one; otherwise the file is kept whole. If no header line results, as for a state without a
  // type, the body keeps its blanks. With a header, blank lines around the body go. The heading
  // loses trailing blanks and dashes, so id 7 with a blank title gives "# 7".
  const HeaderCase cases[] = {
      {"no front matter", "Body only\n\n", "Body only\n\n"},
      {"title without id", "---\ntitle: T\n---\nb\n", "#  — T\n\nb"},
      {"title ending in blanks and dashes", "---\nid: 1\ntitle: 'T — '\n---\nb", "# 1 — T\n\nb"},
      {"title of blanks only", "---\nid: 7\ntitle: '   '\n---\nb", "# 7\n\nb"},
      {"type without state", "---\nwork_item_type: Bug\nstate: ''\n---\nb", "Type: Bug\n\nb"},
      {"state without type", "---\nstate: New\n---\n  body  \n", "  body  \n"},
      {"trailing blank lines dropped", "---\nassigned_to: Ann\n---\nbody\n\n\n", "Assigned to: Ann\n\nbody"},
      {"closing fence without line feed", "---\ntitle: T\n---", "---\ntitle: T\n---"},
      {"delimiters on consecutive lines", "---\n---\nbody\n", "---\n---\nbody\n"},
      {"blank lines after the closing fence", "---\nparent_title: P\n---\n\n\nbody", "Parent: P\n\nbody"},
      {"list front matter", "---\n- a\n---\nbody", "---\n- a\n---\nbody"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each case overwrites the same file, so it must be parsed before the next one is written.
    write_file(dir / "w.md", c.raw);
    const Document doc = devops::parse_devops(dir / "w.md", dir.path());
    EXPECT_EQ(doc.text, c.text) << c.name;
  }
}

TEST(DevopsLoader, IdsSourceFileAndFlattening) {
  TempDir dir;
  write_file(dir / "a/plain.md", "no front matter");
  const Document plain = devops::parse_devops(dir / "a/plain.md", dir.path());
  // Without an id in the front matter, the path relative to the root serves as id.
  EXPECT_EQ(plain.id, "a/plain.md");
  EXPECT_EQ(plain.metadata.dump(), R"({"source_file":"a/plain.md"})");

  // Metadata keeps numbers and booleans but flattens the rest to strings: lists are joined with
  // commas, maps and dates written out. The id stays the number 55 there while the document id is
  // the string "55". A source_file given in the front matter wins over the file's own path.
  write_file(dir / "b.md",
             "---\nid: 55\nsource_file: exported/55.md\ntags: [x, y]\nwhen: 2024-01-15\nat: 2024-01-15 10:00:00Z\n"
             "flag: false\nmap: {k: v}\n---\nbody");
  const Document b = devops::parse_devops(dir / "b.md", dir.path());
  EXPECT_EQ(b.id, "55");
  EXPECT_EQ(b.metadata.dump(),
            R"({"id":55,"source_file":"exported/55.md","tags":"x, y","when":"2024-01-15",)"
            R"("at":"2024-01-15 10:00:00+00:00","flag":false,"map":"{'k': 'v'}"})");

  // A list holds no named fields, so only the source_file is set.
  write_file(dir / "c.md", "---\n- a\n---\nbody");
  EXPECT_EQ(devops::parse_devops(dir / "c.md", dir.path()).metadata.dump(), R"({"source_file":"c.md"})");
}

// One unreadable file stops load_devops with an exception, even though a.md beside it is valid; no
// partial result is returned. b.md is rewritten for each fault, so each throw has a single cause.
TEST(DevopsLoader, MalformedYamlFailsTheWholeLoad) {
  TempDir dir;
  write_file(dir / "a.md", "---\nid: WI-1\n---\nok");
  write_file(dir / "b.md", "---\ntitle: [broken\n---\nbody");
  EXPECT_THROW(devops::parse_devops(dir / "b.md", dir.path()), tovik::util::yaml::YamlError);
  EXPECT_THROW(devops::load_devops(dir.path()), tovik::util::yaml::YamlError);

  // A tag asking for a Python object is refused as a YAML error, like broken syntax.
  write_file(dir / "b.md", "---\ntitle: !!python/object/apply:os.system ['id']\n---\nbody");
  EXPECT_THROW(devops::load_devops(dir.path()), tovik::util::yaml::YamlError);

  // The byte E9 opens a three-byte sequence in UTF-8, so at the end of the file it cannot be
  // decoded.
  write_file(dir / "b.md", "caf\xE9");
  EXPECT_THROW(devops::load_devops(dir.path()), tovik::ingestion::DecodeError);
}

TEST(DevopsLoader, MissingFolderAndSelection) {
  TempDir dir;
  EXPECT_EQ(tovik::testing::message_of<tovik::ingestion::SourceNotFoundError>([&] { devops::load_devops(dir / "gone"); }),
            "devops source not found: " + (dir / "gone").string());
  write_file(dir / "a-b.md", "2");
  write_file(dir / "a/b.md", "1");
  write_file(dir / "c.txt", "no");
  write_file(dir / "D.MD", "upper-case suffix is not selected");
  // Paths are ordered by component, not as plain strings: "a" sorts before "a-b.md", whereas "-"
  // would come before "/" in a character comparison. The suffix match is case-sensitive, which
  // leaves out D.MD.
  EXPECT_THAT(tovik::testing::relative_names(devops::iter_devops_files(dir.path()).rest(), dir.path()),
              ElementsAre("a/b.md", "a-b.md"));
}

}  // namespace
