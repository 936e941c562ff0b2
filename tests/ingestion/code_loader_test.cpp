/*
 * Checks which source files a folder walk picks and how each becomes a document. iter_code_files
 * chooses by name, folder, size and link target; parse_code turns one given file into a document
 * or an empty optional; load_code covers a whole tree and leaves out blank files. Ids are paths
 * relative to the root with forward slashes, in the case found on disk. A missing root is reported
 * on the first read of the sequence.
 */
#include "tovik/ingestion/code_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/corpus_files.h"
#include "support/temp_dir.h"
#include "tovik/util/json.h"

namespace {

namespace fs = std::filesystem;
namespace code = tovik::ingestion::code_loader;
using tovik::core::Document;
using tovik::testing::TempDir;
using tovik::testing::write_file;
using ::testing::ElementsAre;

// Names are taken relative to the root, so expected lists do not depend on where the temporary
// folder lies.
std::vector<std::string> walked(const fs::path& root) {
  return tovik::testing::relative_names(code::iter_code_files(root).rest(), root);
}

// Extensions and the .min.js ending match in any case, but folder names must match exactly:
// node_modules is skipped and Node_Modules is walked. A leading dot alone starts no extension, so
// ".py" is left out while ".eslintrc.js" counts as .js. The table needs a file system that tells
// case apart, as src/Migrations, src/migrations and src/MIGRATIONS must be three folders.
TEST(CodeLoader, SelectionTable) {
  const struct {
    const char* path;
    bool yielded;
  } cases[] = {
      {"Foo.CS", true},
      {"app.min.js", false},
      {"App.Min.JS", false},
      {"types/index.d.ts", false},
      {"widget.spec.tsx", true},
      {"util.test.js", true},
      {"x.spec.ts", false},
      {"Form.Designer.cs", false},
      {"src/node_modules/x/y.js", false},
      {"src/Migrations/m.cs", false},
      {"src/migrations/m.py", false},
      {"src/Node_Modules/y.js", true},
      {"src/MIGRATIONS/m.cs", true},
      {".eslintrc.js", true},
      {".py", false},
      {"name.", false},
      {".github/scripts/check.py", true},
      {".git/hooks/pre-commit.py", false},
      {"README.md", false},
      {"package.json", false},
      {"Dockerfile", false},
      {"legacy/PAY.cpy", true},
      {"views/Index.cshtml", true},
      {"ui/App.svelte", true},
  };
  TempDir dir;
  // The whole table is written before a single walk, so the cases share one tree and are looked up
  // by name, whatever their order.
  for (const auto& c : cases) write_file(dir / c.path, "x");
  const auto got = walked(dir.path());
  for (const auto& c : cases) {
    const bool found = std::find(got.begin(), got.end(), c.path) != got.end();
    EXPECT_EQ(found, c.yielded) << c.path;
  }
}

TEST(CodeLoader, ComponentOrderAndExcludedRootName) {
  TempDir dir;
  for (const char* p : {"build/a-b.py", "build/a/b.py", "build/B.py", "build/a.py"}) write_file(dir / p, "x");
  // Folder names are judged below the root only, so starting in "build" hides nothing. Capitals
  // sort before small letters, and "a" comes before "a-b.py"; as whole strings "a/b.py" would come
  // last, since '/' sorts after '-' and '.'.
  EXPECT_THAT(walked(dir / "build"), ElementsAre("B.py", "a/b.py", "a-b.py", "a.py"));
}

// A file of exactly MAX_FILE_BYTES is kept and one byte more drops it.
TEST(CodeLoader, SizeLimitIsInclusive) {
  TempDir dir;
  write_file(dir / "exact.py", std::string(code::MAX_FILE_BYTES, 'a'));
  write_file(dir / "over.py", std::string(code::MAX_FILE_BYTES + 1, 'a'));
  write_file(dir / "huge.js", std::string(50 * 1024 * 1024, 'b'));
  EXPECT_THAT(walked(dir.path()), ElementsAre("exact.py"));
}

TEST(CodeLoader, LinksStayInsideTheRoot) {
  // A separate temporary folder, so that its files lie outside the walked root.
  TempDir outside;
  write_file(outside / "secret.py", "TOKEN = 'x'");
  write_file(outside / "lib/inner.py", "x = 1");
  TempDir dir;
  write_file(dir / "real.py", "r = 1");
  fs::create_symlink(dir / "real.py", dir / "alias.py");
  fs::create_symlink(outside / "secret.py", dir / "escape.py");
  fs::create_symlink(dir / "missing.py", dir / "dangling.py");
  fs::create_directories(dir / "pkg");
  write_file(dir / "pkg/mod.py", "m = 1");
  fs::create_directory_symlink(dir / "pkg", dir / "pkg_link");
  fs::create_directory_symlink(outside / "lib", dir / "lib_link");
  // A file link is kept under its own name when its target lies inside the root, so real.py is
  // listed twice. Folder links are not entered, not even pkg_link, which would list mod.py again.
  EXPECT_THAT(walked(dir.path()), ElementsAre("alias.py", "pkg/mod.py", "real.py"));
}

TEST(CodeLoader, ParsedDocuments) {
  TempDir dir;
  write_file(dir / "src/Main.PY", "a\r\nb");
  write_file(dir / "bom.ts", "\xEF\xBB\xBFlet x = 1;\n");
  write_file(dir / "empty.js", "");
  // Holds only white space, including U+3000, the ideographic space, so the blank check must know
  // more than ASCII.
  write_file(dir / "blank.css", " \n\t\u3000\n");
  write_file(dir / "latin1.java", "class A { String s = \"caf\xE9\"; }");
  write_file(dir / "Makefile", "all:\n");

  const auto main = code::parse_code(dir / "src/Main.PY", dir.path(), std::nullopt);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->id, "src/Main.PY");
  EXPECT_EQ(main->text, "a\nb");
  // The path keeps its capitals while ext is lower-cased, and the language follows from that.
  EXPECT_EQ(tovik::util::json::dumps(main->metadata),
            R"({"kind": "code", "language": "python", "path": "src/Main.PY", "ext": ".py", "loc": 2})");
  EXPECT_EQ(code::parse_code(dir / "bom.ts", dir.path(), std::nullopt)->text, "let x = 1;\n");
  // loc is the number of line feeds plus one: the final line feed here makes 2, and an empty file
  // gives 1.
  EXPECT_EQ(code::parse_code(dir / "bom.ts", dir.path(), std::nullopt)->metadata["loc"], 2);
  EXPECT_EQ(code::parse_code(dir / "empty.js", dir.path(), std::nullopt)->metadata["loc"], 1);
  // Undecodable and missing files give an empty optional instead of an exception, so one such file
  // does not end a load.
  EXPECT_FALSE(code::parse_code(dir / "latin1.java", dir.path(), std::nullopt));
  EXPECT_FALSE(code::parse_code(dir / "gone.py", dir.path(), std::nullopt));
  // parse_code does not apply the name selection: it accepts a Makefile as plain text, though the
  // load below does not pick it.
  const auto makefile = code::parse_code(dir / "Makefile", dir.path(), std::nullopt);
  EXPECT_EQ(makefile->metadata["language"], "text");
  EXPECT_EQ(makefile->metadata["ext"], "");

