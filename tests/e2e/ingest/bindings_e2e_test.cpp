// tovik-ingest end to end: the source binding commands keep sources.json, and the scheduler's
// sync runs the real ingest for code and devops bindings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "support/corpus_files.h"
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

const stdfs::path kScheduler = tovik::testing::apps_dir() / "tovik-scheduler";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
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

  CliRun r = h.run({"link-code", "--project", "larkspur", "--path", second.string(), "--interval", "60"});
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
  const std::string refusal = " as the code of project 'dup': it holds the bound folders of other projects: alpha (" +
                              (root / "alpha/app").string() + "), beta (" + (root / "beta/src").string() +
                              "). Nothing was ingested or removed. Ingest the project's own folder (tovik-ingest code "
                              "--project dup --path " + (root / "dup").string() + ") or bind it (tovik-ingest "
                              "link-code --project dup --path " + (root / "dup").string() + ").";
  expect_refused_on_every_road(h, root, "dup", refusal);
  EXPECT_FALSE(stdfs::exists(h.store() / "code_manifest_001_dev_code.json"));
  EXPECT_FALSE(stdfs::exists(h.store() / "projects.json"));  // not even registered

  // The project's own folder is read, and only it.
  const std::vector<std::string> own = {"code", "--project", "dup", "--path", (root / "dup").string()};
  CliRun r = h.run(own);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"main.py"});

  // A sync reads its bound folder through the same command: a folder that came to hold another
  // project's bound folder (a second binding root inside it) is refused there too, as a refusal of
  // the binding, and what the project's earlier runs stored stays. No folder that does not exist
  // (dup's under the second root) is offered in its place.
  const ScopedVar extra_root("TOVIK_INGEST_PATH_ROOTS", (root / "dup").string());
  write_file(root / "dup/gamma/tool.py", "def gamma():\n    return 'gamma'\n");
  ASSERT_EQ(h.run({"link-code", "--project", "gamma", "--path", (root / "dup/gamma").string()}).status, 0);
  ASSERT_EQ(h.run({"link-code", "--project", "dup", "--path", (root / "dup").string()}).status, 0);
  const std::vector<stdfs::path> roots = {root, root / "dup"};
  EXPECT_EQ(src::sync_binding(*src::get_binding(h.store(), "dup", "code"), h.store(), "dev", roots, 300, kIngest),
            src::EXIT_BINDING_REFUSED);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"main.py"});
  r = h.run(own);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string nested = "it holds the bound folders of other projects: gamma (" + (root / "dup/gamma").string() +
                             "). Nothing was ingested or removed. Ingest the project's own folder (tovik-ingest code "
                             "--project dup --path <the project's folder>)";
  EXPECT_THAT(r.err, HasSubstr(nested));
  EXPECT_FALSE(stdfs::exists(root / "dup/dup"));

  // The real scheduler tries such a binding once: no retry changes it until a person does.
  const ScopedVar no_pause("TOVIK_SCHED_BACKOFF_BASE", "0");
  const CliRun tick = h.run_program(kScheduler, {"--location", "local", "--once"});
  EXPECT_EQ(tick.status, 1) << tick.err;  // the binding did not sync
  EXPECT_EQ(occurrences(tick.err, "it holds the bound folders of other projects"), 1u) << tick.err;
  EXPECT_THAT(tick.err, HasSubstr(nested));
  EXPECT_THAT(tick.err, HasSubstr("[dup::code] attempt 1/3 refused (rc=2): the binding or its folder must change "
                                  "first; not retried, deferring to next interval"));
  EXPECT_THAT(tick.err, Not(HasSubstr("attempt 2/3")));
  EXPECT_THAT(tick.err, HasSubstr("1 binding(s) refused as they stand, not tried again (the binding or its folder "
                                  "must change first): dup::code\n"));
  EXPECT_THAT(tick.err, Not(HasSubstr("failed every attempt")));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"main.py"});
}

