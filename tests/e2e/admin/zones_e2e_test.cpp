// Clearing a project's zones end to end: flush, reset and rollback with
// snapshots off or unable to store, from tovik-admin and from the server's
// tools.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"
#include "support/azurite.h"
#include "support/ports.h"
#include "support/storage_relay.h"
#include "tovik/util/base64.h"

namespace admin_e2e {
namespace {

TEST(AdminE2E, FlushEmptiesOneAxisUntilTheNextIngestReadsItAgain) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("bugs");
  ASSERT_EQ(h.rows("001_dev_bug_memory"), 3);
  CliRun r = h.admin({"flush", "larkspur", "--axis", "bugs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Flushed zone(s) for larkspur/dev: bugs (snapshots disabled — cleared live only)\n");
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 0);
  EXPECT_EQ(h.rows("001_dev_specs"), 7);
  EXPECT_FALSE(stdfs::exists(h.store() / "md_manifest_001_dev_bug_memory.json"));

  // The next incremental ingest re-reads the axis instead of calling it up to date.
  const CliRun again = h.run_program(kIngest, {"bugs", "--path", (h.sample() / "bugs").string(), "--project", "larkspur"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("Ingesting 3 bugs document(s)..."));
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 3);

  r = h.admin({"flush", "larkspur", "--axis", "specs", "--with-graph"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Flushed zone(s) for larkspur/dev: specs, graph (snapshots disabled — cleared live only)\n");
  EXPECT_FALSE(stdfs::exists(h.store() / "graph" / "001"));

  // An unregistered slug could share an ephemeral id with a real project: refused.
  r = h.admin({"flush", "larkspurr", "--axis", "bugs"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Project 'larkspurr' not registered.\n");
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 3);
}

TEST(AdminE2E, ResetAndRollback) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("code");
  CliRun r = h.admin({"reset", "--all"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "reset is destructive — re-run with --confirm.\n");
  EXPECT_EQ(h.admin({"reset", "--confirm"}).err, "reset needs a project <slug> or --all.\n");

  r = h.admin({"reset", "larkspur", "--confirm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Reset project 'larkspur': cleared specs, bugs, devops, graph.\n");
  EXPECT_EQ(h.rows("001_dev_specs"), 0);
  EXPECT_GT(h.rows("001_dev_code"), 0);  // the code axis is not a zone of a project reset
  EXPECT_FALSE(stdfs::exists(h.store() / "md_manifest_001_dev_specs.json"));
  EXPECT_TRUE(stdfs::exists(h.store() / "code_manifest_001_dev_code.json"));

  r = h.admin({"rollback", "larkspur", "--zone", "specs"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "rollback failed: snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)\n");

  h.ingest("devops");
  const auto devops = h.rows("001_dev_devops");
  ASSERT_GT(devops, 0);
  {
    // Snapshots asked for, but no blob storage to keep other replicas from writing the project
    // meanwhile: the command says so and fails before it clears anything.
    ScopedVar snapshots("TOVIK_SNAPSHOT_ENABLED", "1");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"flush", "larkspur", "--axis", "devops"},
                                                 std::vector<std::string>{"reset", "larkspur", "--confirm"}}) {
      r = h.admin(args);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.out, "") << args[0];
      EXPECT_EQ(r.err, "tovik-admin " + args[0] + ": error: cannot take the write lease of project 'larkspur' in "
                       "blob storage (Snapshots enabled but neither TOVIK_SNAPSHOT_CONNECTION_STRING nor "
                       "TOVIK_SNAPSHOT_ACCOUNT_URL is set.); nothing was written here, as no other replica could be "
                       "kept from writing it meanwhile\n")
          << args[0];
      EXPECT_EQ(h.rows("001_dev_devops"), devops) << args[0];
    }
    r = h.admin({"rollback", "larkspur", "--zone", "meta"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, ::testing::StartsWith("rollback failed: "));
    // Whole mode rolls no zone back, and says why before it asks blob storage for anything.
    ScopedVar whole("TOVIK_SNAPSHOT_MODE", "whole");
    r = h.admin({"rollback", "larkspur", "--zone", "devops"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "rollback failed: zone 'devops' has no previous version to roll back to in whole mode "
                     "(TOVIK_SNAPSHOT_MODE=whole): blob storage keeps the store as one archive, which the next start "
                     "restores over the local zone; nothing was changed\n");
    EXPECT_EQ(h.rows("001_dev_devops"), devops);
  }

  r = h.admin({"reset", "ignored", "--env", "prd", "--all", "--confirm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Reset ALL: wiped " + h.store().string() + " (Blob snapshots left intact).\n");
  EXPECT_FALSE(stdfs::exists(h.store()));
}

// The commands and the server tool that remove data refuse an environment the project never wrote
// to, before anything goes: a misspelt --env neither reports success nor empties the graph its
// environments share.
TEST(AdminE2E, CommandsThatRemoveDataRefuseAnEnvironmentNobodyWroteTo) {
  AdminHome h;
  h.ingest("specs");
  h.ingest("bugs");
  const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");
  ASSERT_TRUE(stdfs::exists(h.store() / "graph" / "001"));
  for (const auto& [argv, environment] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"drop-project", "larkspur", "--env", "nosuch"}, "nosuch"},
           {{"flush", "larkspur", "--axis", "bugs", "--env", "prdd"}, "prdd"},
           {{"flush", "larkspur", "--axis", "specs", "--env", "prdd", "--with-graph"}, "prdd"},
           {{"reset", "larkspur", "--env", "nosuch", "--confirm"}, "nosuch"},
           {{"reindex", "--project", "larkspur", "--env", "prdd", "--force"}, "prdd"}}) {
    const CliRun r = h.admin(argv);
    EXPECT_EQ(r.status, 2) << argv.front();
    EXPECT_EQ(r.out, "") << argv.front();
    EXPECT_EQ(r.err, "Environment '" + environment + "' of project 'larkspur' is not registered in " +
                         h.store().string() + "; registered: 'dev'.\n")
        << argv.front();
  }
  // The server's flush_axis on the environment it was started with: a failed call with the same
  // line (an environment a session chose: tests/e2e/server/checks/maintenance.mjs).
  const auto session = h.server_session("larkspur", {{"flush_axis", {{"axis", "bugs"}}}}, {"--env", "prdd"});
  const nlohmann::json& result = session.results.front();
  EXPECT_EQ(result.value("isError", false), true) << result;
  EXPECT_EQ(result["structuredContent"],
            nlohmann::json({{"error", "Environment 'prdd' of project 'larkspur' is not registered in " +
                                          h.store().string() + "; registered: 'dev'."}}))
      << result;
  EXPECT_EQ(h.rows("001_dev_specs"), 7);
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 3);
  EXPECT_TRUE(stdfs::exists(h.store() / "graph" / "001" / "graph.db"));
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);
}

