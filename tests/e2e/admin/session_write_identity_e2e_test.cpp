// A session's write acts on the project it was decided for: held between that decision and its
// store write (a write seam, not timing), the project is dropped and a new registration takes its
// freed id; the write is refused, nothing lands in the new project, and the session is told to
// choose a project again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"
#include "e2e/admin/live_session.h"
#include "support/azurite.h"
#include "support/corpus_files.h"
#include "support/time_bounds.h"
#include "tovik/factory/collections.h"

namespace admin_e2e {
namespace {

using nlohmann::json;

// The seam's keys: the store write of project id 001's bug memory, and the start of a session's
// write of p1 (before it waits for its project's lease).
constexpr const char* kBugsTable = "001_dev_bug_memory_chunks";
constexpr const char* kSessionWrite = "session write of p1";

struct Outcome {
  std::optional<json> answer;  // the session's answer to the held write
  CliRun drop;
  CliRun registration{0, "", ""};
};

constexpr const char* kRefusal =
    "project 'p1' of this session is no longer registered; nothing was written; choose one with use_project";

// Opens a stdio session of p1, sends a bug-memory write that is held at the seam's point `held_at`,
// drops p1 and (`take_the_id`) registers p3, which takes p1's freed id, meanwhile, then lets the
// write go on.
Outcome drop_during_a_write(AdminHome& h, const std::string& held_at, bool take_the_id = true) {
  const stdfs::path pause = h.root() / "write-pause";
  stdfs::create_directories(pause);
  std::optional<replicas_e2e::LiveSession> session;
  {
    // Only the session's process sees the seam.
    const ScopedVar seam("TOVIK_TEST_WRITE_PAUSE", held_at + "=" + pause.string());
    tovik::util::process::RunOptions options;
    options.cwd = h.work();
    session.emplace(std::vector<std::string>{kServer.string(), "--project", "p1"}, options);
  }
  auto writing = std::async(std::launch::async, [&] {
    return session->call("ingest_document", {{"text", "W1: the session's write, meant for p1 alone."},
                                             {"axis", "bugs"},
                                             {"doc_id", "W1"}});
  });
  Outcome outcome;
  const bool reached =
      tovik::testing::wait_until([&] { return stdfs::exists(pause / "reached"); }, std::chrono::minutes(1));
  EXPECT_TRUE(reached) << "the write never reached its store";
  if (reached) {
    outcome.drop = h.admin({"drop-project", "p1"});
    if (take_the_id) outcome.registration = h.run_program(kIngest, {"specs", "--path", (h.sample() / "specs").string(), "--project", "p3"});
  }
  tovik::testing::write_file(pause / "go", "");
  outcome.answer = writing.get();
  return outcome;
}

void expect_refused_and_nothing_in_p3(AdminHome& h, const Outcome& outcome) {
  ASSERT_EQ(outcome.drop.status, 0) << outcome.drop.out << outcome.drop.err;
  ASSERT_EQ(outcome.registration.status, 0) << outcome.registration.err;
  ASSERT_EQ(h.admin({"show-collection-names", "p3"}).out.find("id=001") != std::string::npos, true)
      << "p3 did not take p1's freed id";
  ASSERT_TRUE(outcome.answer.has_value());
  EXPECT_EQ(outcome.answer->value("error", ""), kRefusal) << outcome.answer->dump();
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 0) << "p3 holds the write meant for p1";
  EXPECT_FALSE(h.call_server_tool("p3", "get_bug", {{"bug_id", "W1"}}).dump().find("the session's write") !=
               std::string::npos);
}

TEST(SessionWriteIdentityE2E, AWriteHeldWhileItsProjectIsDroppedAndItsIdTakenLandsNowhere) {
  AdminHome h;
  h.ingest("specs", "p1");
  expect_refused_and_nothing_in_p3(h, drop_during_a_write(h, kBugsTable));
}

// Dropped and nothing registered since: the write meets no table, and is told why.
TEST(SessionWriteIdentityE2E, AWriteHeldWhileItsProjectIsDroppedIsToldItIsGone) {
  AdminHome h;
  h.ingest("specs", "p1");
  const Outcome outcome = drop_during_a_write(h, kBugsTable, /*take_the_id=*/false);
  ASSERT_EQ(outcome.drop.status, 0) << outcome.drop.out << outcome.drop.err;
  ASSERT_TRUE(outcome.answer.has_value());
  EXPECT_EQ(outcome.answer->value("error", ""), kRefusal) << outcome.answer->dump();
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 0) << "the write made the dropped table anew";
}

