// A tovik-admin command killed or cut off at a blob call (a relay in front of
// the storage emulator): a rollback loses no version of the zone, says what it
// left when it fails, and a registry it rolled back stays through the next
// start; a promotion, rename or drop whose publish did not finish stays owed,
// through the next start, until it is run again (or, for a promotion, until
// any later backup of the home).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"
#include "support/azurite.h"
#include "support/piped_child.h"
#include "support/process_state.h"
#include "support/storage_relay.h"
#include "support/operator_run.h"
#include "tovik/azure/blob_container.h"
#include "tovik/azure/connection_string.h"
#include "tovik/config/registry.h"

namespace admin_e2e {
namespace {

// Runs tovik-admin with `args` and kills it (SIGKILL) at the request the relay
// holds, and returns once the relay let that request go (so the next run is
// not taken for it). True when it died there; false when it ended before any
// was held.
bool admin_killed_at_hold(const AdminHome& h, tovik::testing::StorageRelay& relay, std::vector<std::string> args) {
  args.insert(args.begin(), kAdmin.string());
  int out = -1;
  const pid_t pid = tovik::testing::spawn_piped(args, out, h.work());
  if (pid < 0) return false;
  int status = 0;
  std::thread waiter([&] {
    ::waitpid(pid, &status, 0);
    relay.wake();
  });
  const bool held = relay.wait_for_hold();
  if (held) ::kill(pid, SIGKILL);
  waiter.join();
  ::close(out);
  if (held) {
    EXPECT_TRUE(relay.wait_for_release(std::chrono::seconds(30)));
  }
  return held && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// `argv` in the home `home` (of the same container), with `connection` to blob storage when given.
CliRun run_in_home(const AdminHome& h, const stdfs::path& home, const std::vector<std::string>& argv,
                   const std::optional<std::string>& connection = std::nullopt) {
  tovik::util::process::RunOptions options;
  options.cwd = h.work();
  options.timeout = std::chrono::minutes(5);
  options.env = {{"TOVIK_HOME", home.string()}, {"TOVIK_PERSIST_DIR", std::nullopt}};
  if (connection) options.env.emplace_back("TOVIK_SNAPSHOT_CONNECTION_STRING", *connection);
  const auto run = tovik::testing::operator_run(argv, options);
  return {run.status, run.out, run.err};
}

// Ends every lease on the container's blobs at once, as their expiry would.
void end_leases(const tovik::testing::Azurite& azurite) {
  const tovik::azure::StorageClient client(tovik::azure::parse_connection_string(azurite.connection_string()),
                                           tovik::azure::Service::Blob);
  for (const auto& blob : tovik::azure::BlobContainer(client, "tovik-snapshots").list()) {
    client.send({.method = "PUT",
                 .path = "/tovik-snapshots/" + blob.name,
                 .query = {{"comp", "lease"}},
                 .headers = {{"x-ms-lease-action", "break"}, {"x-ms-lease-break-period", "0"}}});
  }
}

// `tovik-boot true` in the home `home`: a start of that home, restoring its snapshots.
CliRun boot_home(const AdminHome& h, const stdfs::path& home) { return run_in_home(h, home, {kBoot.string(), "true"}); }

// The projects a store's registry lists, in slug order.
std::vector<std::string> registered_slugs(const stdfs::path& store) {
  const nlohmann::json registry = read_json(store / "projects.json");
  std::vector<std::string> slugs;
  for (const auto& item : registry["projects"].items()) slugs.push_back(item.key());
  return slugs;
}

// A home of larkspur whose snapshots reach a fresh storage emulator through a relay.
struct RelayedHome {
  tovik::testing::Azurite azurite;
  tovik::testing::StorageRelay relay{azurite};
  AdminHome h;
  SnapshotsOn snapshots{relay.connection_string(), "larkspur"};
};

// The same with two versions of its specs published: 7 rows, then 8.
struct TwoVersionsThroughARelay : RelayedHome {
  TwoVersionsThroughARelay() {
    h.ingest("specs");
    tovik::util::fs::atomic_write(
        h.sample() / "specs" / "notes" / "returns.md",
        "---\nid: NOTE-RETURNS\ntitle: Returns\n---\nReturns are refunded within 14 days.\n");
    h.ingest("specs");
    EXPECT_EQ(h.rows("001_dev_specs"), 8);
  }
};

// A rollback stopped anywhere (killed before a blob call, its manifest refused,
// its manifest written with the answer lost, or killed after its switch before
// it let the zone go; a failed one says that the local zone changed and how to
// finish) loses no version: this home's
// next start keeps the rows the rollback put back, a new replica serves the
// version before or after, running the rollback again finishes it (never
// undoes it), and a second rollback then undoes the first.
TEST(AdminE2E, ARollbackStoppedAnywhereLosesNoVersion) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using tovik::testing::StorageRelay;
  TwoVersionsThroughARelay home;
  auto& [azurite, relay, h, snapshots] = home;
  int replicas = 0;
  const auto replica_rows = [&] {
    const stdfs::path home = h.root() / ("replica-" + std::to_string(++replicas));
    EXPECT_EQ(boot_home(h, home).status, 0);
    return tovik::stores::LanceStore(home / "data", "001_dev_specs", tovik::stores::open_only).count_rows();
  };
  const std::vector<std::string> rollback = {"rollback", "larkspur", "--zone", "specs"};

  using Action = StorageRelay::Action;
  using Request = StorageRelay::Request;
  const auto manifest_put = [](const Request& r) {
    return r.method == "PUT" && r.target.find("/zones/specs/manifest.json") != std::string::npos &&
           !r.is_lease_call();
  };
  const struct {
    const char* label;
    StorageRelay::Rule rule;
    bool killed;   // else it fails and says so
    bool restart;  // this home starts again before the rollback is run again
  } cases[] = {
      {"killed at the download of the version it restores",
       [](const Request& r) {
         return r.method == "GET" && r.target.find("/zones/specs/previous") != std::string::npos ? Action::Hold
                                                                                               : Action::Relay;
       },
       true, true},
      {"killed at the manifest switch", [&](const Request& r) { return manifest_put(r) ? Action::Hold : Action::Relay; },
       true, true},
      {"its manifest refused", [&](const Request& r) { return manifest_put(r) ? Action::Refuse : Action::Relay; },
       false, true},
      {"its manifest written, the answer lost",
       [&](const Request& r) { return manifest_put(r) ? Action::LoseAnswer : Action::Relay; }, false, false},
      {"killed at its lease's release, after its switch",
       [manifest_put, switched = false](const Request& r) mutable {
         switched = switched || manifest_put(r);
         return switched && r.is_lease_call() ? Action::Hold : Action::Relay;
       },
       true, false},
  };
  for (const auto& c : cases) {
    relay.set_rule(c.rule);
    if (c.killed) {
      ASSERT_TRUE(admin_killed_at_hold(h, relay, rollback)) << c.label;
      // The dead command's leases end now rather than when they expire.
      end_leases(azurite);
    } else {
      // The local zone changed already: the line says so, and how to finish.
      const CliRun r = h.admin(rollback);
      EXPECT_EQ(r.status, 2) << c.label;
      EXPECT_THAT(r.err, ::testing::StartsWith("rollback failed: the local zone 'specs' already holds the version "
                                               "rolled back to, but switching its snapshots to it failed ("))
          << c.label;
      EXPECT_THAT(r.err, HasSubstr("); run the rollback again to finish it\n")) << c.label;
    }
    relay.set_rule({});
    const std::int64_t here = h.rows("001_dev_specs");
    EXPECT_THAT(here, ::testing::AnyOf(7, 8)) << c.label;
    const std::int64_t there = replica_rows();
    EXPECT_THAT(there, ::testing::AnyOf(7, 8)) << c.label;
    if (c.restart) {
      const CliRun start = boot_home(h, h.home());
      EXPECT_EQ(start.status, 0) << c.label;
      EXPECT_EQ(h.rows("001_dev_specs"), here) << c.label << start.err;
      if (here == 7 && there == 8) {
        EXPECT_THAT(start.err, HasSubstr("kept the local specs")) << c.label;
      }
    }
    if (!c.restart || there == 8) {
      const CliRun again = h.admin(rollback);
      EXPECT_EQ(again.status, 0) << c.label << again.err;
    }
    EXPECT_EQ(h.rows("001_dev_specs"), 7) << c.label;
    EXPECT_EQ(replica_rows(), 7) << c.label;
    EXPECT_EQ(h.admin(rollback).status, 0) << c.label;
    EXPECT_EQ(h.rows("001_dev_specs"), 8) << c.label;
    EXPECT_EQ(replica_rows(), 8) << c.label;
  }
}

// A registry rollback whose manifest switch is refused leaves this home's
// registry rolled back, and its next start keeps it: the registry's copies
// under other projects' prefixes (newer, without the project the rollback
// brought back) never replace it. Running the rollback again finishes it.
TEST(AdminE2E, AStartKeepsTheRegistryOfAStoppedRollbackOverEveryOtherCopy) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using tovik::testing::StorageRelay;
  RelayedHome relayed;
  AdminHome& h = relayed.h;
  StorageRelay& relay = relayed.relay;
  for (const std::string project : {"larkspur", "gamma", "heron"}) h.ingest("specs", project);
  // heron dropped, and the registry without it published under every prefix the registry lists.
  ASSERT_EQ(h.admin({"drop-project", "heron"}).status, 0);
  h.ingest("specs");
  const auto projects = [&] { return registered_slugs(h.store()); };
  ASSERT_THAT(projects(), ::testing::ElementsAre("gamma", "larkspur"));

