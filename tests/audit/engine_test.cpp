/*
 * Checks the rule-based drift audit on specs from a recording pipeline or a listing store, against
 * temporary code trees. audit_spec looks up one spec by its id, audit_all groups the chunks of all
 * specs, and both must give equal reports. Findings come in a fixed order: status, over-claimed
 * files, under-claimed files, template. Status and coverage are graded for implemented specs,
 * while the template is graded for a superseded spec too. The report's severity is the worst among
 * its findings.
 */
#include "tovik/audit/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit_fixture.h"
#include "server/server_fixture.h"
#include "tovik/pipelines/default.h"

namespace tovik::audit {
namespace {

using server::testing::RecordingPipeline;
using testing::CodeTree;
using testing::spec_chunk;
using ::testing::ElementsAre;

// Metadata whose template check finds nothing and whose lifecycle turns on the status and coverage
// checks, so that the issues of a test come from its declared files alone.
core::Metadata implemented(core::Value related_files) {
  return core::Metadata{{"kind", "story"}, {"lifecycle", "implemented"}, {"related_files", std::move(related_files)},
                        {"template_compliance", "full"}};
}

// Reduces each issue to "type:severity" in report order, so one comparison covers kind, grade and
// order.
std::vector<std::string> types_of(const DriftReport& report) {
  std::vector<std::string> out;
  for (const auto& issue : report.issues) out.push_back(issue.type + ":" + issue.severity);
  return out;
}

TEST(AuditEngine, ASpecIsFoundOnlyByItsExactDocumentId) {
  // The only chunk on offer belongs to a spec whose id merely starts with the one asked for, and
  // it must be turned down.
  auto pipeline = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{spec_chunk("US-1020", implemented(""))});
  AuditEngine engine(pipeline, "/nowhere");
  EXPECT_FALSE(engine.audit_spec("US-102").has_value());
  // With this pipeline the lookup is a search that uses the id as its question and asks for ten
  // results.
  EXPECT_EQ(pipeline->questions, std::vector<std::string>{"US-102"});
  EXPECT_EQ(pipeline->ks, std::vector<int>{10});
}

TEST(AuditEngine, ReportsEveryFindingInCheckOrderWithItsWording) {
  CodeTree tree;
  tree.file("src/a.py", "def f(): pass\n").file("src/other.py", "# implements US-102\n");
  core::Metadata meta = implemented("src/a.py, src/b.py");
  meta["template_compliance"] = "partial";
  auto pipeline = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{spec_chunk("US-102", meta)});
  const auto report = AuditEngine(pipeline, tree.root()).audit_spec("US-102");
  ASSERT_TRUE(report);
  EXPECT_THAT(types_of(*report),
              ElementsAre("status:high", "coverage_over:medium", "coverage_under:medium", "template:low"));
  EXPECT_EQ(report->severity, "high");
  EXPECT_EQ(report->issues[0].description,
            "Spec US-102 is `implemented` but 1 of 2 declared files are missing from the working tree.");
  EXPECT_EQ(report->issues[0].details.dump(), R"({"declared":["src/a.py","src/b.py"],"missing":["src/b.py"]})");
  EXPECT_EQ(report->issues[1].description,
            "1 declared file(s) for US-102 don't mention its ID anywhere in their content (potential over-claim).");
  EXPECT_EQ(report->issues[1].details.dump(), R"({"over_claimed":["src/a.py"]})");
  EXPECT_EQ(report->issues[2].description,
            "1 file(s) mention US-102 but aren't listed in `related_files` (potential under-claim).");
  EXPECT_EQ(report->issues[2].details.dump(), R"({"under_claimed":["src/other.py"]})");
  EXPECT_EQ(report->issues[3].description, "Spec US-102 is `partial` against the canonical `story` template.");
  EXPECT_EQ(report->issues[3].suggested_action,
            "Run `tovik-admin new-spec story --id {spec_id} --title ...` to inspect the canonical structure, then "
            "backfill the missing sections.");
}

