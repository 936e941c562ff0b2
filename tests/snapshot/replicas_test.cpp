// Replicas sharing one container: a manifest another replica wrote meanwhile
// is never replaced unseen, a registry taken in keeps what lies in the store,
// and a project id is reserved for one project at a time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "snapshot/snapshot_homes.h"
#include "support/storage_relay.h"
#include "support/time_bounds.h"
#include "tovik/azure/errors.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/holds.h"
#include "tovik/snapshot/project_ids.h"
#include "tovik/snapshot/project_write.h"
#include "tovik/snapshot/registry_base.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/spool.h"
#include "tovik/snapshot/zones.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using util::log::LogCapture;
using Action = testing::StorageRelay::Action;
using Request = testing::StorageRelay::Request;

// A home of project acme whose snapshots go through a relay, so a test can let
// another writer act at a chosen request.
struct RelayedHome {
  RelayedHome() : relay(home.azurite) {
    home.env.set("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
    home.register_project();
  }
  // The local specs become `texts`.
  void specs(const std::vector<std::string>& texts) const {
    stores::LanceStore(home.persist(), "001_prd_specs", 3).clear_zone();
    home.put_rows("001_prd_specs", texts);
  }
  // The specs payload of `texts`, which the local specs hold afterwards.
  Payload specs_payload(const std::vector<std::string>& texts) const {
    specs(texts);
    return build_zone_payload(home.settings(), "specs");
  }
  // Runs `act` (once) when this home's write of `blob` (a name below the
  // specs zone, "manifest.json" or "current.jsonl.gz") reaches the relay,
  // before the relay passes it on; lease calls are not writes.
  void before_write_of(const std::string& blob, std::function<void()> act) {
    const std::string written = "/zones/specs/" + blob;
    relay.set_rule([written, act = std::move(act), done = false](const Request& request) mutable {
      const bool write = request.method == "PUT" && request.target.find(written) != std::string::npos &&
                         !request.is_lease_call();
      if (write && !done) {
        done = true;
        act();
      }
      return Action::Relay;
    });
  }
  // Two versions of the specs published: "older", then "newer".
  void publish_two_versions() const {
    specs({"older"});
    ASSERT_TRUE(backup({.zones = {"meta", "specs"}}));
    specs({"newer"});
    ASSERT_TRUE(backup({.zones = {"specs"}}));
  }
  // The specs a new replica restores.
  std::vector<std::string> replica_specs() const {
    auto replica = home.replica();
    restore({.zones = {"meta", "specs"}});
    return StoreHome::texts_in(config::load_settings().persist_dir, "001_prd_specs");
  }

  EmulatorHome home;
  testing::StorageRelay relay;
};

// Registry texts of the projects acme (id 001) and beta (id 002).
std::string registry_of(const std::string& projects) { return "{\"projects\": {" + projects + "}, \"version\": 1}"; }
const std::string kAcme = R"("acme": {"id": "001", "created": "t", "environments": ["prd"], "uid": "ua"})";
const std::string kBeta = R"("beta": {"id": "002", "created": "t", "environments": ["prd"], "uid": "ub"})";

// The home lists and last knew acme and beta; blob storage holds `copy` as the registry.
void knows_acme_and_beta(RelayedHome& relayed, const std::string& copy) {
  util::fs::atomic_write(relayed.home.persist() / "projects.json", registry_of(kAcme + ", " + kBeta));
  RegistryBase(relayed.home.persist()).save(registry_of(kAcme + ", " + kBeta));
  relayed.home.publish_raw("meta", copy);
}

// A writer that does not take the zone's lease (an older installation) and
// writes while a backup runs: its switch is refused, and the versions it wrote
// over are found changed, so the backup reads the zone again and keeps the
// version the manifest named as previous.
TEST(SnapshotEmulator, ABackupNeverReplacesAVersionAnotherWriterWroteMeanwhile) {
  SKIP_WITHOUT_AZURITE();
  RelayedHome h;
  h.specs({"first"});
  ASSERT_TRUE(backup({.zones = {"meta", "specs"}}));
  const auto first = h.home.manifest("specs")["current"];
  const Payload theirs = h.specs_payload({"theirs"});
  h.specs({"ours"});

  const std::string base = "acme/prd/zones/specs/";
  h.before_write_of("current.jsonl.gz", [&] {
    h.home.put_blob(base + "previous.jsonl.gz", *h.home.blob(base + "current.jsonl.gz"));
    h.home.put_blob(base + "current.jsonl.gz", theirs.read());
    EXPECT_THROW(h.home.put_blob(base + "manifest.json", "{}"), azure::BlobLeaseRefused);
  });
  LogCapture log(util::log::Level::Info);
  ASSERT_TRUE(backup({.zones = {"specs"}}));
  h.relay.set_rule({});
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs: another replica published it in "
                                                 "tovik-snapshots/acme/prd/zones/ meanwhile")));
  // This home's version is current, the one its manifest named before is previous, each in its blob.
  EXPECT_EQ(h.home.manifest("specs")["previous"], first);
  EXPECT_EQ(sha(*h.home.blob(base + "previous.jsonl.gz")), first["sha"]);
  EXPECT_THAT(h.replica_specs(), ElementsAre("ours"));
  EXPECT_TRUE(rollback("specs"));
  EXPECT_THAT(h.home.texts("001_prd_specs"), ElementsAre("first"));
  EXPECT_THAT(h.replica_specs(), ElementsAre("first"));
}

