// tovik-boot end to end: the real wrapper prepares the store and becomes the wrapped command;
// tovik-admin is a stub script on PATH that records its calls or hangs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "support/azurite.h"
#include "support/build_paths.h"
#include "support/every_credential.h"
#include "support/stopped_run.h"
#include "support/storage_relay.h"
#include "support/temp_dir.h"
#include "support/operator_run.h"
#include "support/ports.h"
#include "tovik/authz/grant.h"
#include "tovik/azure/blob_container.h"
#include "tovik/authz/service.h"
#include "tovik/authz/table_store.h"
#include "tovik/config/registry.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/peer_calls.h"
#include "tovik/util/process.h"

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A home folder, a bin folder with a stub tovik-admin, and the variables a boot reads.
class BootHome {
 public:
  BootHome() {
    stdfs::create_directories(root_ / "bin");
    stdfs::create_directories(root_ / "work");
    write_admin("echo \"$*\" >> \"" + (root_ / "admin.log").string() + "\"\nexit 2\n");
  }

  void write_admin(const std::string& body) const {
    std::ofstream(root_ / "bin" / "tovik-admin") << "#!/bin/sh\n" << body;
    stdfs::permissions(root_ / "bin" / "tovik-admin", stdfs::perms::owner_all);
  }
  void remove_admin() const { stdfs::remove(root_ / "bin" / "tovik-admin"); }
  std::string admin_log() const {
    return stdfs::exists(root_ / "admin.log") ? tovik::util::fs::read_file(root_ / "admin.log") : "";
  }
  stdfs::path home() const { return root_ / "home"; }

