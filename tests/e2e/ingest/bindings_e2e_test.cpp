// tovik-ingest end to end: the source binding commands keep sources.json, and the scheduler's
// sync runs the real ingest for code and devops bindings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "e2e/ingest/mount_namespace.h"
#include "support/corpus_files.h"
#include "support/process_state.h"
#include "support/time_bounds.h"
#include "tovik/sources/binding_store.h"
#include "tovik/sources/sync.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/text_list.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tovik::util::env::ScopedVar;


std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Project pp's code, with a folder inside it, and project dup's own code, under `root`.
void write_pp_and_dup_code(const stdfs::path& root) {
  using tovik::testing::write_file;
  write_file(root / "pp/main.py", "def serve():\n    return 'pp'\n");
  write_file(root / "pp/app/secret.py", "API_KEY = 'pp-only'\n");
  write_file(root / "dup/own.py", "def own():\n    return 'dup'\n");
}

// Every road of `tovik-ingest code` to the code setting's folder `root` or a folder above it, as
// `project`: each refused with `refusal` after the folder it names, before anything is registered
// or read, and with nothing held to name.
void expect_refused_on_every_road(const IngestHome& h, const stdfs::path& root, const std::string& project,
                                  const std::string& refusal) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{}, root.string() + " (TOVIK_CODE_SOURCE_DIR)"},
      {{"--full"}, root.string() + " (TOVIK_CODE_SOURCE_DIR)"},
      {{"--path", root.string()}, root.string()},
      {{"--path", h.root().string(), "--full"}, h.root().string()},
  };
  for (const auto& [extra, shown] : runs) {
    std::vector<std::string> args = {"code", "--project", project};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliRun r = h.run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("tovik-ingest code: error: Refusing to read " + shown + refusal)) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Target:")));
    EXPECT_THAT(r.err, Not(HasSubstr("still holds")));
  }
}