// Another writer's backup of a zone that a rollback is switching waits for
// the rollback, then finds a version it did not start from: it publishes
// nothing over the version rolled back to, and its own stays owed.
TEST(SnapshotEmulator, ABackupWaitsForARollbackOfItsZoneAndPublishesNothingOverIt) {
  SKIP_WITHOUT_AZURITE();
  RelayedHome h;
  h.publish_two_versions();

  // Another home, straight to the service, with rows of its own in a store that outlives its settings.
  const testing::TempDir other_store;
  SnapshotOptions theirs{.zones = {"specs"}};
  {
    auto replica = h.home.replica();
    replica->set("TOVIK_PERSIST_DIR", other_store.path().string());
    ASSERT_TRUE(restore({.zones = {"meta", "specs"}}));
    theirs.cfg = SnapshotConfig::from_env();
    theirs.settings = config::load_settings();
    stores::LanceStore(theirs.settings->persist_dir, "001_prd_specs", 3).clear_zone();
    StoreHome::put_rows_into(theirs.settings->persist_dir, "001_prd_specs", {"theirs"});
  }

  // It backs up while the rollback holds the zone, which lets its switch
  // through once the backup waits for it.
  LogCapture log(util::log::Level::Info);
  std::jthread other;
  bool other_backed_up = false;
  h.before_write_of("manifest.json", [&] {
    other = std::jthread([&] { other_backed_up = backup(theirs); });
    const auto waiting = [&] {
      for (const auto& message : log.messages()) {
        if (message.find("is being written by another writer") != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(tovik::testing::wait_until(waiting, std::chrono::minutes(1), std::chrono::milliseconds(100)));
  });
  EXPECT_TRUE(rollback("specs"));
  other.join();
  h.relay.set_rule({});
  EXPECT_FALSE(other_backed_up);
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: backup of zone specs failed: another replica published "
                                                 "it in tovik-snapshots/acme/prd/zones/ since this home last restored "
                                                 "or published it")));
  EXPECT_THAT(h.home.texts("001_prd_specs"), ElementsAre("older"));
  EXPECT_THAT(h.replica_specs(), ElementsAre("older"));
  EXPECT_TRUE(rollback("specs"));
  EXPECT_THAT(h.home.texts("001_prd_specs"), ElementsAre("newer"));
  EXPECT_THAT(h.replica_specs(), ElementsAre("newer"));
}

