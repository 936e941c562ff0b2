/*
 * Several processes use one graph folder at the same time, and the tests check that none fails and
 * that the final node counts are right. One test overlaps a reading and a writing worker program;
 * the other lets callers race to create the same new database.
 */
#include "tovik/graph/sqlite_store.h"

#include "support/at_once.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/time_bounds.h"
#include "tovik/util/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using tovik::core::GraphNode;
using tovik::core::Value;
using tovik::util::process::RunResult;
namespace fs = std::filesystem;

const std::string kWorker = (tovik::testing::binary_dir() / "tests" / "graph" / "graph_store_worker").string();

// args is a copy, so the program path can be put in front. The call blocks until the worker ends
// or the timeout passes.
RunResult run_worker(std::vector<std::string> args) {
  args.insert(args.begin(), kWorker);
  return tovik::util::process::run(args, {.timeout = tovik::testing::scaled(std::chrono::minutes(3))});
}

TEST(GraphStoreProcesses, ReaderTraversesWhileAnotherProcessWrites) {
  tovik::testing::TempDir dir;
  const fs::path folder = dir / "graph" / "001";
  {
    // The inner scope creates the database and closes it before either worker starts.
    tovik::graph::SqliteGraphStore store(folder);
    store.upsert_nodes({GraphNode{"EPIC-1", "Epic", "Hub", Value::object()}});
  }

  RunResult reader;
  // reader belongs to this thread until the join; reading it earlier would be a data race.
  std::thread reader_thread([&] { reader = run_worker({"read", folder.string()}); });
  const RunResult writer = run_worker({"write", folder.string(), "60"});
  std::ofstream(folder / "stop") << "1";
  reader_thread.join();

  EXPECT_EQ(writer.status, 0) << writer.out << writer.err;
  EXPECT_EQ(writer.out, "rounds=60\n");
  ASSERT_EQ(reader.status, 0) << reader.out << reader.err;
  // The reader saw the graph grow between its reads: the two really overlapped.
  const auto distinct = std::stoi(reader.out.substr(reader.out.find("distinct_totals=") + 16));
  // The 16 added above is the length of "distinct_totals=", so the number is parsed from its first
  // digit.
  EXPECT_GE(distinct, 2) << reader.out;

  tovik::graph::SqliteGraphStore store(folder, {.read_only = true});
  const auto stats = store.stats();
  // This is 1186 and depends on the 60 rounds passed to the writer.
  EXPECT_EQ(stats["total_nodes"], 1 + 60 * 20 - 15);
  EXPECT_EQ(stats["nodes_by_type"]["Epic"], 1);
}

// Stores opened on one new folder by several processes at once all come up:
// the ones that lose the race for the switch to WAL wait instead of failing.
TEST(GraphStoreProcesses, WritersOpeningOneNewFolderAtOnceAllSucceed) {
  tovik::testing::TempDir dir;
  for (int f = 0; f < 20; ++f) {
    const fs::path folder = dir / "graph" / std::to_string(f);
    const int failures = tovik::testing::failures_at_once(6, [&] {
      tovik::graph::SqliteGraphStore store(folder);
      // The process id makes each node distinct, so six callers must leave six nodes.
      store.upsert_nodes({GraphNode{"N-" + std::to_string(::getpid()), "Node", "", Value::object()}});
    });
    EXPECT_EQ(failures, 0) << folder;
    tovik::graph::SqliteGraphStore store(folder, {.read_only = true});
    EXPECT_EQ(store.stats()["total_nodes"], 6) << folder;
  }
}

}  // namespace