TEST(IngestE2E, BindingCommandsKeepSourcesJson) {
  IngestHome h;
  CliRun r = h.run({"bindings"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("No source bindings registered."));
  // A project binds folders only inside its own folder under a binding root.
  r = h.run({"link-code", "--project", "larkspur", "--path", "/src/larkspur/", "--interval", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("/src/larkspur is outside the folders a binding of project 'larkspur' may name."));
  const std::string folder = (h.root() / "bound" / "larkspur").string() + "/";
  const ScopedVar roots("TOVIK_INGEST_PATH_ROOTS", (h.root() / "bound").string());
  r = h.run({"link-code", "--project", "larkspur", "--path", folder, "--interval", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Linked larkspur::code: path=" + folder.substr(0, folder.size() - 1) +
                               " interval=0s (local scheduler"));
  r = h.run({"link-devops", "--project", "larkspur-web", "--root-id", "1201", "--org", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Linked larkspur-web::devops: root_id=1201 interval=3600s location=cloud"));
  EXPECT_THAT(r.err, HasSubstr("Provision AZURE_DEVOPS_PAT_LARKSPUR_WEB as an env var"));
  r = h.run({"bindings"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("  larkspur-web::devops            kind=devops    interval= 3600s  location=cloud  "
                               "last_run=never         overdue"));
  EXPECT_THAT(r.err, HasSubstr("  larkspur::code                  kind=code      interval=    0s  location=local  "
                               "last_run=never         waiting"));
  EXPECT_THAT(
      tovik::util::fs::read_file(h.store() / "sources.json"),
      ::testing::StartsWith("{\n  \"larkspur-web::devops\": {\n    \"config\": {\n      \"root_id\": 1201\n    },"));
  r = h.run({"unlink", "--project", "larkspur", "--kind", "code"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Unlinked larkspur::code"));
  r = h.run({"unlink", "--project", "larkspur", "--kind", "code"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("No binding found for larkspur::code — nothing removed."));

  r = h.run({"set-default", "--project", "larkspur"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err,
              HasSubstr("Set default project: TOVIK_PROJECT=larkspur (added to " + (h.work() / ".env").string()));
  r = h.run({"set-default", "--project", "larkspur"});
  EXPECT_THAT(r.err, HasSubstr("Default project already larkspur — no change."));
  const std::string env = tovik::util::fs::read_file(h.work() / ".env");
  EXPECT_THAT(env, HasSubstr("TOVIK_PROJECT=larkspur"));
}

TEST(IngestE2E, SyncRunsTheRealIngestForCodeAndDevopsBindings) {
  IngestHome h;
  namespace src = tovik::sources;
  // The sample's code as larkspur's folder under a binding root.
  const std::vector<stdfs::path> roots{h.root() / "bound"};
  const stdfs::path folder = roots.front() / "larkspur";
  stdfs::create_directories(roots.front());
  stdfs::rename(h.sample() / "code", folder);
  src::SourceBinding code;
  code.project = "larkspur";
  code.kind = "code";
  code.config = {{"path", folder.string()}};
  src::put_binding(h.store(), code);
  EXPECT_EQ(src::sync_binding(code, h.store(), "dev", roots, 300, kIngest), 0);
  EXPECT_TRUE(src::get_binding(h.store(), "larkspur", "code")->last_run);
  EXPECT_TRUE(stdfs::exists(h.store() / "code_manifest_001_dev_code.json"));
  CliRun r = h.run({"code", "--path", folder.string(), "--project", "larkspur"});
  EXPECT_THAT(r.err, HasSubstr("Code axis up to date — 9 file(s), 0 changed."));

  // The folder swapped for another one, then for a link out of the root: neither is read, and
  // nothing of the synced folder is removed.
  const auto synced = stored_doc_ids(h, "001_dev_code");
  ASSERT_EQ(synced.size(), 9u);
  stdfs::rename(folder, roots.front() / "larkspur-old");
  stdfs::create_directories(folder / "services");
  tovik::util::fs::atomic_write(folder / "services" / "stray.py", "def stray():\n    return 1\n");
  EXPECT_EQ(src::sync_binding(code, h.store(), "dev", roots, 300, kIngest), src::EXIT_BINDING_REFUSED);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), synced);
  stdfs::remove_all(folder);
  stdfs::create_directories(h.root() / "elsewhere");
  tovik::util::fs::atomic_write(h.root() / "elsewhere" / "secret.py", "TOKEN = 'x'\n");
  stdfs::create_symlink(h.root() / "elsewhere", folder);
  EXPECT_EQ(src::sync_binding(code, h.store(), "dev", roots, 300, kIngest), src::EXIT_BINDING_REFUSED);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), synced);

  // A fake exporter mirrors the sample's work items into the store.
  const stdfs::path exporter = h.root() / "export_devops";
  tovik::util::fs::atomic_write(
      exporter,
      "#!/bin/sh\nset -e\nmkdir -p \"$TOVIK_PERSIST_DIR/devops_mirror/devops\"\n"
      "cp '" +
          (h.sample() / "devops").string() +
          "'/*.md \"$TOVIK_PERSIST_DIR/devops_mirror/devops/\"\necho mirrored $TOVIK_DEVOPS_EPIC_ID\n",
      {.new_file_mode = 0755});
  ScopedVar exporter_var("TOVIK_EXPORT_DEVOPS_PATH", exporter.string());
  src::SourceBinding devops;
  devops.project = "larkspur";
  devops.kind = "devops";
  devops.config = {{"root_id", 1201}};
  src::put_binding(h.store(), devops);
  EXPECT_EQ(src::sync_binding(devops, h.store(), "dev", roots, 300, kIngest), 0);
  EXPECT_TRUE(src::get_binding(h.store(), "larkspur", "devops")->last_run);
  EXPECT_TRUE(stdfs::exists(h.store() / "md_manifest_001_dev_devops.json"));
}

// A code binding moved to another folder is a new source: the link says what it replaced, and the
// scheduler's sync removes nothing the old folder gave until a person confirms the new folder.
TEST(IngestE2E, ACodeBindingRelinkedToAnotherFolderRemovesNothingUntilConfirmed) {
  IngestHome h;
  namespace src = tovik::sources;
  const std::vector<stdfs::path> roots{h.root() / "bound"};
  const ScopedVar roots_var("TOVIK_INGEST_PATH_ROOTS", roots.front().string());
  const stdfs::path first = roots.front() / "larkspur" / "app";
  const stdfs::path second = roots.front() / "larkspur" / "app-v2";
  stdfs::create_directories(first.parent_path());
  stdfs::rename(h.sample() / "code", first);
  tovik::testing::write_file(second / "services/pricing/money.py", "def cents(value):\n    return value * 100\n");
  ASSERT_EQ(h.run({"link-code", "--project", "larkspur", "--path", first.string(), "--interval", "60"}).status, 0);
  ASSERT_EQ(src::sync_binding(*src::get_binding(h.store(), "larkspur", "code"), h.store(), "dev", roots, 300, kIngest), 0);
  const auto synced = stored_doc_ids(h, "001_dev_code");
  ASSERT_EQ(synced.size(), 9u);

  // Another folder than the one pinned is named on purpose.
  CliRun r = h.run({"link-code", "--project", "larkspur", "--path", second.string(), "--interval", "60"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("(tovik-ingest link-code --project larkspur --path " + second.string() + " --repin)."));
  r = h.run({"link-code", "--project", "larkspur", "--path", second.string(), "--interval", "60", "--repin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Replaced larkspur::code, which read " + first.string() + "; its last run is cleared."));
  EXPECT_THAT(r.err, HasSubstr("tovik-ingest code --project larkspur --path " + second.string() + " --yes"));
  const auto relinked = src::get_binding(h.store(), "larkspur", "code");
  ASSERT_TRUE(relinked);
  EXPECT_FALSE(relinked->last_run);  // due at once
  EXPECT_TRUE(relinked->is_due(0.0));

  // The scheduler's sync of the new folder would remove 8 documents: it removes none and fails.
  EXPECT_EQ(src::sync_binding(*relinked, h.store(), "dev", roots, 300, kIngest), 1);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), synced);
  EXPECT_FALSE(src::get_binding(h.store(), "larkspur", "code")->last_run);

  // So does the real scheduler's: its log names the folder the sync read, and the binding waits
  // for a person until its next interval instead of being tried again.
  {
    const ScopedVar no_pause("TOVIK_SCHED_BACKOFF_BASE", "0");
    const CliRun tick = h.run_program(kScheduler, {"--location", "local", "--once"});
    EXPECT_EQ(tick.status, 1) << tick.err;  // the binding did not sync
    EXPECT_THAT(tick.err, HasSubstr("Refusing to remove 8 code document(s) ingested from " + first.string() +
                                    ": this run reads another folder, " + second.string() + ". Nothing was removed."));
    EXPECT_THAT(tick.err, Not(HasSubstr("/proc/self/fd")));
    EXPECT_EQ(occurrences(tick.err, "Refusing to remove"), 1u) << tick.err;
    EXPECT_THAT(tick.err, HasSubstr("[larkspur::code] attempt 1/3 waits for a person's --yes (rc=1); not retried, "
                                    "deferring to next interval"));
    EXPECT_THAT(tick.err, Not(HasSubstr("all 3 attempts failed")));
    // Its last line says what happened to the binding: tried once, not every attempt.
    EXPECT_THAT(tick.err, HasSubstr("1 binding(s) wait for a person's --yes, not tried again: larkspur::code\n"));
    EXPECT_THAT(tick.err, Not(HasSubstr("failed every attempt")));
    EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), synced);
    EXPECT_TRUE(src::get_binding(h.store(), "larkspur", "code")->last_run);  // deferred by one interval
  }
  const std::vector<std::string> run = {"code", "--path", second.string(), "--project", "larkspur"};
  r = h.run(run);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to remove 8 code document(s) ingested from " + first.string() +
                               ": this run reads another folder, " + second.string() +
                               ". Nothing was removed. If the code axis is to follow the new folder, re-run with "
                               "--yes to remove them."));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), synced);

  // Confirmed once: the collection follows the new folder, and later syncs of it run as usual.
  std::vector<std::string> confirmed = run;
  confirmed.push_back("--yes");
  r = h.run(confirmed);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental code ingest: 1 changed, 8 removed (of 1 file(s))."));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"services/pricing/money.py"});
  EXPECT_EQ(src::sync_binding(*relinked, h.store(), "dev", roots, 300, kIngest), 0);
  EXPECT_THAT(h.run(run).err, HasSubstr("Code axis up to date — 1 file(s), 0 changed."));
}

