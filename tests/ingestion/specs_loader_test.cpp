/*
 * Runs the spec loader on small folders built for each test and on a sample corpus. Files are
 * picked by a lazy walk, then each is read as text, split into front matter and body, and turned
 * into a document whose id, header text and metadata draw on both parts. The folder a file lies in
 * suggests its kind unless the front matter names one, and the kind decides how the compliance
 * grade is given. Since the walk does no work before the first read, a missing folder is reported
 * only then.
 */
#include "tovik/ingestion/specs_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/corpus_files.h"
#include "support/temp_dir.h"
#include "tovik/util/log.h"

namespace {

namespace fs = std::filesystem;
namespace specs = tovik::ingestion::specs_loader;
using tovik::core::Document;
using tovik::ingestion::SourceNotFoundError;
using tovik::testing::TempDir;
using tovik::testing::write_file;
using ::testing::ElementsAre;

// Reads the sequence to its end, so the folder walk runs in here and not where the caller created
// the sequence.
std::vector<std::string> relative_names(tovik::ingestion::PathSequence seq, const fs::path& root) {
  return tovik::testing::relative_names(seq.rest(), root);
}

// Keeps the map's own iteration order, so comparing the result also pins the order of the keys.
std::vector<std::string> keys_of(const tovik::core::Metadata& meta) {
  std::vector<std::string> out;
  for (auto it = meta.begin(); it != meta.end(); ++it) out.push_back(it.key());
  return out;
}

// The order counts as much as the names, because the list is compared element by element with the
// keys of a document that has no front matter.
const std::vector<std::string> kFixedKeys = {"source_file", "kind", "lifecycle", "user_story", "acceptance_criteria",
                                             "context", "decision", "consequences", "goals", "constraints",
                                             "stories_in_scope", "acceptance_summary", "test_scenarios_happy",
                                             "test_scenarios_error", "test_scenarios_edge", "template_compliance"};

TEST(SpecsLoader, SelectsMarkdownAndTextFilesInWholePathOrder) {
  TempDir dir;
  write_file(dir / "a.md", "a");
  write_file(dir / "B.md", "b");
  write_file(dir / "notes", "plain notes");
  write_file(dir / "image", std::string("PNG\0data", 8));
  // The first NUL sits at offset 8192 and the file is still listed, while "image", with its NUL at
  // offset 3, is left out. Selection alone is therefore no proof that a file holds no NUL byte.
  write_file(dir / "late-zero", std::string(8192, 'x') + std::string(1, '\0'));
  write_file(dir / "readme.txt", "text");
  write_file(dir / "sub/c.MD", "c");
  write_file(dir / "stories-old.md", "x");
  write_file(dir / "stories/a.md", "x");
  write_file(dir / ".md", "hidden, examined as extension-less");
  write_file(dir / "name.", "dot at the end: no extension");
  write_file(dir / ".git/config", "[remote] url = https://token@example.com");
  // Paths are ordered as whole strings by byte value: "B.md" comes before "a.md", and
  // "stories-old.md" before "stories/a.md" because '-' sorts below '/'. Comparing folder by folder
  // would swap the last two. The .git folder is skipped although its config file has no extension
  // and holds plain text, and the .txt file is not picked either.
  EXPECT_THAT(relative_names(specs::iter_spec_files(dir.path()), dir.path()),
              ElementsAre(".md", "B.md", "a.md", "late-zero", "name.", "notes", "stories-old.md", "stories/a.md",
                          "sub/c.MD"));
}

TEST(SpecsLoader, FilterIsAskedOnlyForSpecFiles) {
  TempDir dir;
  write_file(dir / "keep.md", "k");
  write_file(dir / "drop.md", "d");
  write_file(dir / "image", std::string("\0", 1));
  std::vector<std::string> asked;
  // The filter writes to a local of the test by reference, so that vector has to outlive the
  // sequence.
  auto seq = specs::iter_spec_files(dir.path(), [&](const fs::path& p) {
    asked.push_back(p.filename().string());
    return p.filename() != "drop.md";
  });
  EXPECT_TRUE(asked.empty());  // nothing happens before the first read
  EXPECT_THAT(relative_names(std::move(seq), dir.path()), ElementsAre("keep.md"));
  // The order of the questions is left open. The file "image" must be missing here, since its NUL
  // byte rules it out before the filter is asked.
  EXPECT_THAT(asked, ::testing::UnorderedElementsAre("drop.md", "keep.md"));
}

TEST(SpecsLoader, MissingFolderFailsOnFirstRead) {
  TempDir dir;
  // Creating the sequence must not throw, even though the folder does not exist.
  auto docs = specs::load_specs(dir / "nope");
  EXPECT_EQ(tovik::testing::message_of<SourceNotFoundError>([&] { docs.next(); }),
            "specs source not found: " + (dir / "nope").string());
  EXPECT_FALSE(docs.next());  // the sequence has ended
}

TEST(SpecsLoader, LinksNeverLeaveTheRoot) {
  TempDir outside;
  write_file(outside / "secret.md", "---\ntitle: secret\n---\nkey");
  TempDir dir;
  write_file(dir / "real.md", "r");
  fs::create_symlink(outside / "secret.md", dir / "escape.md");
  fs::create_symlink(dir / "real.md", dir / "alias.md");
  fs::create_directories(dir / "linked");
  fs::create_directory_symlink(outside.path(), dir / "linked/outside");
  // A link to a file inside the root is listed under its own name. The link to an outside file is
  // dropped, and the linked folder is not entered, or "linked/outside/secret.md" would show up.
  EXPECT_THAT(relative_names(specs::iter_spec_files(dir.path()), dir.path()), ElementsAre("alias.md", "real.md"));
}

struct FrontCase {
  const char* name;
  std::string raw;
  const char* meta;  // front matter map as JSON
  std::string body;
};

// Front matter counts only from the very first line and only when a line feed follows the closing
// fence; otherwise the whole text stays the body. A fence right after the opening one does not
// close the block: with a third fence the result is id 1 and body "b", without it nothing is split
// off. A non-empty list or plain text between the fences also leaves the text whole, while an
// empty list is cut away like an empty block.
TEST(SpecsLoader, FrontMatterSplitTable) {
  const FrontCase cases[] = {
      {"none", "# T\ntext\n", "{}", "# T\ntext\n"},
      {"plain", "---\nid: US-1\n---\nbody\n", R"({"id":"US-1"})", "body\n"},
      {"closing fence last without line feed", "---\nid: 1\n---", "{}", "---\nid: 1\n---"},
      {"blank line before the opening fence", "\n---\nid: 1\n---\nb", "{}", "\n---\nid: 1\n---\nb"},
      {"fence right after the opening one", "---\n---\nid: 1\n---\nb", R"({"id":1})", "b"},
      {"fence right after, no further fence", "---\n---\nb", "{}", "---\n---\nb"},
      {"blank line only: empty front matter", "---\n\n---\nb", "{}", "b"},
      {"blank lines after the closing fence", "---\na: 1\n---\n\n\nb", R"({"a":1})", "b"},
      {"trailing blanks on the fences", "--- \na: 1\n---\t\nb", R"({"a":1})", "b"},
      {"list front matter", "---\n- a\n---\nb", "{}", "---\n- a\n---\nb"},
      {"text front matter", "---\njust text\n---\nb", "{}", "---\njust text\n---\nb"},
      {"empty list counts as empty", "---\n[]\n---\nb", "{}", "b"},
  };
  for (const auto& c : cases) {
    const auto split = specs::detail::split_frontmatter(c.raw);
    EXPECT_EQ(split.meta.dump(), c.meta) << c.name;
    EXPECT_EQ(split.body, c.body) << c.name;
  }
}

TEST(SpecsLoader, MalformedFrontMatterIsLoggedAndTheBodyIndexed) {
  TempDir dir;
  write_file(dir / "bad.md", "---\ntitle: [unclosed\n---\nThe body.\n");
  // The capture has to be in place before parsing, because the warning is logged during that call.
  tovik::util::log::LogCapture capture;
  const Document doc = specs::parse_spec(dir / "bad.md", dir.path());
  EXPECT_EQ(doc.id, "bad.md");
  // Unlike front matter that is a valid list, a block that does not parse is cut out of the body.
  // Its title is lost with it, so no header line is added and the id falls back to the path.
  EXPECT_EQ(doc.text, "The body.\n");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].logger, "tovik");
  EXPECT_EQ(capture.records()[0].level, tovik::util::log::Level::Warning);
  EXPECT_THAT(capture.records()[0].message, ::testing::StartsWith("malformed YAML frontmatter — indexing body only: "));
}