// A zone whose lease another writer holds is neither published nor rolled
// back: the writer waits a bounded time, then fails that zone in one line
// saying so, never as "another replica published it", and changes nothing.
TEST(SnapshotEmulator, AZoneAnotherWriterHoldsIsNeitherPublishedNorRolledBack) {
  SKIP_WITHOUT_AZURITE();
  RelayedHome h;
  h.publish_two_versions();
  h.specs({"local"});
  const std::string manifest = "acme/prd/zones/specs/manifest.json";
  const auto before = std::pair{h.home.blob(manifest), h.home.blob("acme/prd/zones/specs/current.jsonl.gz")};

  const azure::BlobContainer service(
      azure::StorageClient(azure::parse_connection_string(h.home.azurite.connection_string()), azure::Service::Blob),
      "tovik-snapshots");
  const std::string other = service.acquire_lease(manifest, std::chrono::seconds(60));
  SnapshotConfig cfg = SnapshotConfig::from_env();
  cfg.lease_patience = std::chrono::seconds(2);
  LogCapture log(util::log::Level::Info);
  EXPECT_FALSE(backup({.zones = {"specs"}, .cfg = cfg}));
  EXPECT_THAT(log.messages(),
              Contains(HasSubstr("snapshot: zone specs in tovik-snapshots/acme/prd/zones/ is being written by another "
                                 "writer \u2014 waiting for it (up to 2 s).")));
  EXPECT_THAT(log.messages(),
              Contains(HasSubstr("snapshot: backup of zone specs failed: another writer holds it (a backup or a "
                                 "rollback of tovik-snapshots/acme/prd/zones/ in another process or replica), and did "
                                 "not let it go within 2 s")));
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("published it"))));
  EXPECT_EQ(std::pair(h.home.blob(manifest), h.home.blob("acme/prd/zones/specs/current.jsonl.gz")), before);

  EXPECT_THAT([&] { rollback("specs", {.cfg = cfg}); },
              ::testing::ThrowsMessage<SnapshotError>(
                  ::testing::StartsWith("zone 'specs' was not rolled back: another writer holds it")));
  EXPECT_THAT(h.home.texts("001_prd_specs"), ElementsAre("local"));
  EXPECT_EQ(std::pair(h.home.blob(manifest), h.home.blob("acme/prd/zones/specs/current.jsonl.gz")), before);

  service.release_lease(manifest, other);
  EXPECT_TRUE(backup({.zones = {"specs"}, .cfg = cfg}));
  EXPECT_THAT(h.replica_specs(), ElementsAre("local"));
}