  relay.set_rule([](const StorageRelay::Request& r) {
    return r.method == "PUT" && r.target.find("/larkspur/dev/zones/meta/manifest.json") != std::string::npos &&
                   !r.is_lease_call()
               ? StorageRelay::Action::Refuse
               : StorageRelay::Action::Relay;
  });
  const std::vector<std::string> rollback = {"rollback", "larkspur", "--zone", "meta"};
  const CliRun stopped = h.admin(rollback);
  relay.set_rule({});
  EXPECT_EQ(stopped.status, 2) << stopped.err;
  ASSERT_THAT(projects(), ::testing::ElementsAre("gamma", "heron", "larkspur"));

  const CliRun start = boot_home(h, h.home());
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_THAT(start.err, HasSubstr("kept the local meta (a rollback had not finished)"));
  EXPECT_THAT(start.err, Not(HasSubstr("the registry was restored from")));
  EXPECT_THAT(projects(), ::testing::ElementsAre("gamma", "heron", "larkspur"));

  const CliRun again = h.admin(rollback);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(projects(), ::testing::ElementsAre("gamma", "heron", "larkspur"));
}

// A rollback and another replica's ingest of the same project take turns: the
// ingest started while the rollback holds the project writes after it, from
// the version rolled back to, which stays as previous; every start then
// serves the ingest's version.
TEST(AdminE2E, ARollbackAndAnotherReplicasBackupOfTheZoneTakeTurns) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using tovik::testing::StorageRelay;
  TwoVersionsThroughARelay home;
  auto& [azurite, relay, h, snapshots] = home;

