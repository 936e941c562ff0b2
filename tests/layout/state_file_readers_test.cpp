// Every reader of a state file of the home, the store folder or the staging
// tree takes only a regular file: a FIFO in its place is met as an unreadable
// file is (refused, or read as empty by the owners that start empty), and is
// never read nor waited on. The FIFO is fed what the owner wrote, so a reader
// that opened it would read that content and the case would fail, not hang.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/config_env.h"
#include "support/fifo_feeder.h"
#include "tovik/commands/admin/ingested_code.h"
#include "tovik/config/embed_meta.h"
#include "tovik/config/env_file.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/ingestion/code_pins.h"
#include "tovik/ingestion/ingested_tree.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/layout/store_files.h"
#include "tovik/preingest/reuse_record.h"
#include "tovik/preingest/staged_changes.h"
#include "tovik/preingest/state_file.h"
#include "tovik/scheduler/lock_file.h"
#include "tovik/snapshot/base_versions.h"
#include "tovik/snapshot/holds.h"
#include "tovik/snapshot/owed.h"
#include "tovik/snapshot/rollback_marks.h"
#include "tovik/snapshot/zones.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/fs.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tovik;

// One owner's state file: where it lies in a folder, how the owner writes it,
// and whether the owner's reader finds what was written (false when it
// refuses the file or reads it as empty).
struct StateFile {
  // Also names the row's own folder under the test directory and opens its failure messages, so it
  // must differ from row to row. Two rows share the registry's file name, and in one common folder
  // the second would write where the first had left its FIFO.
  const char* owner;
  // Must give the very path that `write` creates, since the test reads, removes and replaces the
  // file there.
  std::function<stdfs::path(const stdfs::path& dir)> file;
  // Called once, on a folder that exists and is still empty. It must leave a regular file that
  // `found` accepts.
  std::function<void(const stdfs::path& dir)> write;
  // Called twice on the same folder, first with the regular file and then with the FIFO, and must
  // answer true, then false.
  std::function<bool(const stdfs::path& dir)> found;
};

// The reader's answer, with a refusal read as "not found".
bool unless_refused(const std::function<bool()>& read) {
  // Readers called without this wrapper are expected to come back empty instead: an exception from
  // one of them is not turned into "not found" and fails the test.
  try {
    return read();
  } catch (const std::exception&) {
    return false;
  }
}

// Shared key of the four snapshot rows: each writes under it and looks up the same location and
// "specs", so an absent value cannot come from a differing key.
const std::string kLocation = "tovik-snapshots/acme/dev/zones/";

