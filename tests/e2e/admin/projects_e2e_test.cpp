// tovik-admin's project registry end to end: listing, renaming, showing and
// dropping projects, with what lives under a slug moving or going along, and
// refusals that leave the registry as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"
#include "support/azurite.h"

namespace admin_e2e {
namespace {

TEST(AdminE2E, ListRenameShowAndDropProjects) {
  AdminHome h;
  CliRun r = h.admin({"list-projects"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No projects registered at " + (h.store() / "projects.json").string() +
                       ".\nRun `tovik-ingest specs --project <slug>` to register one.\n");
  h.ingest("specs");
  h.ingest("bugs");
  h.ingest("code");
  h.ingest("specs", "heron");

  r = h.admin({"list-projects"});
  ASSERT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("ID    SLUG                             ENVIRONMENTS             CREATED\n" +
                                           std::string(80, '-') + "\n002   heron  "));
  EXPECT_THAT(r.out, HasSubstr("\n001   larkspur                         dev                      20"));
  const std::string names = "specs:          001_dev_specs\nbug_memory:     001_dev_bug_memory\n";
  r = h.admin({"show-collection-names", "larkspur"});
  EXPECT_EQ(r.out, "project:        larkspur (id=001)\nenvironment:    dev\n" + names);

  r = h.admin({"rename-project", "larkspur", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Renamed 'larkspur' → 'wren' (id=001, storage prefix unchanged).\n");
  r = h.admin({"show-collection-names", "wren"});
  EXPECT_EQ(r.out, "project:        wren (id=001)\nenvironment:    dev\n" + names);
  EXPECT_EQ(h.admin({"show-collection-names", "larkspur"}).status, 2);

  // Refusals leave the registry file exactly as it was.
  const std::string before = tovik::util::fs::read_file(h.store() / "projects.json");
  for (const auto& [from, to, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"wren", "heron", "Project 'heron' already exists."},
           {"wren", "wren", "Project 'wren' already exists."},
           {"nobody", "someone", "Project 'nobody' not registered."}}) {
    r = h.admin({"rename-project", from, to});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, message + "\n");
  }
  EXPECT_EQ(h.admin({"drop-project", "nobody"}).err, "Project 'nobody' not registered.\n");
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), before);

  // A whole-project drop takes every axis, its manifests, model records and graph.
  ASSERT_GT(h.rows("001_dev_code"), 0);
  r = h.admin({"drop-project", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Dropped 4 collection(s):\n  - 001_dev_specs\n  - 001_dev_bug_memory\n  - 001_dev_devops\n  - "
            "001_dev_code\n");
  EXPECT_EQ(h.rows("001_dev_code"), 0);
  EXPECT_FALSE(stdfs::exists(h.store() / "md_manifest_001_dev_specs.json"));
  EXPECT_FALSE(stdfs::exists(h.store() / "code_manifest_001_dev_code.json"));
  EXPECT_FALSE(stdfs::exists(h.store() / "graph" / "001"));
  EXPECT_FALSE(read_json(h.store() / "embeddings.json")["collections"].contains("001_dev_code"));
  EXPECT_TRUE(read_json(h.store() / "embeddings.json")["collections"].contains("002_dev_specs"));
  r = h.admin({"list-projects"});
  EXPECT_THAT(r.out, Not(HasSubstr("wren")));
  EXPECT_THAT(r.out, HasSubstr("002   heron"));

  // One environment that the project does not list holds nothing to drop: refused, the project stays.
  r = h.admin({"drop-project", "heron", "--env", "sprint-42"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Environment 'sprint-42' of project 'heron' is not registered in "));
  EXPECT_THAT(h.admin({"list-projects"}).out, HasSubstr("002   heron"));
}

// A rename registers a slug too: one whose DevOps token variable another project maps to is
// renamed, with the warning that names both projects and the variable.
TEST(AdminE2E, ARenameOntoAnotherProjectsTokenVariableSaysSo) {
  AdminHome h;
  h.ingest("code", "heron");
  h.ingest("bugs", "wren");  // registered by an axis of its own: no code ingest reads heron's folder
  const std::string shares = "shares the DevOps token variable";
  for (const auto& [from, to, warning] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"wren", "heron-", "project 'heron-' " + shares + " AZURE_DEVOPS_PAT_HERON with project 'heron': "},
           {"heron-", "heron-web", ""}}) {
    const CliRun r = h.admin({"rename-project", from, to});
    ASSERT_EQ(r.status, 0) << r.err;
    if (warning.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr(shares)));
    } else {
      EXPECT_THAT(r.err, HasSubstr(warning));
    }
  }
}