// A command of p1 started with the write seam at `held_at`, once it is held there; `go` lets it on.
struct HeldCommand {
  stdfs::path pause;
  std::future<CliRun> run;
  CliRun go() {
    tovik::testing::write_file(pause / "go", "");
    return run.get();
  }
};

HeldCommand held_command(AdminHome& h, const std::string& held_at, const stdfs::path& program,
                         std::vector<std::string> args) {
  HeldCommand held{h.root() / "write-pause", {}};
  stdfs::create_directories(held.pause);
  // Only the command's process sees the seam.
  const ScopedVar seam("TOVIK_TEST_WRITE_PAUSE", held_at + "=" + held.pause.string());
  const ScopedVar project("TOVIK_PROJECT", "p1");
  held.run = std::async(std::launch::async, [&h, program, args = std::move(args)] { return h.run_program(program, args); });
  EXPECT_TRUE(tovik::testing::wait_until([&] { return stdfs::exists(held.pause / "reached"); }, std::chrono::minutes(1)))
      << "the command never reached the write";
  return held;
}

// A command of p1 held at `held_at` while another command drops p1 and `p3_axis` of the sample is
// ingested into p3, which takes p1's freed id 001: how each of the three ended. `before_go` looks
// at the home before the held command goes on.
struct Overtaken {
  CliRun drop;
  CliRun registration;
  CliRun held;
};

Overtaken overtaken_at(AdminHome& h, const std::string& held_at, const stdfs::path& program,
                       std::vector<std::string> args, const std::string& p3_axis,
                       const std::function<void()>& before_go = {}) {
  HeldCommand held = held_command(h, held_at, program, std::move(args));
  Overtaken outcome{h.admin({"drop-project", "p1"}),
                    h.run_program(kIngest, {p3_axis, "--path", (h.sample() / p3_axis).string(), "--project", "p3"}),
                    {}};
  if (before_go) before_go();
  outcome.held = held.go();
  EXPECT_EQ(outcome.drop.status, 0) << outcome.drop.out << outcome.drop.err;
  EXPECT_EQ(outcome.registration.status, 0) << outcome.registration.err;
  // Nothing p1 left (a rebuild's own table among it) keeps its freed id from p3.
  EXPECT_THAT(h.admin({"show-collection-names", "p3"}).out, ::testing::HasSubstr("id=001"));
  EXPECT_NE(outcome.held.status, 0) << outcome.held.out << outcome.held.err;
  return outcome;
}

// The command line's writes act on the project they were decided for too: an ingest held at its
// first store write while its project is dropped and p3 takes the id stops, saying why, and p3
// holds nothing of it.
TEST(SessionWriteIdentityE2E, AnIngestHeldWhileItsProjectIsDroppedAndItsIdTakenWritesNothingThere) {
  AdminHome h;
  h.ingest("specs", "p1");
  const Overtaken run = overtaken_at(h, kBugsTable, kIngest,
                                     {"bugs", "--path", (h.sample() / "bugs").string(), "--project", "p1"}, "specs");
  EXPECT_THAT(run.held.out + run.held.err, ::testing::HasSubstr("project 'p1' (id 001) is no longer registered: it "
                                                                "was dropped while this write was under way; nothing "
                                                                "was written"));
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 0) << "p3 holds what p1's ingest wrote";
}

// Graph writes act on the project they were decided for as well: a rebuild of p1's graph held at
// its first graph write while p1 is dropped and p3 takes the id 001, and with it the graph folder
// named by that id, stops, saying why, and p3's graph is as p3's ingest left it.
TEST(SessionWriteIdentityE2E, AGraphWriteHeldWhileItsProjectIsDroppedAndItsIdTakenWritesNothingThere) {
  AdminHome h;
  h.ingest("specs", "p1");
  nlohmann::json registered;
  const Overtaken run = overtaken_at(h, "graph 001", kAdmin, {"rebuild-graph", "--force"}, "bugs", [&] {
    const ScopedVar project("TOVIK_PROJECT", "p3");
    registered = h.graph_types();
  });
  EXPECT_THAT(run.held.out + run.held.err, ::testing::HasSubstr("project 'p1' (id 001) is no longer registered"));
  const ScopedVar project("TOVIK_PROJECT", "p3");
  EXPECT_EQ(h.graph_types(), registered) << "p3's graph holds what p1's rebuild wrote";
}

