#pragma once
// The graph side of one axis run. Its steps never stop the run or change its
// status, but a step that fails is not forgotten: the run records that the
// axis owes its graph step, the axis's next run redoes it over every document
// (unchanged ones included) until it succeeds, and the run's closing lines say
// what failed and how to rebuild the graph meanwhile.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tovik/config/settings.h"
#include "tovik/core/models.h"
#include "tovik/factory/factory.h"

namespace tovik::cli {

class AxisGraph {
 public:
  // The axis `label` of the run's system; its record lies beside `manifest_path`, the manifest
  // of the collection the run serves.
  AxisGraph(factory::TovikSystem& system, const config::Settings& settings, std::string label,
            std::filesystem::path manifest_path);

  // An earlier run's step failed and this run writes the graph: it redoes the step whole.
  bool owed() const { return owed_; }

  // Withdraws what `doc_ids` gave the graph.
  void prune(const std::vector<std::string>& doc_ids);
  // Upserts the graph content of documents just written; first withdraws what an earlier run
  // still owed, so that nothing this run writes is withdrawn after it.
  void ingest(const std::vector<core::Document>& documents);

  // After a run whose vector side succeeded. `covered`: the run's own steps took in every
  // document of the axis. Otherwise an owed step is redone by `redo`, which hands every
  // document of the axis to ingest(). A run whose steps all succeeded settles the debt.
  void settle(bool covered, const std::function<void()>& redo);

  // The closing line when a step of this run failed: the failure, what the graph lacks (what this
  // run wrote, or what an earlier run wrote when redoing its step failed again), and that the next
  // run of the axis redoes the step or `tovik-admin rebuild-graph` rebuilds the graph now.
  void report() const;

 private:
  void withdraw_owed();
  void failed(const std::string& failure, const std::vector<std::string>& unpruned);

  factory::TovikSystem& system_;
  const config::Settings& settings_;
  std::string label_;
  std::filesystem::path manifest_path_;
  bool active_;
  bool owed_ = false;
  std::string owed_failure_;
  std::vector<std::string> owed_prune_;  // withdrawals still owed, by an earlier run or this one
  bool owed_prune_tried_ = false;        // this run tried the earlier run's withdrawals
  std::string failure_;                  // the first failure of this run
  bool failed_on_debt_ = false;          // it came while settling an earlier run's step, after this run's own
  std::string unrecorded_;               // why the debt could not be recorded, when it could not
};

}  // namespace tovik::cli