  // Another replica of the same container, straight to the service.
  const stdfs::path other = h.root() / "other";
  const auto in_other = [&](const std::vector<std::string>& argv) {
    const CliRun run = run_in_home(h, other, argv, azurite.connection_string());
    EXPECT_EQ(run.status, 0) << run.err;
  };
  in_other({kBoot.string(), "true"});
  const stdfs::path more = h.root() / "more-specs";
  stdfs::create_directories(more);
  tovik::util::fs::write_file(more / "ADR-9.md", "# ADR-9 Published meanwhile\n\nBy another replica.\n");

  using Action = StorageRelay::Action;
  std::jthread ingest;
  relay.set_rule([&](const StorageRelay::Request& r) {
    if (!ingest.joinable() && r.method == "PUT" && r.target.find("/zones/specs/manifest.json") != std::string::npos &&
        !r.is_lease_call()) {
      ingest = std::jthread(
          [&] { in_other({kIngest.string(), "specs", "--path", more.string(), "--project", "larkspur"}); });
    }
    return Action::Relay;
  });
  const std::vector<std::string> rollback = {"rollback", "larkspur", "--zone", "specs"};
  const CliRun r = h.admin(rollback);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.rows("001_dev_specs"), 7);
  relay.set_rule({});  // after the rule's last run
  ASSERT_TRUE(ingest.joinable());
  ingest.join();

  const auto rows_after_boot = [&](const stdfs::path& home) {
    EXPECT_EQ(boot_home(h, home).status, 0);
    return tovik::stores::LanceStore(home / "data", "001_dev_specs", tovik::stores::open_only).count_rows();
  };
  EXPECT_EQ(rows_after_boot(h.root() / "replica"), 8);
  EXPECT_EQ(rows_after_boot(h.home()), 8);
  EXPECT_EQ(h.admin(rollback).status, 0);
  EXPECT_EQ(h.rows("001_dev_specs"), 7);
}

