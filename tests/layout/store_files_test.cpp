/*
 * Pins the path that each layout function builds by comparing it with a literal string. One table
 * pairs the built path with its expected spelling, and a single loop compares them all. Some
 * functions return a full path, some a bare name that is joined to the store here, and some derive
 * a neighbour from a path already built, so a few rows chain two calls. Nothing is read from or
 * written to disk.
 */
#include "tovik/layout/store_files.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace layout = tovik::layout;
using std::filesystem::path;

// The names are stored formats: a store, a home or a staging tree written by
// one version is read by the next, so each stays exactly as it is.
TEST(StoreFiles, EveryOwnedNameIsSpelledAsStoresHoldIt) {
  // Short made-up roots, one for each kind of tree, so an expected string shows at once which root
  // the path was built on.
  const path home = "/h";
  const path store = "/s";
  const path root = "/r";
  // An empty key drops its whole segment, dot included: "" gives specs.manifest.json, while "k"
  // gives specs.k.manifest.json. The source index is built in two ways, from the root and from the
  // axis folder, and both must give the same path.
  const std::vector<std::pair<path, std::string>> cases = {
      {layout::home_env_file(home), "/h/.env"},
      {layout::home_store_dir(home), "/h/data"},
      {layout::home_staging_root(home), "/h/staging"},
      {layout::home_models_dir(home), "/h/models"},
      {layout::vectors_db(store), "/s/vectors.db"},
      {layout::registry_file(store), "/s/projects.json"},
      {layout::registry_before_restore(store), "/s/projects.json.before-restore"},
      {layout::embed_models_file(store), "/s/embeddings.json"},
      {layout::sources_file(store), "/s/sources.json"},
      {layout::scheduler_lock_file(store), "/s/.sched.lock"},
      {layout::graph_db(layout::graph_root(store) / "001"), "/s/graph/001/graph.db"},
      {layout::code_pins_lock_target(store), "/s/.code-pins"},
      {layout::devops_mirror_dir(store), "/s/devops_mirror"},
      {layout::write_back_dir(store, "pending", "specs"), "/s/write_back/pending/specs"},
      {layout::devops_write_pending_dir(store), "/s/devops_write/pending"},
      {store / layout::code_manifest_name("c"), "/s/code_manifest_c.json"},
      {store / layout::staged_manifest_name("c"), "/s/md_manifest_c.json"},
      {layout::ingested_tree_of(store / layout::staged_manifest_name("c")), "/s/md_manifest_c.tree.json"},
      {layout::owed_graph_step_of(store / layout::code_manifest_name("c")), "/s/code_manifest_c.graph-owed.json"},
      {layout::snapshot_holds_file(store), "/s/.snapshot-holds.json"},
      {layout::snapshot_rollbacks_file(store), "/s/.snapshot-rollbacks.json"},
      {layout::snapshot_owed_file(store), "/s/.snapshot-owed.json"},
      {layout::snapshot_bases_file(store), "/s/.snapshot-bases.json"},
      {layout::snapshot_spool_dir(store), "/s/.snapshot-spool"},
      {layout::staging_axis_dir(root, "p", "specs"), "/r/p/specs"},
      {layout::staging_source_dir(root, "p", "specs", "src-0123"), "/r/p/specs/src-0123"},
      {layout::staging_source_index(root, "p", "specs"), "/r/p/specs.sources.json"},
      {layout::staging_source_index_of(layout::staging_axis_dir(root, "p", "specs")), "/r/p/specs.sources.json"},
      {layout::staging_manifest(root, "p", "specs", ""), "/r/p/specs.manifest.json"},
      {layout::staging_manifest(root, "p", "specs", "k"), "/r/p/specs.k.manifest.json"},
      {layout::staged_changes_file(root, "p", "specs", "k"), "/r/p/specs.k.changes.json"},
      {layout::conversions_record(root, "p", "specs", "k"), "/r/p/specs.k.conversions.tsv"},
  };
  // Compared as strings because path equality goes by elements and would let a doubled separator
  // pass, as in "/s//graph" against "/s/graph". EXPECT lets one run report every name that
  // differs.
  for (const auto& [built, expected] : cases) EXPECT_EQ(built.string(), expected);
}

}  // namespace