TEST(SpecsLoader, ReadingNormalisesLineEndsAndByteOrderMarkAndFallsBackToLatin1) {
  TempDir dir;
  // The byte order mark has to go before the fence is looked for, or the fence would not open the
  // text. Both CR LF and a lone CR become one line feed, so "line", CR, "next" ends up as two
  // lines.
  write_file(dir / "crlf.md", "\xEF\xBB\xBF---\r\nid: US-9\r\ntitle: T\r\n---\r\nline\rnext\r\n");
  const Document crlf = specs::parse_spec(dir / "crlf.md", dir.path());
  EXPECT_EQ(crlf.id, "US-9");
  EXPECT_EQ(crlf.text, "# US-9 — T\n\nline\nnext\n");

  // The byte E9 followed by a blank is not valid UTF-8, so the file is read as Latin-1, where E9
  // is é and E8 is è.
  write_file(dir / "latin1.md", "caf\xE9 cr\xE8me");
  EXPECT_EQ(specs::parse_spec(dir / "latin1.md", dir.path()).text, "café crème");
}

TEST(SpecsLoader, NoFrontMatterGivesTheSixteenFixedKeys) {
  TempDir dir;
  write_file(dir / "stories/empty.md", "");
  write_file(dir / "plain", "Some notes.\n## Goals\nnone\n");
  // An empty file is still a full document: its folder makes it a story, and a story without any
  // section text is graded non-compliant.
  const Document empty = specs::parse_spec(dir / "stories/empty.md", dir.path());
  EXPECT_EQ(empty.id, "stories/empty.md");
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(keys_of(empty.metadata), kFixedKeys);
  EXPECT_EQ(empty.metadata["kind"], "story");
  EXPECT_EQ(empty.metadata["template_compliance"], "non-compliant");
  EXPECT_EQ(empty.metadata["source_file"], "stories/empty.md");

  const Document plain = specs::parse_spec(dir / "plain", dir.path());
  EXPECT_EQ(plain.text, "Some notes.\n## Goals\nnone\n");
  // The section is copied into the metadata and also stays in the text.
  EXPECT_EQ(plain.metadata["goals"], "none");
  EXPECT_EQ(plain.metadata["kind"], "spec");
  EXPECT_EQ(plain.metadata["template_compliance"], "n/a");
}

