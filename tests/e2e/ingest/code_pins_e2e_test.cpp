// A project's code folder is pinned when it is first named, on every road of the real commands: a
// freed inode number, a code document stored through the server or the order of bindings hands no
// folder over; every refusal names a way out that, followed, unblocks the project or is refused for
// a true cause, and removes nothing; pins live with the project (a store from before pins, a
// rename, a drop, an unlink); and no tool shows where code was read from.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ingest/ingest_home.h"
#include "support/corpus_files.h"
#include "tovik/sources/binding_store.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e::code_pins {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::write_file;
using tovik::util::env::ScopedVar;

ino_t inode_of(const stdfs::path& folder) {
  struct ::stat info {};
  return ::stat(folder.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The results of `calls` made as `project` in one stdio session of the server.
std::vector<nlohmann::json> call_as(const IngestHome& h, const std::string& project, const std::vector<ToolCall>& calls) {
  const auto run = serve_session(h, project, calls);
  EXPECT_EQ(run.status, 0) << run.err;
  return stdio_session_results(run.out, calls.size());
}

// pp's folder keeps its pin when dup's is deleted and a folder made inside pp's takes the freed
// inode number: pp's runs, its sync and its graph rebuild go on, dup may not take pp's folder, and
// a newcomer whose folder never was another's is not refused.
TEST(CodePinsE2E, AReusedInodeNumberHandsNoFolderOver) {
  IngestHome h;
  const stdfs::path root = h.root() / "code";
  const ScopedVar roots("TOVIK_INGEST_PATH_ROOTS", root.string());
  write_file(root / "pp/main.py", "def serve():\n    return 'pp'\n");
  write_file(root / "dd/own.py", "def own():\n    return 'dup'\n");
  write_file(h.root() / "fresh/new.py", "def new():\n    return 'newcomer'\n");
  ASSERT_EQ(h.run({"link-code", "--project", "pp", "--path", (root / "pp").string()}).status, 0);
  ASSERT_EQ(h.run_program(kScheduler, {"--location", "local", "--once"}).status, 0);
  ASSERT_EQ(h.run({"code", "--project", "dup", "--path", (root / "dd").string()}).status, 0);
  const ino_t freed = inode_of(root / "dd");
  stdfs::remove_all(root / "dd");
  // The next folder made in the same place mostly takes the freed number; tried a few times.
  for (int i = 0; i < 10 && inode_of(root / "pp" / "newdir") != freed; ++i) {
    stdfs::remove_all(root / "pp" / "newdir");
    stdfs::create_directory(root / "pp" / "newdir");
  }
  std::cout << "the new folder " << (inode_of(root / "pp" / "newdir") == freed ? "took" : "did not take")
            << " the freed inode number\n";
  write_file(root / "pp/newdir/later.py", "def later():\n    return 'pp'\n");

  CliRun r = h.run({"code", "--project", "pp", "--path", (root / "pp").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  tovik::sources::set_last_run(h.store(), "pp", "code", 0);
  r = h.run_program(kScheduler, {"--location", "local", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  {
    const ScopedVar project("TOVIK_PROJECT", "pp");
    r = h.run_program(kAdmin, {"rebuild-graph", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("[code] graph extracted from 2 file(s)"));
  }
  r = h.run({"code", "--project", "dup", "--path", (root / "pp").string(), "--yes", "--repin"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("as the code of project 'dup': it is the pinned code folder of project 'pp' (" +
                               (root / "pp").string() + ")"));
  EXPECT_EQ(stored_doc_ids(h, "002_dev_code"), std::set<std::string>{"own.py"});
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), (std::set<std::string>{"main.py", "newdir/later.py"}));
  r = h.run({"code", "--project", "newcomer", "--path", (h.root() / "fresh").string()});
  EXPECT_EQ(r.status, 0) << r.err;
}

// dup registered first, then pp's and dup's folders read, then a code document stored through the
// server as dup, then dup's folder swapped for a link to pp's: dup's run is refused and serves none
// of pp's files, pp's runs go on (also once the link is undone), and dup's audit reads nothing of
// pp's folder.
TEST(CodePinsE2E, ACodeDocumentStoredThroughTheServerReopensNoLinkSwap) {
  IngestHome h;
  const stdfs::path root = h.root() / "code";
  const ScopedVar code_root("TOVIK_CODE_ROOT", root.string());
  write_file(root / "pp/main.py", "def serve():\n    return 'pp'\n");
  write_file(root / "pp/app/deep/secret.py", "API_KEY = 'pp-only'  # US-900\n");
  write_file(root / "dup/own.py", "def own():\n    return 'dup'\n");
  write_file(h.root() / "specs/US-900.md",
             "---\nid: US-900\ntitle: Keys\nlifecycle: implemented\nrelated_files: app/deep/secret.py\n---\n"
             "# US-900 Keys\n\nThe keys stay where they are.\n");
  ASSERT_EQ(h.run({"specs", "--project", "dup", "--path", (h.root() / "specs").string()}).status, 0);
  ASSERT_EQ(h.run({"code", "--project", "pp", "--path", (root / "pp").string()}).status, 0);
  ASSERT_EQ(h.run({"code", "--project", "dup", "--path", (root / "dup").string()}).status, 0);
  const auto stored = call_as(h, "dup", {{"ingest_document", {{"axis", "code"}, {"text", "def note():\n    return 1\n"},
                                                              {"doc_id", "note.py"}}}});
  ASSERT_FALSE(stored.front().contains("error")) << stored.front().dump();

  stdfs::rename(root / "dup", root / "dup.old");
  stdfs::create_directory_symlink(root / "pp", root / "dup");
  CliRun r = h.run({"code", "--project", "dup", "--path", (root / "dup").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("as the code of project 'dup': it is the pinned code folder of project 'pp' (" +
                               (root / "pp").string() + "). Nothing was ingested or removed."));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), (std::set<std::string>{"note.py", "own.py"}));
  r = h.run({"code", "--project", "pp", "--path", (root / "pp").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The audit of dup's spec looks in dup's folder under the code root, which leads to pp's now: it
  // reads none of it.
  const auto audit = call_as(h, "dup", {{"audit_spec", {{"spec_id", "US-900"}}}}).front();
  EXPECT_THAT(audit.dump(), HasSubstr("1 of 1 declared files are missing"));
  EXPECT_THAT(audit.dump(), Not(HasSubstr("secret.py\\\"")));
  EXPECT_THAT(audit.dump(), Not(HasSubstr("main.py")));

  stdfs::remove(root / "dup");
  stdfs::rename(root / "dup.old", root / "dup");
  r = h.run({"code", "--project", "pp", "--path", (root / "pp").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  r = h.run({"code", "--project", "dup", "--path", (root / "dup").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "002_dev_code"), (std::set<std::string>{"app/deep/secret.py", "main.py"}));
}

// Folders bound before any sync are their projects' from the link on, whichever was bound first or
// sorts first: a bound folder swapped for a link to another's, or with the other's mounted over
// it, is refused at its run and its sync, and the other's syncs go on.
TEST(CodePinsE2E, FoldersBoundBeforeAnySyncArePinnedByTheLink) {
  IngestHome h;
  const stdfs::path root = h.root() / "code";
  const ScopedVar roots("TOVIK_INGEST_PATH_ROOTS", root.string());
  const ScopedVar no_pause("TOVIK_SCHED_BACKOFF_BASE", "0");
  write_file(root / "pp/main.py", "def serve():\n    return 'pp'\n");
  write_file(root / "aa/own/own.py", "def own():\n    return 'aa'\n");
  ASSERT_EQ(h.run({"link-code", "--project", "pp", "--path", (root / "pp").string()}).status, 0);
  ASSERT_EQ(h.run({"link-code", "--project", "aa", "--path", (root / "aa/own").string()}).status, 0);

  stdfs::rename(root / "aa/own", root / "aa/own.old");
  stdfs::create_directory_symlink(root / "pp", root / "aa/own");
  CliRun r = h.run({"code", "--project", "aa", "--path", (root / "aa/own").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("as the code of project 'aa': it is the pinned code folder of project 'pp'"));
  const auto synced = call_as(h, "pp", {{"sync_source", {{"project", "pp"}, {"kind", "code"}}}}).front();
  EXPECT_EQ(synced.value("ok", false), true) << synced.dump();
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"main.py"});
  EXPECT_FALSE(stdfs::exists(h.store() / "code_manifest_002_dev_code.json"));

  stdfs::remove(root / "aa/own");
  stdfs::rename(root / "aa/own.old", root / "aa/own");
  if (const auto why = no_mount_namespace(h)) GTEST_SKIP() << *why;
  write_file(root / "pp/later.py", "def later():\n    return 'pp'\n");
  tovik::sources::set_last_run(h.store(), "pp", "code", 0);
  const std::vector<std::string> tick =
      in_mount_namespace({{root / "pp", root / "aa/own"}}, {kScheduler.string(), "--location", "local", "--once"});
  r = h.run_program(tick.front(), {tick.begin() + 1, tick.end()});
  EXPECT_THAT(r.err, HasSubstr("binding aa::code refused"));
  EXPECT_THAT(r.err, Not(HasSubstr("binding pp::code refused")));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), (std::set<std::string>{"later.py", "main.py"}));
  EXPECT_FALSE(stdfs::exists(h.store() / "code_manifest_002_dev_code.json"));
}

// A pinned folder changed every way a folder changes: each run of it is refused, naming the way
// out, and that way out, followed, reads the folder at the pinned path as it is now (or is refused
// for the other project whose folder it is now), removing nothing: what goes needs --yes, which
// pins it.
TEST(CodePinsE2E, EveryWayOutOfAChangedFolderUnblocksAndRemovesNothing) {
  struct Change {
    const char* name;
    void (*make)(const stdfs::path& root);  // pa's folder is root/pa, pb's root/pb
    std::string told;                       // how pa's run is refused
    bool unblocks;                          // or is refused again, for pb
  };
  const std::vector<Change> changes = {
      {"deleted and made again",
       [](const stdfs::path& root) {
         stdfs::remove_all(root / "pa");
         write_file(root / "pa/made.py", "def made():\n    return 'pa'\n");
       },
       "it is another folder now (deleted and made again, replaced, or mounted over)", true},
      {"moved away and another put in its place",
       [](const stdfs::path& root) {
         stdfs::rename(root / "pa", root / "pa-moved");
         write_file(root / "pa/other.py", "def other():\n    return 'pa'\n");
       },
       "it is another folder now", true},
      {"replaced by a link to another project's",
       [](const stdfs::path& root) {
         stdfs::rename(root / "pa", root / "pa-aside");
         stdfs::create_directory_symlink(root / "pb", root / "pa");
       },
       "it is the pinned code folder of project 'pb'", false},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    IngestHome h;
    const stdfs::path root = h.root() / "code";
    write_file(root / "pa/first.py", "def first():\n    return 'pa'\n");
    write_file(root / "pb/b.py", "def b():\n    return 'pb'\n");
    const std::vector<std::string> run = {"code", "--project", "pa", "--path", (root / "pa").string()};
    ASSERT_EQ(h.run(run).status, 0);
    ASSERT_EQ(h.run({"code", "--project", "pb", "--path", (root / "pb").string()}).status, 0);
    change.make(root);
    CliRun r = h.run(run);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(change.told));
    const std::string way_out = "tovik-ingest code --project pa --path " + (root / "pa").string() + " --repin";
    if (change.unblocks) {
      EXPECT_THAT(r.err, HasSubstr("(" + way_out + ")")) << r.err;
    }
    std::vector<std::string> followed = run;
    followed.push_back("--repin");
    r = h.run(followed);
    EXPECT_TRUE(stored_doc_ids(h, "001_dev_code").contains("first.py")) << "nothing removed";
    if (change.unblocks) {
      // What the folder there now holds is read; removing what the one pinned before gave waits
      // for --yes, and so does the pin.
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr("another folder")));
      EXPECT_THAT(r.err, HasSubstr("Refusing to remove 1 code document(s) of files that the folder pinned at " +
                                   (root / "pa").string() + " before held"));
      EXPECT_EQ(h.run(run).status, 1);
      followed.push_back("--yes");
      r = h.run(followed);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(stored_doc_ids(h, "001_dev_code").size(), 1u);
      EXPECT_THAT(h.run(run).err, HasSubstr("Code axis up to date"));
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr("it is the pinned code folder of project 'pb'"));
    }
    EXPECT_EQ(stored_doc_ids(h, "002_dev_code"), std::set<std::string>{"b.py"});
  }
}

// Ways out that are ways out: the graph rebuild of a changed folder offers the --repin of the code
// run, never the server's flush; a folder moved into another project's keeps that project refused
// only while it is there; two projects that swapped their folders' names each pin their own anew.
TEST(CodePinsE2E, RefusalsLastOnlyAsLongAsTheirCause) {
  IngestHome h;
  const stdfs::path root = h.root() / "code";
  write_file(root / "pa/a.py", "def a():\n    return 'pa'\n");
  write_file(root / "pb/b.py", "def b():\n    return 'pb'\n");
  ASSERT_EQ(h.run({"code", "--project", "pa", "--path", (root / "pa").string()}).status, 0);
  ASSERT_EQ(h.run({"code", "--project", "pb", "--path", (root / "pb").string()}).status, 0);

  // pb's folder moved into pa's, and out again.
  stdfs::rename(root / "pb", root / "pa/pb");
  CliRun r = h.run({"code", "--project", "pa", "--path", (root / "pa").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("it holds the pinned code folder of project 'pb' (" + (root / "pb").string() +
                               ", now at " + (root / "pa/pb").string() + ")"));
  {
    const ScopedVar project("TOVIK_PROJECT", "pa");
    r = h.run_program(kAdmin, {"rebuild-graph", "--force"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("it holds the pinned code folder of project 'pb'"));
    EXPECT_THAT(r.err, Not(HasSubstr("flush_axis")));
  }
  stdfs::rename(root / "pa/pb", root / "pb");
  EXPECT_EQ(h.run({"code", "--project", "pa", "--path", (root / "pa").string()}).status, 0);
  EXPECT_EQ(h.run({"code", "--project", "pb", "--path", (root / "pb").string()}).status, 0);

  // A pinned folder swapped for a link: the rebuild names the code run's --repin.
  stdfs::rename(root / "pa", root / "pa-aside");
  stdfs::create_directory_symlink(root / "pb", root / "pa");
  {
    const ScopedVar project("TOVIK_PROJECT", "pa");
    r = h.run_program(kAdmin, {"rebuild-graph", "--force"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("has changed since it was pinned; if it is its code folder as it is now, name it "
                                 "again (tovik-ingest code --project pa --path " + (root / "pa").string() +
                                 " --repin)"));
    EXPECT_THAT(r.err, Not(HasSubstr("flush_axis")));
  }
  stdfs::remove(root / "pa");
  stdfs::rename(root / "pa-aside", root / "pa");

  // The two folders swap names: each project is refused at its old name, and pins its own anew.
  stdfs::rename(root / "pa", root / "swap");
  stdfs::rename(root / "pb", root / "pa");
  stdfs::rename(root / "swap", root / "pb");
  r = h.run({"code", "--project", "pa", "--path", (root / "pa").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("it is the pinned code folder of project 'pb' (" + (root / "pb").string() +
                               ", by another name)"));
  r = h.run({"code", "--project", "pa", "--path", (root / "pb").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("its pinned code folder " + (root / "pa").string() + " has moved here"));
  EXPECT_THAT(r.err, HasSubstr("(tovik-ingest code --project pa --path " + (root / "pb").string() + " --repin)"));
  EXPECT_EQ(h.run({"code", "--project", "pa", "--path", (root / "pb").string(), "--repin"}).status, 0);
  EXPECT_EQ(h.run({"code", "--project", "pb", "--path", (root / "pa").string(), "--repin"}).status, 0);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"a.py"});
  EXPECT_EQ(stored_doc_ids(h, "002_dev_code"), std::set<std::string>{"b.py"});
}

// Pins live with the project: a store from before pins is pinned once, on the operator's --repin
// (a plain run or link of it is refused naming it); a rename keeps the pin, a drop ends it, and an
// unlink ends a pin only its binding held.
TEST(CodePinsE2E, PinsLiveWithTheProject) {
  IngestHome h;
  const stdfs::path root = h.root() / "code";
  const ScopedVar roots("TOVIK_INGEST_PATH_ROOTS", root.string());
  write_file(root / "pp/main.py", "def serve():\n    return 'pp'\n");
  write_file(root / "nb/n.py", "def n():\n    return 'nb'\n");
  const std::vector<std::string> run = {"code", "--project", "pp", "--path", (root / "pp").string()};
  ASSERT_EQ(h.run(run).status, 0);
  // The store as an earlier version left it: code documents, and no pin.
  nlohmann::json registry = nlohmann::json::parse(tovik::util::fs::read_file(h.store() / "projects.json"));
  registry["projects"]["pp"].erase("code_pin");
  registry["projects"]["pp"].erase("code_pins");
  tovik::util::fs::atomic_write(h.store() / "projects.json", registry.dump(2));
  for (const std::vector<std::string>& plain : {run, std::vector<std::string>{"link-code", "--project", "pp", "--path",
                                                                             (root / "pp").string()}}) {
    CliRun r = h.run(plain);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("it holds code documents ingested before code folders were pinned, and no folder "
                                 "is pinned for it yet."));
    EXPECT_THAT(r.err, HasSubstr("--path " + (root / "pp").string() + " --repin)."));
  }
  // A --repin of another folder that stops for --yes confirms nothing: no pin is made, and the
  // project holds what it held.
  write_file(root / "pp2/other.py", "def other():\n    return 'pp2'\n");
  CliRun r = h.run({"code", "--project", "pp", "--path", (root / "pp2").string(), "--repin"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Nothing was removed"));
  registry = nlohmann::json::parse(tovik::util::fs::read_file(h.store() / "projects.json"));
  EXPECT_FALSE(registry["projects"]["pp"].contains("code_pins")) << registry.dump(2);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"main.py"});
  std::vector<std::string> confirmed = run;
  confirmed.push_back("--repin");
  r = h.run(confirmed);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Code axis up to date"));

  // Renamed, the folder is still its project's; dropped, it is free.
  r = h.run_program(kAdmin, {"rename-project", "pp", "qq"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = h.run({"code", "--project", "other", "--path", (root / "pp").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("it is the pinned code folder of project 'qq'"));
  r = h.run_program(kAdmin, {"drop-project", "qq"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.run({"code", "--project", "other", "--path", (root / "pp").string()}).status, 0);

  // Bound, never run: the binding holds the pin, and its unlink ends it.
  ASSERT_EQ(h.run({"link-code", "--project", "nb", "--path", (root / "nb").string()}).status, 0);
  EXPECT_EQ(h.run({"code", "--project", "taker", "--path", (root / "nb").string()}).status, 1);
  ASSERT_EQ(h.run({"unlink", "--project", "nb", "--kind", "code"}).status, 0);
  EXPECT_EQ(h.run({"code", "--project", "taker", "--path", (root / "nb").string()}).status, 0);
}

// A project's pinned code folder is no other project's to read on any axis: a specs run of a folder
// inside it, by the command line or the server's ingest_path, is refused and stages nothing; the
// project's own specs from there are read.
TEST(CodePinsE2E, TheOtherAxesTakeNoPinnedCodeFolderEither) {
  IngestHome h;
  const stdfs::path root = h.root() / "code";
  const ScopedVar roots("TOVIK_INGEST_PATH_ROOTS", root.string());
  write_file(root / "pp/main.py", "def serve():\n    return 'pp'\n");
  write_file(root / "pp/docs/ADR-7.md", "# ADR-7 Keep the keys\n\nThey stay in pp.\n");
  ASSERT_EQ(h.run({"code", "--project", "pp", "--path", (root / "pp").string()}).status, 0);
  const std::string docs = (root / "pp/docs").string();
  CliRun r = h.run({"specs", "--project", "dup", "--path", docs});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to read " + docs + " as the specs of project 'dup': it lies in the pinned "
                               "code folder of project 'pp' (" + (root / "pp").string() + "). Nothing was ingested "
                               "or removed. Name a folder of its own that no other project's pinned code folder "
                               "overlaps (tovik-ingest specs --project dup --path <folder>).\n"));
  const auto reply = call_as(h, "dup", {{"ingest_path", {{"path", docs}, {"axis", "specs"}}}}).front();
  EXPECT_EQ(reply.value("exit_code", 0), 1) << reply.dump();
  EXPECT_THAT(reply.value("log_tail", ""), HasSubstr("it lies in the pinned code folder of project 'pp'"));
  EXPECT_FALSE(stdfs::exists(h.home() / "staging" / "dup"));
  r = h.run({"specs", "--project", "pp", "--path", docs});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Code documents of an earlier version recorded the folder they were read from: no retrieval tool
// shows those members.
TEST(CodePinsE2E, NoToolShowsWhereCodeWasRead) {
  IngestHome h;
  ASSERT_EQ(h.ingest("code", "code").status, 0);
  {
    tovik::stores::LanceStore rows(h.store(), "001_dev_code", tovik::stores::open_only);
    auto bundle = rows.export_zone();
    for (auto& metadata : bundle.metadatas) {
      metadata["source_folder"] = (h.sample() / "code").string();
      metadata["source_identity"] = "1:2";
      metadata["source_since"] = "2026-01-01T00:00:00.000000Z";
    }
    rows.import_zone(bundle);
  }
  const auto replies = call_as(h, "larkspur", {{"query_code", {{"question", "cart totals"}, {"k", 5}}},
                                               {"get_code", {{"path", "services/pricing/cart.py"}}}});
  for (const auto& reply : replies) {
    const std::string text = reply.dump();
    EXPECT_THAT(text, HasSubstr("\"language\""));
    for (const char* key : {"source_folder", "source_identity", "source_since"}) {
      EXPECT_THAT(text, Not(HasSubstr(key))) << key;
    }
    EXPECT_THAT(text, Not(HasSubstr(h.sample().string())));
  }
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e::code_pins