// The documented server layout: TOVIK_CODE_SOURCE_DIR is the binding root, holding every project's
// bound folder and whatever else was put there. No code ingest reads a folder that holds other
// projects' bound folders as one project's code, whether it names it with --path, through the
// setting, or as its own bound folder in a sync; it says whose folders they are and where the
// project's own code is, and ingests, registers and removes nothing.
TEST(IngestE2E, ACodeIngestNeverReadsAFolderHoldingOtherProjectsBoundFolders) {
  IngestHome h;
  namespace src = tovik::sources;
  using tovik::testing::write_file;
  const stdfs::path root = h.root() / "code-root";
  const ScopedVar root_var("TOVIK_CODE_SOURCE_DIR", root.string());
  write_file(root / "alpha/app/ledger.py", "def close_books():\n    return 'alpha'\n");
  write_file(root / "beta/src/payments.py", "def settle():\n    return 'beta'\n");
  write_file(root / "other/secret/payroll.py", "SALARIES = {'ceo': 1}\n");
  write_file(root / "dup/main.py", "def run():\n    return 'dup'\n");
  for (const auto& [project, folder] : {std::pair{"alpha", root / "alpha/app"}, {"beta", root / "beta/src"}}) {
    const CliRun linked = h.run({"link-code", "--project", project, "--path", folder.string(), "--interval", "0"});
    ASSERT_EQ(linked.status, 0) << linked.err;
  }
  const std::string refusal = " as the code of project 'dup': it holds the pinned code folder of project 'alpha' (" +
                              (root / "alpha/app").string() + "); and it holds the pinned code folder of project "
                              "'beta' (" + (root / "beta/src").string() + "). Nothing was ingested or removed. Ingest "
                              "the project's own folder (tovik-ingest code --project dup --path " +
                              (root / "dup").string() + ") or bind it (tovik-ingest link-code --project dup --path " +
                              (root / "dup").string() + ").";
  expect_refused_on_every_road(h, root, "dup", refusal);
  EXPECT_FALSE(stdfs::exists(h.store() / "code_manifest_001_dev_code.json"));
  EXPECT_FALSE(stdfs::exists(h.store() / "projects.json"));  // not even registered

  // The project's own folder is read, and only it.
  const std::vector<std::string> own = {"code", "--project", "dup", "--path", (root / "dup").string()};
  CliRun r = h.run(own);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"main.py"});

  // A second binding root inside dup's folder: gamma may not bind its folder there, as it lies in
  // dup's; the refusal says what would free it, as gamma has no other folder.
  const ScopedVar extra_root("TOVIK_INGEST_PATH_ROOTS", (root / "dup").string());
  write_file(root / "dup/gamma/tool.py", "def gamma():\n    return 'gamma'\n");
  ASSERT_EQ(h.run({"link-code", "--project", "dup", "--path", (root / "dup").string()}).status, 0);
  r = h.run({"link-code", "--project", "gamma", "--path", (root / "dup/gamma").string()});
  EXPECT_EQ(r.status, 2) << r.err;
  const std::string dup_folder = (root / "dup").string();
  EXPECT_THAT(r.err, HasSubstr(
      "Refusing to bind " + (root / "dup/gamma").string() + " as the code of project 'gamma': it lies in the pinned "
      "code folder of project 'dup' (" + dup_folder + "). Nothing was bound. Name a folder of its own that no other "
      "project's pinned code folder overlaps (tovik-ingest link-code --project gamma --path <folder>).\n"));
  EXPECT_FALSE(src::get_binding(h.store(), "gamma", "code"));

  // A store written before such bindings were refused holds gamma's all the same: dup's folder,
  // which holds it, is dup's pinned folder, and gamma's binding pins nothing.
  src::SourceBinding gamma;
  gamma.project = "gamma";
  gamma.kind = "code";
  gamma.config = {{"path", (root / "dup/gamma").string()}};
  gamma.location = "local";
  src::put_binding(h.store(), gamma);
  r = h.run({"link-code", "--project", "dup", "--path", dup_folder});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<stdfs::path> roots = {root, root / "dup"};
  EXPECT_EQ(src::sync_binding(*src::get_binding(h.store(), "dup", "code"), h.store(), "dev", roots, 300, kIngest), 0);
  EXPECT_EQ(src::sync_binding(gamma, h.store(), "dev", roots, 300, kIngest), src::EXIT_BINDING_REFUSED);
  r = h.run({"code", "--project", "gamma", "--path", (root / "dup/gamma").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string nested = "Refusing to read " + (root / "dup/gamma").string() + " as the code of project 'gamma': "
                             "it lies in the pinned code folder of project 'dup' (" + dup_folder + ")";
  EXPECT_THAT(r.err, HasSubstr(nested));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), (std::set<std::string>{"gamma/tool.py", "main.py"}));

  // The real scheduler tries gamma's binding once: no retry changes it until a person does; dup's
  // own syncs run.
  src::set_last_run(h.store(), "dup", "code", 1.0);
  const ScopedVar no_pause("TOVIK_SCHED_BACKOFF_BASE", "0");
  const CliRun tick = h.run_program(kScheduler, {"--location", "local", "--once"});
  EXPECT_EQ(tick.status, 1) << tick.err;  // gamma's binding did not sync
  EXPECT_EQ(occurrences(tick.err, nested), 1u) << tick.err;
  EXPECT_THAT(tick.err, HasSubstr("[gamma::code] attempt 1/3 refused (rc=2): the binding or its folder must change "
                                  "first; not retried, deferring to next interval"));
  EXPECT_THAT(tick.err, Not(HasSubstr("attempt 2/3")));
  EXPECT_THAT(tick.err, HasSubstr("1 binding(s) refused as they stand, not tried again (the binding or its folder "
                                  "must change first): gamma::code\n"));
  EXPECT_THAT(tick.err, Not(HasSubstr("failed every attempt")));
  EXPECT_THAT(tick.err, Not(HasSubstr("[dup::code] attempt")));
  EXPECT_FALSE(stdfs::exists(h.store() / "code_manifest_002_dev_code.json"));  // gamma never read anything
}