// Where another project's code was ingested from counts as its bound folder does: no code ingest
// reads a folder that holds one, by the setting's folder or a --path above it, and nothing is
// registered or stored. The project's own folders are its own in every environment; once it reads
// a folder that came to hold another project's, its refusal says how many documents it still
// serves from there and how to remove them.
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
      " as the code of project 'dup2': it holds the folders other projects' code was ingested from: pp (" +
      (root / "pp").string() + "). Nothing was ingested or removed. Ingest the project's own folder (tovik-ingest "
      "code --project dup2 --path " + (root / "dup2").string() + ")";
  expect_refused_on_every_road(h, root, "dup2", refusal);
  EXPECT_THAT(tovik::util::fs::read_file(h.store() / "projects.json"), Not(HasSubstr("dup2")));  // not registered

  // pp's own folder in dev lies inside the root: another environment of pp reads the root.
  r = h.run({"code", "--project", "pp", "--env", "prd", "--path", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "001_prd_code"), (std::set<std::string>{"dup2/main.py", "pp/app/secret.py"}));
  // dup2 reads its own folder, which lies inside what pp's prd read: from then on pp's prd may not
  // read the root, and is told what it still serves from there and how to remove it.
  r = h.run({"code", "--project", "dup2", "--path", (root / "dup2").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> again = {"code", "--project", "pp", "--env", "prd", "--path", root.string()};
  r = h.run(again);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string removal = "tovik-ingest code --project pp --env prd --path " + (root / "pp").string() + " --yes";
  EXPECT_THAT(r.err, HasSubstr("Refusing to read " + root.string() + " as the code of project 'pp': it holds the "
                               "folders other projects' code was ingested from: dup2 (" + (root / "dup2").string() +
                               "). Nothing was ingested or removed."));
  EXPECT_THAT(r.err, HasSubstr(". Project 'pp' still holds 2 code document(s) in prd read from " + root.string() +
                               "; a run of its own folder removes them when confirmed: " + removal + ".\n"));
  EXPECT_EQ(stored_doc_ids(h, "001_prd_code").size(), 2u);
  r = h.run(tovik::util::text::split_list(removal.substr(std::string("tovik-ingest ").size()), {.separator = " "}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "001_prd_code"), std::set<std::string>{"app/secret.py"});
  r = h.run(again);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("still holds")));
}

// A project's bound folder that later became another project's binding root: linking the other
// project's folder inside it says what the first project serves of it and how to remove it, and
// so does the refusal of the first project's next sync by the scheduler.
TEST(IngestE2E, AFolderThatBecameAnotherProjectsRootIsNamedWithWhatItsProjectStillHolds) {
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
  tovik::sources::set_last_run(h.store(), "early", "code", 1.0);  // due again: its interval has passed

  const ScopedVar nested("TOVIK_INGEST_PATH_ROOTS", bound.string() + ";" + early.string());
  const std::string holds = "Project 'early' still holds 3 code document(s) in dev read from " + early.string();
  const std::string removal = "; a run of its own folder removes them when confirmed: tovik-ingest code --project "
                              "early --env dev --path " + (root / "early").string() + " --yes.";
  r = h.run({"link-code", "--project", "late", "--path", (early / "late").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(holds + ", which holds " + (early / "late").string() + removal));

  r = h.run_program(kScheduler, {"--location", "local", "--once"});
  EXPECT_EQ(r.status, 1) << r.err;  // early's sync is refused; late's runs
  EXPECT_THAT(r.err, HasSubstr("Refusing to read " + early.string() + " as the code of project 'early': it holds "
                               "the bound folders of other projects: late (" + (early / "late").string() + ")."));
  EXPECT_THAT(r.err, HasSubstr(". " + holds + removal));
  EXPECT_EQ(stored_doc_ids(h, "002_dev_code"), (std::set<std::string>{"a.py", "b.py"}));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code").size(), 3u);

  r = h.run({"code", "--project", "early", "--env", "dev", "--path", (root / "early").string(), "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(h, "001_dev_code"), std::set<std::string>{"own.py"});
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e