// Runs `argv` (with `input` on its standard input) in `h`'s home and kills it
// (SIGKILL) at the request the relay holds. True when it died there.
bool killed_at_hold(const AdminHome& h, tovik::testing::StorageRelay& relay, std::vector<std::string> argv,
                    std::optional<std::string> input = std::nullopt) {
  const stdfs::path pid_file = h.root() / "killed.pid";
  stdfs::remove(pid_file);
  // The shell writes its pid, then runs the program in its place under the same pid.
  argv.insert(argv.begin(), {"/bin/sh", "-c", R"(echo $$ > "$0" && exec "$@")", pid_file.string()});
  tovik::util::process::RunOptions options;
  options.cwd = h.work();
  options.timeout = std::chrono::minutes(5);
  options.stdin_data = std::move(input);
  bool killed = false;
  options.cancelled = [&] {
    if (killed || !relay.holding()) return false;
    if (const auto pid = tovik::testing::written_pid(pid_file)) killed = ::kill(std::stoi(*pid), SIGKILL) == 0;
    return false;
  };
  const auto run = tovik::testing::operator_run(argv, options);
  return killed && run.status == -SIGKILL;
}

// Which versions of a project's specs a store serves: the sample's, with the
// note its second ingest added ("+returns"), with what another replica
// ingested ("+adr9").
std::string served_in(const stdfs::path& store, const std::string& project) {
  const auto record = tovik::config::open_registry(store).get(project);
  if (!record) return "unregistered";
  const auto ids =
      tovik::stores::LanceStore(store, record->id + "_dev_specs", tovik::stores::open_only).doc_ids();
  const auto has = [&ids](const std::string& part) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return id.find(part) != std::string::npos; });
  };
  return std::string(has("US-101") ? "sample" : "none") + (has("NOTE-RETURNS") ? "+returns" : "") +
         (has("ADR-9") ? "+adr9" : "");
}