// A restore reads each zone while it holds it, so no writer replaces the
// version its manifest names meanwhile; a zone writers keep for longer than it
// waits is given up in one line saying that other replicas kept publishing it
// (never an integrity mismatch) and held. A zone without a manifest has no
// version to hold: it is read as it is, and nothing is written for it; so is
// a zone this identity may only read.
TEST(SnapshotEmulator, ARestoreGivesUpAZoneWritersKeepAndSaysSo) {
  SKIP_WITHOUT_AZURITE();
  RelayedHome h;
  EmulatorHome& home = h.home;
  home.put_rows("001_prd_specs", {"published"});
  ASSERT_TRUE(backup({.zones = {"meta", "specs"}}));
  home.put_blob("acme/prd/zones/bugs/current.jsonl.gz", build_zone_payload(home.settings(), "specs").read());
  const std::string manifest = "acme/prd/zones/specs/manifest.json";
  const azure::BlobContainer service(
      azure::StorageClient(azure::parse_connection_string(home.azurite.connection_string()), azure::Service::Blob),
      "tovik-snapshots");
  const std::string other = service.acquire_lease(manifest, std::chrono::seconds(60));

  auto replica = home.replica();
  SnapshotConfig cfg = SnapshotConfig::from_env();
  cfg.lease_patience = std::chrono::seconds(2);
  const config::Settings settings = config::load_settings();
  LogCapture log(util::log::Level::Info);
  EXPECT_TRUE(restore({.zones = {"meta", "specs", "bugs"}, .cfg = cfg}));
  EXPECT_THAT(log.messages(),
              Contains("snapshot: zone specs in tovik-snapshots/acme/prd/zones/ is being written by another writer "
                       "\u2014 waiting for it (up to 2 s)."));
  EXPECT_THAT(log.messages(),
              Contains("snapshot: restore of zone specs failed: other replicas kept publishing it: another writer held "
                       "it in tovik-snapshots/acme/prd/zones/ and did not let it go within 2 s, so no version of it "
                       "could be read whole"));
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("integrity mismatch"))));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: restored zone bugs")));
  EXPECT_FALSE(home.blob("acme/prd/zones/bugs/manifest.json"));
  EXPECT_TRUE(Holds(settings.persist_dir).get("tovik-snapshots/acme/prd/zones/", "specs"));

  service.release_lease(manifest, other);
  EXPECT_TRUE(restore({.zones = {"specs"}, .cfg = cfg}));
  EXPECT_THAT(StoreHome::texts_in(settings.persist_dir, "001_prd_specs"), ElementsAre("published"));
  EXPECT_FALSE(Holds(settings.persist_dir).get("tovik-snapshots/acme/prd/zones/", "specs"));

  // An identity that may not lease (it may only read) reads the zone as it is.
  h.relay.set_rule([](const Request& request) { return request.is_lease_call() ? Action::Refuse : Action::Relay; });
  replica->set("TOVIK_SNAPSHOT_CONNECTION_STRING", h.relay.connection_string());
  EXPECT_TRUE(restore({.zones = {"specs"}}));
  h.relay.set_rule({});
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs in tovik-snapshots/acme/prd/zones/ cannot be "
                                                 "held while it is read (")));
  EXPECT_THAT(StoreHome::texts_in(settings.persist_dir, "001_prd_specs"), ElementsAre("published"));
}

// A rollback whose hold on the zone ended before its switch (another writer
// took the lease) fails saying the local zone changed and how to finish it,
// not that another replica published the zone; run again, it finishes.
TEST(SnapshotEmulator, ARollbackThatLostTheZoneSaysHowToFinish) {
  SKIP_WITHOUT_AZURITE();
  RelayedHome h;
  h.publish_two_versions();
  const std::string manifest = "acme/prd/zones/specs/manifest.json";
  const azure::StorageClient service(azure::parse_connection_string(h.home.azurite.connection_string()),
                                     azure::Service::Blob);
  const auto lease_call = [&](util::http::Headers headers) {
    return service.send({.method = "PUT",
                         .path = "/tovik-snapshots/" + manifest,
                         .query = {{"comp", "lease"}},
                         .headers = std::move(headers)});
  };
  std::string taken;
  h.before_write_of("manifest.json", [&] {
    lease_call({{"x-ms-lease-action", "break"}, {"x-ms-lease-break-period", "0"}});
    taken = lease_call({{"x-ms-lease-action", "acquire"}, {"x-ms-lease-duration", "60"}})
                .header("x-ms-lease-id")
                .value_or("");
  });
  try {
    rollback("specs");
    ADD_FAILURE() << "a rollback switched a zone another writer holds";
  } catch (const SnapshotError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("the local zone 'specs' already holds the version rolled back to, "
                                                "but switching its snapshots to it failed ("));
    EXPECT_THAT(e.what(), ::testing::EndsWith("; run the rollback again to finish it"));
    EXPECT_THAT(e.what(), Not(HasSubstr("published")));
  }
  h.relay.set_rule({});
  // The other writer lets the zone go (a restore would wait for it too).
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(lease_call({{"x-ms-lease-action", "release"}, {"x-ms-lease-id", taken}}).status, 200);
  EXPECT_THAT(h.home.texts("001_prd_specs"), ElementsAre("older"));
  EXPECT_THAT(h.replica_specs(), ElementsAre("newer"));

  EXPECT_TRUE(rollback("specs"));
  EXPECT_THAT(h.home.texts("001_prd_specs"), ElementsAre("older"));
  EXPECT_THAT(h.replica_specs(), ElementsAre("older"));
}