// The folder another project's first code run read is that project's pinned folder, as a bound
// one is: no code ingest reads a folder that holds it, by the setting's folder or a --path above it,
// and nothing is registered or stored. Each environment of a project pins its own folder, and may
// read one that holds the folder another environment of it pinned; a folder that lies in a pinned
// one is kept from every other project until the project pins a folder of its own again, which
// frees the first.
TEST(IngestE2E, ACodeIngestNeverReadsAFolderHoldingOneAnotherProjectsCodeCameFrom) {
  IngestHome h;
  using tovik::testing::write_file;
  const stdfs::path root = h.root() / "code-root";
  const ScopedVar root_var("TOVIK_CODE_SOURCE_DIR", root.string());
  write_file(root / "pp/app/secret.py", "API_KEY = 'pp-only'\n");
  write_file(root / "dup2/main.py", "def run():\n    return 'dup2'\n");
  CliRun r = h.run({"code", "--project", "pp", "--path", (root / "pp").string()});  // not bound
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string refusal =
      " as the code of project 'dup2': it holds the pinned code folder of project 'pp' (" + (root / "pp").string() +
      "). Nothing was ingested or removed. Ingest the project's own folder (tovik-ingest code --project dup2 --path " +
      (root / "dup2").string() + ")";
  expect_refused_on_every_road(h, root, "dup2", refusal);
  EXPECT_THAT(tovik::util::fs::read_file(h.store() / "projects.json"), Not(HasSubstr("dup2")));  // not registered

  // Another environment of pp reads the root, which holds the folder pp's dev pinned: its first run
  // pins the root for it.
  const std::vector<std::string> wider = {"code", "--project", "pp", "--env", "prd", "--path", root.string()};
  r = h.run(wider);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "001_prd_code"), (std::set<std::string>{"dup2/main.py", "pp/app/secret.py"}));
  // From then on dup2's own folder lies in pp's: it is refused, and pp's runs of the root go on.
  const std::vector<std::string> own = {"code", "--project", "dup2", "--path", (root / "dup2").string()};
  r = h.run(own);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to read " + (root / "dup2").string() + " as the code of project 'dup2': it "
                               "lies in the pinned code folder of project 'pp' (" + root.string() + "). Nothing was "
                               "ingested or removed. Name a folder of its own that no other project's pinned code "
                               "folder overlaps (tovik-ingest code --project dup2 --path <folder>).\n"));
  r = h.run(wider);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Code axis up to date"));
  // pp pins its own folder again: the root is free, and dup2 reads its own folder.
  r = h.run({"code", "--project", "pp", "--env", "prd", "--path", (root / "pp").string(), "--repin", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "001_prd_code"), std::set<std::string>{"app/secret.py"});
  r = h.run(own);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "002_dev_code"), std::set<std::string>{"main.py"});
  std::vector<std::string> repinned = wider;
  repinned.push_back("--repin");
  r = h.run(repinned);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to read " + root.string() + " as the code of project 'pp': it holds the "
                               "pinned code folder of project 'dup2' (" + (root / "dup2").string() + "). Nothing was "
                               "ingested or removed. Ingest the project's own pinned folder (tovik-ingest code "
                               "--project pp --env prd --path " + (root / "pp").string() + ").\n"));
}

// A project's bound folder that later became another project's binding root: the other project may
// not bind its folder inside it, and is told to name a folder of its own; once the first project
// pins a folder of its own, the other binds and syncs, and the first one's documents from the old
// folder go when its run of the new one is confirmed.
TEST(IngestE2E, AFolderInsideAnotherProjectsBoundFolderIsRefusedUntilThatProjectMoves) {
  IngestHome h;
  using tovik::testing::write_file;
  const stdfs::path root = h.root() / "code-root";
  const stdfs::path bound = h.root() / "bound";
  const stdfs::path early = bound / "early";
  const ScopedVar root_var("TOVIK_CODE_SOURCE_DIR", root.string());
  const ScopedVar bound_var("TOVIK_INGEST_PATH_ROOTS", bound.string());
  const ScopedVar no_pause("TOVIK_SCHED_BACKOFF_BASE", "0");
  write_file(early / "tool.py", "def tool():\n    return 'early'\n");
  write_file(early / "late/a.py", "def a():\n    return 'late'\n");
  write_file(early / "late/b.py", "def b():\n    return 'late'\n");
  write_file(root / "early/own.py", "def own():\n    return 'early'\n");
  ASSERT_EQ(h.run({"link-code", "--project", "early", "--path", early.string()}).status, 0);
  CliRun r = h.run_program(kScheduler, {"--location", "local", "--once"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stored_doc_ids(h, "001_dev_code").size(), 3u);

  const ScopedVar nested("TOVIK_INGEST_PATH_ROOTS", bound.string() + ";" + early.string());
  const std::vector<std::string> link_late = {"link-code", "--project", "late", "--path", (early / "late").string()};
  r = h.run(link_late);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr(
      "Refusing to bind " + (early / "late").string() + " as the code of project 'late': it lies in the pinned code "
      "folder of project 'early' (" + early.string() + "). Nothing was bound. Name a folder of its own that no other "
      "project's pinned code folder overlaps (tovik-ingest link-code --project late --path <folder>).\n"));
  EXPECT_FALSE(tovik::sources::get_binding(h.store(), "late", "code"));

  // early pins a folder of its own, on purpose: the old one is free for late at once.
  ASSERT_EQ(h.run({"link-code", "--project", "early", "--path", (root / "early").string(), "--repin"}).status, 0);
  r = h.run({"code", "--project", "early", "--env", "dev", "--path", (root / "early").string(), "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"own.py"});
  r = h.run(link_late);
  ASSERT_EQ(r.status, 0) << r.err;
  r = h.run_program(kScheduler, {"--location", "local", "--once"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "002_dev_code"), (std::set<std::string>{"a.py", "b.py"}));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"own.py"});
}