// A rollback killed after its start, at any point up to the end of its run
// (before its switch; after it, at the release of its zone or of its
// project), then run again once its leases ended and this home started again
// (tovik-boot), through tovik-admin or the server's rollback_zone (also the
// other road than the one it was killed on). Alone, the run again finishes
// it, or does it when it stopped before its switch. With another replica's
// writes between (exit 0), the run again changes nothing of what they
// published: this home and a new replica serve it. The run again says what it
// found; a deliberate rollback after it works as ever.
TEST(AdminE2E, ARollbackRunAgainAfterAStartNeverUndoesItNorWhatAnotherReplicaPublished) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using tovik::testing::StorageRelay;
  using Action = StorageRelay::Action;
  using Request = StorageRelay::Request;
  enum class Stop { AtSwitch, AtZoneRelease, AtProjectRelease };
  const auto stopping_at = [](Stop stop, const std::string& project) -> StorageRelay::Rule {
    return [stop, project, switched = false](const Request& r) mutable {
      const bool manifest = r.target.find("/" + project + "/dev/zones/specs/manifest.json") != std::string::npos;
      const bool manifest_put = manifest && r.method == "PUT" && !r.is_lease_call();
      if (stop == Stop::AtSwitch) return manifest_put ? Action::Hold : Action::Relay;
      if (switched && r.is_lease_call()) {
        const bool leased_project = r.target.find("/_project-writers/" + project) != std::string::npos;
        if ((stop == Stop::AtZoneRelease && manifest) || (stop == Stop::AtProjectRelease && leased_project)) {
          return Action::Hold;
        }
      }
      switched = switched || manifest_put;
      return Action::Relay;
    };
  };
  // What comes once the leases ended, before this home starts again.
  enum class Between { Nothing, OtherIngests, OtherIngestsAndRollsBack };
  enum class Road { Admin, Server };
  // What the rollback run then says: it rolled the zone back, it found that done, or it refused.
  enum class Then { RolledBack, Already, Refused };
  const struct {
    const char* label;
    Stop stop;
    Between between;
    Road killed;  // the road the rollback was killed on
    Road again;   // ... and the one it is run again by
    Then then;
    std::string served;  // what this home and a new replica serve after the run again
    std::string after;   // ... and this home after a deliberate rollback then
  } cases[] = {
      {"killed before its switch", Stop::AtSwitch, Between::Nothing, Road::Admin, Road::Admin, Then::RolledBack,
       "sample", "sample+returns"},
      {"killed before its switch, another replica's ingest between", Stop::AtSwitch, Between::OtherIngests,
       Road::Server, Road::Server, Then::Refused, "sample+returns+adr9", "sample+returns"},
      {"killed before its switch, another replica's ingest and its rollback between", Stop::AtSwitch,
       Between::OtherIngestsAndRollsBack, Road::Admin, Road::Server, Then::Refused, "sample+returns",
       "sample+returns+adr9"},
      {"killed after its switch", Stop::AtZoneRelease, Between::Nothing, Road::Server, Road::Admin, Then::Already,
       "sample", "sample+returns"},
      {"killed after its switch, another replica's ingest between", Stop::AtZoneRelease, Between::OtherIngests,
       Road::Admin, Road::Server, Then::Already, "sample+adr9", "sample"},
      {"killed at its project's release", Stop::AtProjectRelease, Between::Nothing, Road::Admin, Road::Admin,
       Then::Already, "sample", "sample+returns"},
      {"killed at its project's release, another replica's ingest between", Stop::AtProjectRelease,
       Between::OtherIngests, Road::Server, Road::Server, Then::Already, "sample+adr9", "sample"},
  };
  // One deployment; each case rolls back a project of its own, its specs published twice.
  RelayedHome deployment;
  auto& [azurite, relay, h, snapshots] = deployment;
  const stdfs::path more = h.root() / "more-specs";
  stdfs::create_directories(more);
  tovik::util::fs::write_file(more / "ADR-9.md", "# ADR-9 Published meanwhile\n\nBy another replica.\n");
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string project = "rb" + std::to_string(++number);
    const ScopedVar scope("TOVIK_PROJECT", project);
    const stdfs::path specs = h.root() / ("specs-" + project);
    stdfs::copy(h.sample() / "specs", specs, stdfs::copy_options::recursive);
    const auto ingest_here = [&] {
      const CliRun r = h.run_program(kIngest, {"specs", "--path", specs.string(), "--project", project});
      ASSERT_EQ(r.status, 0) << r.err;
    };
    ingest_here();
    tovik::util::fs::atomic_write(
        specs / "notes" / "returns.md",
        "---\nid: NOTE-RETURNS\ntitle: Returns\n---\nReturns are refunded within 14 days.\n");
    ingest_here();
    ASSERT_EQ(served_in(h.store(), project), "sample+returns");
    const stdfs::path other = h.root() / ("other-" + project);
    const auto in_other = [&](const std::vector<std::string>& argv) {
      const CliRun run = run_in_home(h, other, argv, azurite.connection_string());
      ASSERT_EQ(run.status, 0) << run.err;
    };
    in_other({kBoot.string(), "true"});

    relay.set_rule(stopping_at(c.stop, project));
    if (c.killed == Road::Server) {
      ASSERT_TRUE(killed_at_hold(h, relay, {kServer.string(), "--project", project},
                                 AdminHome::tool_call_lines("rollback_zone", {{"zone", "specs"}})));
    } else {
      ASSERT_TRUE(killed_at_hold(h, relay, {kAdmin.string(), "rollback", project, "--zone", "specs"}));
    }
    relay.set_rule({});
    end_leases(azurite);
    const std::vector<std::string> more_specs = {"specs", "--path", more.string(), "--project", project};
    const std::vector<std::string> rollback = {"rollback", project, "--zone", "specs"};
    if (c.between == Between::OtherIngests || c.between == Between::OtherIngestsAndRollsBack) {
      std::vector<std::string> ingest = more_specs;
      ingest.insert(ingest.begin(), kIngest.string());
      in_other(ingest);
    }
    if (c.between == Between::OtherIngestsAndRollsBack) {
      std::vector<std::string> undo = rollback;
      undo.insert(undo.begin(), kAdmin.string());
      in_other(undo);
    }
    const CliRun start = boot_home(h, h.home());
    ASSERT_EQ(start.status, 0) << start.err;

    if (c.again == Road::Server) {
      const auto result = h.server_tool_result(project, "rollback_zone", {{"zone", "specs"}});
      EXPECT_EQ(result.value("isError", false), c.then == Then::Refused) << result;
      const auto& content = result["structuredContent"];
      if (c.then == Then::Refused) {
        EXPECT_THAT(content.value("error", ""), ::testing::StartsWith("zone 'specs' was not rolled back: ")) << result;
      } else {
        EXPECT_EQ(content.value("rolled_back", ""), "specs") << result;
        EXPECT_EQ(content.contains("already"), c.then == Then::Already) << result;
      }
    } else {
      const CliRun again = h.admin(rollback);
      EXPECT_EQ(again.status, c.then == Then::Refused ? 2 : 0) << again.err;
      if (c.then == Then::Refused) {
        EXPECT_THAT(again.err, ::testing::StartsWith("rollback failed: zone 'specs' was not rolled back: "));
      } else if (c.then == Then::Already) {
        EXPECT_THAT(again.out, ::testing::StartsWith("Zone 'specs' was rolled back already: ")) << again.err;
      } else {
        EXPECT_EQ(again.out, "Rolled back zone 'specs' to its previous version.\n") << again.err;
      }
    }
    EXPECT_EQ(served_in(h.store(), project), c.served);
    const stdfs::path fresh = h.root() / ("fresh-" + project);
    ASSERT_EQ(boot_home(h, fresh).status, 0);
    EXPECT_EQ(served_in(fresh / "data", project), c.served);

    const CliRun deliberate = h.admin(rollback);
    EXPECT_EQ(deliberate.status, 0) << deliberate.err;
    EXPECT_EQ(deliberate.out, "Rolled back zone 'specs' to its previous version.\n");
    EXPECT_EQ(served_in(h.store(), project), c.after);
  }
}

