#pragma once
// The graph step an axis still owes: when a run's graph step fails, the run
// keeps its exit status and saves its manifest, so the next run would find
// nothing changed and never write the graph. This record, beside the axis's
// manifest, tells that run to redo the step over every document of the axis,
// and which documents' graph shares it must still withdraw first.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovik::ingestion {

struct OwedGraphStep {
  std::string failure;               // the error that stopped the step
  std::vector<std::string> prune{};  // document ids whose graph share is still to be withdrawn

  bool operator==(const OwedGraphStep&) const = default;
};

std::filesystem::path owed_graph_step_path(const std::filesystem::path& manifest_path);

// nullopt when no step is owed. A record that cannot be read or parsed is kept aside
// (util::state_file::keep_aside) and read as owed with no withdrawal, so the step is redone.
std::optional<OwedGraphStep> load_owed_graph_step(const std::filesystem::path& manifest_path);

// Written atomically; throws util::fs::FsError when it cannot be.
void save_owed_graph_step(const std::filesystem::path& manifest_path, const OwedGraphStep& owed);

// Removes the record (none is fine); throws util::fs::FsError when it stays.
void forget_owed_graph_step(const std::filesystem::path& manifest_path);

}  // namespace tovik::ingestion
