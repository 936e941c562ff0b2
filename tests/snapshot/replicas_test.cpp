// Replicas sharing one container: a manifest another replica wrote meanwhile
// is never replaced unseen, a registry taken in keeps what lies in the store,
// and a project id is reserved for one project at a time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot/snapshot_homes.h"
#include "support/storage_relay.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/project_ids.h"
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
using util::log::LogCapture;
using Action = testing::StorageRelay::Action;
using Request = testing::StorageRelay::Request;

// A home of project acme whose snapshots go through a relay, so a test can let
// another replica write at a chosen request.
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
  // Another replica publishes `payload` as the specs zone's current version,
  // as it would after reading the zone's manifest: copying the version found
  // current to previous when `demote`, then the new current, then its manifest.
  void publish_as_another_replica(const Payload& payload, bool demote) const {
    const std::string base = "acme/prd/zones/specs/";
    const nlohmann::json read = home.manifest("specs");
    if (demote) home.put_blob(base + "previous.jsonl.gz", *home.blob(base + "current.jsonl.gz"));
    home.put_blob(base + "current.jsonl.gz", payload.read());
    const nlohmann::ordered_json entry = {
        {"sha", payload.sha}, {"bytes", payload.bytes}, {"created", ""}, {"content", payload.content}};
    home.put_blob(base + "manifest.json",
                  util::json::dumps(nlohmann::ordered_json{{"current", entry}, {"previous", read["current"]}}));
  }
  // Runs `write` (once) when this home's manifest write of the specs zone
  // reaches the relay, before the relay passes it on.
  void before_manifest_write(std::function<void()> write) {
    relay.set_rule([write = std::move(write), done = false](const Request& request) mutable {
      const bool manifest = request.method == "PUT" && request.target.find("/zones/specs/manifest.json") != std::string::npos;
      if (manifest && !done) {
        done = true;
        write();
      }
      return Action::Relay;
    });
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

TEST(SnapshotEmulator, ABackupNeverReplacesAManifestAnotherReplicaWroteMeanwhile) {
  SKIP_WITHOUT_AZURITE();
  RelayedHome h;
  h.specs({"first"});
  ASSERT_TRUE(backup({.zones = {"meta", "specs"}}));
  const Payload theirs = h.specs_payload({"theirs"});
  h.specs({"ours"});

  // The other replica's version lands over the one this home just uploaded,
  // and its manifest first.
  h.before_manifest_write([&] { h.publish_as_another_replica(theirs, /*demote=*/false); });
  LogCapture log(util::log::Level::Info);
  ASSERT_TRUE(backup({.zones = {"specs"}}));
  h.relay.set_rule({});
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs: another replica published it in "
                                                 "tovik-snapshots/acme/prd/zones/ meanwhile")));
  // This home's version is current, the other's previous, each in its blob.
  EXPECT_EQ(h.home.manifest("specs")["previous"]["sha"], theirs.sha);
  EXPECT_THAT(h.replica_specs(), ElementsAre("ours"));
  EXPECT_TRUE(rollback("specs"));
  EXPECT_THAT(h.home.texts("001_prd_specs"), ElementsAre("theirs"));
  EXPECT_THAT(h.replica_specs(), ElementsAre("theirs"));
}

TEST(SnapshotEmulator, ARollbackStopsWhenAnotherReplicaPublishedTheZoneMeanwhile) {
  SKIP_WITHOUT_AZURITE();
  RelayedHome h;
  h.specs({"older"});
  ASSERT_TRUE(backup({.zones = {"meta", "specs"}}));
  const Payload theirs = h.specs_payload({"theirs"});
  h.specs({"newer"});
  ASSERT_TRUE(backup({.zones = {"specs"}}));

  // While the rollback runs, another replica publishes the zone: its copy of
  // current to previous replaces the version the rollback makes live.
  h.before_manifest_write([&] { h.publish_as_another_replica(theirs, /*demote=*/true); });
  try {
    rollback("specs");
    ADD_FAILURE() << "the rollback switched a manifest another replica had replaced";
  } catch (const SnapshotError& e) {
    EXPECT_THAT(e.what(), HasSubstr("zone 'specs' was rolled back only here: another replica published it while the "
                                    "rollback ran"));
  }
  h.relay.set_rule({});
  EXPECT_THAT(h.home.texts("001_prd_specs"), ElementsAre("older"));
  // The snapshots name versions their blobs hold: every replica serves the one published.
  EXPECT_EQ(h.home.manifest("specs")["current"]["sha"], theirs.sha);
  EXPECT_THAT(h.replica_specs(), ElementsAre("theirs"));
  restore({.zones = {"specs"}});
  EXPECT_THAT(h.home.texts("001_prd_specs"), ElementsAre("theirs"));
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