// Two projects' code folders never overlap, whichever came first and however the folder is named:
// pp's folder and dup's are the same folder, one holds the other, or one lies in the other, by
// path, through a symbolic link or ".." or by a bind mount. The run that would make them overlap
// is refused in one line naming the folders as they are; the first project's runs go on; neither
// serves the other's files.
TEST(IngestE2E, TwoProjectsCodeFoldersNeverOverlapWhicheverComesFirst) {
  struct Relation {
    const char* name;
    stdfs::path (*dup_path)(const stdfs::path& base);    // what dup's run names
    stdfs::path (*dup_folder)(const stdfs::path& base);  // that folder as it is, as pp's refusal names it
    const char* dup_told;  // how dup's folder stands to pp's pinned one, "<pp>" and "<dup>" the folders
    const char* pp_told;   // how pp's folder stands to dup's pinned one
    const char* leads = "";  // " (which leads to …)" after dup's folder, when its name leads elsewhere
    Mounts mounts{};         // bind mounts, under `base`
  };
  const auto pp = [](const stdfs::path& base) { return base / "code-root" / "pp"; };
  const std::vector<Relation> relations = {
      {"same folder", pp, pp, "is the pinned code folder of project 'pp' (<pp>)",
       "is the pinned code folder of project 'dup' (<dup>)"},
      {"holds", [](const stdfs::path& base) { return base / "code-root"; },
       [](const stdfs::path& base) { return base / "code-root"; }, "holds the pinned code folder of project 'pp' (<pp>)",
       "lies in the pinned code folder of project 'dup' (<dup>)"},
      {"lies in", [](const stdfs::path& base) { return base / "code-root" / "pp" / "app"; },
       [](const stdfs::path& base) { return base / "code-root" / "pp" / "app"; },
       "lies in the pinned code folder of project 'pp' (<pp>)", "holds the pinned code folder of project 'dup' (<dup>)"},
      {"a symbolic link to it", [](const stdfs::path& base) { return base / "pp-link"; }, pp,
       "is the pinned code folder of project 'pp' (<pp>)", "is the pinned code folder of project 'dup' (<dup>)",
       " (which leads to <pp>)"},
      {"a .. form of a folder inside it",
       [](const stdfs::path& base) { return base / "code-root" / "dup" / ".." / "pp" / "app"; },
       [](const stdfs::path& base) { return base / "code-root" / "pp" / "app"; },
       "lies in the pinned code folder of project 'pp' (<pp>)", "holds the pinned code folder of project 'dup' (<dup>)"},
      {"a bind mount of it", [](const stdfs::path& base) { return base / "mnt"; },
       [](const stdfs::path& base) { return base / "mnt"; },
       "is the pinned code folder of project 'pp' (<pp>, reached here through a mount)",
       "is the pinned code folder of project 'dup' (<dup>, by another name)", "", {{"code-root/pp", "mnt"}}},
      {"a folder holding a bind mount of it", [](const stdfs::path& base) { return base / "outer"; },
       [](const stdfs::path& base) { return base / "outer"; },
       "holds the pinned code folder of project 'pp' (<pp>, mounted at <dup>/m)",
       "lies in the pinned code folder of project 'dup' (<dup>, mounted there at <dup>/m)", "",
       {{"code-root/pp", "outer/m"}}},
      {"a bind mount of a folder inside it", [](const stdfs::path& base) { return base / "mnt"; },
       [](const stdfs::path& base) { return base / "mnt"; }, "lies in the pinned code folder of project 'pp' (<pp>, reached here through a mount)",
       "holds the pinned code folder of project 'dup' (<dup>, now at <pp>/app)", "", {{"code-root/pp/app", "mnt"}}},
  };
  // The runs of a case with bind mounts each start in a mount namespace of their own that has them.
  const auto run = [&](const IngestHome& h, const Relation& relation, std::vector<std::string> args) {
    if (relation.mounts.empty()) return h.run(std::move(args));
    return run_with_mounts(h, relation.mounts, kIngest, std::move(args));
  };
  const auto one_error_line = [](const std::string& err) {
    return occurrences(err, "tovik-ingest code: error:") == 1 && occurrences(err, "\n") >= 1;
  };
  const auto with_folders = [](std::string text, const stdfs::path& pp_folder, const stdfs::path& dup_folder) {
    for (const auto& [mark, folder] : {std::pair{std::string("<pp>"), pp_folder}, {"<dup>", dup_folder}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), folder.string());
      }
    }
    return text;
  };
  for (const auto& relation : relations) {
    // What holds whatever the relation (the bindings, the other project's own folder) is tried once.
    const bool every_road = &relation == &relations.front();
    for (const bool pp_first : {true, false}) {
      SCOPED_TRACE(std::string(relation.name) + (pp_first ? ", pp first" : ", dup first"));
      IngestHome h;
      using tovik::testing::write_file;
      const stdfs::path base = h.root();
      const stdfs::path root = base / "code-root";
      const ScopedVar root_var("TOVIK_CODE_SOURCE_DIR", root.string());
      write_pp_and_dup_code(root);
      write_file(base / "outer/outer.py", "def outer():\n    return 'dup'\n");
      stdfs::create_directories(base / "mnt");
      stdfs::create_directories(base / "outer/m");
      stdfs::create_directory_symlink(root / "pp", base / "pp-link");
      if (!relation.mounts.empty()) {
        if (const auto why = no_mount_namespace(h)) GTEST_SKIP() << *why;
      }
      const std::vector<std::string> pp_run = {"code", "--project", "pp", "--path", pp(base).string()};
      const std::vector<std::string> dup_run = {"code", "--project", "dup", "--path", relation.dup_path(base).string()};
      const stdfs::path dup_named = relation.dup_path(base).lexically_normal();
      if (pp_first) {
        ASSERT_EQ(run(h, relation, pp_run).status, 0);
        CliRun r = run(h, relation, dup_run);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr(with_folders(
            "Refusing to read " + dup_named.string() + relation.leads + " as the code of project 'dup': it " +
            relation.dup_told + ". Nothing was ingested or removed. Ingest the project's own folder (tovik-ingest "
            "code --project dup --path " + (root / "dup").string() + ") or bind it (tovik-ingest link-code --project "
            "dup --path " + (root / "dup").string() + ").\n", pp(base), relation.dup_folder(base))));
        EXPECT_TRUE(one_error_line(r.err)) << r.err;
        EXPECT_THAT(tovik::util::fs::read_file(h.store() / "projects.json"), Not(HasSubstr("\"dup\"")));
        // pp's own runs go on, and dup's own folder is dup's.
        write_file(root / "pp/app/later.py", "def later():\n    return 'pp'\n");
        r = run(h, relation, pp_run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stored_doc_ids(h, "001_dev_code"),
                  (std::set<std::string>{"app/later.py", "app/secret.py", "main.py"}));
        if (!every_road) continue;
        r = run(h, relation, {"link-code", "--project", "pp", "--path", pp(base).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("dup")));
        r = run(h, relation, {"code", "--project", "dup", "--path", (root / "dup").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stored_doc_ids(h, "002_dev_code"), std::set<std::string>{"own.py"});
      } else {
        ASSERT_EQ(run(h, relation, dup_run).status, 0);
        CliRun r = run(h, relation, pp_run);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr(with_folders(
            "Refusing to read " + pp(base).string() + " as the code of project 'pp': it " + relation.pp_told +
            ". Nothing was ingested or removed. Name a folder of its own that no other project's pinned code folder "
            "overlaps (tovik-ingest code --project pp --path <folder>).\n", pp(base), relation.dup_folder(base))));
        EXPECT_TRUE(one_error_line(r.err)) << r.err;
        EXPECT_THAT(tovik::util::fs::read_file(h.store() / "projects.json"), Not(HasSubstr("\"pp\"")));
        // dup's own runs go on.
        r = run(h, relation, dup_run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("Code axis up to date"));
        if (!every_road) continue;
        r = run(h, relation, {"link-code", "--project", "pp", "--path", pp(base).string()});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(tovik::sources::get_binding(h.store(), "pp", "code"));
      }
    }
  }
}