TEST(AuditEngine, StatusAndCoverageFollowTheDeclaredFiles) {
  CodeTree tree;
  tree.file("a.py", "# US-1\n").file("b.py", "# US-1\n").file("dir/x.py", "").file("elsewhere.py", "US-1");
  struct Case {
    std::string name;
    core::Metadata meta;
    std::vector<std::string> issues;
    std::string first_description;
  };
  core::Metadata proposed = implemented("gone.py");
  proposed["lifecycle"] = "proposed";
  // a.py, b.py and elsewhere.py all mention US-1, so a declaration that leaves one of them out
  // brings an under-claim. A file declared twice is counted twice, hence "2 of 2", and a folder
  // counts as a missing file. "./a.py" is found on disk, but under-claims compare the path as it
  // is written, so a.py still counts as undeclared.
  const Case cases[] = {
      {"no files", implemented(""), {"status:low", "coverage_under:medium"},
       "Spec US-1 is `implemented` but declares no related_files. Add at least one file reference for traceability."},
      {"a list with blanks", implemented(core::Value::array({"a.py", " ", "b.py", "elsewhere.py"})), {}, ""},
      {"text with empty pieces", implemented("a.py,,b.py , elsewhere.py"), {}, ""},
      {"twice missing", implemented("gone.py, gone.py"), {"status:high", "coverage_under:medium"},
       "Spec US-1 is `implemented` but 2 of 2 declared files are missing from the working tree."},
      {"a folder is missing", implemented("dir, a.py, b.py, elsewhere.py"), {"status:high"}, ""},
      {"another spelling is no declaration", implemented("./a.py, b.py, elsewhere.py"),
       {"coverage_under:medium"}, ""},
      {"not implemented", proposed, {}, ""},
  };
  for (const auto& c : cases) {
    auto pipeline = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{spec_chunk("US-1", c.meta)});
    const auto report = AuditEngine(pipeline, tree.root()).audit_spec("US-1");
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(types_of(*report), c.issues) << c.name;
    // An empty description in the table means that the wording is not checked for this case.
    if (!c.first_description.empty()) {
      EXPECT_EQ(report->issues[0].description, c.first_description) << c.name;
    }
  }
}

// A project's code in two folders, beside files of others that mention the same id: declared
// files are found only inside the folders, and only the folders are scanned.
TEST(AuditEngine, OnlyTheCodeFoldersAreExaminedAndScanned) {
  CodeTree tree;
  tree.file("alpha/src/a.py", "# US-1\n").file("roots/alpha/lib/c.py", "# US-1\n");
  tree.file("secret.py", "US-1").file("beta/b.py", "# US-1\n");
  std::filesystem::create_symlink(tree.root() / "secret.py", tree.root() / "alpha/src/out.py");
  std::filesystem::create_symlink(tree.root() / "alpha/src/a.py", tree.root() / "alpha/src/in.py");
  const std::string absolute = (tree.root() / "secret.py").string();
  // The first three are found: one in each folder, and in.py, a link that stays inside. The other
  // five count as missing although each leads from alpha to an existing file: an absolute path,
  // paths with ".." and a link out of the folder. The last would end at src/a.py again, so a ".."
  // part is enough to refuse a path.
  const core::Value declared = core::Value::array(
      {"src/a.py", "lib/c.py", "src/in.py", absolute, "../secret.py", "../beta/b.py", "src/out.py", "src/../src/a.py"});
  auto pipeline = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{spec_chunk("US-1", implemented(declared))});
  AuditEngine engine(pipeline, CodeFolders({tree.root() / "alpha", tree.root() / "roots" / "alpha"}));
  // Both entry points must agree. There is no under-claim, because the three files that are found
  // are also all the mentions within the two folders.
  for (const auto& report : {*engine.audit_spec("US-1"), engine.audit_all().at(0)}) {
    EXPECT_THAT(types_of(report), ElementsAre("status:high"));
    EXPECT_EQ(report.issues[0].details["missing"],
              core::Value::array({absolute, "../secret.py", "../beta/b.py", "src/out.py", "src/../src/a.py"}));
  }
  // Undeclared, the project's own files are its under-claims; nothing of the others is.
  auto bare = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{spec_chunk("US-1", implemented(""))});
  const auto report = AuditEngine(bare, CodeFolders({tree.root() / "alpha", tree.root() / "roots" / "alpha"}))
                          .audit_spec("US-1");
  // The first issue is the status finding for an empty declaration, so the under-claim is the
  // second. Paths are relative to their own folder and sorted together: lib/c.py from the second
  // folder comes before the src files of the first. The link out.py is left out here too.
  EXPECT_EQ(report->issues.at(1).details.dump(), R"({"under_claimed":["lib/c.py","src/a.py","src/in.py"]})");
}

TEST(AuditEngine, MissingCodeRootMakesEveryDeclaredFileMissing) {
  auto pipeline = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{spec_chunk("US-1", implemented("a.py"))});
  const auto report = AuditEngine(pipeline, "/no/such/root").audit_spec("US-1");
  // A root that does not exist is no error, and with nothing to read or scan there is no coverage
  // finding.
  EXPECT_THAT(types_of(*report), ElementsAre("status:high"));
}