// The same file is parsed twice, and only the source index written in between changes its kind.
// Without the index the first folder under the root is "specs-30fbb238", which suggests nothing,
// so the kind is "spec". With it, that folder is passed over and "stories" decides.
TEST(SpecsLoader, AStagingTreeInfersKindsWithinEachSourcesFolder) {
  TempDir dir;
  const auto axis_root = dir / "larkspur" / "specs";
  write_file(axis_root / "specs-30fbb238/stories/a.md", "");
  write_file(axis_root / "specs-30fbb238/plain.md", "");
  const Document outside_staging = specs::parse_spec(axis_root / "specs-30fbb238/stories/a.md", axis_root);
  EXPECT_EQ(outside_staging.metadata["kind"], "spec");  // no source index: an ordinary folder
  // The index lies beside the "specs" folder, not in it, and is named after it. It must not exist
  // before the first parse, and here its content is an empty object.
  write_file(dir / "larkspur" / "specs.sources.json", "{}");
  const Document staged = specs::parse_spec(axis_root / "specs-30fbb238/stories/a.md", axis_root);
  EXPECT_EQ(staged.metadata["kind"], "story");
  EXPECT_EQ(staged.id, "specs-30fbb238/stories/a.md");  // ids stay unique across sources
  EXPECT_EQ(specs::parse_spec(axis_root / "specs-30fbb238/plain.md", axis_root).metadata["kind"], "spec");
}