// A promotion whose backup failed is owed and its proposal stays pending: this
// home's next start keeps what it promoted, running it again promotes and
// publishes that (the proposal then moves to the promoted folder), and so does
// the backup of any other writer of the home; a new replica then serves it.
TEST(AdminE2E, APromotionWhosePublishFailedIsPublishedByItsRerunOrAnyLaterBackup) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using tovik::testing::StorageRelay;
  RelayedHome relayed;
  AdminHome& h = relayed.h;
  StorageRelay& relay = relayed.relay;
  h.ingest("specs");
  const auto served = [&](const stdfs::path& home, const std::string& id) {
    const CliRun start = boot_home(h, home);
    EXPECT_EQ(start.status, 0) << start.err;
    return tovik::stores::LanceStore(home / "data", "001_dev_specs", tovik::stores::open_only)
        .list({.where = nlohmann::ordered_json{{"doc_id", id}}})
        .size();
  };
  const auto promoted_only_here = [&](const std::string& id) {
    const stdfs::path pending = h.store() / "write_back" / "pending" / "specs";
    stdfs::create_directories(pending);
    tovik::util::fs::atomic_write(pending / (id + ".json"), R"({"id": ")" + id + R"(", "body": "Coupons stack twice."})");
    // Blob storage takes the writer's lease but no write of a zone.
    relay.set_rule([](const StorageRelay::Request& r) {
      const bool zone_write = r.method == "PUT" && !r.is_lease_call() && r.target.find("/zones/") != std::string::npos;
      return zone_write ? StorageRelay::Action::Refuse : StorageRelay::Action::Relay;
    });
    const CliRun r = h.admin({"promote-memory"});
    relay.set_rule({});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "promoted specs/" + id + "\nPromoted 1 pending item(s).\n");
    EXPECT_THAT(r.err, HasSubstr("1 promoted item(s) were stored only locally: its snapshot backup failed"));
  };
  const std::string publishes_it = "snapshot: publishing zone specs of larkspur/dev, which this home owes ";

  promoted_only_here("MEM-1");
  EXPECT_EQ(served(h.home(), "MEM-1"), 1u);
  const stdfs::path proposal = h.store() / "write_back" / "pending" / "specs" / "MEM-1.json";
  EXPECT_TRUE(stdfs::exists(proposal));
  const CliRun again = h.admin({"promote-memory"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "promoted specs/MEM-1\nPromoted 1 pending item(s).\n");
  EXPECT_THAT(again.err, HasSubstr("snapshot: backed up zone specs"));
  EXPECT_FALSE(stdfs::exists(proposal));
  EXPECT_EQ(served(h.root() / "replica-1", "MEM-1"), 1u);

  promoted_only_here("MEM-2");
  const CliRun other = h.run_program(kIngest, {"bugs", "--path", (h.sample() / "bugs").string(), "--project", "heron"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_THAT(other.err, HasSubstr(publishes_it));
  EXPECT_EQ(served(h.root() / "replica-2", "MEM-2"), 1u);
}

// A drop killed after it published its registry but before it freed its
// project's id is finished by its run again: the id's reservation goes, and the
// next project registered takes the id. A reservation of a project that a
// registry copy lists (another home's, never known here) stays.
TEST(AdminE2E, ADropKilledBeforeItFreesItsIdIsFinishedByItsRerun) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using tovik::testing::StorageRelay;
  RelayedHome relayed;
  AdminHome& h = relayed.h;
  StorageRelay& relay = relayed.relay;
  const tovik::azure::BlobContainer service(
      tovik::azure::StorageClient(tovik::azure::parse_connection_string(relayed.azurite.connection_string()),
                                  tovik::azure::Service::Blob),
      "tovik-snapshots");
  const auto reserved = [&](const std::string& id) { return service.get("_project-ids/" + id + ".json").has_value(); };
  h.ingest("specs");          // larkspur, id 001
  h.ingest("bugs", "wren");   // id 002
  ASSERT_TRUE(reserved("002"));

  relay.set_rule([](const StorageRelay::Request& r) {
    return r.method == "DELETE" && r.target.find("/_project-ids/") != std::string::npos ? StorageRelay::Action::Hold
                                                                                        : StorageRelay::Action::Relay;
  });
  ASSERT_TRUE(admin_killed_at_hold(h, relay, {"drop-project", "wren"}));
  relay.set_rule({});
  EXPECT_EQ(registered_slugs(h.store()), std::vector<std::string>{"larkspur"});
  EXPECT_TRUE(reserved("002"));

  const CliRun again = h.admin({"drop-project", "wren"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Dropped project 'wren': its drop is published now.\n");
  EXPECT_FALSE(reserved("002"));
  h.ingest("specs", "finch");
  EXPECT_EQ(read_json(h.store() / "projects.json")["projects"]["finch"]["id"], "002");

  // Another home registers heron, which this home never knew: a drop of it here frees nothing.
  const CliRun other =
      run_in_home(h, h.root() / "other",
                  {kIngest.string(), "specs", "--path", (h.sample() / "specs").string(), "--project", "heron"},
                  relayed.azurite.connection_string());
  ASSERT_EQ(other.status, 0) << other.err;
  ASSERT_TRUE(reserved("003"));
  const CliRun unknown = h.admin({"drop-project", "heron"});
  EXPECT_EQ(unknown.status, 2) << unknown.err;
  EXPECT_THAT(unknown.err, HasSubstr("Project 'heron' not registered."));
  EXPECT_TRUE(reserved("003"));
}

// A rename or a drop stopped after its local change (killed, or its publish
// refused) is owed: this home's next start keeps it rather than undo it,
// running the command again finishes it, and a new replica then shows it.
TEST(AdminE2E, ARenameOrADropStoppedAfterItsLocalChangeIsFinishedByItsRerun) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using tovik::testing::StorageRelay;
  using Action = StorageRelay::Action;
  using Request = StorageRelay::Request;
  RelayedHome relayed;
  AdminHome& h = relayed.h;
  StorageRelay& relay = relayed.relay;
  h.ingest("specs");           // larkspur, id 001
  h.ingest("bugs", "wren");    // id 002
  h.ingest("specs", "finch");  // id 003
  const std::int64_t finch_specs = h.rows("003_dev_specs");
  ASSERT_GT(finch_specs, 0);

  const struct {
    std::vector<std::string> command;
    StorageRelay::Rule rule;
    bool killed;  // else it fails and says so
    std::vector<std::string> registered;
    std::string finished;  // what running it again prints
  } cases[] = {
      // Its snapshots go to the new name by copies and its id's reservation
      // is renamed; its first read after that is the publish of the registry.
      {{"rename-project", "finch", "heron"},
       [renamed = false](const Request& r) mutable {
         renamed = renamed || (r.method == "PUT" && r.target.find("/_project-ids/") != std::string::npos);
         return renamed && r.method == "GET" && r.target.find("/_project-ids/") == std::string::npos ? Action::Hold
                                                                                                      : Action::Relay;
       },
       true,
       {"heron", "larkspur", "wren"},
       "Renamed 'finch' → 'heron' (id=003, storage prefix unchanged).\n"},
      {{"drop-project", "wren"},
       [](const Request& r) {
         const bool registry_write = r.method == "PUT" && r.target.find("/zones/meta/") != std::string::npos;
         return registry_write ? Action::Refuse : Action::Relay;
       },
       false,
       {"heron", "larkspur"},
       "Dropped project 'wren': its drop is published now.\n"},
  };
  stdfs::path replica;
  for (const auto& c : cases) {
    const std::string& label = c.command.front();
    relay.set_rule(c.rule);
    if (c.killed) {
      ASSERT_TRUE(admin_killed_at_hold(h, relay, c.command)) << label;
    } else {
      const CliRun r = h.admin(c.command);
      EXPECT_EQ(r.status, 1) << label << r.err;
      EXPECT_THAT(r.err, HasSubstr(" was dropped only locally: its snapshot backup failed")) << label;
    }
    relay.set_rule({});
    EXPECT_EQ(registered_slugs(h.store()), c.registered) << label;

    const CliRun start = boot_home(h, h.home());
    EXPECT_EQ(start.status, 0) << label << start.err;
    EXPECT_THAT(start.err, HasSubstr("kept the local meta (its publish from here is owed)")) << label;
    EXPECT_EQ(registered_slugs(h.store()), c.registered) << label;

    const CliRun again = h.admin(c.command);
    EXPECT_EQ(again.status, 0) << label << again.err;
    EXPECT_EQ(again.out, c.finished) << label;
    replica = h.root() / ("replica-" + label);
    EXPECT_EQ(boot_home(h, replica).status, 0) << label;
    EXPECT_EQ(registered_slugs(replica / "data"), c.registered) << label;
  }
  EXPECT_EQ(tovik::stores::LanceStore(replica / "data", "003_dev_specs", tovik::stores::open_only).count_rows(),
            finch_specs);
}

}  // namespace
}  // namespace admin_e2e
