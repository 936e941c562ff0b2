// Several processes on one store: nothing lost, and a writer killed in the
// middle of a merge leaves all of its rows or none.

#include "tovik/stores/lance_store.h"

#include "tovik/util/process.h"

#include "support/build_paths.h"
#include "support/piped_child.h"
#include "support/temp_dir.h"
#include "support/time_bounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovik::stores {
namespace {

using core::Vector;

TEST(LanceStoreProcesses, ThreeWritersAtOnceLoseNothing) {
  testing::TempDir dir;
  // A reader that is open before the writers start sees their rows on its next query.
  LanceStore reader(dir.path(), "shared", open_only);
  EXPECT_EQ(reader.count_rows(), 0);

  // Sized before the threads start, so each writes to its own element without a lock and no growth
  // can move the elements.
  std::vector<util::process::RunResult> results(3);
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      results[static_cast<std::size_t>(w)] = util::process::run(
          {tovik::testing::vecdb_writer_path().string(), "rows", dir.path().string(), "shared", "w" + std::to_string(w), "20"},
          {.timeout = tovik::testing::scaled(std::chrono::seconds(120))});
    });
  }
  for (auto& t : writers) t.join();
  // Asserted before the rows are counted, so a failed writer shows its error output and not just
  // missing rows.
  for (const auto& r : results) ASSERT_EQ(r.status, 0) << r.err;

  std::set<std::string> expected;
  // Three writers with 20 documents each give 60 ids, from w0-0 to w2-19.
  for (int w = 0; w < 3; ++w) {
    for (int i = 0; i < 20; ++i) expected.insert("w" + std::to_string(w) + "-" + std::to_string(i) + "::chunk-0000");
  }
  std::set<std::string> found;
  for (const auto& hit : reader.list()) found.insert(hit.chunk_id);
  EXPECT_EQ(found, expected);
  // k is above the 60 rows, so the limit does not hide a lost row.
  EXPECT_EQ(reader.search(Vector(8, 1.0f), {.k = 100}).size(), 60u);
  std::vector<std::string> docs;
  for (const auto& hit : reader.hybrid_search(Vector(8, 1.0f), "w1-7", {.k = 2})) docs.push_back(hit.doc_id);
  EXPECT_THAT(docs, ::testing::Contains("w1-7"));  // the text side's best match
}

TEST(LanceStoreProcesses, WriterKilledMidMergeLeavesAllOrNone) {
  testing::TempDir dir;
  // Large enough that the merge is still running when the signal arrives.
  constexpr int kBatch = 300'000;
  LanceStore store(dir.path(), "bulk", 8);
  store.upsert({core::Chunk{"before::chunk-0000", "before", "earlier row"}}, {Vector(8, 1.0f)});

  int out = -1;
  const pid_t pid = tovik::testing::spawn_piped({tovik::testing::vecdb_writer_path().string(), "big", dir.path().string(), "bulk", std::to_string(kBatch)}, out);
  ASSERT_GT(pid, 0);
  // The line is the writer's sign that the merge begins; a kill before it would test nothing.
  ASSERT_TRUE(tovik::testing::wait_for_line(out, "merging")) << "the writer ended before merging";
  // Lets the merge get under way, so that the kill falls inside it and not at its start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(out);
  // A writer that had finished would end without a signal. The test then fails, since nothing was
  // interrupted.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the merge finished before the kill";

  const auto rows = store.count_rows();
  // One row was there before, so the valid counts are 1 and 300001; any other number is a
  // half-written merge.
  EXPECT_TRUE(rows == 1 || rows == 1 + kBatch) << rows;
  EXPECT_EQ(store.list({.limit = 1})[0].chunk_id, "before::chunk-0000");
  EXPECT_FALSE(store.search(Vector(8, 1.0f), {.k = 1}).empty());

  // The database takes writes again.
  const Vector unique{1, -1, 1, -1, 1, -1, 1, -1};
  store.upsert({core::Chunk{"after::chunk-0000", "after", "later row"}}, {unique});
  // Relative to the count found above, because either outcome of the kill is accepted.
  EXPECT_EQ(store.count_rows(), rows + 1);
  EXPECT_EQ(store.hybrid_search(unique, "later", {.k = 1})[0].doc_id, "after");
}

}  // namespace
}  // namespace tovik::stores