std::vector<StateFile> state_files() {
  // The rows below capture this helper by value because their functions run after state_files()
  // has returned. A capture by reference would dangle.
  const auto md_manifest = [](const stdfs::path& dir) {
    return dir / layout::staged_manifest_name("001_dev_specs");
  };
  return {
      {"snapshot holds", layout::snapshot_holds_file,
       [](const stdfs::path& dir) { snapshot::Holds(dir).hold(kLocation, "specs", "content"); },
       [](const stdfs::path& dir) {
         // A new Holds is built on the folder, so the answer does not come from the object that
         // wrote the hold. Construction and lookup both sit inside the wrapper, so a refusal in
         // either counts as not found.
         return unless_refused([&] { return snapshot::Holds(dir).get(kLocation, "specs").has_value(); });
       }},
      {"owed to blob storage", layout::snapshot_owed_file,
       [](const stdfs::path& dir) {
         snapshot::Owed(dir).owe({{kLocation, "tovik-snapshots", "acme/dev", "dev", "acme", "dev"}, "specs"});
       },
       [](const stdfs::path& dir) { return snapshot::Owed(dir).find(kLocation, "specs").has_value(); }},
      {"versions restored or published", layout::snapshot_bases_file,
       [](const stdfs::path& dir) { snapshot::BaseVersions(dir).record(kLocation, "specs", {"sha", "content"}); },
       [](const stdfs::path& dir) { return snapshot::BaseVersions(dir).get(kLocation, "specs").has_value(); }},
      {"stopped rollbacks", layout::snapshot_rollbacks_file,
       [](const stdfs::path& dir) { snapshot::RollbackMarks(dir).mark(kLocation, "specs", {"a", "b"}); },
       [](const stdfs::path& dir) {
         return unless_refused([&] { return snapshot::RollbackMarks(dir).get(kLocation, "specs").has_value(); });
       }},
      {"project registry", layout::registry_file,
       [](const stdfs::path& dir) {
         auto registry = config::open_registry(dir);
         registry.ensure("acme");
         registry.save();
       },
       [](const stdfs::path& dir) { return unless_refused([&] { return config::open_registry(dir).contains("acme"); }); }},
      {"meta zone payload", layout::registry_file,
       [](const stdfs::path& dir) {
         // The same file as in the row above, written the same way, because here a second reader
         // of it is under test.
         auto registry = config::open_registry(dir);
         registry.ensure("acme");
         registry.save();
       },
       [](const stdfs::path& dir) {
         return unless_refused([&] {
           // The folder reaches dump_meta only through the settings' persist_dir. An empty payload
           // counts as not found.
           return !snapshot::dump_meta(config::load_settings({{"persist_dir", dir.string()}})).empty();
         });
       }},
      {"embedding-model record", layout::embed_models_file,
       [](const stdfs::path& dir) { config::embed_meta::record_model(dir, "001_dev_specs", "some/model", true); },
       [](const stdfs::path& dir) { return config::embed_meta::load(dir).contains("001_dev_specs"); }},
      {"source bindings", layout::sources_file,
       [](const stdfs::path& dir) {
         sources::SourceBinding binding{.project = "acme", .kind = "code"};
         sources::put_binding(dir, binding);
       },
       [](const stdfs::path& dir) { return !sources::load_bindings(dir).empty(); }},
      {"staged axis manifest", md_manifest,
       [md_manifest](const stdfs::path& dir) {
         ingestion::manifest::save_staging_ingest_manifest(md_manifest(dir), {{"a.md", "sig", "A", "stat"}});
       },
       [md_manifest](const stdfs::path& dir) {
         // The answer rests on the list of files alone, so the single entry saved above is enough
         // to make it true.
         return !ingestion::manifest::load_staging_ingest_manifest(md_manifest(dir)).files.empty();
       }},
      {"code manifest", [](const stdfs::path& dir) { return dir / layout::code_manifest_name("001_dev_code"); },
       [](const stdfs::path& dir) {
         ingestion::manifest::save_manifest(dir / layout::code_manifest_name("001_dev_code"),
                                            core::Metadata{{"a.py", "sig"}}, "/src");
       },
       [](const stdfs::path& dir) {
         const stdfs::path file = dir / layout::code_manifest_name("001_dev_code");
         // Two loaders read this one file, and either finding something counts. With the regular
         // file a non-empty manifest settles it. With the FIFO the first must come back empty,
         // which makes the second run too, so both are tried against it.
         return !ingestion::manifest::load_manifest(file).empty() ||
                ingestion::manifest::load_manifest_source(file).has_value();
       }},
      {"code manifest, as the graph rebuild reads it",
       [](const stdfs::path& dir) { return dir / layout::code_manifest_name("001_dev_code"); },
       [](const stdfs::path& dir) {
         // The source recorded is the row's own folder, which exists and is the one pinned below,
         // not a made-up path such as "/src".
         ingestion::manifest::save_manifest(dir / layout::code_manifest_name("001_dev_code"),
                                            core::Metadata{{"a.py", "sig"}}, dir.string());
         // Read from the folder the project's code run pinned.
         const config::Settings settings = config::load_settings({{"persist_dir", dir.string()}});
         // No project is given to load_settings, so the entry registered is whichever one the
         // settings name, and the pin below is made with those same settings.
         auto registry = config::open_registry(dir);
         registry.ensure(settings.project);
         registry.save();
         ingestion::pin_code_folder(settings, dir, {});
       },
       [](const stdfs::path& dir) {
         const config::Settings settings = config::load_settings({{"persist_dir", dir.string()}});
         // Only the manifest is swapped for a FIFO. The registry and the pin stay as written, so a
         // missing folder on the second call is due to the manifest.
         return admin::ingested_code(settings, "001_dev_code").folder.has_value();
       }},
      {"ingested tree", [md_manifest](const stdfs::path& dir) { return layout::ingested_tree_of(md_manifest(dir)); },
       [md_manifest](const stdfs::path& dir) {
         // Saving and loading take the manifest's path, from which the tree's own name derives, as
         // md_manifest_c.json gives md_manifest_c.tree.json.
         ingestion::save_ingested_tree(md_manifest(dir), {"key", "conversion", "manifest", 1, 1});
       },
       [md_manifest](const stdfs::path& dir) { return ingestion::load_ingested_tree(md_manifest(dir)).has_value(); }},
      {"scheduler lock", layout::scheduler_lock_file,
       // Held by process 1, which runs: a lock that can be read is never taken over.
       [](const stdfs::path& dir) { util::fs::atomic_write(layout::scheduler_lock_file(dir), "1"); },
       [](const stdfs::path& dir) {
         // The answer is inverted: failing to take the lock shows that its content was read. The
         // regular file holds "1", a running process, so taken is false and the row answers true.
         // With the FIFO the lock is expected to be taken, which gives false.
         const bool taken = scheduler::acquire_lock(dir);
         // On the FIFO pass the lock is expected to be claimed by this process, so the claim is
         // given up before the row ends.
         scheduler::release_claimed_locks();
         return !taken;
       }},
      {"staging state", [](const stdfs::path& dir) { return dir / "specs.sources.json"; },
       [](const stdfs::path& dir) { preingest::write_state_if_changed(dir / "specs.sources.json", "{}"); },
       // Unchanged: what was written was read back.
       [](const stdfs::path& dir) { return !preingest::write_state_if_changed(dir / "specs.sources.json", "{}"); }},
      {"staged changes", [](const stdfs::path& dir) { return dir / "specs.k.changes.json"; },
       [](const stdfs::path& dir) {
         util::fs::atomic_write(dir / "specs.k.changes.json",
                                R"({"from": "a", "to": "b", "written": [], "removed": []})");
       },
       [](const stdfs::path& dir) { return preingest::load_staged_changes(dir / "specs.k.changes.json").has_value(); }},
      {"conversion record", [](const stdfs::path& dir) { return dir / "specs.k.conversions.tsv"; },
       [](const stdfs::path& dir) {
         preingest::EarlierResult result;
         result.dest = "a.md";
         preingest::save_reuse_record(dir / "specs.k.conversions.tsv", "fingerprint",
                                      preingest::ReuseRecord{{"a.docx", result}});
       },
       [](const stdfs::path& dir) {
         // Uses the same fingerprint as the save, so an empty record cannot come from a mismatch
         // between the two.
         return !preingest::load_reuse_record(dir / "specs.k.conversions.tsv", "fingerprint").empty();
       }},
      {"home dotenv", [](const stdfs::path& dir) { return dir / ".env"; },
       [](const stdfs::path& dir) { util::fs::atomic_write(dir / ".env", "TOVIK_PROJECT=acme\n"); },
       [](const stdfs::path& dir) { return unless_refused([&] { return !config::read_env(dir / ".env").empty(); }); }},
  };
}

