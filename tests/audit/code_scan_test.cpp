/*
 * Checks the search for spec ids in text and in code trees: the word-boundary rules of the
 * matcher, the files and folders a scan visits, undecodable bytes, symbolic links, and ids that
 * lie on the edge of a read block. Most tests write a small CodeTree and compare the relative
 * paths that the scan returns. The last one checks that a search for many ids at once agrees with
 * separate searches for each id.
 */
#include "tovik/audit/code_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit_fixture.h"

namespace tovik::audit {
namespace {

using testing::CodeTree;
namespace stdfs = std::filesystem;

TEST(SpecIdToken, MatchesLiterallyCaseSensitivelyAndOnWordBoundaries) {
  struct Case {
    std::string id;
    std::string text;
    bool matches;
  };
  // A boundary lies where a word character meets a non-word character or an end of the text. An id
  // that ends in "(" or "." therefore has no boundary before a space or the end, but has one
  // before "x".
  const Case cases[] = {
      {"US-102", "see US-102.", true},
      {"US-102", "(US-102)", true},
      {"US-102", "US-102", true},
      {"US-102", "US-1020", false},
      {"US-102", "XUS-102", false},
      {"US-102", "US-102_b", false},
      {"US-102", "us-102", false},
      {"US-102", "\xc3\xa9US-102", false},     // é is a word character
      {"US-102", "US-102\xe4\xb8\xad", false},  // so is 中
      {"US-102", "\xc2\xa0US-102\xc2\xa0", true},  // a no-break space is not
      {"A.B", "AxB", false},
      {"A.B", "see A.B here", true},
      {"A+B(", "A+B(", false},         // ends on a non-word character: needs a word character after it
      {"A+B(", "A+B(x", true},
      {"REQ-1.", "REQ-1. next", false},
      {"REQ-1.", "REQ-1.x", true},
      {"", "anything", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpecIdMatcher({c.id}).contains(c.text, 0), c.matches) << c.id << " in " << c.text;
  }
}

TEST(SpecIdScan, WalksTheScannedKindsAndSkipsToolFolders) {
  CodeTree tree;
  tree.file("a/b/c.py", "# US-7\n")
      .file("main.PY", "US-7")
      .file("Build/gen.ts", "US-7")
      .file("docs/US-7.md", "# US-7 story")
      .file("cfg.yml", "id: US-7")
      .file("Makefile", "US-7")
      .file(".env", "US-7")
      .file("notes.txt", "US-7")
      .file(".git/x.py", "US-7")
      .file("src/node_modules/y.js", "US-7")
      .file("deep/__pycache__/z.py", "US-7")
      .file("build/out.c", "US-7")
      .file("other.py", "US-70");
  // The paths come in byte order, so the capital "B" sorts before "a".
  EXPECT_THAT(detail::_scan_codebase_for_id(tree.root(), "US-7"),
              ::testing::ElementsAre("Build/gen.ts", "a/b/c.py", "cfg.yml", "docs/US-7.md", "main.PY"));
}

TEST(SpecIdScan, MissingRootsFilesAndFoldersAreNoErrors) {
  CodeTree tree;
  tree.file("f.py", "US-1");
  EXPECT_TRUE(detail::_scan_codebase_for_id(tree.root() / "missing", "US-1").empty());
  // A scan needs a folder as its root, so a regular file gives nothing here, although the next
  // line finds the id in that same file.
  EXPECT_TRUE(detail::_scan_codebase_for_id(tree.root() / "f.py", "US-1").empty());
  EXPECT_TRUE(detail::_file_references_id(tree.root() / "f.py", "US-1"));
  EXPECT_FALSE(detail::_file_references_id(tree.root() / "missing.py", "US-1"));
  EXPECT_FALSE(detail::_file_references_id(tree.root(), "US-1"));
}

TEST(SpecIdScan, BytesThatAreNotUtf8AreDroppedBeforeMatching) {
  CodeTree tree;
  // The literal is split after \xff because the digits "12" would otherwise be read as part of the
  // hex escape. binary.c is built with an explicit length, since its first byte is zero and would
  // end a plain C string. In near.py the dropped byte leaves "US-123", which must not match US-12.
  tree.file("joined.py", "x = 'US-\xff" "12'\n")     // the dropped byte joins the id
      .file("binary.c", std::string("\x00\x01\xfe US-12 \x80", 11))
      .file("near.py", "\xffUS-123");
  EXPECT_THAT(detail::_scan_codebase_for_id(tree.root(), "US-12"), ::testing::ElementsAre("binary.c", "joined.py"));
}

TEST(SpecIdScan, LinksNeverLeadOutOfTheRoot) {
  CodeTree outside, tree;
  outside.file("secret.py", "US-1");
  outside.file("dir/inner.py", "US-1");
  tree.file("in.py", "US-1");
  stdfs::create_symlink(outside.root() / "secret.py", tree.root() / "link.py");
  stdfs::create_directory_symlink(outside.root() / "dir", tree.root() / "linked");
  stdfs::create_symlink(tree.root() / "in.py", tree.root() / "alias.py");
  // A link to a file inside the root is followed and reported under its own name; the links to the
  // outside file and folder give nothing.
  EXPECT_THAT(detail::_scan_codebase_for_id(tree.root(), "US-1"), ::testing::ElementsAre("alias.py", "in.py"));
}

// Files far larger than one read block: matches across block edges, with the context on the
// other side of the edge deciding the boundary.
TEST(SpecIdScan, LargeFilesAreReadInBlocksWithoutLosingEdges) {
  constexpr std::size_t kBlock = 256 * 1024;
  struct Case {
    std::string name;
    std::size_t offset;  // where the id starts
    std::string before;  // right before the id
    std::string after;
    bool matches;
  };
  // The id has six characters. Starting at kBlock - 3, it is cut into "US-" and "102"; starting at
  // kBlock - 6, it ends exactly at the edge, and the "0" that rules it out is the first byte of
  // the next block.
  const Case cases[] = {
      {"split.py", kBlock - 3, " ", " ", true},
      {"word_before.py", kBlock - 1, "a", " ", false},
      {"word_after.py", kBlock - 6, " ", "0", false},
      {"multibyte_before.py", kBlock, "\xc3\xa9", " ", false},  // é split by the edge
      {"late.py", 3 * kBlock + 17, " ", "", true},
  };
  CodeTree tree;
  for (const auto& c : cases) {
    // The padding is shorter by the length of `before`, so that the id itself, not its context,
    // starts at the offset.
    std::string content(c.offset - c.before.size(), ' ');
    content += c.before + "US-102" + c.after + std::string(1000, ' ');
    tree.file(c.name, content);
    EXPECT_EQ(detail::_file_references_id(tree.root() / c.name, "US-102"), c.matches) << c.name;
  }
}

TEST(SpecIdScan, ManyIdsAtOnceFindWhatOneAtATimeFinds) {
  CodeTree tree;
  tree.file("a.py", "US-1 US-10 ADR-2")
      .file("b/c.ts", "// US-100, US-1x, A.B")
      .file("d.md", "ADR-2.")
      .file("e.json", "{\"id\": \"US-10\"}");
  const std::vector<std::string> ids = {"US-1", "US-10", "US-100", "ADR-2", "A.B", "AxB"};
  std::vector<std::pair<std::string, std::string>> one_by_one;
  for (const auto& id : ids) {
    for (const auto& path : detail::_scan_codebase_for_id(tree.root(), id)) one_by_one.emplace_back(path, id);
  }
  std::sort(one_by_one.begin(), one_by_one.end());
  auto at_once = scan_codebase_for_ids(tree.root(), ids, 3);
  std::sort(at_once.begin(), at_once.end());
  EXPECT_EQ(at_once, one_by_one);
  // a.py gives three pairs, b/c.ts two, d.md and e.json one each. The fixed number keeps the
  // comparison above from passing on two empty lists.
  EXPECT_EQ(at_once.size(), 7u);
}

}  // namespace
}  // namespace tovik::audit
