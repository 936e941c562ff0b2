/*
 * Renders the installed templates and small ones written to a temporary directory, and checks the
 * text that comes back. Calls without a directory read the installed files; passing one sends the
 * lookup there, so a test controls both content and absence. Rendered text is also split back into
 * front matter, so ids and titles must survive a round trip. The last test covers how package and
 * file names are resolved or refused.
 */
#include "tovik/config/resources.h"
#include "tovik/config/templates_io.h"
#include "tovik/ingestion/frontmatter.h"

#include "support/temp_dir.h"
#include "tovik/util/fs.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace resources = tovik::config::resources;
namespace templates_io = tovik::config::templates_io;
using tovik::testing::TempDir;

namespace {

// Returns the message of the TemplateError, or "" when the lookup succeeds. Any other exception
// passes through and fails the calling test.
std::string template_error(const std::string& kind, const fs::path& dir) {
  try {
    templates_io::template_path(kind, dir);
    return "";
  } catch (const templates_io::TemplateError& error) {
    return error.what();
  }
}

TEST(ConfigTemplates, ShippedTemplatesCarryTheirSections) {
  // The iterators come from two separate calls, so list_kinds() must refer to one lasting
  // sequence, not build a container per call. The order counts too: the unknown-kind message lists
  // the kinds the same way.
  EXPECT_EQ(std::vector<std::string>(templates_io::list_kinds().begin(), templates_io::list_kinds().end()),
            (std::vector<std::string>{"story", "adr", "epic"}));
  const std::map<std::string, std::vector<std::string>> sections = {
      {"story",
       {"## User Story", "## Acceptance Criteria", "## Test Scenarios", "### Happy path", "### Error path",
        "### Edge case", "## Acceptance Summary"}},
      {"adr", {"## Context", "## Decision", "## Consequences", "## Acceptance Summary"}},
      {"epic", {"## Goals", "## Constraints", "## Stories in Scope", "## Acceptance Summary"}},
  };
  for (const auto& [kind, headings] : sections) {
    const std::string text = templates_io::render(kind, {{"id", "US-7"}, {"title", "Export"}});
    EXPECT_TRUE(text.starts_with("---\nid: US-7\ntitle: \"Export\"\nkind: " + kind + "\n")) << text;
    EXPECT_NE(text.find("# US-7 \xe2\x80\x94 Export"), std::string::npos);
    // No description was supplied, so its placeholder must stay for a later author to fill.
    EXPECT_NE(text.find("{{description}}"), std::string::npos);
    std::size_t at = 0;
    for (const std::string& heading : headings) {
      const std::size_t found = text.find("\n" + heading + "\n", at);
      ASSERT_NE(found, std::string::npos) << kind << ": " << heading;
      // Steps past only the leading newline of the match. The next search then starts at this
      // heading, which enforces the order, and its closing newline can still open the next match.
      at = found + 1;
    }
  }
}

TEST(ConfigTemplates, AnyTitleLeavesTheFrontMatterIntact) {
  const std::vector<std::string> titles = {"Say \"hi\" twice", "back\\slash: #1 {a} [b]", "two\nlines\ttab",
                                           "'single' & *star* | pipe", "", "yes", "caf\xc3\xa9 \x01 end"};
  for (const std::string kind : {"story", "adr", "epic"}) {
    for (const std::string& title : titles) {
      // Written bare in YAML, null would lose its string type and "7: x" would not parse as a
      // plain value, so such ids need quoting.
      for (const std::string& id : {std::string("US-7"), std::string("null"), std::string("7: x")}) {
        const std::string text = templates_io::render(kind, {{"id", id}, {"title", title}});
        const auto split = tovik::ingestion::frontmatter::split_frontmatter(text);
        EXPECT_EQ(split.meta.value("id", ""), id) << text;
        EXPECT_EQ(split.meta.value("title", ""), title) << text;
        EXPECT_EQ(split.meta.value("kind", ""), kind) << text;
        EXPECT_EQ(split.meta.value("lifecycle", ""), "proposed") << text;
      }
    }
  }
}

TEST(ConfigTemplates, UnknownKindAndMissingFile) {
  TempDir tmp;
  for (const char* kind : {"Story", "bug"}) {
    EXPECT_EQ(template_error(kind, tmp.path()),
              "Unknown template kind '" + std::string(kind) + "'. Available: story, adr, epic");
  }
  const std::string not_found = "Template file for kind 'adr' not found at " + (tmp / "adr.template.md").string() +
                                ". The package may be installed incorrectly \xe2\x80\x94 check the wheel.";
  EXPECT_EQ(template_error("adr", tmp.path()), not_found);
  // A directory under the template's name must give the same message as no entry at all.
  fs::create_directory(tmp / "adr.template.md");
  EXPECT_EQ(template_error("adr", tmp.path()), not_found);
}

TEST(ConfigTemplates, RenderSubstitutesKnownNamesOnly) {
  TempDir tmp;
  // Names without a value, with other letter case, or containing a hyphen, dot or inner space stay
  // verbatim. Spaces just inside the braces are allowed, and a non-ASCII name works.
  tmp.write("story.template.md",
        "{{id}}|{{ title }}|{{description}}|{{ description }}|{{a-b}}|{{a.b}}|{{a b}}|{{Title}}|{{\xc3\xa9t\xc3\xa9}}\r\nend");
  // The title's value is itself "{{id}}" and must come out unexpanded: inserted values are not
  // scanned again.
  EXPECT_EQ(templates_io::render("story",
                                 {{"id", "S-1"}, {"title", "{{id}}"}, {"\xc3\xa9t\xc3\xa9", "summer"}}, tmp.path()),
            "S-1|{{id}}|{{description}}|{{ description }}|{{a-b}}|{{a.b}}|{{a b}}|{{Title}}|summer\nend");
  tmp.write("epic.template.md", "plain\r\ntext\r");
  EXPECT_EQ(templates_io::render("epic", {}, tmp.path()), "plain\ntext\n");
  EXPECT_EQ(templates_io::load_template("epic", tmp.path()), "plain\ntext\n");
}

TEST(ConfigResources, ReadTextAndRefusedNames) {
  EXPECT_EQ(resources::read_text("tovik.templates", "story.template.md"),
            templates_io::load_template("story"));
  EXPECT_EQ(resources::package_dir("tovik.graph.prompts"), resources::data_root() / "graph/prompts");
  try {
    // An acceptable name with no file behind it gives FsError; the refused names below give
    // ResourceError.
    resources::read_text("tovik.templates", "missing.md");
    FAIL();
  } catch (const tovik::util::fs::FsError& error) {
    EXPECT_TRUE(error.not_found());
  }
  for (const char* name : {"../story.template.md", "a/b", "..", "", "a\\b"}) {
    EXPECT_THROW(resources::read_text("tovik.templates", name), resources::ResourceError) << name;
  }
  // Refused in turn: no part after the root, another root, an empty part, an upper-case letter, a
  // slash, and only empty parts.
  for (const char* package : {"tovik", "other.templates", "tovik..x", "tovik.Templates", "tovik.a/b", "tovik.."}) {
    EXPECT_THROW(resources::package_dir(package), resources::ResourceError) << package;
  }
}

}  // namespace