  std::vector<std::string> ids;
  for (const auto& d : code::load_code(dir.path())) ids.push_back(d.id);
  EXPECT_THAT(ids, ElementsAre("bom.ts", "src/Main.PY"));  // blank, empty and undecodable files left out
}

TEST(CodeLoader, MissingFolderFailsOnFirstRead) {
  TempDir dir;
  // Only next() may throw here; an exception from this call would escape the check.
  auto docs = code::iter_code_docs(dir / "gone");
  EXPECT_EQ(tovik::testing::message_of<tovik::ingestion::SourceNotFoundError>([&] { docs.next(); }),
            "code source not found: " + (dir / "gone").string());
}

TEST(CodeLoader, LoadsTheSampleTree) {
  const auto docs = code::load_code(tovik::testing::corpus_fixture("code"));
  std::vector<std::string> ids;
  // Joins id and language so that one list checks both, such as .scss read as css and .tsx as
  // typescript.
  for (const auto& d : docs) ids.push_back(d.id + " " + d.metadata["language"].get<std::string>());
  EXPECT_THAT(ids, ElementsAre("Billing/Invoice.cs csharp", "legacy/PAYROLL.cbl cobol", "src/app/__init__.py python",
                               "src/app/auth.py python", "src/app/db.py python", "src/app/util.py python",
                               "styles/site.scss css", "web/src/api/client.js javascript",
                               "web/src/components/LoginForm.tsx typescript", "web/src/login.ts typescript"));
  // Index 1 is legacy/PAYROLL.cbl by the order above. Its text must hold no carriage return, and a
  // loc of 6 means five line feeds.
  EXPECT_EQ(docs[1].text.find('\r'), std::string::npos);
  EXPECT_EQ(docs[1].metadata["loc"], 6);
}

}  // namespace
