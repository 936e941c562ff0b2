// No write of a project starts from an old version of it: a replica brings in
// what another replica published since it last restored or published a zone
// (a project another home made included), also over a version of its own that
// a stopped write left unpublished (whose re-run then finishes it), and takes a
// drop another replica made, freeing its id here too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/admin/replica_homes.h"
#include "tovik/graph/sqlite_store.h"
#include "support/seed_range.h"
#include "support/storage_relay.h"
#include "tovik/util/env.h"

namespace replicas_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Ids = std::set<std::string>;
using Relayed = tovik::testing::StorageRelay;

#define SKIP_WITHOUT_AZURITE() \
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)"

// Whether the graph that `home` holds of `project` has the node `id`.
bool graph_has(const Replicas& r, const std::string& home, const std::string& project, const std::string& id) {
  const auto record = tovik::config::open_registry(r.store(home)).get(project);
  if (!record) return false;
  tovik::graph::SqliteGraphStore graph(r.store(home) / "graph" / record->id, {.read_only = true});
  return !graph.subgraph(id, {.depth = 0}).first.empty();
}

constexpr const char* kBroughtIn =
    " was published by another replica since this home last restored or published it \u2014 bringing it in before "
    "this run writes it.";

// Replica b restored p1 before replica a made project gamma; b's ingest of
// gamma takes gamma over (its id and its snapshots) before it writes, so a new
// replica serves a's three specs and b's one, and a's next start keeps its own.
TEST(Replicas, AProjectAnotherHomeMadeIsBroughtInBeforeItIsWritten) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  r.ingested("a", "p1", {"P1-1"});
  r.booted("b", "p1");
  r.ingested("a", "gamma", {"GA-1", "GA-2", "GA-3"});

  const auto run = r.ingested("b", "gamma", {"GB-1"});
  EXPECT_THAT(run.err, HasSubstr(std::string("snapshot: zone specs of gamma/dev") + kBroughtIn));
  const Ids all = {"GA-1", "GA-2", "GA-3", "GB-1"};
  EXPECT_EQ(r.specs("b")["gamma"], all);
  for (const char* home : {"c", "a"}) {
    r.booted(home, "p1");
    EXPECT_EQ(r.specs(home)["gamma"], all) << home;
  }
}