// A registry copy whose version is missing takes nothing: the backup of the
// registry fails there and leaves the copy as it was, rather than publish this
// home's changes over an empty one (which would drop every project it lists).
TEST(SnapshotEmulator, ARegistryCopyThatCannotBeReadTakesNothingAndStaysAsItWas) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  ASSERT_TRUE(backup({.zones = {"meta"}}));
  {
    // Another home registers gamma: the copy lists acme and gamma.
    auto replica = home.replica();
    ASSERT_TRUE(restore({.zones = {"meta"}}));
    replica->set("TOVIK_PROJECT", "gamma");
    EXPECT_EQ(project_id(config::load_settings(), /*auto_register=*/true), "002");
    ASSERT_TRUE(backup({.zones = {"meta"}}));
  }
  const std::string copy = "acme/prd/zones/meta/";
  ASSERT_THAT(*home.blob(copy + "current.tgz"), HasSubstr("\"gamma\""));
  home.delete_blob(copy + "current.tgz");
  const auto manifest = home.blob(copy + "manifest.json");
  const auto previous = home.blob(copy + "previous.tgz");

  // This home registers beta (gamma holds id 002), and backs its registry up.
  home.env.set("TOVIK_PROJECT", "beta");
  EXPECT_EQ(project_id(config::load_settings(), /*auto_register=*/true), "003");
  home.env.set("TOVIK_PROJECT", "acme");
  LogCapture log(util::log::Level::Info);
  EXPECT_FALSE(backup({.zones = {"meta"}}));
  EXPECT_THAT(log.messages(),
              Contains("snapshot: backup of zone meta failed: the registry copy in tovik-snapshots/acme/prd/zones/ "
                       "cannot be read (its manifest names a version that is not in blob storage): what was changed "
                       "here is not merged into it, and it is kept as it is"));
  EXPECT_EQ(home.blob(copy + "manifest.json"), manifest);
  EXPECT_EQ(home.blob(copy + "current.tgz"), std::nullopt);
  EXPECT_EQ(home.blob(copy + "previous.tgz"), previous);
}

// A registry copy read while another replica publishes it can look torn (its
// version replaced between the reads of its manifest and of that version): it
// is read again, and this home's changes go onto the copy the other replica
// made rather than the backup refusing it as unreadable.
TEST(SnapshotEmulator, ARegistryCopyPublishedWhileItIsReadIsReadAgain) {
  SKIP_WITHOUT_AZURITE();
  RelayedHome h;
  ASSERT_TRUE(backup({.zones = {"meta"}}));
  h.home.env.set("TOVIK_PROJECT", "beta");
  EXPECT_EQ(project_id(config::load_settings(), /*auto_register=*/true), "002");
  h.home.env.set("TOVIK_PROJECT", "acme");

  const std::string base = "acme/prd/zones/meta/";
  const auto acme = config::open_registry(h.home.persist()).get("acme");
  ASSERT_TRUE(acme);
  const config::ProjectRecord gamma{.id = "003", .slug = "gamma", .created = "2025-05-01T10:00:00Z",
                                    .environments = {"prd"}};
  const std::string theirs = config::registry_file_text({*acme, gamma});
  const nlohmann::json their_entry = {{"sha", sha(theirs)}, {"bytes", theirs.size()}, {"created", ""}};
  h.relay.set_rule([&, done = false](const Request& request) mutable {
    if (!done && request.method == "GET" && request.target.find("/zones/meta/current.tgz") != std::string::npos) {
      done = true;
      const auto named = h.home.manifest("meta")["current"];
      h.home.put_blob(base + "previous.tgz", *h.home.blob(base + "current.tgz"));
      h.home.put_blob(base + "current.tgz", theirs);
      h.home.put_blob(base + "manifest.json",
                      util::json::dumps(nlohmann::json{{"current", their_entry}, {"previous", named}}));
    }
    return Action::Relay;
  });
  LogCapture log(util::log::Level::Info);
  EXPECT_TRUE(backup({.zones = {"meta"}}));
  h.relay.set_rule({});
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("cannot be read"))));
  const auto copy = config::parse_registry_file(*h.home.blob(base + "current.tgz"));
  std::vector<std::string> slugs;
  for (const auto& record : copy) slugs.push_back(record.slug);
  EXPECT_THAT(slugs, ElementsAre("acme", "beta", "gamma"));
  EXPECT_EQ(h.home.manifest("meta")["previous"]["sha"], their_entry["sha"]);
}