// What is kept under a project's slug moves with a rename: the next ingest
// under the new name reads the staged files as they are, and the next sync of
// a binding works for the renamed project instead of registering the old slug.
TEST(AdminE2E, RenameTakesTheStagingTreeBindingsAndProposalsAlong) {
  AdminHome h;
  h.ingest("specs");
  const ScopedVar roots("TOVIK_INGEST_PATH_ROOTS", (h.root() / "bound").string());
  stdfs::create_directories(h.root() / "bound");
  stdfs::copy(h.sample() / "code", h.root() / "bound" / "larkspur", stdfs::copy_options::recursive);
  CliRun r = h.run_program(kIngest, {"link-code", "--project", "larkspur", "--path",
                                     (h.root() / "bound" / "larkspur").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = h.run_program(kIngest, {"link-devops", "--project", "larkspur", "--root-id", "1201", "--org", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  const stdfs::path pending = h.store() / "write_back" / "pending" / "specs";
  stdfs::create_directories(pending);
  tovik::util::fs::atomic_write(pending / "N-1.json",
                                R"({"id": "N-1", "title": "", "body": "b", "metadata": {}, "provenance": )"
                                R"({"source": "agent", "author": "agent", "recorded_at": "", "project": "larkspur"}})");

  // A bound folder lies in the old name's folder, where the new name may not
  // bind: the rename is refused until the folder is unlinked, and nothing moves.
  const std::string before = tovik::util::fs::read_file(h.store() / "projects.json");
  r = h.admin({"rename-project", "larkspur", "kestrel"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("the source binding larkspur::code reads " + (h.root() / "bound" / "larkspur").string()));
  EXPECT_THAT(r.err, HasSubstr("link it again"));
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), before);
  ASSERT_EQ(h.run_program(kIngest, {"unlink", "--project", "larkspur", "--kind", "code"}).status, 0);

  r = h.admin({"rename-project", "larkspur", "kestrel"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Renamed 'larkspur' → 'kestrel' (id=001, storage prefix unchanged).\n");
  EXPECT_THAT(h.run_program(kIngest, {"bindings"}).err, HasSubstr("kestrel::devops"));
  // The pin went along; the folder moved to the new name's place is named again on purpose.
  stdfs::rename(h.root() / "bound" / "larkspur", h.root() / "bound" / "kestrel");
  const std::vector<std::string> link = {"link-code", "--project", "kestrel", "--path",
                                         (h.root() / "bound" / "kestrel").string()};
  r = h.run_program(kIngest, link);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("as the code of project 'kestrel': its pinned code folder " +
                               (h.root() / "bound" / "larkspur").string() + " has moved here since it was pinned"));
  std::vector<std::string> repinned = link;
  repinned.push_back("--repin");
  r = h.run_program(kIngest, repinned);
  ASSERT_EQ(r.status, 0) << r.err;
  const stdfs::path staging = h.home() / "staging";
  EXPECT_FALSE(stdfs::exists(staging / "larkspur"));
  EXPECT_TRUE(stdfs::exists(staging / "kestrel" / "specs.sources.json"));
  EXPECT_THAT(tovik::util::fs::read_file(pending / "N-1.json"), HasSubstr("\"project\": \"kestrel\""));

  r = h.run_program(kIngest, {"specs", "--path", (h.sample() / "specs").string(), "--project", "kestrel"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Specs up to date — 7 file(s), 0 changed."));
  EXPECT_EQ(h.rows("001_dev_specs"), 7);

  const CliRun sync =
      h.run_program(tovik::testing::apps_dir() / "tovik-scheduler", {"--location", "local", "--once"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_GT(h.rows("001_dev_code"), 0);
  r = h.admin({"list-projects"});
  EXPECT_THAT(r.out, HasSubstr("\n001   kestrel "));
  EXPECT_THAT(r.out, Not(HasSubstr("larkspur")));

  // A name whose staging tree is still there is refused before anything moves.
  h.ingest("specs", "heron");
  const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");
  stdfs::create_directories(staging / "wren" / "specs");
  r = h.admin({"rename-project", "heron", "wren"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("the staging tree " + (staging / "wren").string() + " is in the way"));
  EXPECT_TRUE(stdfs::exists(staging / "heron"));
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);
}

// A dropped project leaves nothing under its slug: a project registered later
// under the same name ingests only its own documents, and neither a binding
// nor a proposal of the old one comes back.
TEST(AdminE2E, DropProjectTakesItsStagingTreeBindingsAndProposalsAlong) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("specs", "heron");
  CliRun r = h.run_program(kIngest, {"link-devops", "--project", "larkspur", "--root-id", "1201", "--org", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  const stdfs::path pending = h.store() / "write_back" / "pending" / "specs";
  stdfs::create_directories(pending);
  for (const std::string owner : {"larkspur", "heron"}) {
    tovik::util::fs::atomic_write(pending / ("N-" + owner + ".json"),
                                  R"({"id": "N-)" + owner + R"(", "body": "b", "provenance": {"project": ")" + owner +
                                      R"(", "environment": "dev"}})");
  }
  const stdfs::path staging = h.home() / "staging";
  ASSERT_TRUE(stdfs::exists(staging / "larkspur" / "specs.sources.json"));

  r = h.admin({"drop-project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Dropped with it: its staging tree (" + (staging / "larkspur").string() +
                               "), 1 source binding(s), 1 pending proposal(s)."));
  EXPECT_FALSE(stdfs::exists(staging / "larkspur"));
  EXPECT_FALSE(stdfs::exists(pending / "N-larkspur.json"));
  EXPECT_TRUE(stdfs::exists(pending / "N-heron.json"));
  EXPECT_TRUE(stdfs::exists(staging / "heron" / "specs.sources.json"));
  EXPECT_THAT(h.run_program(kIngest, {"bindings"}).err, Not(HasSubstr("larkspur::")));

  const stdfs::path fresh = h.root() / "fresh";
  stdfs::create_directories(fresh);
  tovik::util::fs::atomic_write(fresh / "glossary.md", "# Glossary\n\nA parcel is one shipped box of an order.\n");
  r = h.run_program(kIngest, {"specs", "--path", fresh.string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tovik::stores::LanceStore(h.store(), "001_dev_specs", tovik::stores::open_only).doc_ids().size(), 1u);
}

// Grants name projects by slug: a rename names the grant rows of either slug, since rows naming
// the old one no longer reach the project and rows naming the new one now do.
TEST(AdminE2E, ARenameNamesTheGrantRowsOfEitherSlug) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  AdminHome h;
  h.ingest("specs");
  {
    const ScopedVar table("TOVIK_AUTHZ_CONNECTION_STRING", azurite.connection_string());
    for (const auto& row : std::vector<std::vector<std::string>>{
             {"set-group", "readers", "--projects", "larkspur", "--scope", "read"},
             {"set-user", "alice", "--projects", "wren,heron", "--scope", "admin", "--disabled"},
             {"set-group", "everyone", "--projects", "*", "--scope", "read"},
             {"set-user", "bob", "--projects", "heron", "--scope", "read"}}) {
      const CliRun r = h.run_program(tovik::testing::apps_dir() / "tovik-authz", row);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const CliRun r = h.admin({"rename-project", "larkspur", "wren"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Renamed 'larkspur' → 'wren' (id=001, storage prefix unchanged).\n");
    EXPECT_THAT(r.err, HasSubstr("Grant rows name 'larkspur' or 'wren': "));
    EXPECT_THAT(r.err, HasSubstr("group 'readers' (projects=larkspur)"));
    EXPECT_THAT(r.err, HasSubstr("user 'alice' (projects=heron,wren, disabled)"));
    EXPECT_THAT(r.err, HasSubstr(". Grants name projects by slug, so rows naming 'larkspur' no longer reach this "
                                 "project and rows naming 'wren' now do; review them with tovik-authz.\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("everyone")));
    EXPECT_THAT(r.err, Not(HasSubstr("bob")));
  }
  // Without a grant table there is nothing to name.
  const CliRun r = h.admin({"rename-project", "wren", "kestrel"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("Grant rows")));
}

// A store folder that is a file is no empty store: the commands that read its registry name it.
TEST(AdminE2E, AStoreFolderThatIsAFileIsNamedAsOne) {
  AdminHome h;
  stdfs::create_directories(h.home());
  tovik::util::fs::atomic_write(h.store(), "not a store\n");
  const std::string line = "Cannot use the store folder " + h.store().string() + ": " + h.store().string() +
                           " is a file, not a folder.\n";
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"list-projects"}, {"graph-check"}, {"show-collection-names", "larkspur"}, {"drop-project", "larkspur"}}) {
    const CliRun r = h.admin(argv);
    EXPECT_EQ(r.status, 1) << argv.front();
    EXPECT_EQ(r.out, "") << argv.front();
    EXPECT_EQ(r.err, "tovik-admin " + argv.front() + ": error: " + line) << argv.front();
  }
  EXPECT_EQ(tovik::util::fs::read_file(h.store()), "not a store\n");
}

TEST(AdminE2E, CorruptRegistryIsOneLineAndStaysAsItWas) {
  AdminHome h;
  stdfs::create_directories(h.store());
  tovik::util::fs::atomic_write(h.store() / "projects.json", "{not json");
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"list-projects"}, {"rename-project", "a", "b"}, {"drop-project", "a"}, {"flush", "a", "--axis", "specs"}}) {
    const CliRun r = h.admin(argv);
    EXPECT_EQ(r.status, 1) << argv.front();
    EXPECT_THAT(r.err, HasSubstr("tovik-admin " + argv.front() + ": error: "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), "{not json");
}

TEST(AdminE2E, DropKeepsTheProjectWhileAnyOfItsCollectionsRemains) {
  AdminHome h;
  h.ingest("specs");
  const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");
  // A vector database that cannot be opened: every drop fails.
  stdfs::rename(h.store() / "vectors.db", h.root() / "vectors.db.kept");
  tovik::util::fs::atomic_write(h.store() / "vectors.db", std::string(4096, 'x'));
  const CliRun r = h.admin({"drop-project", "larkspur"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::StartsWith("Dropped 0 collection(s):\nWARNINGS — 4 drop(s) failed:\n  - 001_dev_specs: "));
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);
  EXPECT_TRUE(stdfs::exists(h.store() / "md_manifest_001_dev_specs.json"));
}

}  // namespace
}  // namespace admin_e2e