// Two runs that would make two projects' code folders overlap never both pass, however close
// together they start: a code run pins its folder in the step of its check, before it has stored
// anything (its project registered there for it), so a run or binding of a folder that is, holds
// or lies in it is refused once it passed. The first run is held past its check at the registry,
// whose lock the test holds; the second waits for the first's check.
TEST(IngestE2E, ACodeRunGoingOnKeepsItsFolderFromOtherProjectsRuns) {
  struct Race {
    const char* name;
    const char* first_project;
    const char* first_folder;  // under the code root
    std::set<std::string> first_stores;
    std::vector<std::string> second;  // "<root>" stands for the code root
    int second_status;
    std::string second_told;
  };
  const auto pp_told = [](const std::string& refusing, const std::string& nothing, const std::string& command) {
    return refusing + " <root>/pp as the code of project 'pp': it holds the pinned code folder of project 'dup' "
           "(<root>/pp/app). Nothing was " + nothing + ". Name a folder of its own that no other project's pinned "
           "code folder overlaps (tovik-ingest " + command + " --project pp --path <folder>).\n";
  };
  const std::vector<Race> races = {
      {"a run of a folder inside it", "pp", "pp", {"app/secret.py", "main.py"},
       {"code", "--project", "dup", "--path", "<root>/pp/app"}, 1,
       "Refusing to read <root>/pp/app as the code of project 'dup': it lies in the pinned code folder of project "
       "'pp' (<root>/pp). Nothing was ingested or removed. Ingest the project's own folder (tovik-ingest code "
       "--project dup --path <root>/dup) or bind it (tovik-ingest link-code --project dup --path <root>/dup).\n"},
      {"a run of a folder holding it", "dup", "pp/app", {"secret.py"}, {"code", "--project", "pp", "--path", "<root>/pp"},
       1, pp_told("Refusing to read", "ingested or removed", "code")},
      {"a binding of a folder holding it", "dup", "pp/app", {"secret.py"},
       {"link-code", "--project", "pp", "--path", "<root>/pp"}, 2, pp_told("Refusing to bind", "bound", "link-code")},
  };
  const auto with_root = [](std::string text, const stdfs::path& root) {
    for (auto at = text.find("<root>"); at != std::string::npos; at = text.find("<root>", at)) {
      text.replace(at, 6, root.string());
    }
    return text;
  };
  for (const auto& race : races) {
    SCOPED_TRACE(race.name);
    IngestHome h;
    const stdfs::path root = h.root() / "code-root";
    const ScopedVar root_var("TOVIK_CODE_SOURCE_DIR", root.string());
    write_pp_and_dup_code(root);
    stdfs::create_directories(h.store());
    // Each run writes its process id, so that the test can tell when it waits for a lock or has ended.
    const auto start = [&](const std::string& name, std::vector<std::string> args) {
      const stdfs::path pid_file = h.root() / (name + ".pid");
      std::vector<std::string> wrapped = {"-c", "echo $$ > \"$0\" && exec \"$@\"", pid_file.string(), kIngest.string()};
      for (auto& arg : args) wrapped.push_back(with_root(std::move(arg), root));
      auto run = std::async(std::launch::async, [&h, wrapped] { return h.run_program("/bin/sh", wrapped); });
      const bool stopped = tovik::testing::wait_until(
          [&] {
            const auto pid = tovik::testing::written_pid(pid_file);
            return pid && (tovik::testing::process_has_ended(*pid) || tovik::testing::process_waits_for_a_lock(*pid));
          },
          std::chrono::minutes(2), std::chrono::milliseconds(20));
      EXPECT_TRUE(stopped) << name << " neither ended nor waited for a lock within two minutes";
      return run;
    };
    std::optional<tovik::util::fs::FileLock> registry(std::in_place, h.store() / "projects.json");
    auto first = start("first", {"code", "--project", race.first_project, "--path",
                                 (root / race.first_folder).string()});
    auto second = start("second", race.second);
    registry.reset();
    const CliRun first_run = first.get();
    const CliRun second_run = second.get();
    EXPECT_EQ(first_run.status, 0) << first_run.err;
    EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), race.first_stores);
    EXPECT_EQ(second_run.status, race.second_status) << second_run.err;
    EXPECT_THAT(second_run.err, HasSubstr(with_root(race.second_told, root))) << second_run.err;
    const std::string second_project = race.second[2];
    EXPECT_THAT(tovik::util::fs::read_file(h.store() / "projects.json"),
                Not(HasSubstr("\"" + second_project + "\"")));
    EXPECT_FALSE(tovik::sources::get_binding(h.store(), second_project, "code"));
  }
}

