// Promoting staged memory proposals end to end: each project takes only its
// own, and a store made anew is checked whichever road wrote to it first.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"

namespace admin_e2e {
namespace {

// Files are staged by hand here, so records with different fields can be tried. The axis is the
// folder a file lies in, and the id comes from the JSON inside: b.json is reported as specs/mem-b.
TEST(AdminE2E, PromoteMemoryIngestsStagedProposalsAndArchivesThem) {
  AdminHome h;
  h.ingest("specs");
  // promote-memory is given no project on its command line in this test; it takes the slug from
  // this variable.
  ScopedVar project("TOVIK_PROJECT", "larkspur");
  const stdfs::path pending = h.store() / "write_back" / "pending";
  auto stage = [&](const std::string& axis, const std::string& file, const std::string& json) {
    stdfs::create_directories(pending / axis);
    tovik::util::fs::atomic_write(pending / axis / file, json);
  };
  // The title stands twice with different values, so the check on the stored metadata below shows
  // which one wins: the top-level "Refund rule", not the "old" inside metadata.
  stage("specs", "b.json",
        R"({"id": "mem-b", "title": "Refund rule", "body": "Refunds of gift cards go back to the card.",)"
        R"( "metadata": {"kind": "note", "title": "old"},)"
        R"( "provenance": {"source": "agent", "author": "cursor", "recorded_at": "2026-12-01T10:00:00Z"}})");
  stage("specs", "a.json", R"({"id": "mem-a", "title": "", "body": "Coupons stack at most twice.", "metadata": {}})");
  // The barest record of the set: no title, metadata or provenance. It names no project either,
  // and is still promoted for larkspur.
  stage("bug_memory", "c.json", R"({"id": "mem-c", "body": "Totals drifted by one cent when tax rounded twice."})");

  // The owner is named at the top level here, not inside provenance, and heron is not even
  // registered in this home.
  stage("specs", "z.json", R"({"id": "mem-z", "body": "Not ours.", "project": "heron", "environment": "dev"})");

  // One axis is promoted first, so the run without --axis that follows has only the two specs
  // proposals left to report.
  CliRun r = h.admin({"promote-memory", "--axis", "bug_memory"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "promoted bug_memory/mem-c\nPromoted 1 pending item(s).\n");
  r = h.admin({"promote-memory"});
  ASSERT_EQ(r.status, 0) << r.err;
  // mem-a comes before mem-b although it was staged after it, so the report does not follow the
  // order of staging.
  EXPECT_EQ(r.out, "promoted specs/mem-a\npromoted specs/mem-b\nPromoted 2 pending item(s).\n");
  EXPECT_TRUE(stdfs::exists(h.store() / "write_back" / "promoted" / "specs" / "b.json"));
  EXPECT_FALSE(stdfs::exists(pending / "specs" / "b.json"));
  // A proposal made for another project waits for that project's promotion.
  EXPECT_TRUE(stdfs::exists(pending / "specs" / "z.json"));
  EXPECT_THAT(r.err, HasSubstr("left pending for another project or environment: "));

  tovik::stores::LanceStore specs(h.store(), "001_dev_specs", tovik::stores::open_only);
  const auto hits = specs.list({.where = nlohmann::ordered_json{{"doc_id", "mem-b"}}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].metadata["title"], "Refund rule");
  EXPECT_EQ(hits[0].metadata["provenance_source"], "agent");
  EXPECT_EQ(hits[0].metadata["provenance_recorded_at"], "2026-12-01T10:00:00Z");
  // The provenance fields are stored under a provenance_ prefix; the author must not turn up as a
  // plain "author" key.
  EXPECT_FALSE(hits[0].metadata.contains("author"));
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 1);

  // A record that cannot be read stops the command; it stays pending.
  stage("devops", "bad.json", "{broken");
  r = h.admin({"promote-memory"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("bad.json"));
  EXPECT_TRUE(stdfs::exists(pending / "devops" / "bad.json"));
  // Naming the specs axis keeps the broken devops record out of the way. The count is 0 because
  // mem-a and mem-b are archived already and mem-z belongs to heron.
  EXPECT_EQ(h.admin({"promote-memory", "--axis", "specs"}).out, "Promoted 0 pending item(s).\n");
}

// The same command runs for larkspur and then for heron, with only TOVIK_PROJECT changed, over one
// proposal that the server staged for heron. Larkspur is ingested first and so holds prefix 001,
// heron 002.
TEST(AdminE2E, PromotionTakesOnlyTheProposalsOfItsOwnProject) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("specs", "heron");
  const nlohmann::json staged = h.call_server_tool(
      "heron", "propose_memory", {{"axis", "specs"}, {"doc_id", "HER-1"}, {"title", "Heron rule"}, {"body", "Herons fish at dawn."}});
  ASSERT_EQ(staged["status"], "staged") << staged.dump();
  // The path is taken from the server's reply, so the test does not depend on how the server names
  // its files.
  const stdfs::path pending = staged["pending_path"].get<std::string>();

  // Another project's promotion leaves heron's proposal where it is.
  {
    ScopedVar project("TOVIK_PROJECT", "larkspur");
    const CliRun r = h.admin({"promote-memory"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Promoted 0 pending item(s).\n");
    EXPECT_TRUE(stdfs::exists(pending));
    // Still the seven sample specs: nothing of heron's was added to larkspur's collection.
    EXPECT_EQ(h.rows("001_dev_specs"), 7);
  }
  {
    ScopedVar project("TOVIK_PROJECT", "heron");
    const CliRun r = h.admin({"promote-memory"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "promoted specs/HER-1\nPromoted 1 pending item(s).\n");
    EXPECT_FALSE(stdfs::exists(pending));
    tovik::stores::LanceStore specs(h.store(), "002_dev_specs", tovik::stores::open_only);
    EXPECT_EQ(specs.list({.where = nlohmann::ordered_json{{"doc_id", "HER-1"}}}).size(), 1u);
  }
  // A project that is not registered is refused, and promoting registers nothing.
  const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");
  // The first case is a slug one letter away from a registered one. The second gives no slug at
  // all, and the refusal then names demo-project.
  for (const auto& slug : {std::optional<std::string>("herron"), std::optional<std::string>()}) {
    ScopedVar project("TOVIK_PROJECT", slug);
    const CliRun r = h.admin({"promote-memory"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Project '" + slug.value_or("demo-project") +
                         "' not registered. Registered projects: ['heron', 'larkspur'].\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);
}

// The record that lets an unchanged staged run skip its store check vouches for the store by its
// version. A vectors.db made anew, with one write from another road, must not pass for the old one.
TEST(AdminE2E, AStoreMadeAnewIsCheckedWhicheverRoadWroteToItFirst) {
  struct Case {
    std::string road;
    std::function<void(AdminHome&)> write_one;
  };
  const Case cases[] = {
      {"promote-memory",
       [](AdminHome& h) {
         const stdfs::path pending = h.store() / "write_back" / "pending" / "specs";
         stdfs::create_directories(pending);
         tovik::util::fs::atomic_write(pending / "n.json", R"({"id": "NOTE-1", "body": "Coupons stack twice."})");
         ScopedVar project("TOVIK_PROJECT", "larkspur");
         const CliRun r = h.admin({"promote-memory"});
         EXPECT_EQ(r.out, "promoted specs/NOTE-1\nPromoted 1 pending item(s).\n") << r.err;
       }},
      {"ingest_document",
       [](AdminHome& h) {
         const auto reply = h.call_server_tool(
             "larkspur", "ingest_document", {{"axis", "specs"}, {"doc_id", "NOTE-1"}, {"text", "Coupons stack twice."}});
         EXPECT_EQ(reply["ingested"], "NOTE-1") << reply.dump();
       }},
      {"propose_memory (direct)",
       [](AdminHome& h) {
         // With this setting propose_memory stores the document at once, so the reply says
         // "ingested" where the test above got "staged", and no promotion is needed.
         ScopedVar direct("TOVIK_WRITE_BACK", "direct");
         const auto reply = h.call_server_tool(
             "larkspur", "propose_memory",
             {{"axis", "specs"}, {"doc_id", "NOTE-1"}, {"title", "Coupons"}, {"body", "Coupons stack twice."}});
         EXPECT_EQ(reply["status"], "ingested") << reply.dump();
       }},
  };
  // Each road gets a home of its own, so the store it writes to first has not been touched by
  // another road.
  for (const auto& c : cases) {
    AdminHome h;
    h.ingest("specs");
    const auto ingest = [&] {
      return h.run_program(kIngest, {"specs", "--path", (h.sample() / "specs").string(), "--project", "larkspur"});
    };
    // A repeat run over unchanged files must report up to date before the store is removed;
    // otherwise the later "not up to date" would prove nothing.
    ASSERT_THAT(ingest().err, HasSubstr("Specs up to date — 7 file(s), 0 changed.")) << c.road;
    // The -wal and -shm files belong to the SQLite database and go with it, so nothing of the old
    // store is left beside the new one. A missing one is no error for remove. The manifest stays
    // and still lists seven files.
    for (const char* name : {"vectors.db", "vectors.db-wal", "vectors.db-shm"}) stdfs::remove(h.store() / name);
    c.write_one(h);
    // Exactly one row shows that the road made a new store holding nothing but its own document.
    ASSERT_EQ(h.rows("001_dev_specs"), 1) << c.road;

    const CliRun r = ingest();
    ASSERT_EQ(r.status, 0) << c.road << "\n" << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("up to date"))) << c.road;
    EXPECT_THAT(r.err, HasSubstr("Specs: the manifest lists 7 file(s) whose documents are not in the store")) << c.road;
    // Seven specs put back plus NOTE-1 make 8: the repair must not remove what the other road
    // wrote.
    EXPECT_EQ(tovik::stores::LanceStore(h.store(), "001_dev_specs", tovik::stores::open_only).doc_ids().size(), 8u)
        << c.road;
  }
}

}  // namespace
}  // namespace admin_e2e