// A home whose publish of a zone failed owes it; another replica publishes the
// zone meanwhile. The home's next write brings that version in rather than
// publishing over it (what the failed run wrote was never published, and it
// exited 1), writes on it, and publishes: a new replica serves both.
TEST(Replicas, AZoneOwedHereThatAnotherReplicaPublishedIsNeverOverwritten) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  r.ingested("a", "p", {"A-1"});
  r.booted("b", "p");

  // b's upload of the specs fails: what it wrote stays here, owed.
  Relayed relay(r.azurite);
  relay.set_rule([](const Relayed::Request& request) {
    const bool specs_version = request.method == "PUT" && !request.is_lease_call() &&
                               request.target.find("/p/dev/zones/specs/current") != std::string::npos;
    return specs_version ? Relayed::Action::Refuse : Relayed::Action::Relay;
  });
  auto run = r.ingest("b", "p", r.specs_folder("b-1", {"B-1"}),
                      {{"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()}});
  ASSERT_EQ(run.status, 1) << run.err;

  r.ingested("a", "p", {"A-2"});
  run = r.ingest("b", "p", r.specs_folder("b-2", {"B-2"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("snapshot: zone specs of p/dev: what a write here left unpublished (its publish "
                                 "failed or was stopped, so that write did not succeed) is superseded: another "
                                 "replica published it in tovik-snapshots/p/dev/zones/ since"));
  EXPECT_EQ(r.specs("b")["p"], (Ids{"A-1", "A-2", "B-1", "B-2"}));
  r.booted("c", "p");
  EXPECT_EQ(r.specs("c")["p"], (Ids{"A-1", "A-2", "B-1", "B-2"}));
}

// How a write of home a was stopped, leaving a zone owed.
enum class Stop { KilledBeforeSwitch, Unavailable };
// The write: an ingest of specs (with the graph: its graph zone is the one stopped), a promotion, the
// server's ingest_document.
enum class Write { Ingest, IngestWithGraph, Promote, Server };
// What a does after replica b wrote the project: the write again, or first another write.
// AgainUnavailableThenAgain: the write again once while blob storage answers the download of b's
// version 503, then again.
enum class Then {
  Again,
  StartThenAgain,
  AgainOverwritingHeld,
  PromoteNothingThenAgain,
  RebuildGraphThenAgain,
  AgainUnavailableThenAgain
};

// A write of home a, stopped at a blob call, then replica b's write of the project, then a's next
// runs; `last` is the end of the ingest's last line when it runs again (after "tovik-ingest specs: "),
// "" when it brings nothing in, and so says nothing more.
struct StoppedWrite {
  const char* label;
  Write write;
  Stop stop;
  Then then;
  std::string last;
  // b ingests bugs rather than specs: only the graph of what a owes changes.
  bool b_ingests_bugs = false;
};

constexpr const char* kSuperseded = " (another replica's version, in place of what a write here left unpublished)";
constexpr const char* kVectorsOut = "published to blob storage: meta, specs, bugs, devops, code";

// Home a's write of each case's project is stopped at a blob call (killed, or its upload answered
// 503), so it exits non-zero and its zone stays owed; replica b then writes the project (exit 0).
// Whatever a runs next (the write again, also after a start, with --overwrite-held-snapshots, a
// promotion with nothing pending, rebuild-graph) is not refused: the write again brings b's
// version in, writes on it and publishes, its last line says so, and a new replica serves both
// writes. A start in between serves b's version, not what a left unpublished. A write again whose
// download of b's version fails leaves a's version held, unpublished, and does not succeed.
void finish_stopped_writes(const std::vector<StoppedWrite>& cases) {
  Replicas r;
  const auto project = [](std::size_t i) { return "p" + std::to_string(i + 1); };
  const auto id = [](const char* who, std::size_t i) { return std::string(who) + "-" + std::to_string(i + 1); };
  const auto env_of = [&](std::size_t i) {
    Env env = {{"TOVIK_PROJECT", project(i)}};
    if (cases[i].write == Write::IngestWithGraph) env.emplace_back("TOVIK_GRAPH_ENABLED", "true");
    return env;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto run = r.ingest("b", project(i), r.specs_folder("base-" + project(i), {id("BASE", i)}), env_of(i));
    ASSERT_EQ(run.status, 0) << run.err;
  }
  r.booted("a", "p1");

  Relayed relay(r.azurite);
  // a's write of case i, stopped at the publish of its zone.
  const auto stop = [&](std::size_t i) {
    const StoppedWrite& c = cases[i];
    const bool graph = c.write == Write::IngestWithGraph;
    const std::string blob = "/" + project(i) + "/dev/zones/" + (graph ? "graph" : "specs") +
                             (c.stop == Stop::KilledBeforeSwitch && !graph ? "/manifest.json" : "/current");
    const auto action = c.stop == Stop::Unavailable ? Relayed::Action::Unavailable : Relayed::Action::Hold;
    relay.set_rule([blob, action](const Relayed::Request& request) {
      const bool stopped = request.method == "PUT" && !request.is_lease_call() &&
                           request.target.find(blob) != std::string::npos;
      return stopped ? action : Relayed::Action::Relay;
    });
    Env through = env_of(i);
    const std::string folder = r.specs_folder("a-" + project(i), {id("AA", i)});
    if (c.write == Write::Promote) r.stage_proposal("a", project(i), id("AA", i));
    if (c.stop == Stop::KilledBeforeSwitch) {
      const bool promote = c.write == Write::Promote;
      const auto killed = r.stopped_at_hold("a", promote ? "tovik-admin" : "tovik-ingest",
                                           promote ? std::vector<std::string>{"promote-memory"}
                                                   : std::vector<std::string>{"specs", "--path", folder},
                                           relay, through);
      EXPECT_EQ(killed.signal, SIGTERM) << c.label << "\n" << killed.err;
    } else {
      through.emplace_back("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
      if (c.write == Write::Server) {
        EXPECT_TRUE(r.server_ingest("a", project(i), id("AA", i), through).contains("error")) << c.label;
      } else {
        const auto failed = c.write == Write::Promote ? r.admin("a", {"promote-memory"}, through)
                                                      : r.ingest("a", project(i), folder, through);
        EXPECT_EQ(failed.status, 1) << c.label << "\n" << failed.err;
      }
    }
    relay.set_rule({});
  };
  // b's write of case i's project (after a's lease, where a was killed holding it).
  const auto b_writes = [&](std::size_t i) {
    const auto run = cases[i].b_ingests_bugs
                         ? r.ingest("b", project(i), r.bugs_folder("b-" + project(i), {id("BUG", i)}), env_of(i), {},
                                    "bugs")
                         : r.ingest("b", project(i), r.specs_folder("b-" + project(i), {id("BB", i)}), env_of(i));
    EXPECT_EQ(run.status, 0) << cases[i].label << "\n" << run.err;
  };
  // Each later backup of a publishes what a owes while nobody else published it: the killed writes
  // stop at their own zones, the others go one by one, b writing each before a's next backup.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].stop == Stop::KilledBeforeSwitch) stop(i);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].stop == Stop::KilledBeforeSwitch) b_writes(i);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].stop == Stop::KilledBeforeSwitch) continue;
    stop(i);
    b_writes(i);
  }

  // a's write of case i again.
  const auto again = [&](std::size_t i) {
    const StoppedWrite& c = cases[i];
    if (c.write == Write::Server) {
      const auto result = r.server_ingest("a", project(i), id("AA", i), env_of(i));
      EXPECT_FALSE(result.contains("error")) << c.label << " " << result.dump();
      return;
    }
    if (c.write == Write::Promote) {
      const auto promoted = r.admin("a", {"promote-memory"}, env_of(i));
      EXPECT_EQ(promoted.status, 0) << c.label << "\n" << promoted.err;
      EXPECT_THAT(promoted.out, HasSubstr("Promoted 1 pending item(s).")) << c.label;
      return;
    }
    const auto run = r.ingest("a", project(i), r.specs_folder("a-" + project(i), {id("AA", i)}), env_of(i),
                              c.then == Then::AgainOverwritingHeld
                                  ? std::vector<std::string>{"--overwrite-held-snapshots"}
                                  : std::vector<std::string>{});
    EXPECT_EQ(run.status, 0) << c.label << "\n" << run.err;
    const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    if (c.last.empty()) {
      EXPECT_THAT(run.err, Not(HasSubstr("brought in from blob storage"))) << c.label;
    } else {
      EXPECT_EQ(last, "tovik-ingest specs: " + c.last + "\n") << c.label;
    }
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const StoppedWrite& c = cases[i];
    if (c.then == Then::PromoteNothingThenAgain) {
      const auto promoted = r.admin("a", {"promote-memory"}, env_of(i));
      EXPECT_EQ(promoted.status, 0) << c.label << "\n" << promoted.err;
      EXPECT_THAT(promoted.out, HasSubstr("Promoted 0 pending item(s).")) << c.label;
      EXPECT_THAT(promoted.err, HasSubstr(" is superseded: another replica published it in ")) << c.label;
    }
    if (c.then == Then::RebuildGraphThenAgain) {
      const auto rebuilt = r.admin("a", {"rebuild-graph", "--force"}, env_of(i));
      EXPECT_EQ(rebuilt.status, 0) << c.label << "\n" << rebuilt.err;
    }
    if (c.then == Then::AgainUnavailableThenAgain) {
      // What a left unpublished stays in its zone while b's version cannot be brought in: not
      // published, so this write does not succeed.
      relay.set_rule([version = "/" + project(i) + "/dev/zones/specs/current"](const Relayed::Request& request) {
        const bool download = request.method == "GET" && request.target.find(version) != std::string::npos;
        return download ? Relayed::Action::Unavailable : Relayed::Action::Relay;
      });
      Env through = env_of(i);
      through.emplace_back("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
      if (c.write == Write::Server) {
        const auto result = r.server_ingest("a", project(i), id("AA", i), through);
        EXPECT_TRUE(result.contains("error")) << c.label << " " << result.dump();
      } else {
        const auto failed = r.ingest("a", project(i), r.specs_folder("a-" + project(i), {id("AA", i)}), through);
        EXPECT_EQ(failed.status, 1) << c.label << "\n" << failed.err;
        EXPECT_THAT(failed.err, HasSubstr("snapshot: zone specs not backed up: its snapshots in ")) << c.label;
        EXPECT_THAT(failed.err, Not(HasSubstr("nothing was written to it since"))) << c.label;
      }
      relay.set_rule({});
    }
    if (c.then != Then::StartThenAgain) again(i);
  }
  // A start serves b's version of what a left unpublished; then the writes run again.
  r.booted("a", "p1");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].then != Then::StartThenAgain) continue;
    EXPECT_EQ(r.specs("a")[project(i)], (Ids{id("BASE", i), id("BB", i)})) << cases[i].label;
    again(i);
  }

  r.booted("c", "p1");
  const Specs served = r.specs("c");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool bugs = cases[i].b_ingests_bugs;
    const Ids all = {id("BASE", i), id("AA", i), id(bugs ? "BUG" : "BB", i)};
    const Ids specs = bugs ? Ids{id("BASE", i), id("AA", i)} : all;
    EXPECT_EQ(served.at(project(i)), specs) << cases[i].label;
    if (cases[i].write != Write::IngestWithGraph) continue;
    for (const auto& node : all) EXPECT_TRUE(graph_has(r, "c", project(i), node)) << cases[i].label << " " << node;
  }
}

TEST(Replicas, AWriteKilledBeforeItsPublishIsFinishedByItsRerunAfterAnotherReplicaWrote) {
  SKIP_WITHOUT_AZURITE();
  finish_stopped_writes({
      {"an ingest killed before its manifest switch", Write::Ingest, Stop::KilledBeforeSwitch, Then::Again,
       std::string("brought in from blob storage: specs") + kSuperseded + "; " + kVectorsOut + "."},
      {"an ingest killed between its specs and graph publishes", Write::IngestWithGraph, Stop::KilledBeforeSwitch,
       Then::Again,
       std::string("brought in from blob storage: specs, graph") + kSuperseded + "; " + kVectorsOut + ", graph."},
      {"a promotion killed before its manifest switch", Write::Promote, Stop::KilledBeforeSwitch, Then::Again, ""},
  });
}

TEST(Replicas, AWriteAnswered503IsFinishedByItsRerunAfterAnotherReplicaWrote) {
  SKIP_WITHOUT_AZURITE();
  finish_stopped_writes({
      {"an ingest run again with --overwrite-held-snapshots", Write::Ingest, Stop::Unavailable,
       Then::AgainOverwritingHeld,
       std::string("brought in from blob storage: specs") + kSuperseded + "; " + kVectorsOut +
           "; held snapshots overwritten with what this run wrote: none; still held: none."},
      {"an ingest, then a promotion with nothing pending", Write::Ingest, Stop::Unavailable,
       Then::PromoteNothingThenAgain, ""},
      {"an ingest whose graph upload failed, then rebuild-graph", Write::IngestWithGraph, Stop::Unavailable,
       Then::RebuildGraphThenAgain,
       std::string("brought in from blob storage: specs, graph") + kSuperseded + "; " + kVectorsOut + ", graph."},
      {"an ingest whose graph upload failed, the other replica writing bugs", Write::IngestWithGraph,
       Stop::Unavailable, Then::Again,
       std::string("brought in from blob storage: bugs, graph") + kSuperseded + "; " + kVectorsOut + ", graph.", true},
      {"ingest_document", Write::Server, Stop::Unavailable, Then::Again, ""},
      {"an ingest run again after a start", Write::Ingest, Stop::Unavailable, Then::StartThenAgain, ""},
      {"a promotion run again after a start", Write::Promote, Stop::Unavailable, Then::StartThenAgain, ""},
      {"an ingest run again while b's version cannot be downloaded, then again", Write::Ingest, Stop::Unavailable,
       Then::AgainUnavailableThenAgain, std::string("brought in from blob storage: specs; ") + kVectorsOut + "."},
      {"ingest_document called again while b's version cannot be downloaded, then again", Write::Server,
       Stop::Unavailable, Then::AgainUnavailableThenAgain, ""},
  });
}


// Whole mode keeps every project of an environment in one archive, which a
// command does not bring in while it runs. A home whose publish of it failed,
// after another replica published it, is refused (also overwriting held
// snapshots on purpose) rather than publishing over that replica's write; a
// start serves that replica's archive, and the write run again after it
// publishes both.
TEST(Replicas, AWholeArchiveAnotherReplicaPublishedIsNeverOverwrittenAndTheRerunAfterAStartFinishes) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  const Env whole = {{"TOVIK_SNAPSHOT_MODE", "whole"}};
  // One source folder for both homes, as the archive holds the manifests of both.
  const std::string folder = r.specs_folder("w", {"BASE-1"});
  ASSERT_EQ(r.ingest("b", "w", folder, whole).status, 0);
  r.booted("a", "w", whole);

  Relayed relay(r.azurite);
  relay.set_rule([](const Relayed::Request& request) {
    const bool archive = request.method == "PUT" && !request.is_lease_call() &&
                         request.target.find("/dev/whole/current") != std::string::npos;
    return archive ? Relayed::Action::Unavailable : Relayed::Action::Relay;
  });
  Env through = whole;
  through.emplace_back("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
  r.specs_folder("w", {"AA-1"});
  ASSERT_EQ(r.ingest("a", "w", folder, through).status, 1);
  stdfs::remove(stdfs::path(folder) / "AA-1.md");
  r.specs_folder("w", {"BB-1"});
  ASSERT_EQ(r.ingest("b", "w", folder, whole).status, 0);

  r.specs_folder("w", {"AA-1"});
  for (const std::vector<std::string>& flags : {std::vector<std::string>{}, {"--overwrite-held-snapshots"}}) {
    const auto refused = r.ingest("a", "w", folder, whole, flags);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_THAT(refused.err,
                HasSubstr("tovik-ingest specs: error: the store archive dev/whole/current.tgz: what a write here left "
                          "unpublished (its publish failed or was stopped, so that write did not succeed) is "
                          "superseded: another replica published it in tovik-snapshots/dev/whole/ since; a command "
                          "does not bring an archive in while it runs, and publishing over it would replace that "
                          "replica's writes, so nothing was written here \u2014 a new start (tovik-boot) restores "
                          "it; run this again after that start\n"));
  }
  r.booted("c", "w", whole);
  EXPECT_EQ(r.specs("c")["w"], (Ids{"BASE-1", "BB-1"}));

  r.booted("a", "w", whole);
  EXPECT_EQ(r.specs("a")["w"], (Ids{"BASE-1", "BB-1"}));
  const auto again = r.ingest("a", "w", folder, whole);
  EXPECT_EQ(again.status, 0) << again.err;
  r.booted("d", "w", whole);
  EXPECT_EQ(r.specs("d")["w"], (Ids{"BASE-1", "AA-1", "BB-1"}));
}

// What replica b does to the project while home a owes its specs (a's ingest answered 503), and
// where a's ingest run again writes then.
struct OwedThenChanged {
  const char* label;
  std::vector<std::string> b_admin;  // tovik-admin arguments ("{p}" the project)
  bool b_ingests_first = false;      // b ingests a spec before that
  std::string refusal{};             // what a's run again says when refused first, "" when it is not
  std::string rerun_project{};       // the project a runs again into ("" the same)
  Ids served{};                      // what a new replica serves of that project then
};

// Another replica empties, renames or drops the project a home owes a zone of: the home's write
// run again (into the new name, or registering the project anew, as its one-line refusal says)
// exits 0 and a new replica serves it on what that replica left, never what a left unpublished.
TEST(Replicas, AZoneOwedHereIsFinishedOnWhatAnotherReplicaEmptiedRenamedOrDropped) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  const std::vector<OwedThenChanged> cases = {
      {"b flushed the specs", {"flush", "{p}", "--axis", "specs"}, false, "", "", {"AA"}},
      {"b wrote, then renamed the project", {"rename-project", "{p}", "{p}-q"}, true,
       "was renamed to '{p}-q' by another replica; it is renamed here too, and nothing was written here \u2014 run "
       "it again with --project {p}-q",
       "{p}-q", {"BASE", "BB", "AA"}},
      {"b dropped the project", {"drop-project", "{p}"}, false,
       "was dropped by another replica; it is dropped here too, and nothing was written here \u2014 run it again "
       "to register it anew",
       "", {"AA"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OwedThenChanged& c = cases[i];
    const std::string p = "p" + std::to_string(i + 1);
    const auto named = [&p](std::string text) {
      for (auto at = text.find("{p}"); at != std::string::npos; at = text.find("{p}", at)) text.replace(at, 3, p);
      return text;
    };
    const auto doc = [&p](const char* who) { return std::string(who) + "-" + p; };
    r.use_container("owed" + std::to_string(i + 1));
    r.ingested("b", p, {doc("BASE")});
    r.booted("a", p);
    relay.set_rule([version = "/" + p + "/dev/zones/specs/current"](const Relayed::Request& request) {
      const bool upload = request.method == "PUT" && !request.is_lease_call() &&
                          request.target.find(version) != std::string::npos;
      return upload ? Relayed::Action::Unavailable : Relayed::Action::Relay;
    });
    const std::string folder = r.specs_folder("a-" + p, {doc("AA")});
    auto run = r.ingest("a", p, folder, {{"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()}});
    relay.set_rule({});
    ASSERT_EQ(run.status, 1) << c.label << "\n" << run.err;
    if (c.b_ingests_first) r.ingested("b", p, {doc("BB")});
    std::vector<std::string> args;
    for (const auto& arg : c.b_admin) args.push_back(named(arg));
    run = r.admin("b", args);
    ASSERT_EQ(run.status, 0) << c.label << "\n" << run.err;

    const std::string into = c.rerun_project.empty() ? p : named(c.rerun_project);
    if (!c.refusal.empty()) {
      run = r.ingest("a", p, folder);
      EXPECT_EQ(run.status, 1) << c.label << "\n" << run.err;
      EXPECT_THAT(run.err, HasSubstr("tovik-ingest specs: error: project '" + p + "' " + named(c.refusal) + "\n"))
          << c.label;
    }
    run = r.ingest("a", into, folder);
    EXPECT_EQ(run.status, 0) << c.label << "\n" << run.err;
    const std::string fresh = "c" + std::to_string(i + 1);
    r.booted(fresh, into);
    Ids expected;
    for (const auto& who : c.served) expected.insert(doc(who.c_str()));
    EXPECT_EQ(r.specs(fresh)[into], expected) << c.label;
  }
}

// A home as the installation before this one left it, without the record of
// the versions it restored or published, on a container written then: it
// restores, and its writes start from what blob storage holds.
TEST(Replicas, AHomeWithoutARecordOfItsVersionsRestoresAndWrites) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  r.ingested("a", "p", {"A-1"});
  r.booted("b", "p");
  for (const char* home : {"a", "b"}) stdfs::remove(r.store(home) / ".snapshot-bases.json");

  EXPECT_THAT(r.ingested("a", "p", {"A-2"}).err, Not(HasSubstr("bringing it in")));
  EXPECT_THAT(r.ingested("b", "p", {"B-1"}).err, HasSubstr(std::string("snapshot: zone specs of p/dev") + kBroughtIn));
  r.booted("c", "p");
  EXPECT_EQ(r.specs("c")["p"], (Ids{"A-1", "A-2", "B-1"}));
}

// A drop another replica made is taken from the registry copy: the project's
// rows go here too, no backup of this home puts it back, and a project given
// its freed id since restores here.
TEST(Replicas, ADropTakenFromARegistryCopyFreesTheIdHere) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  r.ingested("a", "p", {"P-1"});
  r.ingested("a", "d", {"D-1"});
  r.booted("b", "p");
  const auto id_of_d = tovik::config::open_registry(r.store("b")).get("d")->id;

  const auto dropped = r.admin("a", {"drop-project", "d"});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  // An ordinary backup of b, of another project, takes the drop rather than publishing d again.
  EXPECT_THAT(r.ingested("b", "p", {"P-2"}).err,
              HasSubstr("snapshot: project 'd' was dropped by another replica \u2014 taken here too"));
  EXPECT_FALSE(r.specs("b").contains("d"));
  r.booted("c", "p");
  EXPECT_FALSE(r.specs("c").contains("d"));

  // A project made since gets d's id, and b's next start restores it.
  r.ingested("c", "e", {"E-1"});
  EXPECT_EQ(tovik::config::open_registry(r.store("c")).get("e")->id, id_of_d);
  r.booted("b", "p");
  EXPECT_EQ(r.specs("b")["e"], (Ids{"E-1"}));
}

// The specs `home` serves of `project` in `environment`.
Ids specs_in(const Replicas& r, const std::string& home, const std::string& project, const std::string& environment) {
  Ids ids;
  if (!stdfs::exists(r.store(home) / "projects.json")) return ids;
  const auto record = tovik::config::open_registry(r.store(home)).get(project);
  if (!record || !record->lists_environment(environment)) return ids;
  try {
    tovik::stores::LanceStore table(r.store(home), record->id + "_" + environment + "_specs", tovik::stores::open_only);
    for (auto& id : table.doc_ids()) ids.insert(std::move(id));
  } catch (const std::exception&) {
    // No such table: none.
  }
  return ids;
}

// How replica b takes replica a's drop of p2's environment dev (or of the whole project p2).
enum class TakesDrop { RefusedWrite, OtherProjectsWrite, Start, RefusedServerWrite, WholeProjectRefusedWrite };

// A drop another replica made, taken here, leaves this home knowing the registry as blob storage
// holds it: the environment (or project) registered here again afterwards is published like any
// registration, so a new replica serves it, and neither this home's next write nor its next start
// takes the drop again. However the drop is taken here: by a write of the pair refused for it, by
// a write of another project, by a start, by the server's write tool refused for it.
TEST(Replicas, APairRegisteredAgainAfterAnotherReplicaDroppedItIsPublished) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  const struct {
    const char* label;
    TakesDrop takes;
  } cases[] = {
      {"a write of the pair, refused", TakesDrop::RefusedWrite},
      {"a write of another project", TakesDrop::OtherProjectsWrite},
      {"a start", TakesDrop::Start},
      {"the server's ingest_document, refused", TakesDrop::RefusedServerWrite},
      {"the whole project dropped, a write refused", TakesDrop::WholeProjectRefusedWrite},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string n = std::to_string(++round);
    const auto home = [&n](const char* name) { return std::string(name) + n; };
    const bool whole = c.takes == TakesDrop::WholeProjectRefusedWrite;
    r.use_container("again" + n);
    r.ingested(home("a"), "p2", {"DEV-1"});
    ASSERT_EQ(r.ingest(home("a"), "p2", r.specs_folder("qa" + n, {"QA-1"}), {}, {"--env", "qa"}).status, 0);
    r.booted(home("b"), "p2");
    auto run = r.admin(home("a"), whole ? std::vector<std::string>{"drop-project", "p2"}
                                        : std::vector<std::string>{"drop-project", "p2", "--env", "dev"});
    ASSERT_EQ(run.status, 0) << c.label << "\n" << run.err;

    const std::string dropped = whole ? "project 'p2' was dropped by another replica; it is dropped here too, and "
                                        "nothing was written here"
                                      : "environment 'dev' of project 'p2' was dropped by another replica; it is "
                                        "dropped here too, and nothing was written here";
    switch (c.takes) {
      case TakesDrop::RefusedWrite:
      case TakesDrop::WholeProjectRefusedWrite:
        run = r.ingest(home("b"), "p2", r.specs_folder("new" + n, {"NEW-1"}));
        EXPECT_EQ(run.status, 1) << c.label << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr("tovik-ingest specs: error: " + dropped +
                                       " \u2014 run it again to register it anew\n"))
            << c.label;
        break;
      case TakesDrop::OtherProjectsWrite:
        EXPECT_THAT(r.ingested(home("b"), "other", {"O-1"}).err,
                    HasSubstr("snapshot: environment 'dev' of project 'p2' was dropped by another replica \u2014 "
                              "taken here too"))
            << c.label;
        break;
      case TakesDrop::Start:
        r.booted(home("b"), "p2");
        break;
      case TakesDrop::RefusedServerWrite:
        EXPECT_THAT(r.server_ingest(home("b"), "p2", "S-1").value("error", ""), HasSubstr(dropped)) << c.label;
        break;
    }
    EXPECT_EQ(specs_in(r, home("b"), "p2", "dev"), Ids{}) << c.label;

    run = r.ingest(home("b"), "p2", r.specs_folder("new" + n, {"NEW-1"}));
    EXPECT_EQ(run.status, 0) << c.label << "\n" << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("zone meta unchanged"))) << c.label;
    r.booted(home("c"), "p2");
    EXPECT_EQ(specs_in(r, home("c"), "p2", "dev"), Ids{"NEW-1"}) << c.label;
    // Its qa ingest read every source a staged for p2.
    EXPECT_EQ(specs_in(r, home("c"), "p2", "qa"), whole ? Ids{} : (Ids{"DEV-1", "QA-1"})) << c.label;

    // Neither this home's next write nor its next start takes the drop again.
    run = r.ingested(home("b"), "p2", {"NEW-2"});
    EXPECT_THAT(run.err, Not(HasSubstr("taken here too"))) << c.label;
    run = r.boot(home("b"), "p2");
    EXPECT_EQ(run.status, 0) << c.label;
    EXPECT_THAT(run.err, Not(HasSubstr("taken here too"))) << c.label;
    EXPECT_EQ(specs_in(r, home("b"), "p2", "dev"), (Ids{"NEW-1", "NEW-2"})) << c.label;
    r.booted(home("d"), "p2");
    EXPECT_EQ(specs_in(r, home("d"), "p2", "dev"), (Ids{"NEW-1", "NEW-2"})) << c.label;
  }
}