// Each row goes through the same steps: write, find, swap the file for a FIFO with the same bytes,
// look again. The path and content stay equal, so only the kind of file can change the answer.
TEST(StateFileReaders, AFifoInPlaceOfAStateFileIsNeverRead) {
  const tovik::testing::ConfigEnv env;
  for (const StateFile& state : state_files()) {
    const stdfs::path dir = env.dir() / state.owner;
    stdfs::create_directories(dir);
    state.write(dir);
    // Without this check a reader that never finds anything would pass the FIFO half. As an ASSERT
    // it ends the whole test, leaving later rows unchecked.
    ASSERT_TRUE(state.found(dir)) << state.owner << ": the regular file is read";

    const stdfs::path file = state.file(dir);
    // Taken before the removal, as the feeder needs the exact bytes the owner wrote.
    const std::string content = util::fs::read_file(file);
    // A FIFO cannot be created under a name that is still in use.
    stdfs::remove(file);
    const tovik::testing::FifoFeeder fifo(file, content);
    EXPECT_FALSE(state.found(dir)) << state.owner << ": what the FIFO holds was found";
    // Needed beside the check above: a reader that opened the FIFO and then rejected its content
    // would also answer "not found". Both are EXPECTs, so the remaining rows still run.
    EXPECT_EQ(fifo.reads(), 0) << state.owner << ": the FIFO was read";
  }
}

}  // namespace