// No registry publish drops a project the copy lists unless this home dropped
// or renamed it: beta, made here and dropped since, is not alpha, made on
// another home at the same second under the same id.
TEST(SnapshotEmulator, ARegistryBackupKeepsAProjectTheCopyListsAndThisHomeNeverHad) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  const auto project = [](const std::string& slug, const std::string& id) {
    return config::ProjectRecord{.id = id, .slug = slug, .created = "2025-05-01T10:00:00Z", .environments = {"prd"}};
  };
  const std::string copy = config::registry_file_text({project("acme", "001"), project("alpha", "002")});
  home.publish_raw("meta", copy);
  stdfs::create_directories(home.persist());
  util::fs::write_file(home.persist() / ".snapshot-registry-base.json",
                       config::registry_file_text({project("acme", "001"), project("beta", "002")}));
  util::fs::write_file(home.persist() / "projects.json", config::registry_file_text({project("acme", "001")}));

  EXPECT_TRUE(backup({.zones = {"meta"}}));
  EXPECT_EQ(home.blob("acme/prd/zones/meta/current.tgz"), copy);
}

// A restore that asks blob storage whether a project this home last knew was
// dropped elsewhere ends when it is stopped, also while that read is never answered.
TEST(SnapshotEmulator, AStopEndsARestoreAskingWhetherAProjectWasDroppedElsewhere) {
  SKIP_WITHOUT_AZURITE();
  RelayedHome relayed;
  // This home last knew beta; the copy in blob storage lists it no more.
  knows_acme_and_beta(relayed, registry_of(kAcme));
  relayed.relay.set_rule([](const Request& request) {
    return request.target.find("/_project-ids/") != std::string::npos ? Action::Hold : Action::Relay;
  });

  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::jthread restoring([&] {
    restore_home({.stop = stop.get_token()});
    ended = true;
  });
  const auto wait_for = [](const std::function<bool()>& done) {
    return tovik::testing::wait_until(done, std::chrono::minutes(1), std::chrono::milliseconds(20));
  };
  ASSERT_TRUE(wait_for([&] { return relayed.relay.holding(); })) << "the restore reads beta's reservation";
  stop.request_stop();
  // Well below what the retries of a read wait for a silent service.
  EXPECT_TRUE(wait_for([&] { return ended.load(); }));
}