// The server's writes to a zone (flush_axis, ingest_document, a direct propose_memory) through
// the real server: done when snapshots are off; with snapshots on but blob storage unreachable,
// refused before anything changes, since no other replica could be kept from writing the project
// meanwhile (also when it takes the lease call and never answers it: the refusal comes at that
// write's deadline, while reads are waited for as the storage SDKs wait);
// with blob storage refusing the upload, a failed call that says the write is only local, since
// the next start would restore the zone without it.
TEST(AdminE2E, ServerWritesFailWhenTheirZoneCannotBeStored) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  tovik::testing::StorageRelay relay(azurite);
  std::atomic<bool> stalled{false};  // the lease is taken and never answered, else versions and manifests of zones refused
  relay.set_rule([&stalled](const tovik::testing::StorageRelay::Request& request) {
    using Action = tovik::testing::StorageRelay::Action;
    if (stalled) return request.lease_action == "acquire" ? Action::Hold : Action::Relay;
    const bool zone_write = request.method == "PUT" && !request.is_lease_call() &&
                            request.target.find("/zones/") != std::string::npos;
    return zone_write ? Action::Refuse : Action::Relay;
  });
  AdminHome h;
  h.ingest("specs");
  h.ingest("bugs");
  std::string key(32, '\0');
  std::random_device random;
  for (auto& byte : key) byte = static_cast<char>(random());
  const auto blob_at = [&key](int port) {
    return "DefaultEndpointsProtocol=http;AccountName=tovikacct;AccountKey=" + tovik::util::base64::encode(key) +
           ";BlobEndpoint=http://127.0.0.1:" + std::to_string(port) + "/tovikacct;";
  };
  const std::string unreachable = blob_at(tovik::testing::closed_loopback_port());
  const nlohmann::json note = {{"doc_id", "NOTE-9"}, {"axis", "specs"}, {"title", "Returns"},
                               {"body", "Returns are refunded within 14 days."}};
  enum class Storage { Off, Unreachable, Stalled, RefusesUploads };
  const std::string no_lease = "cannot take the write lease of project 'larkspur' in blob storage (";
  const struct {
    const char* tool;
    nlohmann::json arguments;
    const char* collection;
    bool clears;  // else it adds rows
    Storage storage;
    nlohmann::json expected;  // the refusal of an unreachable storage: its start
  } cases[] = {
      {"flush_axis", {{"axis", "bugs"}}, "001_dev_bug_memory", true, Storage::Off,
       {{"flushed", "bugs"}, {"snapshot", false}, {"project", "larkspur"}, {"environment", "dev"}}},
      {"flush_axis", {{"axis", "specs"}}, "001_dev_specs", true, Storage::Unreachable, no_lease},
      {"ingest_document", {{"text", "Gift cards never expire."}, {"axis", "specs"}, {"doc_id", "NOTE-7"}},
       "001_dev_specs", false, Storage::Unreachable, no_lease},
      {"ingest_document", {{"text", "Gift cards never expire."}, {"axis", "specs"}, {"doc_id", "NOTE-7"}},
       "001_dev_specs", false, Storage::Stalled, no_lease},
      {"ingest_document", {{"text", "Gift cards never expire."}, {"axis", "specs"}, {"doc_id", "NOTE-8"}},
       "001_dev_specs", false, Storage::RefusesUploads,
       {{"error", "document 'NOTE-8' was stored only locally: its snapshot backup failed (see the server log), so a "
                  "new replica would remove it until the next backup of this home publishes it"},
        {"ingested", "NOTE-8"}, {"axis", "specs"}, {"active_project", "larkspur"}, {"snapshot", false}}},
      {"propose_memory", note, "001_dev_specs", false, Storage::RefusesUploads,
       {{"error", "memory item 'NOTE-9' was ingested only locally: its snapshot backup failed (see the server log), "
                  "so a new replica would remove it until the next backup of this home publishes it"},
        {"status", "ingested"}, {"axis", "specs"}, {"doc_id", "NOTE-9"}}},
      // Last: a flush whose publish failed stays under way, and refuses every other write until run again.
      {"flush_axis", {{"axis", "specs"}}, "001_dev_specs", true, Storage::RefusesUploads,
       {{"error", "zone 'specs' was cleared only locally: its snapshot backup failed (see the server log), so a "
                  "new replica would bring the flushed rows back; project 'larkspur' stays held by this run: every "
                  "other write of it, in any replica, is refused until you run `tovik-admin flush larkspur --axis "
                  "specs --env dev` again, which finishes it"},
        {"flushed", "specs"}, {"snapshot", false}, {"project", "larkspur"}, {"environment", "dev"}}},
  };
  ScopedVar direct("TOVIK_WRITE_BACK", "direct");
  for (const auto& c : cases) {
    const auto before = h.rows(c.collection);
    if (c.clears) {
      ASSERT_GT(before, 0) << c.tool;
    }
    const bool on = c.storage != Storage::Off;
    ScopedVar enabled("TOVIK_SNAPSHOT_ENABLED", on ? std::optional<std::string>("1") : std::nullopt);
    const std::string blob = c.storage == Storage::Unreachable ? unreachable
                                                               : relay.connection_string();
    stalled = c.storage == Storage::Stalled;
    ScopedVar connection("TOVIK_SNAPSHOT_CONNECTION_STRING", blob);
    const nlohmann::json result = h.server_tool_result("larkspur", c.tool, c.arguments);
    if (c.storage == Storage::Stalled) {
      EXPECT_THAT(result["structuredContent"].value("error", ""), HasSubstr("no complete answer within 10 s"));
    }
    if (c.storage == Storage::Unreachable || c.storage == Storage::Stalled) {
      // Refused before anything changed.
      EXPECT_TRUE(result.value("isError", false)) << c.tool;
      EXPECT_THAT(result["structuredContent"].value("error", ""), ::testing::StartsWith(c.expected.get<std::string>()))
          << c.tool;
      EXPECT_THAT(result["structuredContent"].value("error", ""),
                  ::testing::EndsWith("; nothing was written here, as no other replica could be kept from writing it "
                                      "meanwhile"))
          << c.tool;
      EXPECT_EQ(h.rows(c.collection), before) << c.tool;
      continue;
    }
    EXPECT_EQ(result.value("isError", false), c.expected.contains("error")) << c.tool;
    EXPECT_EQ(result["structuredContent"], c.expected) << c.tool;
    if (c.clears) {
      EXPECT_EQ(h.rows(c.collection), 0) << c.tool;
    } else {
      EXPECT_GT(h.rows(c.collection), before) << c.tool;
    }
  }
}

