// tovik-admin reindex end to end: re-embedding a project's collections with
// the configured model from what ingest staged, keeping every document it
// cannot read again, beside a full code ingest after both models change.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"
#include "tovik/config/settings.h"
#include "tovik/factory/factory.h"

namespace admin_e2e {
namespace {

TEST(AdminE2E, ReindexReembedsWithTheConfiguredModelAndKeepsWhatItCannotRebuild) {
  AdminHome h;
  for (const std::string axis : {"specs", "bugs", "devops", "code"}) h.ingest(axis);
  // The prose collections were written by another model than the one configured now.
  h.mark_model({"001_dev_specs", "001_dev_bug_memory", "001_dev_devops"});
  h.use_sample_sources();

  CliRun r = h.admin({"reindex", "--project", "nobody", "--force"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Project 'nobody' not registered. Run `tovik-ingest` first.\n");

  // Standard input is no terminal here: nothing is asked, even without --force.
  r = h.admin({"reindex", "--project", "larkspur", "--env", "dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Reindex complete for larkspur/dev:\n  specs    7 docs\n  bugs     3 docs\n  devops   4 docs\n");
  EXPECT_THAT(r.err, HasSubstr("dropped collection 001_dev_specs\n"));
  nlohmann::json record = read_json(h.store() / "embeddings.json");
  EXPECT_EQ(record["collections"]["001_dev_specs"], "tovik/hashed-ngrams-384");
  EXPECT_EQ(record["collections"]["001_dev_devops"], "tovik/hashed-ngrams-384");
  EXPECT_FALSE(record["collections"].contains("001_dev_specs_reindex"));

  // Queries answer with the new model.
  auto settings = std::make_shared<const tovik::config::Settings>(tovik::config::load_settings());
  {
    ScopedVar project("TOVIK_PROJECT", "larkspur");
    settings = std::make_shared<const tovik::config::Settings>(tovik::config::load_settings());
  }
  const auto system = tovik::factory::build_system(settings);
  EXPECT_FALSE(system.specs->query("guest checkout", {.k = 3}).hits.empty());
  EXPECT_EQ(h.rows("001_dev_specs"), 7);

  // A collection whose source is no longer registered keeps what it holds, embedded again from
  // the stored text, and says so.
  const stdfs::path staging = h.home() / "staging" / "larkspur";
  stdfs::remove_all(staging / "bugs");
  stdfs::remove(staging / "bugs.sources.json");
  h.mark_model({"001_dev_bug_memory"});
  r = h.admin({"reindex", "--project", "larkspur", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  bugs     3 docs\n"));
  EXPECT_THAT(r.err, HasSubstr("bugs: 3 document(s) without a staged file re-embedded from their stored text: "));
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 3);
  EXPECT_EQ(h.rows("001_dev_specs"), 7);
  EXPECT_EQ(read_json(h.store() / "embeddings.json")["collections"]["001_dev_bug_memory"], "tovik/hashed-ngrams-384");
}

// Documents no staged file gives (written through the server's tools, or
// promoted from a proposal) are embedded again from their stored chunks, under
// the same ids, texts and metadata, beside the staged ones or in an axis that
// has no staged source at all: a reindex drops no document.
TEST(AdminE2E, ReindexReembedsDocumentsWithoutAStagedFileFromTheirStoredText) {
  AdminHome h;
  h.ingest("specs");
  nlohmann::json reply = h.call_server_tool(
      "larkspur", "ingest_document",
      {{"text", "Parcels heavier than thirty kilograms ship by freight only."}, {"doc_id", "NOTE-FREIGHT"}});
  ASSERT_FALSE(reply.contains("error")) << reply.dump();
  {
    ScopedVar direct("TOVIK_WRITE_BACK", "direct");
    reply = h.call_server_tool("larkspur", "propose_memory",
                               {{"axis", "specs"}, {"doc_id", "MEM-GIFT"}, {"title", "Gift wrap"},
                                {"body", "Gift wrap is free for orders above fifty euros."}});
    ASSERT_FALSE(reply.contains("error")) << reply.dump();
  }
  const stdfs::path pending = h.store() / "write_back" / "pending" / "bug_memory";
  stdfs::create_directories(pending);
  tovik::util::fs::atomic_write(pending / "BUG-CENT.json",
                                R"({"id": "BUG-CENT", "body": "Totals drifted by one cent when tax was rounded )"
                                R"(twice.", "provenance": {"project": "larkspur", "environment": "dev"}})");
  {
    ScopedVar project("TOVIK_PROJECT", "larkspur");
    const CliRun promoted = h.admin({"promote-memory"});
    ASSERT_EQ(promoted.status, 0) << promoted.err;
  }
  // What the store holds of them: chunk id -> document, text and metadata.
  const auto unstaged = [&](const std::string& collection) {
    std::map<std::string, std::string> chunks;
    for (const auto& hit : tovik::stores::LanceStore(h.store(), collection, tovik::stores::open_only).list()) {
      if (hit.doc_id == "NOTE-FREIGHT" || hit.doc_id == "MEM-GIFT" || hit.doc_id == "BUG-CENT") {
        chunks[hit.chunk_id] = hit.doc_id + "\n" + hit.text + "\n" + hit.metadata.dump();
      }
    }
    return chunks;
  };
  const auto specs_before = unstaged("001_dev_specs");
  const auto bugs_before = unstaged("001_dev_bug_memory");
  ASSERT_EQ(specs_before.size(), 2u);
  ASSERT_EQ(bugs_before.size(), 1u);
  h.mark_model({"001_dev_specs", "001_dev_bug_memory"});

  const CliRun r = h.admin({"reindex", "--project", "larkspur", "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Reindex complete for larkspur/dev:\n  specs    9 docs\n  bugs     1 docs\n"
                   "  devops   skipped (no source)\n");
  EXPECT_THAT(r.err, HasSubstr("specs: 2 document(s) without a staged file re-embedded from their stored text: "));
  EXPECT_THAT(r.err, HasSubstr("'NOTE-FREIGHT'"));
  EXPECT_THAT(r.err, HasSubstr("bugs: 1 document(s) without a staged file re-embedded from their stored text: "
                               "'BUG-CENT'\n"));
  EXPECT_EQ(unstaged("001_dev_specs"), specs_before);
  EXPECT_EQ(unstaged("001_dev_bug_memory"), bugs_before);
  EXPECT_EQ(h.rows("001_dev_specs"), 9);
  const nlohmann::json record = read_json(h.store() / "embeddings.json")["collections"];
  EXPECT_EQ(record["001_dev_specs"], "tovik/hashed-ngrams-384");
  EXPECT_EQ(record["001_dev_bug_memory"], "tovik/hashed-ngrams-384");

  // The server answers from them again under the model configured now.
  reply = h.call_server_tool("larkspur", "query_specs", {{"question", "freight for heavy parcels"}, {"k", 1}});
  ASSERT_TRUE(reply.contains("hits")) << reply.dump();
  ASSERT_EQ(reply["hits"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["hits"][0]["doc_id"], "NOTE-FREIGHT");

  // A spec whose file went away (staged copy included) before the next ingest is kept too, and
  // that ingest still prunes it as it would have without the reindex.
  const std::string gone = "US-103-guest-checkout.md";
  stdfs::remove(h.sample() / "specs" / "stories" / gone);
  for (const auto& entry : stdfs::recursive_directory_iterator(h.home() / "staging" / "larkspur" / "specs")) {
    if (entry.path().filename() == gone) stdfs::remove(entry.path());
  }
  const CliRun again = h.admin({"reindex", "--project", "larkspur", "--force"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("  specs    9 docs\n"));
  h.ingest("specs");
  const auto left = tovik::stores::LanceStore(h.store(), "001_dev_specs", tovik::stores::open_only).doc_ids();
  EXPECT_EQ(left.size(), 8u);
  EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                           [](const std::string& id) { return id.find("US-103") != std::string::npos; }));
}

// Reindex embeds the documents ingest stored, under the same ids: converted
// files and files without an id of their own included, from a folder given
// with --path; an axis whose source holds nothing is no failure.
TEST(AdminE2E, ReindexRebuildsWhatIngestStoredFromItsStagedSources) {
  AdminHome h;
  const stdfs::path mixed = h.root() / "mixed";
  const stdfs::path no_bugs = h.root() / "no-bugs";
  stdfs::create_directories(mixed);
  stdfs::create_directories(no_bugs);
  stdfs::copy_file(h.sample() / "documents" / "paging-policy.docx", mixed / "paging-policy.docx");
  tovik::util::fs::atomic_write(mixed / "glossary.md", "# Glossary\n\nA parcel is one shipped box of an order.\n");
  // The configured folders are these same ones, so a reindex of the raw folders reads them too.
  ScopedVar specs_dir("TOVIK_SPECS_SOURCE_DIR", mixed.string());
  ScopedVar bugs_dir("TOVIK_BUGS_SOURCE_DIR", no_bugs.string());
  const auto ingest_mixed = [&] {
    const CliRun r = h.run_program(kIngest, {"specs", "--path", mixed.string(), "--project", "larkspur"});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  ingest_mixed();
  h.run_program(kIngest, {"bugs", "--path", no_bugs.string(), "--project", "larkspur"});
  const auto ids = [&] {
    auto listed = tovik::stores::LanceStore(h.store(), "001_dev_specs", tovik::stores::open_only).doc_ids();
    std::sort(listed.begin(), listed.end());
    return listed;
  };
  const std::vector<std::string> ingested = ids();
  const std::int64_t rows = h.rows("001_dev_specs");
  ASSERT_EQ(ingested.size(), 2u);
  ASSERT_TRUE(std::any_of(ingested.begin(), ingested.end(),
                          [](const std::string& id) { return id.find("paging-policy") != std::string::npos; }));

  const CliRun r = h.admin({"reindex", "--project", "larkspur", "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Reindex complete for larkspur/dev:\n  specs    2 docs\n  bugs     0 docs\n"
                   "  devops   skipped (no source)\n");
  EXPECT_EQ(ids(), ingested);
  EXPECT_EQ(h.rows("001_dev_specs"), rows);

  // The next ingest finds the same documents under the same ids: nothing answers twice.
  ingest_mixed();
  EXPECT_EQ(ids(), ingested);
  EXPECT_EQ(h.rows("001_dev_specs"), rows);
  ScopedVar project("TOVIK_PROJECT", "larkspur");
  const auto system =
      tovik::factory::build_system(std::make_shared<const tovik::config::Settings>(tovik::config::load_settings()));
  const auto hits = system.specs->query("When does cart-api escalation page checkout?", {.k = 2}).hits;
  ASSERT_FALSE(hits.empty());
  EXPECT_THAT(hits[0].doc_id, HasSubstr("paging-policy"));
}

// Two staged files that give one id: reindex keeps the file the ingest kept, the first in path
// order, and never writes the second over it.
TEST(AdminE2E, ReindexKeepsTheFileTheIngestKeptOfTwoWithOneId) {
  AdminHome h;
  const stdfs::path folder = h.root() / "dup";
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "ALPHA paragraph " + std::to_string(i) + " of the original.\n\n";
  stdfs::create_directories(folder);
  tovik::util::fs::atomic_write(folder / "a-original.md", "---\nid: DUP-3\n---\n# Story\n\n" + long_text);
  tovik::util::fs::atomic_write(folder / "b-copy.md", "---\nid: DUP-3\n---\n# Story\n\nBETA copy.\n");
  ASSERT_EQ(h.run_program(kIngest, {"specs", "--path", folder.string(), "--project", "larkspur"}).status, 0);
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& hit : tovik::stores::LanceStore(h.store(), "001_dev_specs", tovik::stores::open_only).list()) {
      if (hit.doc_id == "DUP-3") out.push_back(hit.text);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> ingested = texts();
  ASSERT_GT(ingested.size(), 1u);

  const CliRun r = h.admin({"reindex", "--project", "larkspur", "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  specs    1 docs\n"));
  EXPECT_THAT(r.err, HasSubstr("declare the same id 'DUP-3' — keeping "));
  EXPECT_EQ(texts(), ingested);
}

// Both models changed: reindex rebuilds the prose collections while the code one still holds the old
// model's vectors, and a full code ingest rebuilds the code collection while the prose ones do; neither
// waits for the other.
TEST(AdminE2E, AfterBothModelsChangeReindexAndAFullCodeIngestEachGetThrough) {
  AdminHome h;
  for (const std::string axis : {"specs", "code"}) h.ingest(axis);
  h.mark_model({"001_dev_specs", "001_dev_code"});
  h.use_sample_sources();

  CliRun r = h.admin({"reindex", "--project", "larkspur", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_json(h.store() / "embeddings.json")["collections"]["001_dev_specs"], "tovik/hashed-ngrams-384");
  EXPECT_EQ(read_json(h.store() / "embeddings.json")["collections"]["001_dev_code"], "old/model");

  h.mark_model({"001_dev_specs"});
  r = h.run_program(kIngest, {"code", "--path", (h.sample() / "code").string(), "--project", "larkspur"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Collection '001_dev_specs' was embedded with 'old/model'"));
  r = h.run_program(kIngest, {"code", "--path", (h.sample() / "code").string(), "--project", "larkspur", "--full"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Code collection 001_dev_code rebuilt with tovik/hashed-ngrams-384 and swapped in "
                               "(was old/model)."));
  EXPECT_EQ(read_json(h.store() / "embeddings.json")["collections"]["001_dev_code"], "tovik/hashed-ngrams-384");
  EXPECT_EQ(h.rows("001_dev_code"), 9);
}

// A rebuild is of an environment the project holds: one it never wrote to (a misspelt --env) is
// refused before anything is dropped or registered, and once an ingest wrote to it, it is rebuilt.
TEST(AdminE2E, ReindexRebuildsOnlyAnEnvironmentTheProjectHolds) {
  AdminHome h;
  h.ingest("specs");
  const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");
  const std::vector<std::string> reindex_prd = {"reindex", "--project", "larkspur", "--env", "prd", "--force"};
  CliRun r = h.admin(reindex_prd);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.err, "Environment 'prd' of project 'larkspur' is not registered in " + h.store().string() +
                       "; registered: 'dev'.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);

  r = h.run_program(kIngest, {"specs", "--path", (h.sample() / "specs").string(), "--project", "larkspur", "--env",
                              "prd"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = h.admin(reindex_prd);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Reindex complete for larkspur/prd:\n  specs    7 docs\n"));
  EXPECT_EQ(h.rows("001_prd_specs"), 7);
  EXPECT_EQ(read_json(h.store() / "projects.json")["projects"]["larkspur"]["environments"],
            nlohmann::json({"dev", "prd"}));
}

}  // namespace
}  // namespace admin_e2e
