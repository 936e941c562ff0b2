/*
 * Compares the graph slice drawn from a document, a pair of node list and edge list, with exact
 * expected text. Documents are built by doc or code_doc, go through extract_deterministic, and
 * come back as lines from node_lines and edge_lines, so the order of nodes and edges is checked
 * along with their content. Metadata drives the result for work items, while documents of kind
 * "code" are scanned for ids and imports in their text. The detail helpers are also called
 * directly for odd input.
 */
#include "tovik/graph/deterministic.h"

#include "graph/slice_text.h"
#include "tovik/util/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tovik::core::Document;
using tovik::core::Value;
using tovik::graph::extract_deterministic;
using tovik::graph::GraphSlice;
using tovik::util::log::LogCapture;
namespace detail = tovik::graph::detail;

using Strings = std::vector<std::string>;
using tovik::testing::edge_lines;
using tovik::testing::node_lines;



// Takes metadata before text, unlike Document itself, so that tests about metadata can leave the
// text out.
Document doc(std::string id, Value metadata, std::string text = "") {
  return Document{std::move(id), std::move(text), std::move(metadata)};
}

// The empty severity is left out of the attributes, but 0 and false stay: only emptiness counts,
// not falsiness. "status" is not copied at all.
TEST(DeterministicExtraction, WorkItemWithEveryRule) {
  const auto slice = extract_deterministic(doc("WI-7", Value::parse(R"({
    "title": "Login", "state": "Active", "severity": "", "priority": 0, "status": "x", "kind": false,
    "parent_id": 815, "epic": " 7 ", "related_adrs": "ADR-1, 2 adr-7", "related_specs": "1234 ABCDEFG-1",
    "related_pr": "17", "blocks": "WI-5", "files_touched": "src/a.py, docs/read me.md",
    "assigned_to": "Build Bot", "resolved_by": "--"})")));
  // Lists split at commas and blanks, so "docs/read me.md" becomes two files. In related_adrs a
  // bare 2 gains the prefix and gives ADR-2, while adr-7 does not match the upper-case prefix and
  // ends as ADR-adr-7. In related_specs 1234 gives no node, and ABCDEFG-1 is kept with type
  // Unknown.
  EXPECT_EQ(node_lines(slice), (Strings{
                                   R"(WI-7|WorkItem|Login|{"state":"Active","kind":false,"priority":0})",
                                   "815|WorkItem||{}",
                                   "EPIC-7|Epic||{}",
                                   "ADR-1|Adr||{}",
                                   "ADR-2|Adr||{}",
                                   "ADR-adr-7|Adr||{}",
                                   "ABCDEFG-1|Unknown||{}",
                                   "PR-17|Spec||{}",
                                   "WI-5|WorkItem||{}",
                                   "FILE-src/a.py|File|src/a.py|{}",
                                   "FILE-docs/read|File|docs/read|{}",
                                   "FILE-me.md|File|me.md|{}",
                                   "PERSON-build-bot|Person|Build Bot|{}",
                               }));
  // The parent and person edges point at the document; the others start from it. The "--" in
  // resolved_by yields neither a person nor an edge.
  EXPECT_EQ(edge_lines(slice), (Strings{
                                   "815 -parent_of-> WI-7",
                                   "WI-7 -references-> EPIC-7",
                                   "WI-7 -references-> ADR-1",
                                   "WI-7 -references-> ADR-2",
                                   "WI-7 -references-> ADR-adr-7",
                                   "WI-7 -references-> ABCDEFG-1",
                                   "WI-7 -references-> PR-17",
                                   "WI-7 -blocks-> WI-5",
                                   "WI-7 -touches-> FILE-src/a.py",
                                   "WI-7 -touches-> FILE-docs/read",
                                   "WI-7 -touches-> FILE-me.md",
                                   R"(PERSON-build-bot -affects-> WI-7 {"role":"assigned"})",
                               }));
}

// The id is the gate: without a canonical one, even a usable title and epic produce nothing.
TEST(DeterministicExtraction, NonCanonicalIdGivesNothingAndOneInfoLine) {
  LogCapture capture;
  const auto slice = extract_deterministic(doc("stories/login.md", Value::parse(R"({"title": "x", "epic": 3})")));
  EXPECT_TRUE(slice.first.empty());
  EXPECT_TRUE(slice.second.empty());
  EXPECT_EQ(capture.lines(), Strings{"INFO tovik.graph.deterministic: deterministic: skipping doc with non-canonical id "
                                     "'stories/login.md'"});
}

TEST(DeterministicExtraction, LabelsAndParentsFromValuesOfAnyKind) {
  EXPECT_EQ(extract_deterministic(doc("US-1", Value::parse(R"({"title": 42})"))).first.at(0).label, "42");
  EXPECT_EQ(extract_deterministic(doc("US-1", Value::parse(R"({"title": ""})"))).first.at(0).label, "");
  EXPECT_EQ(extract_deterministic(doc("US-1", Value::object())).first.at(0).label, "");

  // The parent's type follows its id prefix, and parent_title becomes the placeholder's label.
  const auto wi_parent = extract_deterministic(doc("US-1", Value::parse(R"({"parent_id": "WI-12", "parent_title": "P"})")));
  EXPECT_EQ(node_lines(wi_parent).at(1), "WI-12|WorkItem|P|{}");
  const auto bug_parent = extract_deterministic(doc("US-1", Value::parse(R"({"parent_id": "BUG-3"})")));
  EXPECT_EQ(node_lines(bug_parent).at(1), "BUG-3|Bug||{}");
}

// A number, as a value or as padded text, gains the EPIC- prefix. Other text must already start
// with EPIC- in upper case. This field is not split, so "EPIC-1, EPIC-2" stays one id.
TEST(DeterministicExtraction, EpicValues) {
  struct EpicCase {
    Value epic;
    std::string expected;  // "" when no epic node
  };
  const EpicCase cases[] = {{Value(7), "EPIC-7"}, {Value(" 7 "), "EPIC-7"},    {Value("EPIC-7"), "EPIC-7"},
                            {Value("Payments"), ""}, {Value("epic-7"), ""}, {Value("EPIC-1, EPIC-2"), "EPIC-1, EPIC-2"}};
  for (const auto& c : cases) {
    const auto slice = extract_deterministic(doc("BUG-1", Value::object({{"epic", c.epic}})));
    if (c.expected.empty()) {
      EXPECT_EQ(slice.first.size(), 1u) << c.epic.dump();
    } else {
      ASSERT_EQ(slice.first.size(), 2u) << c.epic.dump();
      EXPECT_EQ(slice.first[1].id, c.expected);
      EXPECT_EQ(edge_lines(slice).at(0), "BUG-1 -references-> " + c.expected);
    }
  }
}

// Array entries are taken one by one: the blank is skipped and "2" becomes BUG-2. A bare number in
// blocked_by gives no edge, and the repeated WI-7 gives two.
TEST(DeterministicExtraction, ListFieldsAndOddValues) {
  const auto slice = extract_deterministic(doc("WI-7", Value::parse(R"({
    "related_bugs": ["BUG-1", " ", "2"], "blocked_by": 5, "blocks": "WI-7 WI-7"})")));
  EXPECT_EQ(edge_lines(slice), (Strings{"WI-7 -references-> BUG-1", "WI-7 -references-> BUG-2",
                                        "WI-7 -blocks-> WI-7", "WI-7 -blocks-> WI-7"}));
  // A self reference makes a placeholder with the document's own id after its own node.
  EXPECT_EQ(slice.first.size(), 5u);
  // Index 0 is the document and 1 and 2 are the bugs, so 3 is the first of two WI-7 placeholders;
  // duplicates stay in the slice.
  EXPECT_EQ(slice.first[3].id, "WI-7");
  EXPECT_EQ(slice.first[3].type, "WorkItem");
}

// A PERSON- prefix or an address with a dotted domain keeps its case after trimming. Other names
// are lowercased, and a run of other characters becomes one dash: the two bytes of "ö" give a
// single dash in j-rg. "a@b" has no dot after the @ and takes this second way. If nothing is left,
// as with "--", there is no id.
TEST(DeterministicExtraction, PersonIds) {
  struct PersonCase {
    std::string raw;
    std::optional<std::string> id;
  };
  const PersonCase cases[] = {{"Build Bot", "PERSON-build-bot"},  {"PERSON-Ann B", "PERSON-Ann B"},
                              {" Ann.Lee@Corp.com ", "PERSON-Ann.Lee@Corp.com"},
                              {"--", std::nullopt},             {"  ", std::nullopt},
                              {"Jörg  Müller", "PERSON-j-rg-m-ller"}, {"a@b", "PERSON-a-b"}};
  for (const auto& c : cases) EXPECT_EQ(detail::person_id(c.raw), c.id) << c.raw;
}

TEST(DeterministicExtraction, BugDocumentIgnoresSingularReferenceKeys) {
  const auto slice = extract_deterministic(doc("BUG-9", Value::parse(R"({
    "kind": "bug", "severity": "high", "related_spec": "US-1", "related_adr": "ADR-1", "related_pr": "PR-4",
    "files_touched": "a.py", "epic": "EPIC-2", "resolved_by": "ann@x.io"})")));
  // Edges follow the extractor's own order, not that of the metadata: epic comes first here
  // although it is listed after related_pr and files_touched.
  EXPECT_EQ(edge_lines(slice), (Strings{"BUG-9 -references-> EPIC-2", "BUG-9 -references-> PR-4",
                                        "BUG-9 -touches-> FILE-a.py",
                                        R"(PERSON-ann@x.io -affects-> BUG-9 {"role":"resolved_by"})"}));
  EXPECT_EQ(slice.first[0].attrs.dump(), R"({"kind":"bug","severity":"high"})");
}

// Null, numbers and objects give an empty list. Text splits at commas and whitespace, including
// the wide space U+3000, but array entries are not split again, so "ADR-1, ADR-2" remains one
// item.
TEST(DeterministicExtraction, SplitCsv) {
  EXPECT_EQ(detail::split_csv(Value()), Strings{});
  EXPECT_EQ(detail::split_csv(Value(12)), Strings{});
  EXPECT_EQ(detail::split_csv(Value::object({{"a", 1}})), Strings{});
  EXPECT_EQ(detail::split_csv(Value(" ,a,, b\u3000c\n")), (Strings{"a", "b", "c"}));
  EXPECT_EQ(detail::split_csv(Value::parse(R"(["ADR-1, ADR-2", 3, ""])")), (Strings{"ADR-1, ADR-2", "3"}));
}

// ---- the code path ----

Document code_doc(std::string path, std::string text, std::string language) {
  // The kind "code" selects the source file path through the extractor. "ext" is set here but does
  // not show up among the expected node attributes.
  return doc(path, Value::object({{"kind", "code"}, {"language", language}, {"path", path}, {"ext", ".x"}, {"loc", 3}}),
             std::move(text));
}

TEST(CodeGraph, FileNodeAndReferences) {
  LogCapture capture;
  // The three WI-12 count once and the full stop after ADR-3 is left out. Lower-case wi-4 does not
  // match, nor does XWI-1, where the id starts inside a word. US-EAST-1 does match and becomes a
  // Spec.
  auto d = code_doc("src/app/main.ts", "// WI-12 WI-12\nconst x = 'WI-12'; // see ADR-3.\nwi-4 XWI-1 US-EAST-1", "typescript");
  // Parent and assignee are ignored for code, so neither WI-99 nor a person appears below.
  d.metadata["parent_id"] = "WI-99";
  d.metadata["assigned_to"] = "Ann";
  const auto slice = extract_deterministic(d);
  EXPECT_EQ(node_lines(slice), (Strings{
                                   R"(FILE-src/app/main.ts|File|main.ts|{"language":"typescript","path":"src/app/main.ts","loc":3})",
                                   "WI-12|WorkItem||{}",
                                   "ADR-3|Adr||{}",
                                   "US-EAST-1|Spec||{}",
                               }));
  EXPECT_EQ(edge_lines(slice), (Strings{"FILE-src/app/main.ts -references-> WI-12",
                                        "FILE-src/app/main.ts -references-> ADR-3",
                                        "FILE-src/app/main.ts -references-> US-EAST-1"}));
  EXPECT_EQ(capture.lines(), Strings{"DEBUG tovik.graph.deterministic: code graph: FILE-src/app/main.ts → 3 ref(s), 0 dep(s)"});
}

// The debug line is written only when there is something to count, so a file without references or
// imports stays silent.
TEST(CodeGraph, PlainFileGivesOneNodeAndNoLog) {
  LogCapture capture;
  Document d{"README", "nothing here", Value::object({{"kind", "code"}})};
  const auto slice = extract_deterministic(d);
  EXPECT_EQ(node_lines(slice), Strings{"FILE-README|File|README|{}"});
  EXPECT_TRUE(slice.second.empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(CodeGraph, TypeScriptImports) {
  struct ImportCase {
    std::string line;
    Strings ids;
  };
  // Paths resolve against src/app, the importing file's directory. The .js and .vue endings are
  // kept, while .css is not recognised and gains .ts. Steps above the root are dropped, so
  // '../../../x' gives x.ts. Packages such as 'react', imports without "from" and require calls
  // give nothing, and repeated targets appear once.
  const ImportCase cases[] = {
      {"import { a } from './util'", {"FILE-src/app/util.ts"}},
      {"import x from \"../lib/x.js\"", {"FILE-src/lib/x.js"}},
      {"import B from './Button.vue'", {"FILE-src/app/Button.vue"}},
      {"import './styles.css'; export * from './styles.css'", {"FILE-src/app/styles.css.ts"}},
      {"import x from '../../../x'", {"FILE-x.ts"}},
      {"import React from 'react'", {}},
      {"import './side-effect'; const y = require('./y')", {}},
      {"import a from './a'\nimport a2 from './a'", {"FILE-src/app/a.ts"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::extract_imports(c.line, "typescript", "src/app/main.ts"), c.ids) << c.line;
  }
  // JavaScript importers get the .ts ending too, and the language "vue" is not scanned.
  EXPECT_EQ(detail::extract_imports("import a from './a'", "javascript", "main.js"), Strings{"FILE-a.ts"});
  EXPECT_EQ(detail::extract_imports("import a from './a'", "vue", "main.vue"), Strings{});
}

// One dot means the file's own directory and each further dot climbs one level. From pkg/sub,
// three dots reach the root and give x.py; four go past it and give nothing, where TypeScript
// paths would stop at the root. "from . import" names no module and is skipped.
TEST(CodeGraph, PythonImports) {
  struct ImportCase {
    std::string rel_path;
    std::string line;
    Strings ids;
  };
  const ImportCase cases[] = {
      {"pkg/sub/mod.py", "from .models import A", {"FILE-pkg/sub/models.py"}},
      {"pkg/sub/mod.py", "    from ..core.db import B", {"FILE-pkg/core/db.py"}},
      {"pkg/sub/mod.py", "from ...x import C", {"FILE-x.py"}},
      {"pkg/sub/mod.py", "from ....x import D", {}},
      {"pkg/sub/mod.py", "from . import models", {}},
      {"pkg/sub/mod.py", "import os\nfrom os import path", {}},
      {"mod.py", "from .x import y", {"FILE-x.py"}},
      {"mod.py", "from ..x import y", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::extract_imports(c.line, "python", c.rel_path), c.ids) << c.rel_path << ": " << c.line;
  }
}

// Text references come before import dependencies. A file importing itself keeps that edge and
// gets a bare placeholder beside its full node.
TEST(CodeGraph, DependencyEdgesAndSelfImport) {
  LogCapture capture;
  const auto slice = extract_deterministic(code_doc("pkg/mod.py", "from .mod import x\nfrom .b import y\n# BUG-2", "python"));
  EXPECT_EQ(node_lines(slice), (Strings{
                                   R"(FILE-pkg/mod.py|File|mod.py|{"language":"python","path":"pkg/mod.py","loc":3})",
                                   "BUG-2|Bug||{}",
                                   "FILE-pkg/mod.py|File|mod.py|{}",
                                   "FILE-pkg/b.py|File|b.py|{}",
                               }));
  EXPECT_EQ(edge_lines(slice), (Strings{"FILE-pkg/mod.py -references-> BUG-2", "FILE-pkg/mod.py -depends_on-> FILE-pkg/mod.py",
                                        "FILE-pkg/mod.py -depends_on-> FILE-pkg/b.py"}));
  EXPECT_EQ(capture.messages(), Strings{"code graph: FILE-pkg/mod.py → 1 ref(s), 2 dep(s)"});
}

// Dots, empty segments and outer slashes vanish and ".." removes the segment before it: in the
// first path b/.. cancels out, leaving a/c/d.
TEST(CodeGraph, NormalizePosix) {
  EXPECT_EQ(detail::normalize_posix("/a/./b/../c//d/"), "a/c/d");
  EXPECT_EQ(detail::normalize_posix("../../x"), "x");
  EXPECT_EQ(detail::normalize_posix(""), "");
}

}  // namespace
