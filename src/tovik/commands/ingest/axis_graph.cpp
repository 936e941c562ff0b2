/*
 * Carries one axis's graph work through a run and keeps a record of what stays undone. The
 * constructor loads the earlier debt, prune() and ingest() do this run's steps, and settle() then
 * redoes or forgets the debt. Failures meet in failed(), and once `failure_` is set, settle()
 * neither redoes nor forgets anything. report() belongs after settle(), which determines whether a
 * failure is blamed on this run or on the earlier debt.
 */
#include "tovik/commands/ingest/axis_graph.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "tovik/commands/ingest/scope.h"
#include "tovik/ingestion/graph_step.h"
#include "tovik/ingestion/owed_graph_step.h"

namespace tovik::cli {

AxisGraph::AxisGraph(factory::TovikSystem& system, const config::Settings& settings, std::string label,
                     std::filesystem::path manifest_path)
    : system_(system),
      settings_(settings),
      label_(std::move(label)),
      manifest_path_(std::move(manifest_path)),
      active_(ingestion::graph_active(system, settings)) {
  // A run that writes no graph leaves the debt to one that does.
  if (!active_) return;
  if (auto owed = ingestion::load_owed_graph_step(manifest_path_)) {
    owed_ = true;
    owed_failure_ = std::move(owed->failure);
    owed_prune_ = std::move(owed->prune);
  }
}

void AxisGraph::prune(const std::vector<std::string>& doc_ids) {
  // The ids go along with the failure because a redo over the axis's present documents would not
  // name those already gone.
  if (const auto failure = ingestion::maybe_prune_graph(system_, settings_, doc_ids, label_)) failed(*failure, doc_ids);
}

void AxisGraph::ingest(const std::vector<core::Document>& documents) {
  if (!active_ || documents.empty()) return;
  withdraw_owed();
  if (const auto failure = ingestion::maybe_ingest_graph(system_, settings_, documents, label_)) failed(*failure, {});
}

// Tries once per run, setting the flag before the attempt: a second try after ingest() has
// upserted could withdraw fresh content. After a failure the ids stay in `owed_prune_`, so
// failed() records them again.
void AxisGraph::withdraw_owed() {
  if (owed_prune_tried_) return;
  owed_prune_tried_ = true;
  if (owed_prune_.empty()) return;
  const std::vector<std::string> owed = owed_prune_;
  if (const auto failure = ingestion::maybe_prune_graph(system_, settings_, owed, label_)) {
    failed(*failure, {});
  } else {
    owed_prune_.clear();
  }
}

void AxisGraph::failed(const std::string& failure, const std::vector<std::string>& unpruned) {
  if (failure_.empty()) failure_ = failure;
  // Ids already owed are not repeated: with a and b owed, a failed prune of b and c leaves a, b,
  // c.
  for (const auto& id : unpruned) {
    if (std::find(owed_prune_.begin(), owed_prune_.end(), id) == owed_prune_.end()) owed_prune_.push_back(id);
  }
  // Saved at each failure, so the debt is on record even if the run ends before settle(). An error
  // in saving is kept for report() instead of thrown, as graph steps must not stop the run.
  try {
    ingestion::save_owed_graph_step(manifest_path_, {.failure = failure_, .prune = owed_prune_});
    unrecorded_.clear();
  } catch (const std::exception& e) {
    unrecorded_ = e.what();
  }
}

void AxisGraph::settle(bool covered, const std::function<void()>& redo) {
  if (!active_) return;
  // While this run's steps fail, a redo would fail too: the debt stays for the next run.
  const bool redo_now = owed_ && !covered && failure_.empty();
  // A failure from here on is the earlier run's debt failing again, not this run's writes.
  failed_on_debt_ = failure_.empty();
  if (redo_now) {
    logger().info("Redoing the graph step of %s that an earlier run could not finish (%s): every document again.",
                  label_, owed_failure_);
  }
  // Still needed when ingest() had no documents and so withdrew nothing. A failure here sets
  // `failure_`, which skips the redo below.
  withdraw_owed();
  if (redo_now && failure_.empty()) {
    try {
      redo();
    } catch (const std::exception& e) {
      logger().error("Graph step failed for %s: %s", label_, e.what());
      failed(e.what(), {});
    }
  }
  if (!owed_ || !failure_.empty()) return;
  try {
    ingestion::forget_owed_graph_step(manifest_path_);
  } catch (const std::exception& e) {
    logger().warning("The graph of %s is complete again, but its record of the owed step stays (%s): the next run "
                     "redoes the step once more.",
                     label_, e.what());
  }
}

void AxisGraph::report() const {
  if (failure_.empty()) return;
  const std::string rebuild = "`TOVIK_PROJECT=" + settings_.project + " tovik-admin rebuild-graph`";
  if (unrecorded_.empty()) {
    const std::string lacking = failed_on_debt_ ? " while redoing what an earlier run could not finish: the graph "
                                                  "still lacks what that run wrote"
                                                : ": the graph lacks what this run wrote";
    logger().warning(
        "Graph step failed for %s (%s)%s until the next `tovik-ingest %s` run of %s redoes the step over every "
        "document, or rebuild it now with %s.",
        label_, failure_, lacking, label_, settings_.project, rebuild);
  } else {
    logger().warning(
        "Graph step failed for %s (%s), and the next run cannot be told to redo it (%s): rebuild the graph with %s.",
        label_, failure_, unrecorded_, rebuild);
  }
}

}  // namespace tovik::cli
