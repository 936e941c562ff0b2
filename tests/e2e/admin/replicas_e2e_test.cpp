// No write of a project starts from an old version of it: a replica brings in
// what another replica published since it last restored or published a zone
// (a project another home made included), refuses when it owes a version of
// its own, and takes a drop another replica made, freeing its id here too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/admin/replica_homes.h"
#include "support/storage_relay.h"

namespace replicas_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Ids = std::set<std::string>;
using Relayed = tovik::testing::StorageRelay;

#define SKIP_WITHOUT_AZURITE() \
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)"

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
// zone meanwhile. The home's next write is refused, naming the zone, and
// publishes nothing over that replica's version, until it publishes its own
// over it on purpose.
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
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("tovik-ingest specs: error: zone specs of p/dev: this home owes blob storage a "
                                 "version of it that was never published, and another replica published it in "
                                 "tovik-snapshots/p/dev/zones/ since this home last restored or published it; either "
                                 "would overwrite the other, so nothing was written here"));
  EXPECT_EQ(r.specs("b")["p"], (Ids{"A-1", "B-1"}));
  r.booted("c", "p");
  EXPECT_EQ(r.specs("c")["p"], (Ids{"A-1", "A-2"}));

  // Published over it on purpose: b's version goes out.
  run = r.ingest("b", "p", r.specs_folder("b-2", {"B-2"}), {}, {"--overwrite-held-snapshots"});
  ASSERT_EQ(run.status, 0) << run.err;
  r.booted("d", "p");
  EXPECT_EQ(r.specs("d")["p"], (Ids{"A-1", "B-1", "B-2"}));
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