// A flush whose upload blob storage refuses clears the zone here and fails (exit 1), saying that
// it holds its project and which run lets it go: every other write is refused meanwhile, and the
// flush run again finishes it.
TEST(AdminE2E, AFlushWhoseUploadFailedHoldsItsProjectUntilItsRunAgain) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  tovik::testing::StorageRelay relay(azurite);
  AdminHome h;
  SnapshotsOn on(relay.connection_string(), "larkspur");
  h.ingest("specs");
  std::atomic<bool> refusing{true};
  relay.set_rule([&refusing](const tovik::testing::StorageRelay::Request& request) {
    using Action = tovik::testing::StorageRelay::Action;
    const bool zone_write = request.method == "PUT" && !request.is_lease_call() &&
                            request.target.find("/zones/") != std::string::npos;
    return refusing && zone_write ? Action::Refuse : Action::Relay;
  });
  const std::string line = "tovik-admin flush larkspur --axis specs --env dev";
  CliRun r = h.admin({"flush", "larkspur", "--axis", "specs"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("project 'larkspur' stays held by this run: every other write of it, in any replica, "
                               "is refused until you run `" + line + "` again, which finishes it."));
  EXPECT_EQ(h.rows("001_dev_specs"), 0);
  refusing = false;
  r = h.admin({"flush", "larkspur", "--axis", "bugs"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("is being changed by `" + line + "`"));
  r = h.admin({"flush", "larkspur", "--axis", "specs"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = h.admin({"flush", "larkspur", "--axis", "bugs"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace admin_e2e
