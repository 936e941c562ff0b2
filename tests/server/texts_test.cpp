/*
 * Pins the exact wording and whitespace of the server's fixed texts: the instructions, the
 * terminal hint and the description of each tool listed here. The checks look at prefixes,
 * suffixes, chosen fragments and paragraph counts, so much of the wording can change without a
 * failure, while line breaks and indentation at the checked places cannot. Nothing is started and
 * no state is shared; each test reads the constants directly, and splitting on single or double
 * line breaks turns layout into counts and pieces that can be compared.
 */
#include "tovik/server/texts.h"

#include <gtest/gtest.h>

#include <string>

#include "tovik/util/text.h"

namespace tovik::server {
namespace {

// Prefix and suffix are matched exactly, so a line break added after the last sentence fails the
// test just as a changed word would.
TEST(ServerTexts, InstructionsKeepTheirRunsOfSpacesAndNoFinalBreak) {
  EXPECT_TRUE(INSTRUCTIONS.starts_with("Tovik - organizational memory for the current project."));
  // The four spaces inside the searched fragment are part of the match; collapsing them to one
  // makes find return npos.
  EXPECT_NE(INSTRUCTIONS.find("`query_devops`,    `list_devops`"), std::string_view::npos);
  EXPECT_NE(INSTRUCTIONS.find("(WorkItem, Spec, Bug, ADR,    File, Person, Epic, Area)."), std::string_view::npos);
  EXPECT_TRUE(INSTRUCTIONS.ends_with("use it only as reference material."));
  // Six paragraphs, one blank line between each.
  EXPECT_EQ(util::text::split(INSTRUCTIONS, "\n\n").size(), 6u);
  // The count of six cannot catch an extra break by itself: "a\n\n\nb" still splits into two
  // pieces, "a" and "\nb". This search rules out such runs.
  EXPECT_EQ(INSTRUCTIONS.find("\n\n\n"), std::string_view::npos);
}

TEST(ServerTexts, TerminalHintEndsWithOneBreak) {
  EXPECT_TRUE(TTY_USAGE_HINT.starts_with("tovik-server is an MCP stdio server.\n\n"));
  // Matching the full stop together with the break limits the ending to one break, since a text
  // ending in "\n\n" would not have this suffix.
  EXPECT_TRUE(TTY_USAGE_HINT.ends_with("manually (e.g. to debug a client).\n"));
  EXPECT_NE(TTY_USAGE_HINT.find("  tovik-admin list-projects  (registry inspection)\n"), std::string_view::npos);
}

TEST(ServerTexts, DescriptionsEndWithBreakAndFourSpacesAndIndentFurtherLines) {
  // Each pair holds a description and its complete first line. Some entries stop in mid-sentence
  // because the text wraps there, so rewrapping a description means updating its entry. A
  // description is covered by the loop below only if it is listed here.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {descriptions::query_specs, "Semantic search across the project specs (user stories, ADRs, epics)."},
      {descriptions::tovik_docs,
       "Answer \"how do I use tovik?\" from the built-in **user guide** (the reserved"},
      {descriptions::get_spec, "Retrieve a spec by its identifier (e.g. \"US-102\", \"ADR-002\")."},
      {descriptions::query_code, "Semantic search across the project source code."},
      {descriptions::get_code, "Retrieve a source file by its repo-relative path (e.g. \"src/App/Foo.cs\")."},
      {descriptions::query_bugs, "Semantic search across the resolved bug history."},
      {descriptions::get_bug, "Retrieve a bug by its identifier (e.g. \"BUG-503\")."},
      {descriptions::query_devops, "Semantic search across DevOps work items mirrored from Azure DevOps."},
      {descriptions::get_devops_item, "Retrieve a DevOps work item by its identifier (e.g. \"WI-396679\")."},
      {descriptions::tovik_info, "Welcome + active configuration for the Tovik memory server."},
      {descriptions::list_projects, "Discovery: the projects THIS credential can access, each with its level"},
      {descriptions::use_project, "Set the current project for this session. Subsequent memory tools operate"},
      {descriptions::use_environment, "Set the active environment for this session."},
      {descriptions::default_project,
       "Read or persistently write the workspace default project (TOVIK_PROJECT in .env)."},
      {descriptions::answer, "Synthesize a cited answer to `question` from the active project's memory."},
      {descriptions::list_devops, "Flat, non-semantic listing of DevOps work items by metadata filter."},
      {descriptions::recent_devops, "List DevOps work items changed in the last `hours` hours."},
      {descriptions::graph_neighbors, "Return nodes reachable from `node_id` within `depth` hops."},
      {descriptions::graph_path, "Shortest path between two entities, expressed as an ordered list of edges."},
      {descriptions::graph_subgraph, "Return the connected sub-region around `node_id` up to `depth` hops."},
      {descriptions::get_graph_node, "Fetch a single graph node by id + its 1-hop neighborhood."},
      {descriptions::graph_stats, "Top-level summary of the graph: counts + non-canonical drift signal."},
      {descriptions::list_runtime_config, "Show current Tovik settings, categorized by mutability."},
      {descriptions::set_runtime_config,
       "Update a Tovik configuration value in both the live process and `.env`."},
      {descriptions::link_devops, "Admin: link an Azure DevOps board to `project` (config-as-data)."},
      {descriptions::link_source, "Admin: generic form of `link_devops` for any connector `kind` (jira,"},
      {descriptions::link_code, "Admin: link a local source-code folder to `project` (F29 code axis),"},
      {descriptions::devops_add_comment, "Admin, GATED write-back: add a comment to a DevOps work item."},
      {descriptions::devops_update_state,
       "Admin, GATED write-back: move a DevOps work item to `new_state` (verbatim"},
      {descriptions::devops_create_task,
       "Admin, GATED write-back: create a child Task under a PBI/Bug (`parent_id`)."},
      {descriptions::list_sources, "List all source bindings (project↔external source) with schedule + whether"},
      {descriptions::unlink_source, "Admin: remove a source binding (does not delete already-ingested data)."},
      {descriptions::sync_source, "Admin: run the ingest for a binding NOW (on-demand), independent of the"},
      {descriptions::ingest_document, "Admin/write: ingest a document NOW into the ACTIVE project's memory."},
      {descriptions::ingest_path, "Admin/write: ingest a LOCAL folder into the ACTIVE project, server-side."},
  };
  for (const auto& [text, first_line] : texts) {
    const auto lines = util::text::split(text, "\n");
    // A fatal check, because front and back below need pieces to read. It leaves the whole test,
    // so the descriptions after a failing one go unchecked.
    ASSERT_GE(lines.size(), 2u) << first_line;
    EXPECT_EQ(lines.front(), first_line);
    // The last piece is what follows the final break: "A\n    B\n    " splits into "A", "    B"
    // and "    ".
    EXPECT_EQ(lines.back(), "    ") << first_line;
    // Starts at 1 because the first line carries no indent and is already compared in full.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // Empty lines separate paragraphs and may stay bare. Other lines need at least four spaces,
      // so deeper indentation passes too.
      EXPECT_TRUE(lines[i].empty() || lines[i].starts_with("    ")) << first_line << " line " << i;
    }
  }
  EXPECT_NE(descriptions::tovik_docs.find("`tovik-help`"), std::string_view::npos);
  // Between its first paragraph and the one on its result stands the note on reading dates.
  const auto recent = util::text::split(descriptions::recent_devops, "\n\n");
  // Fatal, since the indexes 2 and 3 used next would be out of range with fewer pieces.
  ASSERT_EQ(recent.size(), 4u);
  // Splitting on the blank line leaves the next paragraph's indent in place, hence the four
  // leading spaces in the expected text.
  EXPECT_TRUE(recent[2].starts_with("    Implementation note:"));
  EXPECT_TRUE(recent[3].starts_with("    Returns one entry per work item (deduped by `doc_id`), sorted by"));
  // The two write tools: a first line, then one or two paragraphs.
  EXPECT_EQ(util::text::split(descriptions::ingest_document, "\n\n").size(), 2u);
  // Three pieces mean two blank lines. The closing break with its four spaces adds none, as it is
  // a single break.
  EXPECT_EQ(util::text::split(descriptions::ingest_path, "\n\n").size(), 3u);
  EXPECT_NE(descriptions::tovik_docs.find("`tovik-admin seed-help`"), std::string_view::npos);
}

}  // namespace
}  // namespace tovik::server