TEST(AuditEngine, TemplateComplianceGradesAtEveryLifecycle) {
  struct Case {
    core::Value compliance;  // null: no key
    core::Value kind;        // null: no key
    std::vector<std::string> issues;
    std::string description;
    std::string action_kind;
  };
  // Only the exact text "partial" is graded low here; "Partial" gets medium, like "non-compliant".
  // The two texts treat the kind differently: without the key the description says `spec`, and an
  // empty kind stays empty there, but the suggested command uses "story" in both cases.
  const Case cases[] = {
      {"partial", "adr", {"template:low"}, "Spec S is `partial` against the canonical `adr` template.", "adr"},
      {"non-compliant", "epic", {"template:medium"}, "Spec S is `non-compliant` against the canonical `epic` template.",
       "epic"},
      {"Partial", nullptr, {"template:medium"}, "Spec S is `Partial` against the canonical `spec` template.", "story"},
      {"partial", "", {"template:low"}, "Spec S is `partial` against the canonical `` template.", "story"},
      {"full", "story", {}, "", ""},
      {"n/a", "story", {}, "", ""},
      {"", "story", {}, "", ""},
      {nullptr, "story", {}, "", ""},
  };
  for (const auto& c : cases) {
    // The declared file is missing, yet no status finding may appear for a superseded spec, which
    // leaves the template as the only possible source of issues.
    core::Metadata meta{{"lifecycle", "superseded"}, {"related_files", "gone.py"}};
    if (!c.compliance.is_null()) meta["template_compliance"] = c.compliance;
    if (!c.kind.is_null()) meta["kind"] = c.kind;
    auto pipeline = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{spec_chunk("S", meta)});
    const auto report = AuditEngine(pipeline, "/nowhere").audit_spec("S");
    EXPECT_EQ(types_of(*report), c.issues) << c.compliance.dump();
    if (c.issues.empty()) continue;
    EXPECT_EQ(report->issues[0].description, c.description);
    EXPECT_EQ(report->issues[0].suggested_action,
              "Run `tovik-admin new-spec " + c.action_kind +
                  " --id {spec_id} --title ...` to inspect the canonical structure, then backfill the missing "
                  "sections.");
  }
}

TEST(AuditEngine, AllSpecsComeInFirstChunkOrderWithMergedMetadata) {
  core::Metadata empty_lifecycle{{"lifecycle", ""}, {"kind", ""}};
  // For each key the first non-empty value wins: the second chunk of US-9 fills its empty
  // lifecycle and absent kind, but the second chunk of US-10 cannot replace "proposed". A hit
  // without a document id takes it from its chunk id, so "EPIC-1::chunk-0003" belongs to EPIC-1
  // and "LOOSE" is used whole. The hit with neither id is dropped.
  const std::vector<core::Hit> hits = {
      spec_chunk("US-9", {{"lifecycle", ""}}),
      spec_chunk("US-10", {{"lifecycle", "proposed"}}),
      spec_chunk("US-9", {{"lifecycle", "implemented"}, {"kind", "story"}}, 1),
      core::Hit{"EPIC-1::chunk-0003", "", "t", 0.0, {{"lifecycle", "implemented"}}},
      core::Hit{"LOOSE", "", "t", 0.0, {}},
      core::Hit{"", "", "t", 0.0, {{"lifecycle", "implemented"}}},
      spec_chunk("US-10", {{"lifecycle", "implemented"}}, 1),
      spec_chunk("NOTE", empty_lifecycle),
  };
  auto pipeline = std::make_shared<RecordingPipeline>(hits);
  AuditEngine engine(pipeline, "/nowhere");
  std::vector<std::string> ids;
  for (const auto& r : engine.audit_all()) ids.push_back(r.spec_id + "/" + r.lifecycle + "/" + r.kind);
  EXPECT_THAT(ids, ElementsAre("US-9/implemented/story", "US-10/proposed/", "EPIC-1/implemented/", "LOOSE//",
                               "NOTE//"));
  // The specs are collected with one wide search, and its limit of 10000 counts chunks, not specs.
  EXPECT_EQ(pipeline->questions.back(), "*");
  EXPECT_EQ(pipeline->ks.back(), 10000);

  ids.clear();
  // The filter looks at the merged lifecycle, so US-10 stays out although one of its chunks says
  // "implemented".
  for (const auto& r : engine.audit_all(std::string("implemented"))) ids.push_back(r.spec_id);
  EXPECT_THAT(ids, ElementsAre("US-9", "EPIC-1"));
  ids.clear();
  // An empty filter is not the same as none: it selects the specs whose lifecycle is present and
  // empty.
  for (const auto& r : engine.audit_all(std::string(""))) ids.push_back(r.spec_id);
  EXPECT_THAT(ids, ElementsAre("NOTE"));  // LOOSE has no lifecycle key at all

  EXPECT_TRUE(AuditEngine(std::make_shared<RecordingPipeline>(), "/nowhere").audit_all().empty());
}