// Folder names are matched with case, so "Stories" gives "spec". A kind in the front matter wins
// even when it is empty or oddly cased, and such an unknown kind is graded "n/a". For known kinds,
// sections that hold text are what counts: an adr with context and decision but no consequences is
// "partial", with all three it is "full", and a story with headings over blank text is
// "non-compliant".
TEST(SpecsLoader, KindInferenceAndComplianceTable) {
  const std::string story_full =
      "## User Story\nu\n## Acceptance Criteria\na\n## Test Scenarios\n### Happy path\nh\n### Error path\ne\n"
      "### Edge case\nx\n## Acceptance Summary\ns\n";
  const struct {
    const char* path;
    std::string content;
    const char* kind;
    const char* grade;
  } cases[] = {
      {"stories/full.md", story_full, "story", "full"},
      {"stories/partial.md", "## User Story\nu\n", "story", "partial"},
      {"stories/headings-only.md", "## User Story\n\n## Acceptance Criteria\n   \n", "story", "non-compliant"},
      {"stories/h3-outside.md", "### Happy path\nh\n## User Story\nu\n", "story", "partial"},
      {"Stories/capital.md", story_full, "spec", "n/a"},
      {"stories/kind-wins.md", "---\nkind: adr\n---\n## Context\nc\n## Decision\nd\n## Consequences\nq\n", "adr",
       "full"},
      {"stories/empty-kind.md", "---\nkind: ''\n---\n## User Story\nu\n", "", "n/a"},
      {"stories/capital-kind.md", "---\nkind: Story\n---\n## User Story\nu\n", "Story", "n/a"},
      {"adrs/a.md", "## Context\nc\n## Decision\nd\n", "adr", "partial"},
      {"epics/e.md", "## Goals\ng\n## Stories in Scope\ns\n", "epic", "full"},
      {"misc/m.md", "## Goals\ng\n", "spec", "n/a"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / c.path, c.content);
    const Document doc = specs::parse_spec(dir / c.path, dir.path());
    EXPECT_EQ(doc.metadata["kind"], c.kind) << c.path;
    EXPECT_EQ(doc.metadata["template_compliance"], c.grade) << c.path;
  }
}

TEST(SpecsLoader, IdsHeaderLifecycleAndFlattening) {
  TempDir dir;
  // The lifecycle is quoted so that its outer blanks survive YAML. It is then trimmed, lower-cased
  // and its underscore turned into a hyphen, giving "in-progress". The number 102 becomes the text
  // "102" in the id, lists are joined with a comma and a blank, and the nested map becomes one
  // string, so that no value in the metadata is a container.
  write_file(dir / "s.md",
             "---\nid: 102\ntitle: Title\nlifecycle: ' In_Progress '\nrelated_bugs: [BUG-1, 7]\n"
             "created: 2024-01-15\nratio: 1.\nflag: yes\nnested: {a: [1, 2]}\nsource_file: ''\n"
             "decision: from front matter\n---\nBody\n");
  const Document doc = specs::parse_spec(dir / "s.md", dir.path());
  EXPECT_EQ(doc.id, "102");
  EXPECT_EQ(doc.text, "# 102 — Title\nRelated bugs: BUG-1, 7\n\nBody\n");
  const auto& m = doc.metadata;
  EXPECT_EQ(m["lifecycle"], "in-progress");
  EXPECT_EQ(m["related_bugs"], "BUG-1, 7");
  EXPECT_EQ(m["created"], "2024-01-15");
  EXPECT_TRUE(m["ratio"].is_number_float());
  EXPECT_EQ(m["flag"], true);
  EXPECT_EQ(m["nested"], "{'a': [1, 2]}");
  EXPECT_EQ(m["source_file"], "");  // the front matter's own value wins, even empty
  EXPECT_EQ(m["decision"], "");     // section keys always replace front matter values
  // front matter keys first in their order, then the fixed keys not already there
  EXPECT_THAT(keys_of(m), ::testing::ElementsAreArray(std::vector<std::string>{
                              "id", "title", "lifecycle", "related_bugs", "created", "ratio", "flag", "nested",
                              "source_file", "decision", "kind", "user_story", "acceptance_criteria", "context",
                              "consequences", "goals", "constraints", "stories_in_scope", "acceptance_summary",
                              "test_scenarios_happy", "test_scenarios_error", "test_scenarios_edge",
                              "template_compliance"}));

  write_file(dir / "t.md", "---\ntitle: No id\nid: ''\nlifecycle: draft\n---\nb");
  // Created after the first parse and before the second, so the single expected line can come from
  // t.md alone.
  tovik::util::log::LogCapture capture;
  const Document t = specs::parse_spec(dir / "t.md", dir.path());
  EXPECT_EQ(t.id, "t.md");
  // The empty id falls back to the file name for the document only. The header still uses the
  // empty value, which explains the two blanks after the hash.
  EXPECT_EQ(t.text, "#  — No id\n\nb");
  EXPECT_EQ(t.metadata["lifecycle"], "draft");
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARNING tovik.lifecycle: Non-canonical lifecycle value 'draft'; accepted: proposed, "
                          "in-progress, implemented, superseded, as-is. Storing as-is; this value won't match strict "
                          "filters."));
}