// A restore that cannot tell whether a project the copy lacks was dropped
// elsewhere takes nothing in and keeps the registry it last knew as its base,
// so the restore after storage answers again still takes the drop.
TEST(SnapshotEmulator, ARestoreThatCannotTellWhetherAProjectWasDroppedElsewhereTakesTheDropLater) {
  SKIP_WITHOUT_AZURITE();
  RelayedHome relayed;
  knows_acme_and_beta(relayed, registry_of(kAcme));
  const auto listed = [&](const std::string& slug) {
    return config::open_registry(relayed.home.persist()).get(slug).has_value();
  };
  const auto known = [&](const std::string& slug) {
    const auto base = RegistryBase(relayed.home.persist()).load();
    return std::any_of(base.begin(), base.end(), [&](const auto& record) { return record.slug == slug; });
  };

  relayed.relay.set_rule([](const Request& request) {
    return request.target.find("/_project-ids/") != std::string::npos ? Action::Unavailable : Action::Relay;
  });
  restore_home();
  EXPECT_TRUE(listed("beta"));
  EXPECT_TRUE(known("beta")) << "the copy was taken as known without telling whether beta was dropped";

  relayed.relay.set_rule([](const Request&) { return Action::Relay; });
  restore_home();
  EXPECT_FALSE(listed("beta"));
  EXPECT_TRUE(listed("acme"));
}

// A write asks only about its own project: another project's reservation that
// cannot be read refuses nothing (nor fails its backup), and the written project's own, when its copy
// lacks it, refuses the write in one line saying that nothing was written.
TEST(SnapshotEmulator, AWriteIsRefusedOnlyWhenItsOwnProjectsReservationCannotBeRead) {
  SKIP_WITHOUT_AZURITE();
  const struct {
    std::string copy;
    std::string unreadable;
    std::string refusal;  // empty: the write begins
  } cases[] = {
      {registry_of(kAcme), "/_project-ids/002", ""},
      {registry_of(kBeta), "/_project-ids/001", "nothing was written here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unreadable);
    RelayedHome relayed;
    knows_acme_and_beta(relayed, c.copy);
    relayed.relay.set_rule([&c](const Request& request) {
      return request.target.find(c.unreadable) != std::string::npos ? Action::Unavailable : Action::Relay;
    });
    std::string refusal;
    try {
      ProjectWrite::begin({.pair = relayed.home.settings(), .cfg = SnapshotConfig::from_env(), .zones = {"specs"}});
    } catch (const WriteRefused& e) {
      refusal = e.what();
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_THAT(refusal, HasSubstr(c.refusal));
    }
    EXPECT_TRUE(config::open_registry(relayed.home.persist()).get("acme").has_value());
    if (!c.refusal.empty()) continue;
    // Its backup publishes too, and the drop is still found once storage answers.
    EXPECT_TRUE(backup({.zones = {"meta"}}));
    relayed.relay.set_rule([](const Request&) { return Action::Relay; });
    restore({.zones = {"meta"}});
    EXPECT_FALSE(config::open_registry(relayed.home.persist()).get("beta").has_value());
    EXPECT_TRUE(config::open_registry(relayed.home.persist()).get("acme").has_value());
  }
}

// The registry of a replica that restores while its store holds rows of a
// project the restored copy lacks keeps that project, and refuses a copy that
// gives its id to another.
TEST(ZonePayloads, ARestoredRegistryKeepsEveryProjectWhoseRowsLieHere) {
  StoreHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"kept"});
  const auto copy = [](const std::string& projects) {
    return "{\"projects\": {" + projects + "}, \"version\": 1}";
  };
  const std::string other = "\"beta\": {\"id\": \"002\", \"created\": \"t\", \"environments\": [\"dev\"]}";

  apply_zone_payload(home.settings(), "meta", copy(other));
  const auto installed = config::open_registry(home.persist()).projects();
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed[0].slug, "acme");
  EXPECT_EQ(installed[0].environments, std::vector<std::string>{"prd"});
  EXPECT_EQ(installed[1].slug, "beta");
  // What the copy held is what this home last restored: what it publishes of its registry is measured from there.
  EXPECT_EQ(util::fs::read_file(home.persist() / ".snapshot-registry-base.json"), copy(other));

  const std::string registered = util::fs::read_file(home.persist() / "projects.json");
  const std::string taken = "\"gamma\": {\"id\": \"001\", \"created\": \"t\", \"environments\": [\"dev\"]}";
  EXPECT_THAT([&] { apply_zone_payload(home.settings(), "meta", copy(taken)); },
              ::testing::ThrowsMessage<PayloadError>(HasSubstr("project 'acme' (id 001) was kept here, as its tables "
                                                               "hold rows, but the other registry gives id 001 to "
                                                               "project 'gamma'")));
  EXPECT_EQ(util::fs::read_file(home.persist() / "projects.json"), registered);
}