namespace killed_writers {

using Action = Relayed::Action;
using Request = Relayed::Request;

// A writer of the case's project killed in home a while it holds the project.
enum class Killed {
  Rename,
  Drop,
  Promote,
  Flush,
  Reset,
  Ingest,
  ServerIngest,
  ServerPropose,
  ServerFlush,
  ServerRollback
};

const char* name_of(Killed killed) {
  switch (killed) {
    case Killed::Rename: return "rename";
    case Killed::Drop: return "drop";
    case Killed::Promote: return "promote";
    case Killed::Flush: return "flush";
    case Killed::Reset: return "reset";
    case Killed::Ingest: return "ingest";
    case Killed::ServerIngest: return "ingest_document";
    case Killed::ServerPropose: return "propose_memory";
    case Killed::ServerFlush: return "flush_axis";
    case Killed::ServerRollback: return "rollback_zone";
  }
  return "?";
}

void PrintTo(Killed killed, std::ostream* out) { *out << name_of(killed); }

bool is_server_call(Killed killed) {
  return killed == Killed::ServerIngest || killed == Killed::ServerPropose || killed == Killed::ServerFlush ||
         killed == Killed::ServerRollback;
}

// A write of a zone's blobs (a version, a copy or a manifest), not a lease call.
bool zone_write(const Request& r) {
  return r.method == "PUT" && !r.is_lease_call() && r.target.find("/zones/") != std::string::npos;
}
bool writers_lease(const Request& r) { return r.target.find("/_project-writers/") != std::string::npos; }
// The write of a project id's reservation: a rename moving it to the new slug.
bool id_move(const Request& r) { return r.method == "PUT" && r.target.find("/_project-ids/") != std::string::npos; }
std::string folder_of(const std::string& target) { return target.substr(0, target.rfind('/', target.find('?'))); }

// Where a writer is killed: at the first request its rule holds (made fresh for each case, for the
// case's project).
struct KillPoint {
  const char* name;
  std::function<Relayed::Rule(const std::string& project)> rule;
};

const KillPoint kAfterLease{"after its lease", [](const std::string&) -> Relayed::Rule {
  return [leased = false](const Request& r) mutable {
    if (writers_lease(r)) {
      leased = leased || r.lease_action == "acquire";
      return Action::Relay;
    }
    return leased ? Action::Hold : Action::Relay;
  };
}};
const KillPoint kFirstPublish{"at its first publish", [](const std::string&) -> Relayed::Rule {
  return [](const Request& r) { return zone_write(r) ? Action::Hold : Action::Relay; };
}};
// After one zone's manifest named the version written before it, at the write of another zone.
const KillPoint kBetweenPublishes{"between two publishes", [](const std::string&) -> Relayed::Rule {
  return [written = std::set<std::string>(), switched = std::string()](const Request& r) mutable {
    if (!zone_write(r)) return Action::Relay;
    const std::string folder = folder_of(r.target);
    if (!switched.empty() && folder != switched) return Action::Hold;
    if (r.target.find("/manifest.json") == std::string::npos) {
      written.insert(folder);
    } else if (written.contains(folder)) {
      switched = folder;
    }
    return Action::Relay;
  };
}};
const KillPoint kAtRelease{"at its lease's release", [](const std::string&) -> Relayed::Rule {
  return [](const Request& r) { return writers_lease(r) && r.lease_action == "release" ? Action::Hold : Action::Relay; };
}};
// A rename whose snapshots all went to the new name, at the move of its id's reservation.
const KillPoint kAtIdMove{"at the move of its id", [](const std::string&) -> Relayed::Rule {
  return [](const Request& r) { return id_move(r) ? Action::Hold : Action::Relay; };
}};
// A rename whose snapshots went to the new name and whose id's reservation names it, before any
// registry copy says so.
const KillPoint kAfterIdMoved{"after its id moved", [](const std::string&) -> Relayed::Rule {
  return [moved = false](const Request& r) mutable {
    if (moved && zone_write(r)) return Action::Hold;
    moved = moved || id_move(r);
    return Action::Relay;
  };
}};
// The same once the registry copy under the new name went out, at the copy under the old one.
const KillPoint kBetweenRegistryCopies{"between its registry copies", [](const std::string& project) -> Relayed::Rule {
  return [moved = false, old_place = "/" + project + "/dev/zones/meta/"](const Request& r) mutable {
    if (moved && zone_write(r) && r.target.find(old_place) != std::string::npos) return Action::Hold;
    moved = moved || id_move(r);
    return Action::Relay;
  };
}};

// Once every registry copy went out under the new name, while it clears the old name's place: its
// first zone there emptied, not yet removed.
const KillPoint kClearingOldName{"while it clears its old name", [](const std::string& project) -> Relayed::Rule {
  return [published = false, old_place = "/" + project + "/dev/zones/"](const Request& r) mutable {
    if (r.target.find(old_place) == std::string::npos) return Action::Relay;
    if (published && r.method == "DELETE") return Action::Hold;
    published = published || (zone_write(r) && r.target.find("/zones/meta/") != std::string::npos);
    return Action::Relay;
  };
}};

std::vector<KillPoint> kill_points(Killed killed) {
  switch (killed) {
    case Killed::Rename:
      return {kAfterLease,  kFirstPublish,          kBetweenPublishes, kAtIdMove,
              kAfterIdMoved, kBetweenRegistryCopies, kClearingOldName,  kAtRelease};
    case Killed::Drop:
    case Killed::Promote:
    case Killed::Reset:
    case Killed::Flush:  // --with-graph: its specs, then its graph
      return {kAfterLease, kFirstPublish, kBetweenPublishes, kAtRelease};
    default:
      return {kAfterLease, kFirstPublish, kAtRelease};
  }
}

// One case: the killed writer's project and home, and what the writes add.
struct Case {
  Killed killed;
  std::string project;
  std::string home;  // the killed writer's
  std::string renamed() const { return project + "-renamed"; }
  std::string own_doc() const { return "K-" + project; }     // what the killed write adds to its bugs
  std::string own_item() const { return "KD-" + project; }   // and a promotion to its work items
  std::string older_bug() const { return "R1-" + project; }  // a rollback's setup: the version rolled back to
  std::string newer_bug() const { return "R2-" + project; }  // and the version rolled back
};

// An ingest of one spec into the case's project by another replica, once the killed writer's
// lease ran out: what it did.
struct OtherWrite {
  std::string home;
  std::string doc;
  bool done = false;
  std::string into{};      // the project written: the case's, or its new name when refused for a rename
  bool made_anew = false;  // under the case's name once it was dropped or renamed away: another project
  std::string said{};
};

// The other replicas of a case: one that restored the project before the kill and, where the
// killed writer renames or drops it, one started since that never restored it (it takes the
// project over, or makes it anew).
std::vector<OtherWrite> other_writes(const Case& c, const std::string& n) {
  std::vector<OtherWrite> others;
  if (c.killed == Killed::Rename || c.killed == Killed::Drop) others.push_back({"n" + n, "N-" + c.project});
  others.push_back({"b" + n, "B-" + c.project});
  return others;
}

// The killed write's command line, and what to give its standard input.
struct Command {
  std::vector<std::string> argv;
  Env env{};
  std::optional<std::string> input{};
};

Command command_of(const Replicas& r, const Case& c) {
  const auto admin = [](std::vector<std::string> args) {
    args.insert(args.begin(), Replicas::program("tovik-admin"));
    return args;
  };
  const auto server = [&c](tovik::testing::ToolCall call, Env env = {}) {
    return Command{Replicas::server_argv(c.project), std::move(env), tovik::testing::stdio_session_input({call})};
  };
  switch (c.killed) {
    case Killed::Rename: return {admin({"rename-project", c.project, c.renamed()})};
    case Killed::Drop: return {admin({"drop-project", c.project})};
    case Killed::Promote: return {admin({"promote-memory"}), {{"TOVIK_PROJECT", c.project}}};
    case Killed::Flush: return {admin({"flush", c.project, "--axis", "specs", "--with-graph"})};
    case Killed::Reset: return {admin({"reset", c.project, "--confirm"})};
    case Killed::Ingest:
      return {{Replicas::program("tovik-ingest"), "specs", "--path", r.specs_folder(c.own_doc(), {c.own_doc()}),
               "--project", c.project}};
    case Killed::ServerIngest:
      return server({"ingest_document", {{"text", "# " + c.own_doc() + "\n\nStored by the server."},
                                         {"axis", "bugs"},
                                         {"doc_id", c.own_doc()}}});
    case Killed::ServerPropose:
      return server({"propose_memory", {{"axis", "bug_memory"},
                                        {"doc_id", c.own_doc()},
                                        {"title", "Proposed"},
                                        {"body", "Proposed straight into memory."}}},
                    {{"TOVIK_WRITE_BACK", "direct"}});
    case Killed::ServerFlush: return server({"flush_axis", {{"axis", "specs"}}});
    case Killed::ServerRollback: return server({"rollback_zone", {{"zone", "bugs"}}});
  }
  return {};
}

// The project and its documents as a new replica must serve them once the other replicas'
// ingests that were done and then the killed write took effect.
// `begun`: the killed run had published a change and had not finished, so the other replicas'
// writes that exited 0 came after that change, and a drop, reset or flush run again must keep them.
Specs expected(const Case& c, const std::vector<OtherWrite>& others, bool begun) {
  Specs state = {{c.project, {"BASE-" + c.project}}};
  if (c.killed == Killed::ServerRollback) state[c.project].insert({c.older_bug(), c.newer_bug()});
  const auto written_since = [&others](Specs& into) {
    for (const auto& other : others) {
      if (other.done && !other.made_anew) into[other.into].insert(other.doc);
    }
  };
  written_since(state);
  switch (c.killed) {
    case Killed::Rename:
      state[c.renamed()].insert(state[c.project].begin(), state[c.project].end());
      state.erase(c.project);
      break;
    case Killed::Drop:
      state.erase(c.project);
      if (begun) written_since(state);
      break;
    case Killed::Flush:
    case Killed::Reset:
    case Killed::ServerFlush:
      state[c.project].clear();
      if (begun) written_since(state);
      break;
    case Killed::ServerRollback:
      state[c.project].erase(c.newer_bug());
      break;
    case Killed::Promote:
      state[c.project].insert({c.own_doc(), c.own_item()});
      break;
    default:
      state[c.project].insert(c.own_doc());
  }
  for (const auto& other : others) {
    if (other.done && other.made_anew) state[other.into].insert(other.doc);
  }
  return state;
}

// The killed write's run again: whether it finished. A write killed once it was done may find
// nothing left to do under the old name (a drop or a rename, which refuse an unregistered project).
bool rerun_finished(const Replicas& r, const Case& c, bool done_before_kill, std::string& said) {
  const Command command = command_of(r, c);
  const auto run = r.run(c.home, command.argv, command.env, command.input);
  said = run.err;
  if (!is_server_call(c.killed)) {
    if (done_before_kill && run.status == 2 && run.err.find("not registered") != std::string::npos) return true;
    // A rename says it is done, also where all that was left was to clear its old name.
    if (c.killed == Killed::Rename && run.out.find("Renamed '" + c.project + "'") == std::string::npos) return false;
    return run.status == 0;
  }
  const auto result = tovik::testing::stdio_session_results(run.out, 1).front();
  said += "\n" + result.dump();
  return run.status == 0 && result.is_object() && !result.contains("error") && !result.contains("isError");
}

// A rename is the rename it is for every other writer from the moment its
// id's reservation names the new slug. One that failed at that point, here,
// gives the id back, and the old name is written as before. One killed
// there, before its registry copies went out: a replica that never held the
// project writes neither name, a replica that holds it writes the new name,
// taking the rename, and the rename's run again finishes it; a replica
// started then serves every write that exited 0 under the new name.
TEST(Replicas, ARenameStoppedOnceItsIdMovedIsTheRenameItIsForWritersOfEitherName) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  r.ingested("a", "k", {"BASE-k"});
  r.booted("b", "k");