TEST(SpecsLoader, LoadsTheSampleCorpus) {
  const fs::path root = tovik::testing::corpus_fixture("specs");
  auto docs = specs::load_specs(root).rest();
  std::vector<std::string> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  // The order follows the file paths, not the ids, and the indexes used below depend on it.
  EXPECT_THAT(ids, ElementsAre("ADR-3", "EPIC-1", "notes/legacy-billing", "US-101", "US-102"));

  const Document& us101 = docs[3];
  // The header holds one line for each relation the file names, then an empty line and the
  // unchanged body, whose own title heading is kept. US-102 below has no line for related ADRs.
  EXPECT_THAT(us101.text, ::testing::StartsWith("# US-101 — Sign in with e-mail and password\nEpic: EPIC-1\n"
                                                "Related bugs: BUG-12, BUG-15\nRelated ADRs: ADR-3\n\n"
                                                "# Sign in with e-mail and password\n"));
  EXPECT_EQ(us101.metadata["lifecycle"], "implemented");
  EXPECT_EQ(us101.metadata["template_compliance"], "full");
  EXPECT_EQ(us101.metadata["created"], "2024-01-15");
  EXPECT_EQ(us101.metadata["estimate"], 5);
  EXPECT_EQ(us101.metadata["related_files"], "src/app/auth.py, web/src/login.ts");
  EXPECT_EQ(us101.metadata["test_scenarios_edge"], "`ADA@Example.com` signs in to the same account as `ada@example.com`.");

  // Index 3 is left out because US-101 is checked in detail above.
  const struct {
    std::size_t index;
    const char* kind;
    const char* grade;
    const char* lifecycle;
  } expected[] = {{0, "adr", "full", "implemented"},
                  {1, "epic", "full", "in-progress"},
                  {2, "spec", "n/a", ""},
                  {4, "story", "partial", "in-progress"}};
  for (const auto& e : expected) {
    EXPECT_EQ(docs[e.index].metadata["kind"], e.kind) << docs[e.index].id;
    EXPECT_EQ(docs[e.index].metadata["template_compliance"], e.grade) << docs[e.index].id;
    EXPECT_EQ(docs[e.index].metadata["lifecycle"], e.lifecycle) << docs[e.index].id;
  }
  EXPECT_THAT(docs[4].text, ::testing::StartsWith("# US-102 — Reset a forgotten password\nEpic: EPIC-1\n"
                                                  "Related bugs: BUG-21\n\n"));
  for (const auto& d : docs) {
    // Metadata values must be flat. The JSON library counts binary values as primitive, so they
    // have to be excluded separately.
    for (auto it = d.metadata.begin(); it != d.metadata.end(); ++it)
      EXPECT_TRUE(it.value().is_primitive() && !it.value().is_binary()) << d.id << " " << it.key();
  }
}

}  // namespace