// audit_all walks the tree once for all implemented specs; its reports are those of audit_spec.
TEST(AuditEngine, OneWalkForAllSpecsGivesTheReportsOfOneSpecAtATime) {
  CodeTree tree;
  // The shared walk has to assign each mention to the right id: "US-10" is no mention of US-1, and
  // "US-2x" is none of US-2, which leaves d.md as the only file for US-2.
  tree.file("a.py", "# US-1 US-10\n").file("b/c.ts", "// US-10, US-2x\n").file("d.md", "US-2");
  const std::vector<core::Hit> hits = {
      spec_chunk("US-1", implemented("a.py")),
      spec_chunk("US-10", implemented("b/c.ts, gone.py")),
      spec_chunk("US-2", implemented("")),
      spec_chunk("US-3", {{"lifecycle", "proposed"}, {"template_compliance", "partial"}}),
  };
  AuditEngine engine(std::make_shared<RecordingPipeline>(hits), tree.root());
  const auto all = engine.audit_all();
  ASSERT_EQ(all.size(), 4u);
  for (const auto& report : all) {
    const auto one = engine.audit_spec(report.spec_id);
    ASSERT_TRUE(one) << report.spec_id;
    // Comparing whole dicts covers the wording, order and details of the issues as well as the
    // severity.
    EXPECT_EQ(report.to_dict(), one->to_dict()) << report.spec_id;
  }
  EXPECT_EQ(all[1].issues.size(), 2u);  // US-10: a.py mentions it undeclared, gone.py is missing
  EXPECT_EQ(all[1].issues[1].details.dump(), R"({"under_claimed":["a.py"]})");
}

TEST(AuditEngine, ParsesDeclaredFilesAndChunkIds) {
  struct Case {
    core::Value raw;
    std::vector<std::string> entries;
  };
  // Null, false, 0, empty text and an empty list all mean that nothing is declared, while another
  // number is turned into text. Pieces are trimmed and blank ones dropped, but duplicates stay,
  // and the status check counts them.
  const Case cases[] = {
      {nullptr, {}}, {false, {}}, {0, {}}, {"", {}}, {core::Value::array(), {}},
      {"a.py,,b.py , ", {"a.py", "b.py"}},
      {core::Value::array({"a.py", "  ", " b.py"}), {"a.py", "b.py"}},
      {"a.py, a.py", {"a.py", "a.py"}},
      {7, {"7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::_parse_csv(c.raw), c.entries) << c.raw.dump();
  EXPECT_EQ(detail::_spec_id_from_chunk("X::chunk-0003"), "X");
  // The id ends at the first chunk marker, not at the last.
  EXPECT_EQ(detail::_spec_id_from_chunk("X::chunk-1::chunk-2"), "X");
  EXPECT_EQ(detail::_spec_id_from_chunk("plain"), "plain");
}

// A pipeline that can list finds a spec by its exact id even when other documents outrank its
// chunks for the query, and audits every chunk, not only the first results of a search.
TEST(AuditEngine, AListingPipelineFindsSpecsBeyondTheSearchResults) {
  auto store = std::make_shared<tovik::testing::HybridListingStore>();
  // Twelve other documents come before US-1, more than the ten results that a lookup by search
  // asks for, so a search could miss it.
  for (int i = 0; i < 12; ++i) {
    store->rows.push_back(core::Chunk{"D-" + std::to_string(i) + "::chunk-0000", "D-" + std::to_string(i), "x",
                                      {{"lifecycle", "proposed"}}});
  }
  store->rows.push_back(core::Chunk{"US-1::chunk-0000", "US-1", "x", {{"lifecycle", "implemented"}}});
  auto pipeline = std::make_shared<pipelines::DefaultPipeline>(std::make_shared<tovik::testing::CountingEmbedder>(),
                                                               store, pipelines::DefaultPipelineOptions{});
  AuditEngine engine(pipeline, "/nowhere");
  const auto report = engine.audit_spec("US-1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->lifecycle, "implemented");
  // The twelve D- documents and US-1, one chunk each.
  EXPECT_EQ(engine.audit_all().size(), 13u);
  EXPECT_TRUE(store->requested_k.empty());  // no search was needed
}

}  // namespace
}  // namespace tovik::audit