// A first code run stopped after it stored documents (before it saved the record of what it read)
// leaves its folder its project's: it was pinned before anything was read. Another project's run
// of a folder inside it is refused and stores nothing, and the project's own next run goes on.
TEST(IngestE2E, AFirstCodeRunStoppedAfterItStoredDocumentsKeepsItsFolder) {
  using tovik::testing::write_file;
  for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    IngestHome h;
    const stdfs::path root = h.root() / "work";
    const stdfs::path pp = root / "pp";
    write_pp_and_dup_code(root);
    for (int i = 0; i < 200; ++i) {
      const std::string n = std::to_string(i);
      write_file(pp / "gen" / ("f" + n + ".py"), "def f" + n + "():\n    return " + n + "\n");
    }
    const ScopedVar one_chunk_a_batch("TOVIK_INGEST_BATCH_CHUNKS", "1");
    const stdfs::path pid_file = h.root() / "pp.pid";
    auto run = std::async(std::launch::async, [&] {
      return h.run_program("/bin/sh", {"-c", "echo $$ > \"$0\" && exec \"$@\"", pid_file.string(), kIngest.string(),
                                       "code", "--project", "pp", "--path", pp.string()});
    });
    const bool stored = tovik::testing::wait_until(
        [&] { return stdfs::exists(h.store() / "vectors.db") && !stored_doc_ids(h, "001_dev_code").empty(); },
        std::chrono::minutes(2), std::chrono::milliseconds(20));
    const auto pid = tovik::testing::written_pid(pid_file);
    ASSERT_TRUE(stored && pid) << "the run stored nothing within two minutes";
    ::kill(std::stoi(*pid), signal);
    run.get();
    // Stopped after its last batch, a run leaves the same: documents and no record of the folder.
    stdfs::remove(h.store() / "code_manifest_001_dev_code.json");
    const std::size_t held = stored_doc_ids(h, "001_dev_code").size();
    ASSERT_GT(held, 0u);

    const CliRun dup = h.run({"code", "--project", "dup", "--path", (pp / "gen").string()});
    EXPECT_EQ(dup.status, 1) << dup.err;
    EXPECT_THAT(dup.err, HasSubstr("Refusing to read " + (pp / "gen").string() + " as the code of project 'dup': it "
                                   "lies in the pinned code folder of project 'pp' (" + pp.string() + ")"));
    EXPECT_TRUE(stored_doc_ids(h, "002_dev_code").empty());
    const CliRun again = h.run({"code", "--project", "pp", "--path", pp.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(stored_doc_ids(h, "001_dev_code").size(), 202u);
  }
}

// Two projects' folders apart when both were read, then made to overlap: a folder swapped for a
// link to the other's, and the other's folder mounted inside a bound folder. Each folder stays its
// pinning project's: the other's runs and syncs are refused and store none of it, without being
// offered to remove what it holds, and the owner's runs go on.
TEST(IngestE2E, AnOverlapMadeAfterBothFoldersWereReadGoesToNoIntruder) {
  using tovik::testing::write_file;
  IngestHome h;
  const stdfs::path base = h.root();
  const stdfs::path pp = base / "work" / "pp";
  const ScopedVar bound_var("TOVIK_INGEST_PATH_ROOTS", (base / "bound").string());
  const ScopedVar no_pause("TOVIK_SCHED_BACKOFF_BASE", "0");
  write_pp_and_dup_code(base / "work");
  stdfs::rename(base / "work" / "dup", base / "d");
  write_file(base / "bound" / "dup2" / "own2.py", "def own2():\n    return 'dup2'\n");
  stdfs::create_directories(base / "bound" / "dup2" / "m");
  // dup registered first; each reads its own folder.
  ASSERT_EQ(h.run({"code", "--project", "dup", "--path", (base / "d").string()}).status, 0);
  ASSERT_EQ(h.run({"code", "--project", "pp", "--path", pp.string()}).status, 0);
  ASSERT_EQ(h.run({"link-code", "--project", "dup2", "--path", (base / "bound" / "dup2").string()}).status, 0);
  CliRun r = h.run_program(kScheduler, {"--location", "local", "--once"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> pp_code = {"app/secret.py", "main.py"};
  ASSERT_EQ(stored_doc_ids(h, "002_dev_code"), pp_code);
  ASSERT_EQ(stored_doc_ids(h, "003_dev_code"), std::set<std::string>{"own2.py"});

  // dup's folder swapped for a link to pp's.
  stdfs::rename(base / "d", base / "d.old");
  stdfs::create_directory_symlink(pp, base / "d");
  r = h.run({"code", "--project", "dup", "--path", (base / "d").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to read " + (base / "d").string() + " (which leads to " + pp.string() +
                               ") as the code of project 'dup': it is the pinned code folder of project 'pp' (" +
                               pp.string() + "). Nothing was ingested or removed. Its pinned code folder " +
                               (base / "d").string() + " has changed since it was pinned (it now leads to " +
                               pp.string() + "): put it back, or name a folder of its own that no other project's "
                               "pinned code folder overlaps (tovik-ingest code --project dup --path <folder> "
                               "--repin).\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("flush_axis")));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"own.py"});
  write_file(pp / "later.py", "def later():\n    return 'pp'\n");
  r = h.run({"code", "--project", "pp", "--path", pp.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "002_dev_code"), (std::set<std::string>{"app/secret.py", "later.py", "main.py"}));

  // pp's folder mounted inside dup2's bound folder: the scheduler's sync of dup2 stores none of it.
  if (const auto why = no_mount_namespace(h)) GTEST_SKIP() << *why;
  const Mounts mounted = {{"work/pp", "bound/dup2/m"}};
  write_file(pp / "app" / "more.py", "def more():\n    return 'pp'\n");
  tovik::sources::set_last_run(h.store(), "dup2", "code", 0);  // due again
  r = run_with_mounts(h, mounted, kScheduler, {"--location", "local", "--once"});
  EXPECT_THAT(r.err, HasSubstr("Refusing to read " + (base / "bound" / "dup2").string() + " as the code of project "
                               "'dup2': it holds the pinned code folder of project 'pp' (" + pp.string() +
                               ", mounted at " + (base / "bound" / "dup2" / "m").string() + "). Nothing was ingested "
                               "or removed. Undo what brought the other project's folder there (a move, link or "
                               "mount), or name a folder of its own that no other project's pinned code folder "
                               "overlaps (tovik-ingest link-code --project dup2 --path <folder> --repin).\n"));
  EXPECT_EQ(stored_doc_ids(h, "003_dev_code"), std::set<std::string>{"own2.py"});
  r = run_with_mounts(h, mounted, kIngest, {"code", "--project", "pp", "--path", pp.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "002_dev_code"),
            (std::set<std::string>{"app/more.py", "app/secret.py", "later.py", "main.py"}));
}

// A project whose code now comes from another folder (its folder moved, or a copy of it read in
// its place) names it again on purpose, and leaves the folder it pinned before, also when no file
// changed. Another project may then read new files at the old name, and none may read the folder
// the project reads now, nor one above it. Moved, the pinned folder is still the project's: no run
// of a folder above it reads it.
TEST(IngestE2E, UnchangedFilesRecordTheFolderTheirProjectReadsNow) {
  using tovik::testing::write_file;
  IngestHome h;
  const stdfs::path work = h.root() / "work";
  write_pp_and_dup_code(work);
  const std::set<std::string> pp_code = {"app/secret.py", "main.py"};
  ASSERT_EQ(h.run({"code", "--project", "pp", "--path", (work / "pp").string()}).status, 0);

  stdfs::create_directories(work / "above");
  tovik::testing::write_file(work / "above" / "top.py", "def top():\n    return 'dup'\n");
  stdfs::rename(work / "pp", work / "above" / "moved");
  CliRun r = h.run({"code", "--project", "dup", "--path", (work / "above").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("it holds the pinned code folder of project 'pp' (" + (work / "pp").string() +
                               ", now at " + (work / "above" / "moved").string() + ")"));
  EXPECT_FALSE(stdfs::exists(h.store() / "code_manifest_002_dev_code.json"));
  const std::vector<std::string> moved = {"code", "--project", "pp", "--path", (work / "above" / "moved").string()};
  r = h.run(moved);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("as the code of project 'pp': its pinned code folder " + (work / "pp").string() +
                               " has moved here since it was pinned on "));
  std::vector<std::string> named_again = moved;
  named_again.push_back("--repin");
  r = h.run(named_again);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Code axis up to date"));
  write_file(work / "pp" / "new.py", "def new():\n    return 'dup'\n");
  r = h.run({"code", "--project", "dup", "--path", (work / "pp").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "002_dev_code"), std::set<std::string>{"new.py"});

  // A copy that keeps the files' times reads as unchanged.
  ASSERT_EQ(h.run_program("/bin/cp", {"-a", (work / "above" / "moved").string(), (work / "copy").string()}).status,
            0);
  r = h.run({"code", "--project", "pp", "--path", (work / "copy").string(), "--repin", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = h.run({"code", "--project", "dup2", "--path", (work / "copy" / "app").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("it lies in the pinned code folder of project 'pp' (" + (work / "copy").string() + ")"));
  EXPECT_TRUE(stored_doc_ids(h, "003_dev_code").empty());
  r = h.run({"code", "--project", "pp", "--path", (work / "copy").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("0 changed"));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), pp_code);
}

// A code document stored through the server names no folder: the members code documents of an
// earlier version recorded their folder in are reserved, and no document decides who owns a folder
// (pins do). Another project cannot take the owner's folder by writing such a document into its
// own code.
TEST(IngestE2E, ADocumentStoredThroughTheServerClaimsNoCodeFolder) {
  using nlohmann::json;
  IngestHome h;
  const stdfs::path work = h.root() / "work";
  write_pp_and_dup_code(work);
  ASSERT_EQ(h.run({"code", "--project", "dup", "--path", (work / "dup").string()}).status, 0);
  ASSERT_EQ(h.run({"code", "--project", "pp", "--path", (work / "pp").string()}).status, 0);
  const std::vector<json> forged = {
      {{"source_folder", (work / "pp").string()}, {"source_since", "1970-01-01T00:00:00.000000Z"}},
      {{"source_folder", (work / "pp").string()}},
      {{"source_since", "1970-01-01T00:00:00.000000Z"}, {"source_identity", "1:2"}},
  };
  std::vector<ToolCall> calls;
  for (const auto& metadata : forged) {
    const std::string id = "forged" + std::to_string(calls.size()) + ".py";
    calls.push_back({"ingest_document", {{"axis", "code"}, {"text", "x = 1\n"}, {"doc_id", id}, {"metadata", metadata}}});
  }
  const auto run = serve_session(h, "dup", calls);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& reply : stdio_session_results(run.out, calls.size())) {
    EXPECT_THAT(reply.value("error", ""), HasSubstr("is reserved (code documents of earlier versions recorded the "
                                                    "folder they were read from in it) and never shown; nothing was "
                                                    "stored")) << reply.dump();
  }
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"own.py"});
  tovik::testing::write_file(work / "pp" / "later.py", "def later():\n    return 'pp'\n");
  CliRun r = h.run({"code", "--project", "pp", "--path", (work / "pp").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  r = h.run({"code", "--project", "dup", "--path", (work / "pp").string(), "--yes"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"own.py"});
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e
