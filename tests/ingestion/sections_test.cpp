/*
 * Checks how Markdown text is split into a map from lower-cased heading to trimmed section text.
 * The level-two splitter runs over a whole body, and the level-three splitter over the text of one
 * section the first one returned. Both give an empty map when no heading of their level is found.
 */
#include "tovik/ingestion/sections.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tovik::ingestion::sections::extract_h2_sections;
using tovik::ingestion::sections::extract_h3_sections;

struct SectionsCase {
  const char* name;
  std::string body;
  const char* expected;  // the section map as JSON
};

// The blanks after bare hashes may span line feeds, so hashes, an empty line and then "Heading"
// give the key "heading". When nothing follows the hashes, they stay in the text of the section
// before.
TEST(Sections, LevelTwoSplitTable) {
  const SectionsCase cases[] = {
      {"empty body", "", "{}"},
      {"no heading", "# Title\nplain text\n### deeper\n", "{}"},
      {"title and intro dropped", "# Title\nIntro.\n## User Story\nAs a user.\n## Acceptance Criteria\n- one\n",
       R"({"user story":"As a user.","acceptance criteria":"- one"})"},
      {"empty section", "## A\n\n## B\ntext", R"({"a":"","b":"text"})"},
      {"last duplicate wins, first position kept", "## A\nfirst\n## B\nb\n## a\nsecond",
       R"({"a":"second","b":"b"})"},
      {"trailing blanks and tab leave the key", "## Goals \t\ntext", R"({"goals":"text"})"},
      {"inner spaces and punctuation stay", "## User  Story\nx\n## Goals:\ny",
       R"({"user  story":"x","goals:":"y"})"},
      {"closing hashes are part of the key", "## Context ##\nx", R"({"context ##":"x"})"},
      {"indented or glued hashes are no heading", " ## A\n##B\n## C\nc", R"({"c":"c"})"},
      {"level three stays inside", "## Test Scenarios\n### Happy path\nok\n### Edge case\nedge",
       R"({"test scenarios":"### Happy path\nok\n### Edge case\nedge"})"},
      {"section text trimmed, inner kept", "## A\n\n   first\n\n- item\n  nested\n\n\n",
       R"({"a":"first\n\n- item\n  nested"})"},
      {"fenced code still splits", "## A\n```\n## B\n```\n", R"({"a":"```","b":"```"})"},
      {"bare hashes take the next line", "##\n\nHeading\nbody", R"({"heading":"body"})"},
      {"bare hashes at the end", "## A\na\n##\n", R"({"a":"a\n##"})"},
      {"unicode key lower-cased", "## ÜBERSICHT\ntext", R"({"übersicht":"text"})"},
      {"no-break space trimmed", "##\u00a0Goals\u00a0\ntext", R"({"goals":"text"})"},
  };
  // Comparing the dumped text checks key order as well: headings A, B, a must come out as a, b,
  // with the last text in the first place.
  for (const auto& c : cases) EXPECT_EQ(extract_h2_sections(c.body).dump(), c.expected) << c.name;
}

TEST(Sections, LevelThreeOfOneSection) {
  const auto h2 = extract_h2_sections("## Test Scenarios\n### Happy path\nok\n\n### Edge case\nedge\n## Other\nx");
  const auto h3 = extract_h3_sections(h2.at("test scenarios").get<std::string>());
  EXPECT_EQ(h3.dump(), R"({"happy path":"ok","edge case":"edge"})");
  // Neither two nor four hashes count as level three.
  EXPECT_EQ(extract_h3_sections("## Two\n#### Four\n").dump(), "{}");
}

}  // namespace
