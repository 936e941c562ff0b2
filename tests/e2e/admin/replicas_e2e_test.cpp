// No write of a project starts from an old version of it: a replica brings in
// what another replica published since it last restored or published a zone
// (a project another home made included), also over a version of its own that
// a stopped write left unpublished (whose re-run then finishes it), and takes a
// drop another replica made, freeing its id here too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "e2e/admin/replica_homes.h"
#include "tovik/graph/sqlite_store.h"
#include "support/storage_relay.h"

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
enum class Then { Again, StartThenAgain, AgainOverwritingHeld, PromoteNothingThenAgain, RebuildGraphThenAgain };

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
// writes. A start in between serves b's version, not what a left unpublished.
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
      const auto killed = r.killed_at_hold("a", promote ? "tovik-admin" : "tovik-ingest",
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

}  // namespace
}  // namespace replicas_e2e