  tovik::util::process::RunResult boot(std::vector<std::string> args,
                                       std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
    args.insert(args.begin(), (tovik::testing::apps_dir() / "tovik-boot").string());
    return tovik::testing::operator_run(args, options(std::move(env)));
  }
  // How boot() runs it: in its work folder, with a PATH of its bin folder and its own home.
  tovik::util::process::RunOptions options(
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
    tovik::util::process::RunOptions options;
    options.cwd = root_ / "work";
    options.timeout = std::chrono::minutes(2);
    options.env = {{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                   {"TOVIK_HOME", home().string()},
                   {"HOME", (root_ / "user").string()},
                   {"TOVIK_PERSIST_DIR", std::nullopt},
                   {"TOVIK_PROJECT", std::nullopt},
                   {"TOVIK_SNAPSHOT_ENABLED", std::nullopt},
                   {"TOVIK_BOOT_REBUILD_GRAPH", std::nullopt},
                   {"TOVIK_SEED_HELP", std::nullopt},
                   {"TOVIK_LOG_LEVEL", std::nullopt}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return options;
  }
  stdfs::path scratch() const { return root_.path(); }

  // A start of project acme that restores from, and seeds a key's grant in, blob and table storage
  // at `endpoint` (a test port), its storage calls given `storage_seconds`; the command it wraps
  // echoes "started". `timeout` bounds the whole run.
  tovik::util::process::RunResult start_with_storage_at(const std::string& endpoint, int storage_seconds,
                                                        std::chrono::seconds timeout) const {
    const std::string connection = "DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey=a2V5;"
                                   "BlobEndpoint=" + endpoint + ";TableEndpoint=" + endpoint + ";";
    auto run_options = options({{"TOVIK_PROJECT", "acme"},
                                {"TOVIK_SNAPSHOT_ENABLED", "1"},
                                {"TOVIK_SNAPSHOT_CONNECTION_STRING", connection},
                                {"TOVIK_AUTHZ_AUTOSEED", "1"},
                                {"TOVIK_AUTHZ_CONNECTION_STRING", connection},
                                {"TOVIK_AUTHZ_ACCOUNT_URL", std::nullopt},
                                {"TOVIK_API_KEYS", tovik::authz::new_key()},
                                {"TOVIK_BOOT_STORAGE_TIMEOUT", std::to_string(storage_seconds)}});
    run_options.timeout = timeout;
    return tovik::testing::operator_run(
        {(tovik::testing::apps_dir() / "tovik-boot").string(), "sh", "-c", "echo started"}, run_options);
  }

 private:
  tovik::testing::TempDir root_;
};

TEST(Boot, WithoutACommandItStopsBeforeAnyStep) {
  BootHome h;
  const auto r = h.boot({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ERROR:tovik.boot:tovik-boot: no command to exec. Usage: tovik-boot <cmd> [args...]\n");
  EXPECT_FALSE(stdfs::exists(h.home()));
}

TEST(Boot, HelpPrintsTheUsageAndTouchesNothing) {
  BootHome h;
  for (const char* flag : {"--help", "-h"}) {
    const auto r = h.boot({flag}, {{"TOVIK_LOG_LEVEL", "LOUD"}});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_THAT(r.out, ::testing::StartsWith("usage: tovik-boot <command> [args...]\n")) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  EXPECT_FALSE(stdfs::exists(h.home()));
}

TEST(Boot, BecomesTheCommandWithItsArguments) {
  BootHome h;
  const auto r = h.boot({"sh", "-c", "echo \"$PPID|$0|$1\"", "first", "second arg"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The command's parent is this test: the wrapper replaced itself instead of starting a child.
  EXPECT_EQ(r.out, std::to_string(::getpid()) + "|first|second arg\n");
  EXPECT_THAT(tovik::util::fs::read_file(h.home() / ".env"), HasSubstr("TOVIK_PERSIST_DIR="));
  EXPECT_EQ(h.admin_log(), "");
}

// The boot takes SIGINT and SIGTERM itself while it prepares; the command it becomes gets them as
// a command started on its own would, not blocked. The command reads its own mask: a shell would
// clear it first.
TEST(Boot, TheCommandGetsTheStopSignals) {
  BootHome h;
  const auto r = h.boot({"grep", "SigBlk", "/proc/self/status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string mask = r.out.substr(r.out.find(':') + 1);
  const unsigned long long blocked = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(blocked & ((1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1))), 0ULL) << r.out;
}

TEST(Boot, StepsThatFailOrHangAreLoggedAndTheCommandStillRuns) {
  BootHome h;
  h.write_admin("case \"$1\" in rebuild-graph) exec sleep 30;; esac\necho \"$*\" >> \"" +
                (h.home().parent_path() / "admin.log").string() + "\"\nexit 2\n");
  const auto r = h.boot({"sh", "-c", "echo started"}, {{"TOVIK_BOOT_REBUILD_GRAPH", "1"},
                                                        {"TOVIK_BOOT_GRAPH_TIMEOUT", " 1 "},
                                                        {"TOVIK_SEED_HELP", "yes"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "started\n");
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.boot:tovik-boot: rebuilding graph from restored /data ...\n"));
  EXPECT_THAT(r.err, HasSubstr("ERROR:tovik.boot:tovik-boot: graph rebuild skipped (Command 'tovik-admin "
                               "rebuild-graph --force' timed out after 1 seconds) \u2014 continuing.\n"));
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.boot:tovik-boot: seeding the tovik-help corpus ...\n"));
  EXPECT_EQ(h.admin_log(), "seed-help\n");  // its status 2 is not reported
  EXPECT_THAT(r.err, Not(HasSubstr("seed-help skipped")));
}

// A stop while a step's tovik-admin runs ends that child at once, not at its time-out, and the
// boot with status 0 and its stopped line; the command is not started.
TEST(Boot, AStopDuringAStepEndsItsChildAndTheBoot) {
  BootHome h;
  h.write_admin("echo \"waiting in $1\"\nexec sleep 300\n");
  auto options = h.options({{"TOVIK_SEED_HELP", "1"}});
  options.timeout = std::chrono::seconds(60);
  const std::vector<std::string> args = {(tovik::testing::apps_dir() / "tovik-boot").string(), "sh", "-c",
                                         "echo started"};
  const auto stopped = tovik::testing::run_and_stop_at(args, options, "waiting in seed-help", h.scratch());
  EXPECT_TRUE(stopped.signalled) << stopped.result.err;
  EXPECT_FALSE(stopped.result.timed_out) << stopped.result.err;
  EXPECT_EQ(stopped.result.status, 0) << stopped.result.err;
  EXPECT_THAT(stopped.result.err, HasSubstr("INFO:tovik.boot:tovik-boot: stopped; 'sh' was not started.\n"));
  EXPECT_THAT(stopped.result.err, Not(HasSubstr("seed-help skipped")));
  EXPECT_THAT(stopped.result.out, Not(HasSubstr("started")));
}

TEST(Boot, DisabledGraphLayerSuppressesTheRebuildAndMissingAdminIsASkippedStep) {
  BootHome h;
  auto r = h.boot({"true"}, {{"TOVIK_BOOT_REBUILD_GRAPH", "yes"}, {"TOVIK_GRAPH_ENABLED", "false"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(h.admin_log(), "");
  EXPECT_THAT(r.err, Not(HasSubstr("graph")));

  h.remove_admin();
  r = h.boot({"true"}, {{"TOVIK_SEED_HELP", "1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("ERROR:tovik.boot:tovik-boot: seed-help skipped ("));
  EXPECT_THAT(r.err, HasSubstr("tovik-admin"));
}

TEST(Boot, UnusableSettingsLevelOrCommandEndWithStatusOne) {
  BootHome h;
  auto r = h.boot({"true"}, {{"TOVIK_BOOT_REBUILD_GRAPH", "1"}, {"TOVIK_PROJECT", "Not A Slug"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("TOVIK_PROJECT"));
  EXPECT_EQ(h.admin_log(), "");

  r = h.boot({"true"}, {{"TOVIK_LOG_LEVEL", "LOUD"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("TOVIK_LOG_LEVEL"));

  r = h.boot({"no-such-command-here", "x"}, {{"TOVIK_SEED_HELP", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(h.admin_log(), "seed-help\n");
  EXPECT_THAT(r.err, HasSubstr("cannot execute 'no-such-command-here'"));
}

// Each child of the boot holds only what its job signs in with, a table over the children and the
// ways snapshots reach blob storage: the rebuild (a writer that extracts with a model) and the
// seeding (a writer without one) what the snapshots use, the Azure CLI of the credential chain
// nothing. What they print of a credential reaches the container log masked. The command the boot
// becomes (the server) is no child: it holds every credential given to the boot.
TEST(Boot, EachChildHoldsOnlyWhatItsJobSignsInWithAndWhatItSaysIsMasked) {
  const tovik::testing::EveryCredentialSet credentials;
  BootHome h;
  const stdfs::path listings = h.home().parent_path();
  h.write_admin("env > \"" + listings.string() + "/$1.env\"\n" + credentials.print_all() + "\n" +
                credentials.print_all() + " >&2\n");
  // The CLI is reached only when the chain's own sources fail: the identity endpoint leads nowhere.
  std::ofstream(listings / "bin" / "az") << "#!/bin/sh\nenv > '" << (listings / "az.env").string() << "'\n"
                                         << credentials.print_all() << " >&2\nexit 1\n";
  stdfs::permissions(listings / "bin" / "az", stdfs::perms::owner_all);

  const std::set<std::string> models = {"TOVIK_GHMODELS_TOKEN", "GH_TOKEN", "GITHUB_TOKEN", "TOVIK_AZURE_OPENAI_KEY",
                                        "AZURE_OPENAI_API_KEY"};
  const std::set<std::string> identity = {"AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE", "IDENTITY_ENDPOINT",
                                          "IDENTITY_HEADER"};
  const auto with = [](std::set<std::string> some, const std::set<std::string>& more) {
    some.insert(more.begin(), more.end());
    return some;
  };
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const struct {
    const char* boot;
    Env env;
    std::set<std::string> rebuild, seed;
    bool cli_ran;
  } cases[] = {
      {"snapshots through a connection string",
       {{"TOVIK_SNAPSHOT_ENABLED", "1"}},
       with(models, {"TOVIK_SNAPSHOT_CONNECTION_STRING"}),
       {"TOVIK_SNAPSHOT_CONNECTION_STRING"},
       false},
      {"snapshots through the Azure identity",
       {{"TOVIK_SNAPSHOT_ENABLED", "1"},
        {"TOVIK_SNAPSHOT_CONNECTION_STRING", std::nullopt},
        {"TOVIK_SNAPSHOT_ACCOUNT_URL", "http://127.0.0.1:9/acct"},
        {"IDENTITY_ENDPOINT", "http://127.0.0.1:9/identity"}},
       with(models, identity),
       identity,
       true},
      {"no snapshots, deterministic graph", {{"TOVIK_GRAPH_AGENTIC_MODEL", ""}}, {}, {}, false},
  };
  for (const auto& c : cases) {
    Env env = {{"TOVIK_BOOT_REBUILD_GRAPH", "1"}, {"TOVIK_SEED_HELP", "1"}, {"TOVIK_PROJECT", "acme"},
               {"AZURE_TENANT_ID", std::nullopt}, {"AZURE_CLIENT_ID", std::nullopt}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    stdfs::remove(listings / "az.env");
    const auto r = h.boot({"sh", "-c", "env > \"$0\"", (listings / "command.env").string()}, env);
    EXPECT_EQ(r.status, 0) << c.boot << "\n" << r.err;
    EXPECT_EQ(credentials.held(tovik::util::fs::read_file(listings / "rebuild-graph.env")), c.rebuild) << c.boot;
    EXPECT_EQ(credentials.held(tovik::util::fs::read_file(listings / "seed-help.env")), c.seed) << c.boot;
    ASSERT_EQ(stdfs::exists(listings / "az.env"), c.cli_ran) << c.boot << "\n" << r.err;
    if (c.cli_ran) {
      EXPECT_EQ(credentials.held(tovik::util::fs::read_file(listings / "az.env")), std::set<std::string>{}) << c.boot;
    }
    EXPECT_THAT(r.out, HasSubstr("[REDACTED]\n")) << c.boot;
    EXPECT_THAT(r.err, HasSubstr("[REDACTED]\n")) << c.boot;
    std::set<std::string> unset;
    for (const auto& [name, value] : c.env) {
      if (!value) unset.insert(name);
    }
    EXPECT_EQ(credentials.leaked_in(r.out + r.err, unset), "") << c.boot;
    std::set<std::string> given;
    for (const auto& name : credentials.names()) {
      if (!unset.contains(name)) given.insert(name);
    }
    EXPECT_EQ(credentials.held(tovik::util::fs::read_file(listings / "command.env")), given) << c.boot;
  }
}

// Runs `publish` in the home at `origin`, of project acme registered in env dev, whose snapshots go
// to `azurite`: another replica publishing what a boot restores.
void publish_from(const tovik::testing::Azurite& azurite, const stdfs::path& origin,
                  const std::function<void()>& publish) {
  using tovik::util::env::ScopedVar;
  ScopedVar home("TOVIK_HOME", origin.string());
  ScopedVar persist("TOVIK_PERSIST_DIR", std::nullopt);
  ScopedVar project("TOVIK_PROJECT", "acme");
  ScopedVar enabled("TOVIK_SNAPSHOT_ENABLED", "1");
  ScopedVar connection("TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string());
  auto registry = tovik::config::open_registry(origin / "data");
  registry.ensure("acme");
  registry.add_environment("acme", "dev");
  registry.save();
  publish();
}

// Publishes project acme from `origin` with one row of specs.
void publish_one_spec(const tovik::testing::Azurite& azurite, const stdfs::path& origin) {
  publish_from(azurite, origin, [&origin] {
    tovik::stores::LanceStore store(origin / "data", "001_dev_specs", 3);
    store.upsert({{"US-1::chunk-0000", "US-1", "sign in", {}}}, {{1.0f, 0.0f, 0.0f}});
    ASSERT_TRUE(tovik::snapshot::backup());
  });
}

TEST(Boot, ANewReplicaRestoresTheSnapshotBeforeTheCommand) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  tovik::testing::TempDir origin;
  publish_one_spec(azurite, origin.path());
  BootHome h;
  // The command also lists what its descriptors from 3 up lead to: the boot, having restored,
  // hands it none of its own (the one the listing opens for itself is gone by the time it is read).
  const auto r = h.boot({"sh", "-c",
                         "ls \"$TOVIK_HOME/data\"; echo descriptors:; set -- /proc/$$/fd/*; "
                         "for fd in \"$@\"; do [ \"${fd##*/}\" -gt 2 ] && readlink \"$fd\"; done; true"},
                        {{"TOVIK_PROJECT", "acme"},
                         {"TOVIK_SNAPSHOT_ENABLED", "1"},
                         {"TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("projects.json"));
  EXPECT_TRUE(r.out.ends_with("\ndescriptors:\n")) << r.out;
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.snapshot:snapshot: restored zone specs"));
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.boot:tovik-boot: snapshots of project acme (env dev) under "
                               "tovik-snapshots/acme/dev/zones/: restored meta, specs, bugs, devops, code; none for "
                               "graph\n"));
  tovik::stores::LanceStore restored(h.home() / "data", "001_dev_specs", tovik::stores::open_only);
  EXPECT_EQ(restored.count_rows(), 1);

  // A zone that cannot be restored: logged, the command still runs, and the remote copy is kept.
  tovik::azure::BlobContainer container(
      tovik::azure::StorageClient(tovik::azure::parse_connection_string(azurite.connection_string()),
                                  tovik::azure::Service::Blob),
      "tovik-snapshots");
  container.put("acme/dev/zones/specs/current.jsonl.gz", "tampered");
  BootHome again;
  const auto failed = again.boot({"sh", "-c", "echo started"},
                                 {{"TOVIK_PROJECT", "acme"},
                                  {"TOVIK_SNAPSHOT_ENABLED", "1"},
                                  {"TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string()}});
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_EQ(failed.out, "started\n");
  EXPECT_THAT(failed.err, HasSubstr("ERROR:tovik.snapshot:snapshot: integrity mismatch for zone specs \u2014 skipping.\n"));
  EXPECT_THAT(failed.err, HasSubstr("ERROR:tovik.boot:tovik-boot: could not restore specs of acme/dev \u2014 serving "
                                    "without them; their remote snapshots are kept"));
  EXPECT_THAT(tovik::util::fs::read_file(again.home() / "data" / ".snapshot-holds.json"),
              HasSubstr("tovik-snapshots/acme/dev/zones/"));
}

// A version whose download trickles (its head at once, then a byte a second) ends by the deadline of
// a read, which grows only with what came: the restore of that zone fails with an error that says
// so, the other zones are restored, and the command runs.
TEST(Boot, ADownloadThatTricklesEndsTheRestoreOfItsZoneWithAnHonestError) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using Relay = tovik::testing::StorageRelay;
  tovik::testing::Azurite azurite;
  tovik::testing::TempDir origin;
  publish_one_spec(azurite, origin.path());
  Relay relay(azurite);
  relay.set_rule([](const Relay::Request& request) {
    return request.method == "GET" && request.target.find("/zones/specs/") != std::string::npos &&
                   request.target.find("/manifest") == std::string::npos
               ? Relay::Action::Trickle
               : Relay::Action::Relay;
  });
  BootHome h;
  const auto r = h.boot({"sh", "-c", "echo started"},
                        {{"TOVIK_PROJECT", "acme"},
                         {"TOVIK_SNAPSHOT_ENABLED", "1"},
                         {"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()}});
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "started\n");
  EXPECT_GE(relay.trickles(), 1);
  EXPECT_THAT(r.err, HasSubstr("ERROR:tovik.snapshot:snapshot: restore of zone specs failed: GET ")) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the answer came too slowly: ")) << r.err;
  EXPECT_THAT(r.err, HasSubstr("ERROR:tovik.boot:tovik-boot: could not restore specs of acme/dev \u2014 serving "
                               "without them"))
      << r.err;
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.snapshot:snapshot: restored zone meta")) << r.err;
}

TEST(Boot, SaysWhereItLookedWhenThereIsNoSnapshot) {
  BootHome h;
  auto r = h.boot({"true"});
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.boot:tovik-boot: snapshots are off (TOVIK_SNAPSHOT_ENABLED is not set)"));
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  r = h.boot({"true"}, {{"TOVIK_PROJECT", "acme"},
                        {"TOVIK_SNAPSHOT_ENABLED", "1"},
                        {"TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.boot:tovik-boot: no snapshot of project acme (env dev) under "
                               "tovik-snapshots/acme/dev/zones/: none of meta, specs, bugs, devops, code, graph found "
                               "there \u2014 starting with the local store.\n"));
}

// Blob storage that takes a call and never answers it holds the start only for that call's
// deadline: the restore goes on, and the server the boot becomes listens. A stop while the boot
// waits on blob storage ends it at once with status 0 and its line, and the command never starts.
TEST(Boot, BlobStorageThatNeverAnswersCannotHoldTheStart) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using Relay = tovik::testing::StorageRelay;
  tovik::testing::Azurite azurite;
  Relay relay(azurite);
  BootHome h;
  const std::vector<std::string> server = {(tovik::testing::apps_dir() / "tovik-boot").string(),
                                           (tovik::testing::apps_dir() / "tovik-server").string(), "--http",
                                           "--port", "0"};
  const auto options = h.options({{"TOVIK_PROJECT", "acme"},
                                  {"TOVIK_SNAPSHOT_ENABLED", "1"},
                                  {"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()},
                                  {"TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384"},
                                  {"TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384"},
                                  {"TOVIK_RERANK_ENABLED", "false"}});

  // The first call (the container's creation) is never answered; the others are.
  relay.set_rule([](const Relay::Request& request) {
    return request.number == 1 ? Relay::Action::Hold : Relay::Action::Relay;
  });
  auto listening = options;
  // Each unanswered call once waited a minute of silence; the bound leaves room for a loaded machine.
  listening.timeout = std::chrono::seconds(50);
  const auto started =
      tovik::testing::run_and_stop_at(server, listening, "Tovik HTTP MCP server listening on ", h.scratch());
  EXPECT_TRUE(started.signalled) << started.result.err;
  EXPECT_EQ(started.result.status, 0) << started.result.err;
  EXPECT_THAT(started.result.err, HasSubstr("tovik-boot: no snapshot of project acme (env dev)"));
  EXPECT_THAT(started.result.err, HasSubstr("Tovik HTTP MCP server stopped."));

  // Nothing is answered: stopped while a call waits.
  relay.set_rule([](const Relay::Request&) { return Relay::Action::Hold; });
  auto waiting = options;
  waiting.timeout = std::chrono::minutes(2);
  const auto stopped =
      tovik::testing::run_and_stop_when(server, waiting, [&relay] { return relay.holding(); }, h.scratch());
  EXPECT_TRUE(stopped.signalled) << stopped.result.err;
  EXPECT_EQ(stopped.result.status, 0) << stopped.result.err;
  EXPECT_THAT(stopped.result.err,
              HasSubstr("INFO:tovik.boot:tovik-boot: stopped; '" + server[1] + "' was not started.\n"));
  EXPECT_THAT(stopped.result.err, Not(HasSubstr("Tovik server scope")));

  // A home that last knew project beta, which the registry in blob storage lists no more: its
  // restore asks whether beta was dropped elsewhere. A stop while that read waits ends it too.
  const tovik::testing::TempDir origin;
  publish_from(azurite, origin.path(), [] { ASSERT_TRUE(tovik::snapshot::backup({.zones = {"meta"}})); });
  BootHome knew;
  auto registry = tovik::config::open_registry(knew.home() / "data");
  for (const char* slug : {"acme", "beta"}) {
    registry.ensure(slug);
    registry.add_environment(slug, "dev");
  }
  registry.save();
  stdfs::copy_file(knew.home() / "data" / "projects.json", knew.home() / "data" / ".snapshot-registry-base.json");
  relay.set_rule([](const Relay::Request& request) {
    return request.target.find("/_project-ids/") != std::string::npos ? Relay::Action::Hold : Relay::Action::Relay;
  });
  auto asking = knew.options({{"TOVIK_PROJECT", "acme"},
                              {"TOVIK_SNAPSHOT_ENABLED", "1"},
                              {"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()}});
  // Well below what the retries of a read wait for a silent service.
  asking.timeout = std::chrono::seconds(50);
  const auto asked = tovik::testing::run_and_stop_when(server, asking, [&relay] { return relay.holding(); },
                                                       knew.scratch());
  EXPECT_TRUE(asked.signalled) << asked.result.err;
  EXPECT_FALSE(asked.result.timed_out) << asked.result.err;
  EXPECT_EQ(asked.result.status, 0) << asked.result.err;
  EXPECT_THAT(asked.result.err,
              HasSubstr("INFO:tovik.boot:tovik-boot: stopped; '" + server[1] + "' was not started.\n"));
}

// A start's calls to blob and table storage share one deadline (TOVIK_BOOT_STORAGE_TIMEOUT, set
// small here): against a store that never answers, or sends its answers' heads a byte a second,
// the start ends by it and says so in one line, and the command still runs. A store whose read
// timed out is not asked again by that start.
TEST(Boot, AStoreThatNeverAnswersCostsTheStartItsOneDeadline) {
  tovik::testing::SilentPort silent;
  tovik::testing::SlowHeadsPort slow(/*writes_answered=*/true);
  struct Case {
    const char* name;
    int port;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"never answers", silent.port(),
       "ERROR:tovik.boot:tovik-boot: snapshot restore: the start's 3 s for storage calls (TOVIK_BOOT_STORAGE_TIMEOUT) "
       "ran out; no further call to blob or table storage is sent by this start.\n"},
      {"heads a byte a second", slow.port(),
       "ERROR:tovik.boot:tovik-boot: snapshot restore: http://127.0.0.1:" + std::to_string(slow.port()) +
           "/devstoreaccount1 did not answer a read in time (no complete answer before the deadline of its work); this "
           "start asks it nothing more \u2014 going on without it.\n"},
  };
  for (const Case& c : cases) {
    BootHome h;
    // One try of one read waits a minute for its answer: a start bounded per call, not as a whole,
    // runs past this.
    const auto r = h.start_with_storage_at("http://127.0.0.1:" + std::to_string(c.port) + "/devstoreaccount1", 3,
                                           std::chrono::seconds(55));
    EXPECT_FALSE(r.timed_out) << c.name << "\n" << r.err;
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "started\n") << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.says)) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("ERROR:tovik.boot:tovik-boot: could not restore meta of acme/dev")) << c.name;
    EXPECT_THAT(r.err, HasSubstr("ERROR:tovik.boot:tovik-boot: authz autoseed skipped (")) << c.name << "\n" << r.err;
  }
  // The slow store was asked its container's creation and the first read, whose tries ended by
  // the deadline: nothing after them.
  EXPECT_LE(slow.requests(), 1 + tovik::util::peer::ATTEMPTS);
}

// A store whose every answer is a body that never ends, with no length announced, is read no
// further than the answer asked for can hold: a record (a zone's manifest) and a grant row at
// their bounds, a listing at a page's, a write's answer (which carries nothing read) at a few
// KiB. The start ends, says what it could not restore, and the command runs.
TEST(Boot, AStoreThatFloodsItsAnswersIsReadNoFurtherThanTheyCanHold) {
  const tovik::testing::FloodingPort flood(/*announces_length=*/false);
  const auto r = BootHome().start_with_storage_at(flood.url("/devstoreaccount1"), 60, std::chrono::seconds(100));
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "started\n");
  EXPECT_THAT(r.err, HasSubstr("ERROR:tovik.boot:tovik-boot: could not restore meta of acme/dev")) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the answer is larger than ")) << r.err;
  // The largest bound among them is a grant row's (2 MiB); the rest is the sockets' buffers. Read
  // up to what any answer may hold in memory (64 MiB), a connection takes far more.
  EXPECT_LT(flood.most_taken_by_one(), std::uint64_t{16} << 20) << r.err;
}

TEST(Boot, SeedsGrantsForTheConfiguredKeysAndLogsCountsOnly) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  const std::string admin = tovik::authz::new_key(), user = tovik::authz::new_key();
  BootHome h;
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"TOVIK_AUTHZ_AUTOSEED", "1"},
      {"TOVIK_AUTHZ_CONNECTION_STRING", azurite.connection_string()},
      {"TOVIK_AUTHZ_ACCOUNT_URL", std::nullopt},
      {"TOVIK_AUTHZ_TABLE", "seeded"},
      {"TOVIK_ADMIN_API_KEYS", admin},
      {"TOVIK_API_KEYS", user}};
  const auto first = h.boot({"true"}, env);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("INFO:tovik.authz_service:authz autoseed: seeded 1 admin + 1 user grant(s).\n"));
  const auto second = h.boot({"true"}, env);
  EXPECT_THAT(second.err, Not(HasSubstr("autoseed")));
  for (const auto& key : {admin, user}) {
    EXPECT_THAT(first.err + second.err, Not(HasSubstr(key)));
    EXPECT_THAT(first.err + second.err, Not(HasSubstr(tovik::authz::hash_key(key))));
  }
  const tovik::authz::TableAuthzStore store(tovik::authz::AuthzConfig{
      .enabled = false, .table_name = "seeded", .connection_string = azurite.connection_string()});
  EXPECT_EQ(store.get("apikey", tovik::authz::hash_key(admin))->scope, "admin");
  EXPECT_EQ(store.get("apikey", tovik::authz::hash_key(user))->scope, "read");
}

}  // namespace
