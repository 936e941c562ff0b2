// tovik-ingest end to end: a graph step that fails keeps the run's status and manifest, ends the
// run's summary with a line that says so, and is redone by the axis's next run although no file
// changed since.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "tovik/util/fs.h"
#include "tovik/util/sqlite.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

stdfs::path graph_db(const IngestHome& h) { return h.store() / "graph" / "001" / "graph.db"; }

bool graph_has_node(const IngestHome& h, const std::string& id) {
  tovik::util::sqlite::Connection db(graph_db(h).string(), {.access = tovik::util::sqlite::Access::ReadOnly});
  tovik::util::sqlite::Statement row(db, "SELECT 1 FROM nodes WHERE id = ?");
  row.bind(1, id);
  return row.step();
}

// Holds the graph database's write lock, as another writer would: every write of the ingest
// waits out its busy time-out and fails.
class GraphWriteLock {
 public:
  explicit GraphWriteLock(const stdfs::path& db) : db_(db.string(), {.access = tovik::util::sqlite::Access::ReadWrite}) {
    db_.exec("BEGIN IMMEDIATE");
  }
  ~GraphWriteLock() { db_.exec("ROLLBACK"); }

 private:
  tovik::util::sqlite::Connection db_;
};

TEST(IngestE2E, AFailedGraphStepIsRedoneByTheAxisNextRun) {
  struct Case {
    std::string name, axis, title;
    std::vector<std::string> failing_run;  // options of the run whose graph step fails
    std::string change;                    // "add" a file, or "remove" one
    std::string file, text, node;          // relative to the sample; its graph node
    bool redo_fails_first = false;         // the next run's redo meets the lock too
  };
  const std::vector<Case> cases = {
      {"a full run's new bug", "bugs", "Bugs", {"--full"}, "add", "bugs/BUG-099.json",
       R"({"id": "BUG-099", "title": "Refund rounds down", "files_touched": ["services/pricing/money.py"]})", "BUG-099",
       /*redo_fails_first=*/true},
      {"a full run's new code file", "code", "Code axis", {"--full"}, "add", "code/services/pricing/refund.py",
       "def refund(cents):\n    return -cents\n", "FILE-services/pricing/refund.py"},
      // The node of a vanished document goes with the redo, although no run sees the file go again.
      {"an incremental run's removed bug", "bugs", "Bugs", {}, "remove", "bugs/BUG-063.json", "", "BUG-063"},
  };
  for (const auto& c : cases) {
    IngestHome h;
    ASSERT_EQ(h.ingest(c.axis, c.axis).status, 0) << c.name;
    const bool adds = c.change == "add";
    if (adds) {
      tovik::util::fs::atomic_write(h.sample() / c.file, c.text);
    } else {
      ASSERT_TRUE(graph_has_node(h, c.node)) << c.name;
      stdfs::remove(h.sample() / c.file);
    }
    CliRun r;
    {
      GraphWriteLock lock(graph_db(h));
      r = h.ingest(c.axis, c.axis, c.failing_run);
    }
    // The vector side is authoritative: status and manifest stand, and the summary says what failed.
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    const auto summary = r.err.find("Summary (" + c.axis + "): ");
    ASSERT_NE(summary, std::string::npos) << c.name << "\n" << r.err;
    const std::string closing = r.err.substr(r.err.find('\n', summary) + 1);
    EXPECT_THAT(closing, ::testing::StartsWith("Graph step failed for " + c.axis + " (database is locked): ")) << c.name;
    EXPECT_THAT(closing, HasSubstr("the next `tovik-ingest " + c.axis + "` run of larkspur redoes the step"));
    EXPECT_THAT(closing, HasSubstr("`TOVIK_PROJECT=larkspur tovik-admin rebuild-graph`"));
    EXPECT_EQ(std::count(closing.begin(), closing.end(), '\n'), 1) << "one line, the last: " << closing;
    EXPECT_EQ(graph_has_node(h, c.node), !adds) << c.name;

    if (c.redo_fails_first) {
      // A run that changed nothing and whose redo fails again wrote nothing of its own: its closing
      // line speaks of what the earlier run wrote.
      {
        GraphWriteLock lock(graph_db(h));
        r = h.ingest(c.axis, c.axis);
      }
      ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.title + " up to date — ")) << c.name;
      EXPECT_THAT(r.err, HasSubstr("Graph step failed for " + c.axis + " (database is locked) while redoing what an "
                                   "earlier run could not finish: the graph still lacks what that run wrote until "
                                   "the next `tovik-ingest " + c.axis + "` run of larkspur redoes the step"))
          << c.name << "\n" << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr("what this run wrote"))) << c.name;
    }

    r = h.ingest(c.axis, c.axis);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.title + " up to date — ")) << c.name;
    EXPECT_THAT(r.err, HasSubstr("Redoing the graph step of " + c.axis)) << c.name;
    EXPECT_THAT(r.err, HasSubstr("Graph (" + c.axis + "): ")) << c.name;
    EXPECT_THAT(r.err, Not(HasSubstr("Graph step failed"))) << c.name;
    EXPECT_EQ(graph_has_node(h, c.node), adds) << c.name << "\n" << r.err;

    // Settled: the run after it has nothing to redo.
    r = h.ingest(c.axis, c.axis);
    EXPECT_THAT(r.err, HasSubstr(c.title + " up to date — ")) << c.name;
    EXPECT_THAT(r.err, Not(HasSubstr("Graph ("))) << c.name;
  }
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e