// Ids are reserved where the registry copies share them, outside every
// pair's place: one project holds an id at a time, the same slug registered
// in another home is the same project, a rename moves the reservation's name
// with the project, and only the project that holds an id releases it.
TEST(SnapshotEmulator, AProjectIdIsReservedForOneProjectAtATime) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  const auto project = [](const std::string& slug, const std::string& uid) {
    return config::ProjectRecord{.id = "007", .slug = slug, .created = "t", .uid = uid};
  };
  const auto alpha = project("alpha", "ua"), beta = project("beta", "ub"), alpha_elsewhere = project("alpha", "uz");
  enum class Step { Reserve, Release, RenameToGamma };
  const struct {
    const char* label;
    Step step;
    config::ProjectRecord record;
    std::optional<std::string> identity;  // what a reservation gives
    std::optional<std::string> holder;    // the slug the reservation names afterwards
  } steps[] = {
      {"a free id", Step::Reserve, alpha, "ua", "alpha"},
      {"its own reservation", Step::Reserve, alpha, "ua", "alpha"},
      {"held by another project", Step::Reserve, beta, std::nullopt, "alpha"},
      {"the same slug registered in another home", Step::Reserve, alpha_elsewhere, "ua", "alpha"},
      {"released by a project that does not hold it", Step::Release, beta, std::nullopt, "alpha"},
      {"renamed with its project", Step::RenameToGamma, alpha, std::nullopt, "gamma"},
      {"the old slug is another project now", Step::Reserve, alpha_elsewhere, std::nullopt, "gamma"},
      {"released by its project", Step::Release, project("gamma", "ua"), std::nullopt, std::nullopt},
      {"free again", Step::Reserve, beta, "ub", "beta"},
  };
  const SnapshotConfig cfg = SnapshotConfig::from_env();
  ASSERT_EQ(project_id_blob(cfg, "007"), "_project-ids/007.json");
  for (const auto& s : steps) {
    switch (s.step) {
      case Step::Reserve:
        EXPECT_EQ(reserve_project_id(cfg, s.record), s.identity) << s.label;
        break;
      case Step::Release:
        release_project_id(cfg, s.record);
        break;
      case Step::RenameToGamma:
        rename_project_id(cfg, s.record, "gamma");
        break;
    }
    const auto held = home.blob("_project-ids/007.json");
    EXPECT_EQ(held ? std::optional<std::string>(util::json::loads(*held)["slug"].get<std::string>()) : std::nullopt,
              s.holder)
        << s.label;
  }

  // Under a fixed prefix the ids are that prefix's.
  home.env.set("TOVIK_SNAPSHOT_PREFIX", "team/shared");
  const SnapshotConfig fixed = SnapshotConfig::from_env();
  EXPECT_EQ(reserve_project_id(fixed, alpha), "ua");
  EXPECT_TRUE(home.blob("team/shared/_project-ids/007.json"));
  // Whole mode keeps none; unreachable storage is an error that names the id and the project.
  home.env.set("TOVIK_SNAPSHOT_MODE", "whole");
  EXPECT_FALSE(project_id_claim());
  home.env.set("TOVIK_SNAPSHOT_MODE", "zone");
  home.env.set("TOVIK_SNAPSHOT_CONNECTION_STRING", home.unreachable());
  EXPECT_THAT([&] { reserve_project_id(SnapshotConfig::from_env(), beta); },
              ::testing::ThrowsMessage<SnapshotError>(
                  HasSubstr("cannot reserve the id 007 of project 'beta' in blob storage (")));
}

}  // namespace
}  // namespace tovik::snapshot