// A drop acts on the project it found registered: held before it holds its project (where it would
// wait for writes under way) while p1 is dropped by another command and p3 takes the id 001, it
// drops nothing, saying why, and p3 keeps what it holds and its registration.
TEST(SessionWriteIdentityE2E, ADropThatWaitedWhileItsProjectWasDroppedAndItsIdTakenDropsNothing) {
  AdminHome h;
  h.ingest("bugs", "p1");
  std::int64_t p3_specs = 0;
  const Overtaken run = overtaken_at(h, "drop of p1", kAdmin, {"drop-project", "p1"}, "specs",
                                     [&] { p3_specs = h.rows("001_dev_specs"); });
  ASSERT_GT(p3_specs, 0);
  EXPECT_THAT(run.held.out + run.held.err, ::testing::HasSubstr("project 'p1' (id 001) was dropped, renamed or "
                                                                "registered anew by another command while this drop "
                                                                "waited for it; nothing was dropped"));
  EXPECT_EQ(h.rows("001_dev_specs"), p3_specs) << "the drop of p1 removed p3's rows";
  EXPECT_THAT(h.admin({"show-collection-names", "p3"}).out, ::testing::HasSubstr("id=001"));
}

// A collection rebuilt beside its live one and swapped in whole (reindex; a full code run after the
// model changed) is swapped into the project it was decided for: held before its swap while p1 is
// dropped and p3 takes the id 001, the run stops, saying why, and p3's collection holds nothing of p1.
TEST(SessionWriteIdentityE2E, ARebuildHeldBeforeItsSwapWhileItsProjectIsDroppedAndItsIdTakenSwapsNothingIn) {
  struct Case {
    const char* name;
    const char* axis;        // what p1 holds, rebuilt
    const char* collection;  // its live collection
    std::vector<std::string> (*rebuild)(const AdminHome&);
  };
  const Case cases[] = {
      {"reindex", "specs", "001_dev_specs", [](const AdminHome&) { return std::vector<std::string>{"reindex", "--force"}; }},
      {"full code run", "code", "001_dev_code", [](const AdminHome& h) {
         return std::vector<std::string>{"code", "--path", (h.sample() / "code").string(), "--project", "p1", "--full"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdminHome h;
    h.ingest(c.axis, "p1");
    h.mark_model({c.collection});
    const stdfs::path program = std::string(c.axis) == "code" ? kIngest : kAdmin;
    const Overtaken run = overtaken_at(h, std::string("swap into ") + c.collection, program, c.rebuild(h), "bugs");
    EXPECT_THAT(run.held.out + run.held.err, ::testing::HasSubstr("project 'p1' (id 001) is no longer registered"));
    EXPECT_EQ(h.rows(c.collection), 0) << "p3 holds what p1's rebuild swapped in";
    // Nor is the table p1's rebuild wrote left under the id p3 took, for a later swap to find.
    for (const auto& rebuild : tovik::factory::rebuild_collections_of(c.collection)) {
      EXPECT_EQ(h.rows(rebuild), 0) << rebuild << " of p1's rebuild is left under p3's id";
    }
  }
}

// A reindex checked its project and then builds the rebuild's store without registering anything:
// p1 dropped (and its id taken) in between, the run stops and p1 does not come back.
TEST(SessionWriteIdentityE2E, AReindexWhoseProjectIsDroppedAfterItsCheckRegistersNothingAnew) {
  AdminHome h;
  h.ingest("specs", "p1");
  const Overtaken run = overtaken_at(h, "reindex of p1 checked", kAdmin, {"reindex", "--force"}, "bugs");
  EXPECT_THAT(run.held.out + run.held.err, ::testing::HasSubstr("project 'p1' (id 001) is no longer registered"));
  EXPECT_THAT(h.admin({"list-projects"}).out, ::testing::Not(::testing::HasSubstr("p1"))) << "p1 came back";
  EXPECT_EQ(h.rows("001_dev_specs"), 0) << "p3 holds what p1's reindex wrote";
}

// Snapshots on, the write holds its project's lease from its start to its end, so a drop waits for
// it; but a write decided before a drop that waits for the drop's lease starts after it.
TEST(SessionWriteIdentityE2E, SnapshotsOnAWriteDecidedBeforeADropLandsNowhere) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  AdminHome h;
  const SnapshotsOn snapshots(azurite.connection_string(), "p1");
  h.ingest("specs", "p1");
  expect_refused_and_nothing_in_p3(h, drop_during_a_write(h, kSessionWrite));
}

}  // namespace
}  // namespace admin_e2e