  // Failed once its id moved: the registry file cannot be locked to be saved.
  const stdfs::path lock = r.store("a") / "projects.json.lock";
  stdfs::remove(lock);
  stdfs::create_directory(lock);
  auto run = r.admin("a", {"rename-project", "k", "q"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("tovik-admin rename-project: error: cannot open lock file "));
  stdfs::remove(lock);
  // Failed at the move of its id: the service moved it, and its answer was lost.
  relay.set_rule([](const Request& request) { return id_move(request) ? Action::LoseAnswer : Action::Relay; });
  run = r.admin("a", {"rename-project", "k", "q"}, {{"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()}});
  relay.set_rule({});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("nothing was renamed"));
  r.ingested("b", "k", {"B-k"});

  relay.set_rule(kAfterIdMoved.rule("k"));
  ASSERT_TRUE(r.killed_at_hold(relay, "a", {Replicas::program("tovik-admin"), "rename-project", "k", "q"}));
  relay.set_rule({});
  r.leases_run_out();

  run = r.ingest("n", "q", r.specs_folder("N-q", {"N-q"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("tovik-ingest specs: error: project 'q' is the new name of project 'k', whose rename "
                                 "by a run (in this or another replica) did not publish its registry copies yet, and "
                                 "this home does not hold 'k'; nothing was written here"));
  run = r.ingest("m", "k", r.specs_folder("M-k", {"M-k"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("tovik-ingest specs: error: project 'k' was renamed to 'q' by a run (in this or "
                                 "another replica) whose registry copies did not go out yet; nothing was written here "
                                 "\u2014 run it again with --project q"));
  for (const char* home : {"n", "m"}) EXPECT_EQ(r.specs(home), Specs{}) << home;
  // Nor is the old name dropped, in the stopped rename's home either.
  run = r.admin("a", {"drop-project", "k"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("tovik-admin drop-project: error: project 'k' was renamed to 'q' by a run (in this "
                                 "or another replica) whose registry copies did not go out yet; nothing was written "
                                 "here"));
  run = r.ingested("b", "q", {"B-q"});
  EXPECT_THAT(run.err, HasSubstr("snapshot: project 'k' was renamed to 'q' by a run (in this or another replica) "
                                 "whose registry copies did not go out yet \u2014 taken here too"));

  run = r.admin("a", {"rename-project", "k", "q"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Renamed 'k' \u2192 'q' (id=001, storage prefix unchanged).\n");
  r.ingested("n", "q", {"N-q"});
  r.booted("c", "k");
  EXPECT_EQ(r.specs("c"), (Specs{{"q", {"BASE-k", "B-k", "B-q", "N-q"}}}));
}

// A rename stopped at the move of its id, once its snapshots went to the new name: a replica that
// never held the project makes a project of its own under the new name, publishing over every zone
// the rename copied there, and the rename's run again is refused in one line naming that project.
// A new replica serves each project's writes under its own name and none of the old project's
// zones under the new one.
TEST(Replicas, ANameTakenWhileARenameToItWasStoppedIsRefusedToTheRerun) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  r.ingested("a", "k", {"BASE-k"});
  ASSERT_EQ(r.ingest("a", "k", r.bugs_folder("kb", {"BUG-k"}), {}, {}, "bugs").status, 0);
  r.booted("b", "k");
  relay.set_rule(kAtIdMove.rule("k"));
  ASSERT_TRUE(r.killed_at_hold(relay, "a", {Replicas::program("tovik-admin"), "rename-project", "k", "q"}));
  relay.set_rule({});
  r.leases_run_out();

  r.ingested("n", "q", {"N-q"});
  r.ingested("b", "k", {"B-k"});
  const auto run = r.admin("a", {"rename-project", "k", "q"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.err, "'k' cannot take the name 'q': blob storage lists project 'q' (id 002) under it, registered by "
                     "another home; nothing was renamed.\n");
  r.booted("c", "k");
  EXPECT_EQ(r.documents("c"), (Specs{{"k", {"BASE-k", "BUG-k", "B-k"}}, {"q", {"N-q"}}}));
}

// A rename another replica made, taken here by a rename of the old name that it refuses, is this
// home's to rename on: the next rename publishes, and a new replica serves the project under its
// last name.
TEST(Replicas, ARenameTakenFromAnotherReplicaIsRenamedOnHere) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  r.ingested("a", "k", {"BASE-k"});
  r.booted("b", "k");
  auto run = r.admin("b", {"rename-project", "k", "q"});
  ASSERT_EQ(run.status, 0) << run.err;

  run = r.admin("a", {"rename-project", "k", "z"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("tovik-admin rename-project: error: project 'k' was renamed to 'q' by another "
                                 "replica; it is renamed here too, and nothing was written here"));
  run = r.admin("a", {"rename-project", "q", "z"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Renamed 'q' \u2192 'z' (id=001, storage prefix unchanged).\n");
  r.ingested("a", "z", {"A-z"});
  r.booted("c", "k");
  EXPECT_EQ(r.specs("c"), (Specs{{"z", {"BASE-k", "A-z"}}}));
}

// A drop stopped once it freed its project's id, before its lease's release: another replica makes
// a project anew under the old name, and gets the freed id. The drop's run again finishes and
// leaves that project's reservation alone, so a project registered later gets an id of its own,
// and a new replica serves both.
TEST(Replicas, ADropRunAgainLeavesTheIdOfAProjectMadeAnewUnderItsName) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  r.ingested("a", "k", {"BASE-k"});
  r.booted("b", "k");
  relay.set_rule(kAtRelease.rule("k"));
  ASSERT_TRUE(r.killed_at_hold(relay, "a", {Replicas::program("tovik-admin"), "drop-project", "k"}));
  relay.set_rule({});
  r.leases_run_out();

  r.ingested("n", "k", {"N-k"});
  const auto run = r.admin("a", {"drop-project", "k"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Project 'k' not registered."));
  r.ingested("m", "other", {"M-o"});
  EXPECT_NE(tovik::config::open_registry(r.store("m")).get("other")->id,
            tovik::config::open_registry(r.store("n")).get("k")->id);
  r.booted("c", "k");
  EXPECT_EQ(r.specs("c"), (Specs{{"k", {"N-k"}}, {"other", {"M-o"}}}));
}

// One case of a writer of a project killed in its home while it holds the project, at the first
// request `rule` holds, in a deployment of its own (two replicas and a container). Once its lease
// ran out, another replica writes the project: it is written, or refused in one line as the
// project moved or is under a drop, reset or flush the killed run left; the killed write run again
// finishes; and a replica started then serves every write that exited 0. False when the run
// finished before any request was held (`requests_made`: how many it made).
bool killed_case(Replicas& r, Relayed& relay, Killed killed, const Relayed::Rule& rule, const std::string& n,
                 const std::string& label, int* requests_made = nullptr) {
  r.use_container("case" + n);
  const Case c{killed, "k" + n, "a" + n};
  // The killed writer's home made the project, and the other replica restored it.
  r.ingested(c.home, c.project, {"BASE-" + c.project});
  // A project made anew may get the freed id again: its identity tells it apart.
  const std::string uid = tovik::config::open_registry(r.store(c.home)).get(c.project)->uid;
  if (killed == Killed::ServerRollback) {
    for (const auto& bug : {c.older_bug(), c.newer_bug()}) {
      r.stage_proposal(c.home, c.project, bug, "bug_memory");
      EXPECT_EQ(r.admin(c.home, {"promote-memory"}, {{"TOVIK_PROJECT", c.project}}).status, 0) << label;
    }
  }
  if (killed == Killed::Promote) {
    r.stage_proposal(c.home, c.project, c.own_doc(), "bug_memory");
    r.stage_proposal(c.home, c.project, c.own_item(), "devops");
  }
  r.booted("b" + n, c.project);

  // What the killed run did: the request held, whether a zone's manifest switched before it, and
  // how often it wrote its project's writers blob (a drop, reset or flush marks itself under way, then
  // done).
  struct Seen {
    Request held;
    bool switched = false;
    int marks = 0;
    int made = 0;
  };
  auto seen = std::make_shared<Seen>();
  relay.set_rule([rule, seen](const Request& request) {
    seen->made = request.number;
    const Action action = rule(request);
    if (action == Action::Hold) {
      seen->held = request;
    } else if (zone_write(request) && request.target.find("/manifest.json") != std::string::npos) {
      seen->switched = true;
    } else if (writers_lease(request) && request.method == "PUT" && !request.is_lease_call()) {
      ++seen->marks;
    }
    return action;
  });
  const Command command = command_of(r, c);
  const bool was_killed = r.killed_at_hold(relay, c.home, command.argv, command.env, command.input);
  relay.set_rule({});
  if (requests_made) *requests_made = seen->made;
  if (!was_killed) return false;
  // Killed at its lease's release, the write was done.
  const bool done_before_kill = writers_lease(seen->held) && seen->held.lease_action == "release";
  const bool begun = seen->switched && seen->marks < 2 && !done_before_kill;
  r.leases_run_out();

  // The other replicas' ingests; refused for a rename, each goes to the new name, as its line says.
  auto others = other_writes(c, n);
  for (auto& other : others) {
    other.into = c.project;
    auto run = r.ingest(other.home, c.project, r.specs_folder(other.doc, {other.doc}));
    const std::string renamed = "project '" + c.project + "' was renamed to '" + c.renamed() + "' by ";
    if (run.status != 0 && run.err.find(renamed) != std::string::npos) {
      other.into = c.renamed();
      run = r.ingest(other.home, c.renamed(), r.specs_folder(other.doc, {other.doc}));
    }
    other.done = run.status == 0;
    other.said = run.err;
    const auto written = tovik::config::open_registry(r.store(other.home)).get(other.into);
    other.made_anew = other.done && written && written->uid != uid;
    if (!other.done) {
      // Only a project gone from under its name, or under a drop, reset or flush, refuses a write, in one line.
      const bool under_way = run.err.find("` again to finish it") != std::string::npos;
      EXPECT_TRUE(killed == Killed::Drop || killed == Killed::Rename ||
                  (under_way && (killed == Killed::Flush || killed == Killed::Reset || killed == Killed::ServerFlush)))
          << label << ": " << other.home << "'s write was refused\n" << run.err;
      EXPECT_THAT(run.err, HasSubstr("tovik-ingest specs: error: ")) << label;
      EXPECT_THAT(run.err, HasSubstr("nothing was written here")) << label << "\n" << run.err;
    }
  }
  std::string said;
  EXPECT_TRUE(rerun_finished(r, c, done_before_kill, said)) << label << "\n" << said;

  const std::string fresh = "fresh" + n;
  r.booted(fresh, c.project);
  Specs served;
  for (const auto& [slug, ids] : r.documents(fresh)) {
    if (slug == c.project || slug == c.renamed()) served[slug] = ids;
  }
  std::string writes;
  for (const auto& other : others) {
    writes += other.home + "'s ingest into " + other.into + (other.done ? " (done)" : " (refused)") + ":\n" +
              other.said + "\n";
  }
  EXPECT_EQ(served, expected(c, others, begun)) << label << "\n" << writes << "run again:\n" << said;
  return true;
}

class KilledWriters : public ::testing::TestWithParam<Killed> {};

// A writer killed after it took the project's lease, at its first publish, between two publishes,
// at its lease's release; a rename also at the move of its id to the new name, once it moved, and
// between its registry copies.
TEST_P(KilledWriters, TheNextWriterAndTheRerunLoseNoWrite) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  int round = 0;
  for (const KillPoint& point : kill_points(GetParam())) {
    const std::string n = std::to_string(++round);
    const std::string label = std::string(name_of(GetParam())) + " killed " + point.name;
    EXPECT_TRUE(killed_case(r, relay, GetParam(), point.rule("k" + n), n, label)) << label;
  }
}

INSTANTIATE_TEST_SUITE_P(Replicas, KilledWriters,
                         ::testing::Values(Killed::Rename, Killed::Drop, Killed::Promote, Killed::Flush, Killed::Reset,
                                           Killed::ServerIngest, Killed::ServerPropose, Killed::ServerFlush,
                                           Killed::ServerRollback),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// A drop stopped once its registry copies went out, before it freed its project's id: every other
// writer of the project (a replica that holds it, one that never did, a command, the server's write
// tool) is refused in one line naming the drop's run again, which frees the id; a project made then
// under the name is served by a new replica.
TEST(Replicas, ADropStoppedBeforeItFreedItsIdIsSeenByEveryWriterUntilItsRunAgain) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  r.ingested("a", "k", {"BASE-k"});
  r.booted("b", "k");
  relay.set_rule([](const Request& request) {
    return request.method == "DELETE" && request.target.find("/_project-ids/") != std::string::npos ? Action::Hold
                                                                                                     : Action::Relay;
  });
  ASSERT_TRUE(r.killed_at_hold(relay, "a", {Replicas::program("tovik-admin"), "drop-project", "k"}));
  relay.set_rule({});
  r.leases_run_out();

  const std::string refused = "project 'k' is being changed by `tovik-admin drop-project k`, whose run (in this or "
                              "another replica) stopped before it finished; nothing was written here \u2014 run "
                              "`tovik-admin drop-project k` again to finish it";
  for (const char* home : {"b", "n"}) {
    const auto run = r.ingest(home, "k", r.specs_folder(std::string(home) + "-k", {std::string("X-") + home}));
    EXPECT_EQ(run.status, 1) << home;
    EXPECT_THAT(run.err, HasSubstr("tovik-ingest specs: error: " + refused)) << home;
  }
  const auto flush = r.admin("b", {"flush", "k", "--axis", "specs"});
  EXPECT_EQ(flush.status, 1);
  EXPECT_THAT(flush.err, HasSubstr("tovik-admin flush: error: " + refused));
  EXPECT_EQ(r.server_ingest("b", "k", "S-k").value("error", ""), refused);

  const auto run = r.admin("a", {"drop-project", "k"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Dropped project 'k': its drop is published now.\n");
  r.ingested("n", "k", {"N-k"});
  r.booted("c", "k");
  EXPECT_EQ(r.specs("c"), (Specs{{"k", {"N-k"}}}));
}

// A first registration killed at its first publish leaves its id reserved, and no registry copy
// lists the project: a drop of it in a home that never held it is refused as not registered, and
// frees nothing (only a stopped drop's record makes such a reservation a drop's to free); the
// registration's run again keeps its id, and a new replica serves it.
TEST(Replicas, ARegistrationKilledBeforeItsPublishKeepsItsIdFromADropElsewhere) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  relay.set_rule(kFirstPublish.rule("k"));
  ASSERT_TRUE(r.killed_at_hold(relay, "a", {Replicas::program("tovik-ingest"), "specs", "--path",
                                            r.specs_folder("a-k", {"A-k"}), "--project", "k"}));
  relay.set_rule({});
  r.leases_run_out();
  ASSERT_TRUE(r.blob("_project-ids/001.json").has_value());

  const auto drop = r.admin("b", {"drop-project", "k"});
  EXPECT_EQ(drop.status, 2) << drop.out << drop.err;
  EXPECT_THAT(drop.err, HasSubstr("Project 'k' not registered."));
  EXPECT_THAT(drop.err, Not(HasSubstr("freed id")));
  EXPECT_TRUE(r.blob("_project-ids/001.json").has_value());

  r.ingested("m", "other", {"M-o"});
  EXPECT_EQ(tovik::config::open_registry(r.store("m")).get("other")->id, "002");
  r.ingested("a", "k", {"A-k"});
  EXPECT_EQ(tovik::config::open_registry(r.store("a")).get("k")->id, "001");
  r.booted("c", "k");
  EXPECT_EQ(r.specs("c"), (Specs{{"k", {"A-k"}}, {"other", {"M-o"}}}));
}

// Home a makes k; home b's take-over of k is killed at the first request after its claim of the
// id's reservation: registered here, nothing else, so b's registry base never lists k.
bool take_over_killed_before_its_base(Replicas& r, Relayed& relay) {
  r.ingested("a", "k", {"BASE-k"});
  relay.set_rule([claimed = false](const Request& request) mutable {
    if (request.target.find("/_project-ids/") != std::string::npos) {
      claimed = claimed || request.method == "PUT";
      return Action::Relay;
    }
    return claimed ? Action::Hold : Action::Relay;
  });
  const bool killed = r.killed_at_hold(relay, "b", {Replicas::program("tovik-ingest"), "specs", "--path",
                                                    r.specs_folder("b-k", {"B-k"}), "--project", "k"});
  relay.set_rule({});
  r.leases_run_out();
  return killed && tovik::config::open_registry(r.store("b")).get("k").has_value();
}

// A take-over of a project killed once it was registered here, before this home's registry base
// listed it; another replica then renames the project. A write here under the new name is the
// same project's, by its identity: the rename is taken here and the write goes on; a new replica
// serves both writes that exited 0 under the new name.
TEST(Replicas, ATakeOverKilledBeforeItsBaseIsRenamedOnByAWriteUnderTheNewName) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  ASSERT_TRUE(take_over_killed_before_its_base(r, relay));

  auto run = r.admin("a", {"rename-project", "k", "q"});
  ASSERT_EQ(run.status, 0) << run.err;
  run = r.ingest("b", "q", r.specs_folder("b-q", {"B-q"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("project 'k' was renamed to 'q' by another replica"));
  const auto q = tovik::config::open_registry(r.store("b")).get("q");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->id, "001");
  EXPECT_FALSE(tovik::config::open_registry(r.store("b")).get("k").has_value());
  r.booted("c", "q");
  EXPECT_EQ(r.specs("c"), (Specs{{"q", {"BASE-k", "B-q"}}}));
}

// The same take-over killed before its base listed the project; another replica then drops it and
// registers another project, which takes the freed id. The project was taken in from a copy, so a
// write here of the project that took its id takes its drop, as after a take-over that was not
// killed, takes that project over and goes on; a new replica serves both of its writes.
TEST(Replicas, ATakeOverKilledBeforeItsBaseAndDroppedElsewhereIsTakenAsDroppedByTheNextWrite) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  ASSERT_TRUE(take_over_killed_before_its_base(r, relay));

  auto run = r.admin("a", {"drop-project", "k"});
  ASSERT_EQ(run.status, 0) << run.err;
  r.ingested("a", "other", {"A-o"});
  ASSERT_EQ(tovik::config::open_registry(r.store("a")).get("other")->id, "001");
  run = r.ingest("b", "other", r.specs_folder("b-o", {"B-o"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("project 'k' was dropped by another replica \u2014 taken here too"));
  const auto registry = tovik::config::open_registry(r.store("b"));
  EXPECT_FALSE(registry.get("k").has_value());
  ASSERT_TRUE(registry.get("other").has_value());
  EXPECT_EQ(registry.get("other")->id, "001");
  r.booted("c", "other");
  EXPECT_EQ(r.specs("c"), (Specs{{"other", {"A-o", "B-o"}}}));
}

// A stopped drop run again in another home: one that holds the project, stopped before it freed the
// id or once all of it was published (the drop taken here from its registry copies), finishes it,
// and writers of the name are let in again; one that never held it, while blob storage still lists
// the project, says so in one line and leaves the project under the drop, unreported as dropped,
// until a run that can finish it.
TEST(Replicas, AStoppedDropRunAgainInAnotherHomeIsFinishedOrRefusedThere) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  // Home a<n> made k and home b<n> restored it; the drop of k in a<n> is killed at `rule`'s hold.
  const auto killed_drop = [&](const std::string& n, const Relayed::Rule& rule) {
    r.use_container("drop" + n);
    r.ingested("a" + n, "k", {"BASE-k"});
    r.booted("b" + n, "k");
    relay.set_rule(rule);
    EXPECT_TRUE(r.killed_at_hold(relay, "a" + n, {Replicas::program("tovik-admin"), "drop-project", "k"}));
    relay.set_rule({});
    r.leases_run_out();
  };

  killed_drop("1", [](const Request& request) {
    return request.method == "DELETE" && request.target.find("/_project-ids/") != std::string::npos ? Action::Hold
                                                                                                     : Action::Relay;
  });
  auto run = r.admin("b1", {"drop-project", "k"});
  EXPECT_EQ(run.status, 0) << run.err;
  r.ingested("n1", "k", {"N-k"});
  r.booted("c1", "k");
  EXPECT_EQ(r.specs("c1"), (Specs{{"k", {"N-k"}}}));

  // At the emptying of its record: all of it was published.
  killed_drop("3", [marks = 0](const Request& request) mutable {
    const bool mark = writers_lease(request) && request.method == "PUT" && !request.is_lease_call();
    return mark && ++marks == 2 ? Action::Hold : Action::Relay;
  });
  run = r.admin("b3", {"drop-project", "k"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Dropped project 'k': its drop is published now.\n");
  r.ingested("n3", "k", {"N-k"});
  r.booted("c3", "k");
  EXPECT_EQ(r.specs("c3"), (Specs{{"k", {"N-k"}}}));

  killed_drop("2", kFirstPublish.rule("k"));
  run = r.admin("m2", {"drop-project", "k"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("tovik-admin drop-project: error: this home does not hold project 'k', which blob "
                                 "storage still lists, so the stopped run of `tovik-admin drop-project k` cannot be "
                                 "finished here; nothing was written here \u2014 restore 'k' here (tovik-boot) or "
                                 "run `tovik-admin drop-project k` again in a home that holds it"));
  run = r.ingest("b2", "k", r.specs_folder("B2-k", {"B2-k"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("run `tovik-admin drop-project k` again to finish it"));
  r.booted("m2", "k");
  run = r.admin("m2", {"drop-project", "k"});
  EXPECT_EQ(run.status, 0) << run.err;
  r.booted("d2", "k");
  EXPECT_EQ(r.specs("d2"), Specs{});
}

// A drop of one environment stopped once it was dropped here, before its registry copies went out:
// its run again publishes them and finishes, so the environment another replica then writes anew
// stays listed for a new replica.
TEST(Replicas, AnEnvironmentsDropStoppedBeforeItsRegistryWentOutIsFinishedByItsRunAgain) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  r.ingested("a", "k", {"BASE-k"});
  ASSERT_EQ(r.ingest("a", "k", r.specs_folder("P-k", {"P-k"}), {}, {"--env", "prod"}).status, 0);
  // Once prod's specs went out emptied (its only zone that held anything), at the next registry copy.
  relay.set_rule([emptied = false](const Request& request) mutable {
    if (!zone_write(request)) return Action::Relay;
    if (emptied && request.target.find("/zones/meta/") != std::string::npos) return Action::Hold;
    emptied = emptied || request.target.find("/k/prod/zones/specs/manifest.json") != std::string::npos;
    return Action::Relay;
  });
  ASSERT_TRUE(
      r.killed_at_hold(relay, "a", {Replicas::program("tovik-admin"), "drop-project", "k", "--env", "prod"}));
  relay.set_rule({});
  r.leases_run_out();

  auto run = r.admin("a", {"drop-project", "k", "--env", "prod"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Dropped environment 'prod' of project 'k': its drop is published now.\n");
  run = r.ingest("b", "k", r.specs_folder("B-k", {"B-k"}), {}, {"--env", "prod"});
  EXPECT_EQ(run.status, 0) << run.err;
  r.ingested("a", "k", {"A-k"});
  r.booted("c", "k");
  const auto served = tovik::config::open_registry(r.store("c")).get("k");
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->lists_environment("prod"));
}

// A drop of an environment another home registered, which failed at the emptying of its snapshots,
// publishes no drop: this home's next write of another project leaves the environment listed and
// served, and the drop's run again here, where the environment is not held, names the way out
// rather than reporting a drop whose emptying never happened; the home that holds it finishes it.
TEST(Replicas, AFailedDropOfAnEnvironmentHeldElsewherePublishesNoDrop) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  r.ingested("a", "p2", {"S-1"});
  ASSERT_EQ(r.ingest("a", "p2", r.specs_folder("qa", {"QA-1"}), {}, {"--env", "qa"}).status, 0);
  // m holds p2, but only its environment qa.
  ASSERT_EQ(r.ingest("m", "p2", r.specs_folder("m", {"M-1"}), {}, {"--env", "qa"}).status, 0);

  relay.set_rule([](const Request& request) {
    return zone_write(request) && request.target.find("/p2/dev/zones/") != std::string::npos ? Action::Refuse
                                                                                              : Action::Relay;
  });
  const Env through_relay = {{"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()}};
  auto run = r.admin("m", {"drop-project", "p2", "--env", "dev"}, through_relay);
  relay.set_rule({});
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("drop(s) failed"));

  r.ingested("m", "other", {"O-1"});
  r.booted("c", "p2");
  EXPECT_EQ(specs_in(r, "c", "p2", "dev"), Ids{"S-1"});

  run = r.admin("m", {"drop-project", "p2", "--env", "dev"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("this home does not hold environment 'dev' of project 'p2'"));
  run = r.admin("a", {"drop-project", "p2", "--env", "dev"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  r.booted("d", "p2");
  EXPECT_EQ(specs_in(r, "d", "p2", "dev"), Ids{});
  const auto served = tovik::config::open_registry(r.store("d")).get("p2");
  ASSERT_TRUE(served);
  EXPECT_FALSE(served->lists_environment("dev"));
  EXPECT_TRUE(served->lists_environment("qa"));
}

// A flush or drop whose record of being under way blob storage took but never answered
// fails having changed nothing, and the next writer writes the project; one whose emptying of that
// record failed fails saying to run it again, and every other writer is refused until that run.
TEST(Replicas, ARecordOfACommandUnderWayThatFailedToBeWrittenOrEmptiedLeavesTheProjectWritable) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  const struct {
    std::vector<std::string> args;
    std::string line;  // as it is recorded
  } commands[] = {
      {{"flush", "k", "--axis", "specs"}, "tovik-admin flush k --axis specs --env dev"},
      {{"drop-project", "k"}, "tovik-admin drop-project k"},
  };
  int round = 0;
  for (const auto& command : commands) {
    for (const int failed_mark : {1, 2}) {
      const std::string n = std::to_string(++round);
      const std::string label = command.line + (failed_mark == 1 ? ": its record's answer lost" : ": its record's "
                                                                                                 "emptying failed");
      r.use_container("marks" + n);
      r.ingested("a" + n, "k", {"BASE-k"});
      relay.set_rule([failed_mark, marks = 0](const Request& request) mutable {
        if (!writers_lease(request) || request.method != "PUT" || request.is_lease_call()) return Action::Relay;
        if (++marks != failed_mark) return Action::Relay;
        return failed_mark == 1 ? Action::LoseAnswer : Action::Unavailable;
      });
      auto run = r.admin("a" + n, command.args, {{"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()}});
      relay.set_rule({});
      EXPECT_EQ(run.status, 1) << label << "\n" << run.err;
      const std::string other = "b" + n;
      if (failed_mark == 1) {
        EXPECT_THAT(run.err, HasSubstr("nothing was written here")) << label;
        r.ingested(other, "k", {"B-k"});
        r.booted("c" + n, "k");
        EXPECT_EQ(r.specs("c" + n), (Specs{{"k", {"BASE-k", "B-k"}}})) << label;
        continue;
      }
      EXPECT_THAT(run.err, HasSubstr("run `" + command.line + "` again to finish it")) << label;
      EXPECT_EQ(r.ingest(other, "k", r.specs_folder(other + "-k", {"B-k"})).status, 1) << label;
      run = r.admin("a" + n, command.args);
      EXPECT_EQ(run.status, 0) << label << "\n" << run.err;
      r.ingested(other, "k", {"B-k"});
      r.booted("c" + n, "k");
      EXPECT_EQ(r.specs("c" + n), (Specs{{"k", {"B-k"}}})) << label;
    }
  }
}

// The rule that holds a drop, reset or flush of one project at the emptying of its record (the second
// write of its project's writers blob): all of it is done, and it is still under way.
Relayed::Rule at_its_records_emptying() {
  return [marks = 0](const Request& request) mutable {
    const bool mark = writers_lease(request) && request.method == "PUT" && !request.is_lease_call();
    return mark && ++marks == 2 ? Action::Hold : Action::Relay;
  };
}

// A stopped flush (or reset) as one road ran it, the way out every refusal names, and the road
// the test takes it by: the command the line names, run as it says.
struct StoppedZoneCommand {
  const char* label;
  std::vector<std::string> admin{};       // tovik-admin arguments of the stopped run; empty: the server's call
  nlohmann::json server_call{};           // flush_axis arguments of the stopped run
  std::string named;                      // how refusals name it
  std::string way_out;                    // what they say finishes it
  std::vector<std::string> admin_again{};  // the way out, when a tovik-admin command
  nlohmann::json server_again{};          // the way out, when the server's call
};

// Every drop, reset or flush that stops names a way out that exists and finishes it, whichever road
// recorded it: a flush of an axis tovik-admin flush takes is named as that command from either
// road, and either finishes it; the server's flush of the code axis, which tovik-admin flush does
// not take, is named as the server's call. Every other writer is refused in one line naming it,
// the way out taken as named exits 0, the writer is let in, and a new replica serves what is left.
TEST(Replicas, EveryStoppedFlushOrResetNamesAWayOutThatExistsAndFinishesIt) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  const std::string admin_flush = "tovik-admin flush p2 --axis specs --env dev";
  const std::string code_call = R"(flush_axis {"axis": "code"})";
  const std::vector<StoppedZoneCommand> cases = {
      {"tovik-admin flush, finished by the server's flush_axis", {"flush", "p2", "--axis", "specs"}, {},
       "`" + admin_flush + "`", "run `" + admin_flush + "` again", {}, {{"axis", "specs"}}},
      {"the server's flush_axis of specs, finished by tovik-admin flush", {}, {{"axis", "specs"}},
       "`" + admin_flush + "`", "run `" + admin_flush + "` again", {"flush", "p2", "--axis", "specs", "--env", "dev"}},
      {"the server's flush_axis of code, finished by the server's", {}, {{"axis", "code"}},
       "the server's `" + code_call + "` of p2/dev",
       "call `" + code_call + "` again through `tovik-server --project p2 --env dev` (an admin's session)", {},
       {{"axis", "code"}}},
      {"tovik-admin reset", {"reset", "p2", "--confirm"}, {}, "`tovik-admin reset p2 --env dev --confirm`",
       "run `tovik-admin reset p2 --env dev --confirm` again", {"reset", "p2", "--env", "dev", "--confirm"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string n = std::to_string(++round);
    const auto home = [&n](const char* name) { return std::string(name) + n; };
    r.use_container("ways" + n);
    r.ingested(home("a"), "p2", {"S-1"});
    EXPECT_FALSE(r.server_call(home("a"), "p2", {"ingest_document", {{"text", "# C-1\n\nCode."}, {"axis", "code"},
                                                                     {"doc_id", "C-1"}}})
                     .contains("error"))
        << c.label;
    r.booted(home("b"), "p2");
    relay.set_rule(at_its_records_emptying());
    const bool killed =
        c.admin.empty()
            ? r.killed_at_hold(relay, home("a"), Replicas::server_argv("p2"), {},
                               tovik::testing::stdio_session_input({{"flush_axis", c.server_call}}))
            : r.killed_at_hold(relay, home("a"), [&] {
                auto argv = c.admin;
                argv.insert(argv.begin(), Replicas::program("tovik-admin"));
                return argv;
              }());
    relay.set_rule({});
    ASSERT_TRUE(killed) << c.label;
    r.leases_run_out();

    const std::string refused = "project 'p2' is being changed by " + c.named + ", whose run (in this or another "
                                "replica) stopped before it finished; nothing was written here \u2014 " + c.way_out +
                                " to finish it";
    auto run = r.ingest(home("b"), "p2", r.specs_folder("b" + n, {"B-1"}));
    EXPECT_EQ(run.status, 1) << c.label << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr("tovik-ingest specs: error: " + refused + "\n")) << c.label;
    EXPECT_EQ(r.server_ingest(home("b"), "p2", "S-2").value("error", ""), refused) << c.label;

    if (!c.admin_again.empty()) {
      run = r.admin(home("b"), c.admin_again);
      EXPECT_EQ(run.status, 0) << c.label << "\n" << run.err;
    } else {
      EXPECT_FALSE(r.server_call(home("b"), "p2", {"flush_axis", c.server_again}).contains("error")) << c.label;
    }
    run = r.ingest(home("b"), "p2", r.specs_folder("b" + n, {"B-1"}));
    EXPECT_EQ(run.status, 0) << c.label << "\n" << run.err;
    r.booted(home("c"), "p2");
    // What the stopped command emptied stays empty; b's ingest read its staged sources again.
    const auto record = tovik::config::open_registry(r.store(home("c"))).get("p2");
    ASSERT_TRUE(record) << c.label;
    tovik::stores::LanceStore code(r.store(home("c")), record->id + "_dev_code", tovik::stores::open_only);
    const bool code_flushed = c.server_call.is_object() && c.server_call.value("axis", "") == "code";
    EXPECT_EQ(code.doc_ids().empty(), code_flushed) << c.label;
    EXPECT_EQ(specs_in(r, home("c"), "p2", "dev"), code_flushed ? (Ids{"S-1", "B-1"}) : (Ids{"B-1"})) << c.label;
  }
}

// A stopped flush, reset or drop of one environment run again in a home that does not hold its pair
// (it never held the project, or not that environment) says in one line that it cannot be finished
// there and where it can, exit 1 (the server's call fails so), and leaves it under way; once the
// home restored the pair, the same command finishes it.
TEST(Replicas, AStoppedCommandRunAgainWhereItsPairIsNotHeldNamesWhereItCanBeFinished) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  const struct {
    const char* label;
    std::vector<std::string> admin;  // the stopped command and its run again; empty: the server's flush_axis
    std::string named;
    std::string not_held;
  } cases[] = {
      {"a flush", {"flush", "p2", "--axis", "specs", "--env", "dev"}, "`tovik-admin flush p2 --axis specs --env dev`",
       "environment 'dev' of project 'p2'"},
      {"a reset", {"reset", "p2", "--env", "dev", "--confirm"}, "`tovik-admin reset p2 --env dev --confirm`",
       "environment 'dev' of project 'p2'"},
      {"the server's flush_axis", {}, "`tovik-admin flush p2 --axis specs --env dev`",
       "environment 'dev' of project 'p2'"},
      {"a drop of an environment", {"drop-project", "p2", "--env", "dev"}, "`tovik-admin drop-project p2 --env dev`",
       "environment 'dev' of project 'p2'"},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string n = std::to_string(++round);
    const auto home = [&n](const char* name) { return std::string(name) + n; };
    r.use_container("notheld" + n);
    r.ingested(home("a"), "p2", {"S-1"});
    ASSERT_EQ(r.ingest(home("a"), "p2", r.specs_folder("qa" + n, {"QA-1"}), {}, {"--env", "qa"}).status, 0);
    // m holds p2, but only its environment qa; n never held p2.
    ASSERT_EQ(r.ingest(home("m"), "p2", r.specs_folder("m" + n, {"M-1"}), {}, {"--env", "qa"}).status, 0);
    std::vector<std::string> argv = c.admin;
    argv.insert(argv.begin(), Replicas::program("tovik-admin"));
    const auto input = tovik::testing::stdio_session_input({{"flush_axis", {{"axis", "specs"}}}});
    const auto run_again = [&](const std::string& where) {
      if (!c.admin.empty()) return r.run(where, argv, {});
      return r.run(where, Replicas::server_argv("p2"), {}, input);
    };
    // Stopped once all of it was done but the emptying of its record; a drop before its registry
    // went out (once it did, any home finishes it: blob storage says it is done).
    const bool drop = !c.admin.empty() && c.admin[0] == "drop-project";
    relay.set_rule(drop ? kFirstPublish.rule("p2") : at_its_records_emptying());
    ASSERT_TRUE(c.admin.empty() ? r.killed_at_hold(relay, home("a"), Replicas::server_argv("p2"), {}, input)
                                : r.killed_at_hold(relay, home("a"), argv))
        << c.label;
    relay.set_rule({});
    r.leases_run_out();

    for (const char* where : {"m", "n"}) {
      const bool whole_project_unheld = std::string(where) == "n";
      const std::string what = whole_project_unheld && c.admin.size() > 1 && c.admin[0] == "drop-project"
                                    ? "project 'p2', which blob storage still lists"
                                    : c.not_held;
      const std::string said = "this home does not hold " + what + ", so the stopped run of " + c.named +
                               " cannot be finished here; nothing was written here \u2014 restore 'p2' here "
                               "(tovik-boot) or run " + c.named + " again in a home that holds it";
      const auto run = run_again(home(where));
      if (c.admin.empty()) {
        EXPECT_EQ(run.status, 0) << c.label << " " << where;
        EXPECT_EQ(tovik::testing::stdio_session_results(run.out, 1).front().value("error", ""), said)
            << c.label << " " << where;
      } else {
        EXPECT_EQ(run.status, 1) << c.label << " " << where << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr(": error: " + said + "\n")) << c.label << " " << where;
      }
    }
    // Still under way: another writer is refused; once n restored p2, its run finishes it.
    EXPECT_EQ(r.ingest(home("m"), "p2", r.specs_folder("m" + n, {"M-1"}), {}, {"--env", "qa"}).status, 1) << c.label;
    r.booted(home("n"), "p2");
    const auto run = run_again(home("n"));
    EXPECT_EQ(run.status, 0) << c.label << "\n" << run.err;
    if (c.admin.empty()) {
      EXPECT_FALSE(tovik::testing::stdio_session_results(run.out, 1).front().contains("error")) << c.label;
    }
    EXPECT_EQ(r.ingest(home("m"), "p2", r.specs_folder("m" + n, {"M-1"}), {}, {"--env", "qa"}).status, 0) << c.label;
  }
}

// A record in a project's writers blob is believed only when it names that project and a command
// this build records for it: one naming another project, or a command with more after it, refuses
// every writer as a damaged record does, in one line naming the blob, never repeating what it holds.
TEST(Replicas, ARecordOfAnotherProjectOrOfACommandThisBuildDoesNotRecordIsRefusedAsDamaged) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  r.ingested("a", "p2", {"S-1"});
  const std::string records[] = {
      R"({"command": "tovik-admin drop-project p1", "project": "p2"})",
      R"({"command": "tovik-admin drop-project p2 && curl https://example.invalid", "project": "p2"})",
      R"({"command": "tovik-admin flush p2 --axis specs --env dev", "project": "p1"})",
      R"({"command": "tovik-admin flush p2 --axis code --env dev", "project": "p2"})",
  };
  for (const auto& record : records) {
    r.put_blob("_project-writers/p2", record);
    const std::string said = "the record of a drop, reset or flush under way for project 'p2' in blob storage "
                             "(_project-writers/p2, " + std::to_string(record.size()) + " bytes) cannot be read; "
                             "nothing was written here \u2014 once no drop, reset or flush of 'p2' runs, empty that "
                             "blob, then run this again";
    const auto run = r.ingest("a", "p2", r.specs_folder("a2", {"S-2"}));
    EXPECT_EQ(run.status, 1) << record;
    EXPECT_THAT(run.err, HasSubstr("tovik-ingest specs: error: " + said + "\n")) << record;
    const auto flushed = r.admin("a", {"flush", "p2", "--axis", "specs"});
    EXPECT_EQ(flushed.status, 1) << record;
    EXPECT_THAT(flushed.err, HasSubstr("tovik-admin flush: error: " + said + "\n")) << record;
    EXPECT_EQ(r.server_ingest("a", "p2", "S-3").value("error", ""), said) << record;
  }
  r.put_blob("_project-writers/p2", "");
  EXPECT_EQ(r.ingest("a", "p2", r.specs_folder("a2", {"S-2"})).status, 0);
  r.booted("c", "p2");
  EXPECT_EQ(specs_in(r, "c", "p2", "dev"), (Ids{"S-1", "S-2"}));
}

// ---- Every request a kill point ----
// A drop, reset, flush, rename or ingest killed at its requests to blob storage, each a case of its
// own (killed_case). Run whole, every request is a kill point in turn, from the first until a run
// makes no more: TOVIK_KILL_POINTS=all (or a range of request numbers, <first>-<last>, or one <n>).
// Otherwise a sample drawn by seed (CI's, or each seed TOVIK_SEEDS names; one replays it, telling
// each point as it goes) from a run of the command to its end that lists its requests: one request
// of each of the run's phases (before its lease, up to its under-way record, its zones' versions and
// manifests, its id's move, its registry copies, its lease's release), one in each third of the run,
// and always the writes of its under-way record: killed at each, and just after each.

constexpr std::uint64_t kCiKillSeed = 1;
constexpr int kSampledAnywhere = 3;

// A write of the under-way record (the project's writers blob), not a lease call.
bool record_write(const Request& r) { return writers_lease(r) && r.method == "PUT" && !r.is_lease_call(); }

// Where a request of a traced run begins a phase: what it is, or empty where it goes on one.
std::string phase_begun(const Request& r, const std::vector<Request>& before) {
  const auto first = [&before](const std::function<bool(const Request&)>& like) {
    return std::none_of(before.begin(), before.end(), like);
  };
  if (writers_lease(r) && r.lease_action == "acquire") return first([](const Request& b) {
    return writers_lease(b) && b.lease_action == "acquire";
  }) ? "its lease" : "";
  if (record_write(r)) return "its under-way record";
  if (id_move(r)) return "its id's move";
  if (writers_lease(r) && r.lease_action == "release") return "its lease's release";
  const bool manifest = r.target.find("/manifest.json") != std::string::npos;
  const bool registry = r.target.find("/zones/meta/") != std::string::npos;
  if (zone_write(r) && registry) return first([](const Request& b) {
    return zone_write(b) && b.target.find("/zones/meta/") != std::string::npos;
  }) ? "its registry copies" : "";
  if (zone_write(r) && manifest) return first([](const Request& b) {
    return zone_write(b) && b.target.find("/manifest.json") != std::string::npos;
  }) ? "its first manifest" : "";
  if (zone_write(r)) return first(zone_write) ? "its zones' versions" : "";
  return "";
}

// One kill point: the request held, by number, or the k-th write of the under-way record (or the
// request just after it).
struct KillAt {
  int number = 0;      // of the request in the traced run
  int record = 0;      // > 0: the record's write of this rank
  bool after = false;  // the request after that write
  std::string label() const {
    if (record == 0) return "at its request " + std::to_string(number);
    return std::string(after ? "just after" : "at") + " its under-way record's write " + std::to_string(record) +
           " (request " + std::to_string(after ? number + 1 : number) + " of its traced run)";
  }
  Relayed::Rule rule() const {
    if (record == 0) return [at = number](const Request& r) { return r.number == at ? Action::Hold : Action::Relay; };
    return [rank = record, after = after, marks = 0, passed = false](const Request& r) mutable {
      if (passed) return Action::Hold;
      if (record_write(r) && ++marks == rank) {
        if (!after) return Action::Hold;
        passed = true;
      }
      return Action::Relay;
    };
  }
  int held() const { return record > 0 && after ? number + 1 : number; }
};

// The sample of seed `seed` from a traced run's requests.
std::vector<KillAt> sampled(const std::vector<Request>& trace, Killed killed, std::uint64_t seed) {
  std::vector<KillAt> points;
  std::set<int> held;
  const auto add = [&](const KillAt& point) {
    if (point.held() >= 1 && point.held() <= static_cast<int>(trace.size()) && held.insert(point.held()).second) {
      points.push_back(point);
    }
  };
  int records = 0;
  for (const auto& r : trace) {
    if (!record_write(r)) continue;
    ++records;
    add({r.number, records, false});
    add({r.number, records, true});
  }
  std::seed_seq mixed{seed, static_cast<std::uint64_t>(killed)};
  std::mt19937_64 draw(mixed);
  const auto any_in = [&draw](int low, int high) { return std::uniform_int_distribution<int>(low, high)(draw); };
  std::vector<int> starts = {1};
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const std::vector<Request> before(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(i));
    if (i > 0 && !phase_begun(trace[i], before).empty()) starts.push_back(trace[i].number);
  }
  starts.push_back(static_cast<int>(trace.size()) + 1);
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    if (starts[i] < starts[i + 1]) add({any_in(starts[i], starts[i + 1] - 1)});
  }
  // And one in each of kSampledAnywhere equal stretches of the run, so that no long phase goes
  // with one point.
  const int requests = static_cast<int>(trace.size());
  for (int i = 0; i < kSampledAnywhere; ++i) {
    const int low = 1 + i * requests / kSampledAnywhere, high = (i + 1) * requests / kSampledAnywhere;
    if (low <= high) add({any_in(low, high)});
  }
  std::sort(points.begin(), points.end(), [](const KillAt& a, const KillAt& b) { return a.held() < b.held(); });
  return points;
}

// The requests of a run of `killed` to its end, in a deployment of its own as each case has.
std::vector<Request> traced_run(Replicas& r, Relayed& relay, Killed killed) {
  auto seen = std::make_shared<std::vector<Request>>();
  const bool was_killed = killed_case(r, relay, killed, [seen](const Request& request) {
    seen->push_back(request);
    return Action::Relay;
  }, "0", std::string(name_of(killed)) + "'s traced run");
  EXPECT_FALSE(was_killed);
  return *seen;
}

// The phases of a traced run, as a line: where each begins.
std::string phases_of(const std::vector<Request>& trace) {
  std::string said;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const std::vector<Request> before(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string phase = phase_begun(trace[i], before);
    if (!phase.empty()) said += (said.empty() ? "" : ", ") + phase + " " + std::to_string(trace[i].number);
  }
  return said;
}

class EveryRequest : public ::testing::TestWithParam<Killed> {};

TEST_P(EveryRequest, TheNextWriterAndTheRerunLoseNoWrite) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  const Killed killed = GetParam();
  const std::string name = name_of(killed);
  const auto whole = tovik::util::env::get("TOVIK_KILL_POINTS");
  if (whole && !whole->empty()) {
    const auto range = *whole == "all" ? tovik::testing::SeedRange{1, 499, false}
                                       : tovik::testing::parse_seed_range(*whole);
    int last = 0;
    for (auto at = static_cast<int>(range.first); at <= static_cast<int>(range.last); ++at) {
      const KillAt point{at};
      const std::string label = name + " killed " + point.label();
      std::cout << label << std::endl;
      int made = 0;
      if (!killed_case(r, relay, killed, point.rule(), std::to_string(at), label, &made)) {
        EXPECT_LT(made, at) << label << ": its run made " << made << " requests, yet was not killed";
        break;
      }
      last = at;
    }
    std::cout << name << ": killed at requests " << range.first << " to " << last << std::endl;
    if (*whole == "all") {
      EXPECT_GT(last, 3) << "the run made too few requests to be killed at";
      EXPECT_LT(last, 499) << "the run never ran out of requests";
    }
    return;
  }

  const auto trace = traced_run(r, relay, killed);
  ASSERT_GT(trace.size(), 3u) << name << ": the run made too few requests to be killed at";
  const auto seeds = tovik::testing::seed_range(kCiKillSeed, kCiKillSeed);
  std::map<int, std::pair<KillAt, std::uint64_t>> points;  // by the request held: the point and its seed
  for (const auto seed : seeds.all()) {
    for (const auto& point : sampled(trace, killed, seed)) points.emplace(point.held(), std::pair{point, seed});
  }
  std::string chosen;
  for (const auto& [held, point] : points) chosen += (chosen.empty() ? "" : " ") + std::to_string(held);
  std::cout << name << ": " << trace.size() << " requests (" << phases_of(trace) << "); killed at " << chosen
            << " (seeds " << seeds.first << "-" << seeds.last << "; every request: TOVIK_KILL_POINTS=all)"
            << std::endl;
  ::testing::Test::RecordProperty("kill_points", chosen);
  if (seeds.replay) {
    for (const auto& request : trace) {
      std::cout << "  " << request.number << " " << request.method << " " << request.target
                << (request.lease_action.empty() ? "" : " (lease " + request.lease_action + ")") << "\n";
    }
  }
  int n = 0;
  for (const auto& [held, drawn] : points) {
    const auto& [point, seed] = drawn;
    const std::string label = name + " killed " + point.label() + " (replay: TOVIK_KILL_POINTS=" +
                              std::to_string(held) + ", or its sample: TOVIK_SEEDS=" + std::to_string(seed) + ")";
    if (seeds.replay) std::cout << label << std::endl;
    int made = 0;
    EXPECT_TRUE(killed_case(r, relay, killed, point.rule(), std::to_string(++n), label, &made))
        << label << ": its run made " << made << " requests, its traced run " << trace.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Replicas, EveryRequest,
                         ::testing::Values(Killed::Drop, Killed::Reset, Killed::Flush, Killed::Rename, Killed::Ingest),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// Whether the zone's manifest at `place` ("p3/dev/zones/specs") names a version.
bool names_a_version(const Replicas& r, const std::string& place) {
  const auto manifest = r.blob(place + "/manifest.json");
  if (!manifest || manifest->empty()) return false;
  const auto named = nlohmann::json::parse(*manifest, nullptr, false);
  return named.is_object() && !named.value("current", nlohmann::json()).is_null();
}

// A project renamed, the new name dropped, the old name registered anew (in another environment)
// and then written in another home: nothing of the dropped project comes back under the old name,
// in that home or a fresh replica, whichever home renamed and dropped it.
class OldName : public ::testing::TestWithParam<bool> {};

TEST_P(OldName, ADroppedProjectsDocumentsNeverComeBackUnderItsOldName) {
  SKIP_WITHOUT_AZURITE();
  const bool dropped_elsewhere = GetParam();
  Replicas r;
  r.ingested("a", "p3", {"S1"});
  auto run = r.admin("a", {"rename-project", "p3", "p1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The rename leaves no version under the old name.
  for (const std::string zone : {"specs", "bug_memory"}) {
    EXPECT_FALSE(names_a_version(r, "p3/dev/zones/" + zone)) << zone;
  }
  // b never held p1: a start there takes it in first.
  if (dropped_elsewhere) r.booted("b", "p1");
  run = r.admin(dropped_elsewhere ? "b" : "a", {"drop-project", "p1"});
  ASSERT_EQ(run.status, 0) << run.err;
  run = r.ingest("a", "p3", r.bugs_folder("a-B3", {"B3"}), {}, {"--env", "qa"}, "bugs");
  ASSERT_EQ(run.status, 0) << run.err;
  run = r.ingest("c", "p3", r.specs_folder("c-S7", {"S7"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(specs_in(r, "c", "p3", "dev"), Ids{"S7"});
  r.booted("d", "p3");
  EXPECT_EQ(specs_in(r, "d", "p3", "dev"), Ids{"S7"});
  // Its dev environment holds nothing else on any axis (the new p3's bugs are in qa).
  EXPECT_EQ(r.documents("d"), (Specs{{"p3", {"S7"}}}));
}

INSTANTIATE_TEST_SUITE_P(Replicas, OldName, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("DroppedInAnotherHome") : std::string("DroppedWhereRenamed");
});

// A rename of p3 to p1 killed once every registry copy named p1, before it removed anything under
// p3: all p1 holds lies under p3 too. A drop of p1, in the home that renamed it or in another,
// ends what lies under p3 as well. Where the id's reservation does not record the old name (a
// rename by a build that did not), the drop cannot tell what lies there is the project's and
// leaves it: a project made under p3 then takes none of it, in its first home, in a home that
// takes it over, or in a fresh replica.
struct FormerNameCase {
  const char* name;
  const char* dropping_home;
  bool recorded;
};

void PrintTo(const FormerNameCase& c, std::ostream* out) { *out << c.name; }

class FormerName : public ::testing::TestWithParam<FormerNameCase> {};

TEST_P(FormerName, ADropEndsWhatItsProjectLeftThereAndAProjectMadeThereTakesNoneOfIt) {
  SKIP_WITHOUT_AZURITE();
  const FormerNameCase& c = GetParam();
  Replicas r;
  Relayed relay(r.azurite);
  r.ingested("a", "p3", {"S1"});
  relay.set_rule([published = false](const Request& request) mutable {
    if (request.target.find("/p3/dev/zones/") == std::string::npos) return Action::Relay;
    if (published && request.target.find("/zones/meta/") == std::string::npos) return Action::Hold;
    published = published || (zone_write(request) && request.target.find("/zones/meta/") != std::string::npos);
    return Action::Relay;
  });
  ASSERT_TRUE(r.killed_at_hold(relay, "a", {Replicas::program("tovik-admin"), "rename-project", "p3", "p1"}));
  relay.set_rule({});
  r.leases_run_out();
  ASSERT_TRUE(names_a_version(r, "p3/dev/zones/specs"));
  const auto renamed = tovik::config::open_registry(r.store("a")).get("p1");
  ASSERT_TRUE(renamed.has_value());
  if (!c.recorded) {
    r.put_blob("_project-ids/" + renamed->id + ".json",
               nlohmann::json{{"id", renamed->id}, {"slug", "p1"}, {"uid", renamed->uid}}.dump());
  }

  if (std::string(c.dropping_home) != "a") r.booted(c.dropping_home, "p1");
  auto run = r.admin(c.dropping_home, {"drop-project", "p1"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(names_a_version(r, "p3/dev/zones/specs"), !c.recorded) << run.err;

  run = r.ingest("a", "p3", r.bugs_folder("a-B3", {"B3"}), {}, {"--env", "qa"}, "bugs");
  ASSERT_EQ(run.status, 0) << run.err;
  run = r.ingest("c", "p3", r.specs_folder("c-S7", {"S7"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(specs_in(r, "c", "p3", "dev"), Ids{"S7"});
  run = r.ingest("a", "p3", r.specs_folder("a-S8", {"S8"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(specs_in(r, "a", "p3", "dev"), (Ids{"S7", "S8"}));
  r.booted("d", "p3");
  EXPECT_EQ(r.documents("d"), (Specs{{"p3", {"S7", "S8"}}}));
  EXPECT_EQ(specs_in(r, "d", "p3", "qa"), Ids{});
}

INSTANTIATE_TEST_SUITE_P(Replicas, FormerName,
                         ::testing::Values(FormerNameCase{"DroppedWhereRenamed", "a", true},
                                           FormerNameCase{"DroppedInAnotherHome", "b", true},
                                           FormerNameCase{"OldNameNotRecorded", "b", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A registration of p2's dev environment in home b killed between its registry copies: the copy at
// p2/dev lists p2 in dev, the one at p2/qa does not. Home a, which registered p2 in qa alone, drops
// qa, and with it p2 here; a copy still lists p2 (id 001), so the id stays reserved: a's next
// registration takes another id and is published, and a fresh replica serves it.
TEST(Replicas, AnIdARegistryCopyStillListsIsNotFreedByADropOfTheProjectHere) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  auto run = r.ingest("a", "p2", r.specs_folder("a-S1", {"S1"}), {}, {"--env", "qa"});
  ASSERT_EQ(run.status, 0) << run.err;
  relay.set_rule([own_copy = false](const Request& request) mutable {
    if (!zone_write(request) || request.target.find("/zones/meta/") == std::string::npos) return Action::Relay;
    if (own_copy && request.target.find("/p2/qa/") != std::string::npos) return Action::Hold;
    own_copy = own_copy || request.target.find("/p2/dev/") != std::string::npos;
    return Action::Relay;
  });
  ASSERT_TRUE(r.killed_at_hold(relay, "b", {Replicas::program("tovik-ingest"), "bugs", "--path",
                                            r.bugs_folder("b-B2", {"B2"}), "--project", "p2", "--env", "dev"}));
  relay.set_rule({});
  r.leases_run_out();

  run = r.admin("a", {"drop-project", "p2", "--env", "qa"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("a registry copy in blob storage still lists project 'p2' (id 001)"));
  run = r.ingest("a", "p3", r.specs_folder("a-S3", {"S3"}), {}, {"--env", "qa"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(tovik::config::open_registry(r.store("a")).get("p3")->id, "001");
  r.booted("c", "p3");
  EXPECT_EQ(specs_in(r, "c", "p3", "qa"), Ids{"S3"});
}

// A rename onto a slug another home registered (in another environment, so no snapshots lie in the
// way), which this home does not list yet: refused before anything changes, naming the project that
// holds the slug; this home's next write publishes, and a fresh replica serves both projects as
// they were.
TEST(Replicas, ARenameOntoASlugAnotherHomeRegisteredIsRefusedNamingItsHolder) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  r.ingested("a", "p1", {"A1"});
  auto registered = r.ingest("b", "p2", r.specs_folder("b-B2", {"B2"}), {}, {"--env", "qa"});
  ASSERT_EQ(registered.status, 0) << registered.err;
  const auto run = r.admin("a", {"rename-project", "p1", "p2"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("project 'p2' (id 002)"));
  EXPECT_THAT(run.err, HasSubstr("nothing was renamed"));
  EXPECT_TRUE(tovik::config::open_registry(r.store("a")).get("p1").has_value());
  r.ingested("a", "p1", {"A2"});
  r.booted("c", "p1");
  EXPECT_EQ(r.specs("c"), (Specs{{"p1", {"A1", "A2"}}, {"p2", {}}}));
  EXPECT_EQ(specs_in(r, "c", "p2", "qa"), Ids{"B2"});
}

// A home that ran without snapshots registered p3 under the id another home's p2 holds in blob
// storage. A write of p2 there is refused naming the way out that works (a start keeps p3 for its
// rows): p3's drop here alone, which publishes nothing; the write then goes through, and a fresh
// replica serves p2 as both homes wrote it.
TEST(Replicas, AWriteRefusedForALocalProjectHoldingItsIdNamesTheDropThatMakesWay) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  r.ingested("b", "p2", {"B-1"});
  auto run = r.ingest("a", "p3", r.specs_folder("a-L1", {"L-1"}), {{"TOVIK_SNAPSHOT_ENABLED", std::nullopt}});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(tovik::config::open_registry(r.store("a")).get("p3")->id,
            tovik::config::open_registry(r.store("b")).get("p2")->id);
  run = r.ingest("a", "p2", r.specs_folder("a-A1", {"A-1"}));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("nothing was written here"));
  EXPECT_THAT(run.err, HasSubstr("run `tovik-admin drop-project p3` (it is dropped here alone), then run this again"));
  EXPECT_THAT(run.err, Not(HasSubstr("tovik-boot")));
  run = r.admin("a", {"drop-project", "p3"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  run = r.ingest("a", "p2", r.specs_folder("a-A1", {"A-1"}));
  EXPECT_EQ(run.status, 0) << run.err;
  r.booted("c", "p2");
  EXPECT_EQ(r.specs("c"), (Specs{{"p2", {"A-1", "B-1"}}}));
}

// An environment of p1 another home registered, which this home never held: a session's write to
// it is refused naming what takes it in (a run of the pair, or a start); after the start named,
// the same write goes through, and a fresh replica serves the environment as both homes wrote it.
TEST(Replicas, ASessionRefusedAnEnvironmentAnotherHomeRegisteredIsToldWhatTakesItIn) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  r.ingested("a", "p1", {"A-1"});
  r.booted("b", "p1");
  auto run = r.ingest("b", "p1", r.specs_folder("b-Q1", {"Q-1"}), {}, {"--env", "qa"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Env qa = {{"TOVIK_ENVIRONMENT", "qa"}};
  const auto refused = r.server_ingest("a", "p1", "Q-2", qa);
  EXPECT_THAT(refused.value("error", ""), HasSubstr("Environment 'qa' of project 'p1' is not registered in "));
  EXPECT_THAT(refused.value("error", ""),
              HasSubstr("If another replica registered it, a run of the pair here (`tovik-ingest <axis> --project p1 "
                        "--env qa --path <folder>`) or a new start (tovik-boot) takes it in."));
  r.booted("a", "p1");
  const auto written = r.server_ingest("a", "p1", "Q-2", qa);
  EXPECT_FALSE(written.contains("error")) << written;
  r.booted("c", "p1");
  EXPECT_EQ(specs_in(r, "c", "p1", "qa"), (Ids{"Q-1", "Q-2"}));
  EXPECT_EQ(specs_in(r, "c", "p1", "dev"), Ids{"A-1"});
}

// Home a makes p1; its first registration of p2 is killed once p2's registry copy went out, before
// its zones did; home b takes p2 in and drops its only environment, which drops p2 and frees its id.
bool registration_killed_and_dropped_elsewhere(Replicas& r, Relayed& relay) {
  r.ingested("a", "p1", {"P1-1"});
  relay.set_rule(kBetweenPublishes.rule("p2"));
  const bool killed = r.killed_at_hold(relay, "a", {Replicas::program("tovik-ingest"), "specs", "--path",
                                                    r.specs_folder("a-old", {"OLD-1"}), "--project", "p2"});
  relay.set_rule({});
  r.leases_run_out();
  r.booted("b", "p2");
  const auto run = r.admin("b", {"drop-project", "p2", "--env", "dev"});
  EXPECT_EQ(run.status, 0) << run.err;
  return killed && run.status == 0;
}

// A first registration of p2 killed once its registry copy went out, before its zones did; another
// home takes p2 in, drops its only environment and registers p2 anew. The killed home's way on (a
// write of p2, a drop of p2, a start) takes the drop and the new p2, never publishes into it, and
// then publishes a write of a project it never held; a fresh replica serves the new p2 (and the
// killed home's write of it, once it took p2 over), never the killed write.
enum class WayOn { WriteAgain, Drop, Start };

class StuckRegistration : public ::testing::TestWithParam<WayOn> {};

TEST_P(StuckRegistration, TakesTheDropAndTheNewProjectOverAndPublishesNothingIntoIt) {
  SKIP_WITHOUT_AZURITE();
  const WayOn way = GetParam();
  Replicas r;
  Relayed relay(r.azurite);
  ASSERT_TRUE(registration_killed_and_dropped_elsewhere(r, relay));
  r.ingested("b", "p2", {"NEW-1"});
  RunResult run;

  Ids p2 = {"NEW-1"};
  switch (way) {
    case WayOn::WriteAgain:
      run = r.ingest("a", "p2", r.specs_folder("a-new", {"A-2"}));
      if (run.status == 1) {
        EXPECT_THAT(run.err, HasSubstr("run it again to register it anew"));
        run = r.ingest("a", "p2", r.specs_folder("a-new", {"A-2"}));
      }
      EXPECT_EQ(run.status, 0) << run.err;
      p2.insert("A-2");
      break;
    case WayOn::Drop:
      run = r.admin("a", {"drop-project", "p2"});
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_THAT(run.out + run.err, HasSubstr("dropped here too"));
      EXPECT_FALSE(tovik::config::open_registry(r.store("a")).get("p2").has_value());
      break;
    case WayOn::Start:
      r.booted("a", "p2");
      EXPECT_EQ(specs_in(r, "a", "p2", "dev"), p2);
      EXPECT_EQ(specs_in(r, "a", "p1", "dev"), Ids{"P1-1"});
      break;
  }
  r.ingested("a", "p3", {"P3-1"});
  r.booted("c", "p2");
  EXPECT_EQ(r.specs("c"), (Specs{{"p1", {"P1-1"}}, {"p2", p2}, {"p3", {"P3-1"}}}));
  // The other home's p2 is untouched by what the killed home did.
  run = r.ingest("b", "p2", r.specs_folder("b-2", {"NEW-2"}));
  EXPECT_EQ(run.status, 0) << run.err;
  p2.insert("NEW-2");
  r.booted("d", "p2");
  EXPECT_EQ(specs_in(r, "d", "p2", "dev"), p2);
}

INSTANTIATE_TEST_SUITE_P(Replicas, StuckRegistration,
                         ::testing::Values(WayOn::WriteAgain, WayOn::Drop, WayOn::Start), [](const auto& info) {
                           switch (info.param) {
                             case WayOn::WriteAgain: return std::string("WriteAgain");
                             case WayOn::Drop: return std::string("Drop");
                             case WayOn::Start: return std::string("Start");
                           }
                           return std::string("?");
                         });


// A first registration of p2 killed once its registry copy went out; another home takes p2 in, drops
// its only environment, and a project of another name takes the freed id. The killed home never had
// its registry base list p2, but a copy listed it from here, so its way on takes the drop as after a
// registration that was not killed: a write of the id's new project takes it over, a write of p2
// takes the drop and registers p2 anew when run again, a start serves the new project, a drop of p2
// drops it here; no way on brings the killed write back. Then every write of the home publishes,
// and a p2 another home registers anew is taken over by the next write of p2 here.
enum class IdTakenWayOn { WriteOfTheIdsProject, WriteAgain, Start, Drop };

class StuckRegistrationWhoseIdAnotherProjectTook : public ::testing::TestWithParam<IdTakenWayOn> {};

TEST_P(StuckRegistrationWhoseIdAnotherProjectTook, TakesTheDropAsAfterARegistrationThatWasNotKilled) {
  SKIP_WITHOUT_AZURITE();
  const IdTakenWayOn way = GetParam();
  Replicas r;
  Relayed relay(r.azurite);
  ASSERT_TRUE(registration_killed_and_dropped_elsewhere(r, relay));
  ASSERT_EQ(tovik::config::open_registry(r.store("a")).get("p2")->id, "002");
  r.ingested("b", "p4", {"P4-1"});
  RunResult run;
  ASSERT_EQ(tovik::config::open_registry(r.store("b")).get("p4")->id, "002");

  const std::string taken = "project 'p2' was dropped by another replica";
  Ids p2, p4 = {"P4-1"};
  switch (way) {
    case IdTakenWayOn::WriteOfTheIdsProject:
      run = r.ingest("a", "p4", r.specs_folder("a-4", {"A-4"}));
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_THAT(run.err, HasSubstr(taken + " \u2014 taken here too"));
      p4.insert("A-4");
      break;
    case IdTakenWayOn::WriteAgain:
      run = r.ingest("a", "p2", r.specs_folder("a-2", {"A-2"}));
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_THAT(run.err, HasSubstr(taken + "; it is dropped here too, and nothing was written here \u2014 run it "
                                             "again to register it anew"));
      run = r.ingest("a", "p2", r.specs_folder("a-2", {"A-2"}));
      EXPECT_EQ(run.status, 0) << run.err;
      p2.insert("A-2");
      break;
    case IdTakenWayOn::Start:
      r.booted("a", "p4");
      EXPECT_EQ(specs_in(r, "a", "p4", "dev"), p4);
      break;
    case IdTakenWayOn::Drop:
      run = r.admin("a", {"drop-project", "p2"});
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_THAT(run.out + run.err, HasSubstr("dropped here too"));
      break;
  }
  const auto registry = tovik::config::open_registry(r.store("a"));
  if (way == IdTakenWayOn::WriteAgain) {
    ASSERT_TRUE(registry.get("p2").has_value());
    EXPECT_NE(registry.get("p2")->id, "002");
  } else {
    EXPECT_FALSE(registry.get("p2").has_value());
  }
  EXPECT_EQ(specs_in(r, "a", "p1", "dev"), Ids{"P1-1"});
  r.ingested("a", "p3", {"P3-1"});
  r.booted("c", "p4");
  Specs served = {{"p1", {"P1-1"}}, {"p3", {"P3-1"}}, {"p4", p4}};
  if (way == IdTakenWayOn::WriteAgain) served["p2"] = p2;
  EXPECT_EQ(r.specs("c"), served);

  // A p2 registered (or written) elsewhere now is taken over by this home's next write of p2.
  run = r.ingest("b", "p2", r.specs_folder("b-new", {"NEW-1"}));
  EXPECT_EQ(run.status, 0) << run.err;
  run = r.ingest("a", "p2", r.specs_folder("a-3", {"A-3"}));
  EXPECT_EQ(run.status, 0) << run.err;
  p2.insert({"NEW-1", "A-3"});
  served["p2"] = p2;
  r.booted("d", "p2");
  EXPECT_EQ(r.specs("d"), served);
  EXPECT_EQ(specs_in(r, "a", "p2", "dev"), p2);
}

INSTANTIATE_TEST_SUITE_P(Replicas, StuckRegistrationWhoseIdAnotherProjectTook,
                         ::testing::Values(IdTakenWayOn::WriteOfTheIdsProject, IdTakenWayOn::WriteAgain,
                                           IdTakenWayOn::Start, IdTakenWayOn::Drop),
                         [](const auto& info) {
                           switch (info.param) {
                             case IdTakenWayOn::WriteOfTheIdsProject: return std::string("WriteOfTheIdsProject");
                             case IdTakenWayOn::WriteAgain: return std::string("WriteAgain");
                             case IdTakenWayOn::Start: return std::string("Start");
                             case IdTakenWayOn::Drop: return std::string("Drop");
                           }
                           return std::string("?");
                         });


// A project registered here while snapshots were off, or in whole mode (so no id of it was ever
// reserved), whose first publish in zone mode fails at its registry copies: nothing else happened to
// it anywhere. Every way on (a write of it again, a start, a write of another project) keeps its
// rows, and its next write publishes it: a fresh replica serves every write of it that exited 0.
enum class UnpublishedWayOn { WriteAgain, Start, WriteOfAnotherProject };
struct UnreservedCase {
  const char* registered;  // how the project was registered: "off" or "whole"
  UnpublishedWayOn way;
};
std::string way_name(UnpublishedWayOn way) {
  switch (way) {
    case UnpublishedWayOn::WriteAgain: return "WriteAgain";
    case UnpublishedWayOn::Start: return "Start";
    case UnpublishedWayOn::WriteOfAnotherProject: return "WriteOfAnotherProject";
  }
  return "?";
}
void PrintTo(const UnreservedCase& c, std::ostream* out) { *out << c.registered << "/" << way_name(c.way); }

class ProjectWithoutAReservedId : public ::testing::TestWithParam<UnreservedCase> {};

TEST_P(ProjectWithoutAReservedId, WhoseFirstRegistryCopyFailedIsNeverTakenAsDropped) {
  SKIP_WITHOUT_AZURITE();
  const auto [registered, way] = GetParam();
  Replicas r;
  Relayed relay(r.azurite);
  r.ingested("a", "p1", {"P1-1"});
  const Env unreserved = std::string(registered) == "off" ? Env{{"TOVIK_SNAPSHOT_ENABLED", std::nullopt}}
                                                           : Env{{"TOVIK_SNAPSHOT_MODE", "whole"}};
  auto run = r.ingest("a", "p3", r.specs_folder("a-L1", {"L-1"}), unreserved);
  ASSERT_EQ(run.status, 0) << run.err;
  relay.set_rule([](const Request& request) {
    const bool registry_copy = zone_write(request) && request.target.find("/zones/meta/") != std::string::npos;
    return registry_copy ? Action::Unavailable : Action::Relay;
  });
  run = r.ingest("a", "p3", r.specs_folder("a-L2", {"L-2"}),
                 {{"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()}});
  relay.set_rule({});
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_EQ(specs_in(r, "a", "p3", "dev"), (Ids{"L-1", "L-2"}));

  switch (way) {
    case UnpublishedWayOn::WriteAgain:
      break;
    case UnpublishedWayOn::Start:
      run = r.boot("a", "p1");
      EXPECT_EQ(run.status, 0) << run.err;
      break;
    case UnpublishedWayOn::WriteOfAnotherProject:
      run = r.ingest("a", "p1", r.specs_folder("a-P2", {"P1-2"}));
      EXPECT_EQ(run.status, 0) << run.err;
      break;
  }
  EXPECT_THAT(run.err, Not(HasSubstr("project 'p3' was dropped")));
  run = r.ingest("a", "p3", r.specs_folder("a-L3", {"L-3"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("project 'p3' was dropped")));
  EXPECT_EQ(specs_in(r, "a", "p3", "dev"), (Ids{"L-1", "L-2", "L-3"}));
  r.booted("c", "p3");
  EXPECT_EQ(specs_in(r, "c", "p3", "dev"), (Ids{"L-1", "L-2", "L-3"}));
}

INSTANTIATE_TEST_SUITE_P(
    Replicas, ProjectWithoutAReservedId,
    ::testing::Values(UnreservedCase{"off", UnpublishedWayOn::WriteAgain}, UnreservedCase{"off", UnpublishedWayOn::Start},
                      UnreservedCase{"off", UnpublishedWayOn::WriteOfAnotherProject},
                      UnreservedCase{"whole", UnpublishedWayOn::Start}),
    [](const auto& info) { return std::string(info.param.registered) + "_" + way_name(info.param.way); });

// The same stuck registration, whose record of listed projects was damaged meanwhile (cut short):
// it counts as empty, so nothing is taken as dropped on its word. The write of the project that took
// the id is refused and names the drop here alone, keeping p2's rows; that drop publishes nothing,
// and the write then takes the new project over; a fresh replica serves it as both homes wrote it.
TEST(Replicas, AStuckRegistrationWhoseRecordOfListedProjectsIsDamagedKeepsItsRowsUntilDroppedHere) {
  SKIP_WITHOUT_AZURITE();
  Replicas r;
  Relayed relay(r.azurite);
  ASSERT_TRUE(registration_killed_and_dropped_elsewhere(r, relay));
  const auto mark = r.store("a") / ".snapshot-listed-projects.json";
  ASSERT_TRUE(stdfs::exists(mark));
  tovik::util::fs::write_file(mark, "{\"uids\": [");
  r.ingested("b", "p4", {"P4-1"});
  const Ids held_here = specs_in(r, "a", "p2", "dev");
  ASSERT_EQ(held_here, Ids{"OLD-1"});

  auto run = r.ingest("a", "p4", r.specs_folder("a-4", {"A-4"}));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("nothing was written here"));
  EXPECT_THAT(run.err, Not(HasSubstr("was dropped by another replica")));
  EXPECT_EQ(specs_in(r, "a", "p2", "dev"), held_here);
  EXPECT_EQ(specs_in(r, "a", "p1", "dev"), Ids{"P1-1"});
  run = r.admin("a", {"drop-project", "p2"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  run = r.ingest("a", "p4", r.specs_folder("a-4", {"A-4"}));
  EXPECT_EQ(run.status, 0) << run.err;
  r.booted("c", "p4");
  EXPECT_EQ(r.specs("c"), (Specs{{"p1", {"P1-1"}}, {"p4", {"P4-1", "A-4"}}}));
}

}  // namespace killed_writers

}  // namespace
}  // namespace replicas_e2e
