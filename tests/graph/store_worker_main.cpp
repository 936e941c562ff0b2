// One side of the two-process graph store test:
//   graph_store_worker write <folder> <rounds>   writes batches once <folder>/reader-ready exists
//   graph_store_worker read <folder>             traverses read-only until <folder>/stop exists
// Exit 0 on success; 1 with a one-line reason on the first failure.

#include "tovik/graph/sqlite_store.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/time_bounds.h"

namespace {

using tovik::core::GraphEdge;
using tovik::core::GraphNode;
using tovik::core::Value;
namespace fs = std::filesystem;

// The writer holds back until the reader's marker file appears, so every batch lands after the
// reader has made a full pass over the store. On timeout it gives up before opening the store.
int write(const fs::path& folder, int rounds) {
  const fs::path ready = folder / "reader-ready";
  if (!tovik::testing::wait_until([&] { return fs::exists(ready); }, std::chrono::minutes(1), std::chrono::milliseconds(5))) {
    std::puts("reader never started");
    return 1;
  }
  tovik::graph::SqliteGraphStore store(folder);
  for (int r = 0; r < rounds; ++r) {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
    for (int i = 0; i < 20; ++i) {
      // Each round owns a block of 100 ids and uses the first 20, so round 2 writes WI-200 to
      // WI-219 and no two rounds touch the same node.
      const std::string id = "WI-" + std::to_string(r * 100 + i);
      nodes.push_back(GraphNode{id, "WorkItem", "item " + id, Value::object({{"round", r}})});
      edges.push_back(GraphEdge{id, "EPIC-1", "references", Value::object()});
      // Links the round's items into a chain, WI-0 to WI-1 and so on; the first item has no
      // predecessor in its round.
      if (i > 0) edges.push_back(GraphEdge{"WI-" + std::to_string(r * 100 + i - 1), id, "blocks", Value::object()});
    }
    store.upsert_nodes(nodes);
    store.upsert_edges(edges);
    // Every fourth round removes one node of the round before, already written by then: round 3
    // deletes WI-205, round 7 deletes WI-605. The index r - 1 is at least 2 here.
    if (r % 4 == 3) store.delete_nodes({"WI-" + std::to_string((r - 1) * 100 + 5)});
  }
  std::printf("rounds=%d\n", rounds);
  return 0;
}

int read(const fs::path& folder) {
  tovik::graph::SqliteGraphStore store(folder, {.read_only = true});
  std::set<long long> totals;
  long long reads = 0;
  // The deadline is looked at once per pass, so it ends a reader nobody stops but does not
  // interrupt a store call.
  const auto deadline = std::chrono::steady_clock::now() + tovik::testing::scaled(std::chrono::minutes(2));
  while (!fs::exists(folder / "stop")) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::puts("never told to stop");
      return 1;
    }
    store.neighbors("EPIC-1", {.depth = 2});
    store.subgraph("EPIC-1", {.depth = 1});
    store.path("WI-0", "WI-19", {.max_depth = 6});
    totals.insert(store.stats()["total_nodes"].get<long long>());
    // Written only after the first complete pass; the temporary stream closes at the end of the
    // statement.
    if (++reads == 1) std::ofstream(folder / "reader-ready") << "1";
  }
  std::printf("reads=%lld distinct_totals=%zu\n", reads, totals.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // A round count that is not a number makes std::stoi throw, which ends in exit 1 below; a
    // wrong argument list exits 2.
    if (args.size() == 3 && args[0] == "write") return write(args[1], std::stoi(args[2]));
    if (args.size() == 2 && args[0] == "read") return read(args[1]);
    std::puts("usage: graph_store_worker write <folder> <rounds> | read <folder>");
    return 2;
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
}
