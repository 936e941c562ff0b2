// The memory maintenance tools on a real vector store: admin checks before anything else,
// staged and direct proposals, flushing a zone, and rollback of the session's own zone.

#include "tovik/server/maintenance_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_env.h"
#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "support/azurite.h"
#include "tovik/config/registry.h"
#include "tovik/pipelines/llamaindex.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/fs.h"

namespace stdfs = std::filesystem;

namespace tovik::server {
namespace {

using ::testing::HasSubstr;
using namespace testing;

// A server on project "alpha" (env "dev") whose systems have real default pipelines over
// vector tables in a temporary store; the session may switch to project "beta".
struct MaintenanceServer {
  // Declared ahead of the other members, so it exists before the constructor body asks it for
  // home() and is destroyed after `state`, which works on the store in that directory.
  tovik::testing::ConfigEnv env;
  // Every pipeline embeds with this one; set its `failing` to make writes fail.
  std::shared_ptr<tovik::testing::CountingEmbedder> embedder = std::make_shared<tovik::testing::CountingEmbedder>();
  // The same object the server is started with. Tests take persist_dir from it to open the tables
  // directly, past the server.
  SettingsPtr settings;
  // Built in the constructor body, because the hooks have to be filled in first. As the last
  // member it is destroyed first, while the embedder and the environment still exist.
  std::unique_ptr<ServerState> state;

  // `alternative`: the systems' pipelines are of the second kind, which exposes no store.
  explicit MaintenanceServer(const std::string& write_back = "staged", std::optional<Grant> grant = std::nullopt,
                             bool alternative = false) {
    auto s = std::make_shared<config::Settings>();
    s->project = "alpha";
    s->environment = "dev";
    s->persist_dir = env.home() / "data";
    s->write_back = write_back;
    settings = s;
    ServerHooks hooks;
    // Any project but alpha gets beta's id, as a temporary id may.
    hooks.build_system = [embedder = embedder, alternative](const SettingsPtr& pair) {
      // The id becomes the table prefix: alpha works on `001_dev_*`, any other project on
      // `002_dev_*`. A write let through for "gamma" would therefore land in beta's tables. The
      // captured embedder is a shared copy of the pointer, so setting `failing` later also reaches
      // pipelines built here.
      return system_for(pair, pair->project == "alpha" ? "001" : "002", embedder, alternative);
    };
    // Refusals quote this list as it stands, so its content and order are part of the text
    // expected for an unregistered project.
    hooks.registered_projects = [](const config::Settings&) { return std::vector<std::string>{"alpha", "beta"}; };
    // The registered projects' environments are held, as the registry would list them.
    hooks.holds_pair = [](const config::Settings& pair) { return pair.project == "alpha" || pair.project == "beta"; };
    // Without a grant the hook keeps its default, which is not the same as installing one that
    // returns no grant.
    if (grant) hooks.grant_of = [grant](const mcp::RequestContext&) { return grant; };
    state = std::make_unique<ServerState>(std::move(hooks));
    // Alpha's system is handed over ready made, with the id the hook would also give it, so both
    // ways lead to the same tables.
    state->start(settings, system_for(settings, "001", embedder, alternative));
  }

  // Puts one pipeline on each of four tables named id_environment_axis, for example
  // `001_dev_specs`. The names depend on nothing but the pair and the id, so a system built again
  // for the same pair finds the earlier rows. Being static, it can be called from the build hook
  // without holding on to the fixture.
  static SystemPtr system_for(const SettingsPtr& pair, const std::string& id,
                              const std::shared_ptr<tovik::testing::CountingEmbedder>& embedder, bool alternative) {
    const auto pipeline = [&](const std::string& axis) -> std::shared_ptr<core::RagPipeline> {
      auto store = std::make_shared<stores::LanceStore>(pair->persist_dir, id + "_" + pair->environment + "_" + axis, 8);
      if (alternative) {
        // This kind gets the same store as the default one, so texts() can still read what it
        // wrote although the pipeline itself exposes none.
        return std::make_shared<pipelines::LlamaIndexPipeline>(
            embedder, store, pipelines::LlamaIndexPipelineOptions{.embed_model = "test/counting"});
      }
      // The small chunk size lets a modest text split into several rows, while the short bodies
      // used in most tests stay one row each. Without overlap no text is repeated between rows.
      return std::make_shared<pipelines::DefaultPipeline>(
          embedder, store, pipelines::DefaultPipelineOptions{.chunk_size = 16, .chunk_overlap = 0});
    };
    // Positional, so the order has to follow the fields of Pipelines: specs, bugs, devops, code.
    // The bugs pipeline sits on the table called bug_memory, which is the name to pass to texts().
    return make_system(pair, id,
                       Pipelines{pipeline("specs"), pipeline("bug_memory"), pipeline("devops"), pipeline("code")});
  }

  // Snapshots of the store on the emulator, with `projects` registered in environment dev.
  void keep_snapshots(const tovik::testing::Azurite& azurite, const std::vector<std::string>& projects) {
    // snapshot::backup() is called without arguments in these tests, so the project and the
    // connection have to come from the process environment. Call this before the first flush or
    // backup that should be recorded.
    env.set("TOVIK_PROJECT", "alpha");
    env.set("TOVIK_SNAPSHOT_ENABLED", "1");
    env.set("TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string());
    // This registry in the store is separate from the fixed list in the hooks. A test may register
    // alpha alone here while the server's hooks still name beta as well.
    auto registry = config::open_registry(settings->persist_dir);
    for (const auto& slug : projects) {
      registry.ensure(slug);
      registry.add_environment(slug, "dev");
    }
    // Saved once after the loop, so the projects and their environments are written together. The
    // registry object is local, and edits left unsaved would go with it.
    registry.save();
  }

  // Opens the table by name instead of asking the server, so a test sees what is really stored.
  // The result has one entry per chunk, not per document, and is sorted so that expectations do
  // not hang on the export order; list expected texts in sorted order.
  std::vector<std::string> texts(const std::string& collection) const {
    stores::LanceStore store(settings->persist_dir, collection, stores::open_only);
    std::vector<std::string> out = store.export_zone().documents;
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(MaintenanceTools, CallersWithoutAdminAreRefusedFirst) {
  // A grant over two projects with none chosen: resolving the session would fail.
  MaintenanceServer server("staged", Grant{.projects = {"alpha", "beta"}, .zones = {"*"}, .admin = false});
  const auto context = http_context("sid-1");
  // This session has no project yet, and still the answer is the admin refusal: flush_axis and
  // rollback_zone check the credential before they resolve the session.
  EXPECT_EQ(answer_of([&] { return flush_axis(*server.state, context, "specs"); }),
            Json({{"error", "flush_axis requires an admin credential (tovik.admin)."}}));
  EXPECT_EQ(answer_of([&] { return rollback_zone(*server.state, context, "specs"); }),
            Json({{"error", "rollback_zone requires an admin credential (tovik.admin)."}}));
  // Here the order is the other way round: the session is resolved first, so the missing choice of
  // project throws before the credential is looked at. Once alpha is stored for the session, the
  // same call gets as far as the admin refusal, which also carries the doc_id.
  EXPECT_THROW(propose_memory(*server.state, context, "specs", "A-1", "", "b", std::nullopt), StateError);
  server.state->store_project("sid-1", "alpha");
  EXPECT_EQ(answer_of([&] { return propose_memory(*server.state, context, "specs", "A-1", "", "b", std::nullopt); }),
            Json({{"error", "propose_memory requires an admin credential (tovik.admin)."}, {"doc_id", "A-1"}}));
}

TEST(MaintenanceTools, ProposalsAreCheckedInOrder) {
  MaintenanceServer server;
  const auto c = stdio_context();
  const struct {
    const char* axis;
    std::string doc_id;
    const char* body;
    // A null value means that the exact reply is not compared; the loop then looks for "invalid
    // id" in the error. This keeps the 65-character id, one over the limit, out of the expected
    // text.
    Json expected;
  } cases[] = {
      {"bugs", "BUG-1", "b", {{"error", "axis must be one of ['specs', 'bug_memory', 'devops']."}, {"axis", "bugs"}}},
      {"specs", "a/b", "b", {{"error", "invalid id 'a/b': must match ^[A-Za-z0-9._-]{1,64}$"}, {"doc_id", "a/b"}}},
      {"specs", std::string(65, 'x'), "b", nullptr},
      {"specs", "has blank", "b", nullptr},
      {"specs", "ADR-1", "   ", {{"error", "body must be non-empty"}, {"doc_id", "ADR-1"}}},
  };
  for (const auto& k : cases) {
    const Json reply = propose_memory(*server.state, c, k.axis, k.doc_id, "", k.body, std::nullopt);
    if (k.expected.is_null()) {
      EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("invalid id")) << k.doc_id;
    } else {
      EXPECT_EQ(reply, k.expected) << k.doc_id;
    }
  }
  // Axis, id and body are all wrong in this call, yet the answer is about the disabled write-back,
  // so the mode is checked before any argument.
  MaintenanceServer off("off");
  EXPECT_EQ(propose_memory(*off.state, c, "nonsense", "a/b", "", "", std::nullopt),
            Json({{"error", "Write-back is disabled (TOVIK_WRITE_BACK=off)."}, {"doc_id", "a/b"}}));
}

TEST(MaintenanceTools, StagedProposalWaitsForReviewAndIsNotSearchable) {
  MaintenanceServer server;
  const auto c = stdio_context();
  // The longest id the pattern accepts; 65 characters are refused in the test above.
  const std::string max_id(64, 'z');
  const Json reply =
      propose_memory(*server.state, c, "bug_memory", max_id, "Title", "first body", Json{{"severity", "high"}});
  EXPECT_EQ(reply["status"], "staged");
  EXPECT_THAT(reply["pending_path"].get<std::string>(), ::testing::EndsWith("bug_memory/" + max_id + ".json"));
  EXPECT_EQ(reply["note"], "Pending human review; not yet searchable. Promote with `tovik-admin promote-memory`.");
  // Staging the same axis and id again replaces the pending record. The file is read through the
  // path from the first reply, so finding the second body there shows that no second file was
  // started.
  propose_memory(*server.state, c, "bug_memory", max_id, "Title", "second body", std::nullopt);
  const std::string file = util::fs::read_file(reply["pending_path"].get<std::string>());
  EXPECT_THAT(file, HasSubstr("second body"));
  EXPECT_THAT(file, HasSubstr("\"project\": \"alpha\""));
  EXPECT_TRUE(server.texts("001_dev_bug_memory").empty());

  // Another project's session cannot overwrite alpha's pending record.
  const auto other = http_context("sid-beta");
  server.state->set_anonymous_owner(true);
  server.state->store_project("sid-beta", "beta");
  // The reply says the id is taken, and names neither alpha nor its record.
  EXPECT_EQ(propose_memory(*server.state, other, "bug_memory", max_id, "", "hijack", std::nullopt),
            Json({{"error", "doc_id '" + max_id + "' is taken by a pending record; choose another doc_id."},
                  {"doc_id", max_id}}));
  // The refusal alone would not show that the record survived, so the file is read again. It must
  // still hold alpha's text and not "hijack".
  EXPECT_THAT(util::fs::read_file(reply["pending_path"].get<std::string>()), HasSubstr("second body"));
}

TEST(MaintenanceTools, DirectProposalIsSearchableAndReplacesItsEarlierChunks) {
  MaintenanceServer server("direct");
  const auto c = stdio_context();
  std::string long_body;
  // Twenty rounds of four words make 80 words, well over the chunk size of 16, so the document has
  // to be stored as several chunks.
  for (int i = 0; i < 20; ++i) long_body += "word" + std::to_string(i) + " and more words ";
  EXPECT_EQ(propose_memory(*server.state, c, "specs", "ADR-014", "Decision", long_body,
                           Json{{"title", "caller title"}, {"team", "core"}}),
            Json({{"status", "ingested"}, {"axis", "specs"}, {"doc_id", "ADR-014"}}));
  // Opened here rather than through texts(), which returns the documents without their ids and
  // metadata.
  stores::LanceStore store(server.settings->persist_dir, "001_dev_specs", stores::open_only);
  const auto bundle = store.export_zone();
  ASSERT_GT(bundle.ids.size(), 1u);
  // The title argument wins over a `title` in the caller's metadata, while a key that clashes with
  // nothing, such as `team`, is passed through.
  EXPECT_EQ(bundle.metadatas[0]["title"], "Decision");
  EXPECT_EQ(bundle.metadatas[0]["team"], "core");
  EXPECT_EQ(bundle.metadatas[0]["provenance_source"], "agent");
  // The value depends on when the test runs, so its presence is all that is checked.
  EXPECT_TRUE(bundle.metadatas[0].contains("provenance_recorded_at"));
  // The new text needs one chunk where the old one had several. Overwriting row by row would leave
  // the later chunks of the long version behind, and the exact match on "short" would then fail.
  propose_memory(*server.state, c, "specs", "ADR-014", "Decision", "short", std::nullopt);
  EXPECT_THAT(server.texts("001_dev_specs"), ::testing::ElementsAre("short"));
}

TEST(MaintenanceTools, AFailedDirectProposalLeavesTheEarlierVersionAnswering) {
  MaintenanceServer server("direct");
  const auto c = stdio_context();
  propose_memory(*server.state, c, "specs", "ADR-7", "", "first", std::nullopt);
  // Switched on after the first proposal has been stored. The pipelines share this embedder, so
  // the next write fails without a rebuild of the server.
  server.embedder->failing = true;
  // In direct mode a failing pipeline surfaces as an exception with the embedder's message, not as
  // a reply object with an error.
  EXPECT_EQ(failure_of([&] { propose_memory(*server.state, c, "specs", "ADR-7", "", "second one", std::nullopt); }),
            "embedding service unavailable");
  // The earlier row is still there, so a replacement must not delete the old chunks before the new
  // ones have been embedded.
  EXPECT_THAT(server.texts("001_dev_specs"), ::testing::ElementsAre("first"));
}

TEST(MaintenanceTools, DirectProposalNeedsOnlyThePipelinesIngest) {
  MaintenanceServer server("direct", std::nullopt, /*alternative=*/true);
  const auto c = stdio_context();
  EXPECT_EQ(propose_memory(*server.state, c, "bug_memory", "BUG-3", "Rounding", "totals drift", std::nullopt),
            Json({{"status", "ingested"}, {"axis", "bug_memory"}, {"doc_id", "BUG-3"}}));
  // The stored text is the body alone; the title "Rounding" is not merged into it.
  EXPECT_THAT(server.texts("001_dev_bug_memory"), ::testing::ElementsAre("totals drift"));
}

TEST(MaintenanceTools, WritesIntoAnUnregisteredProjectAreRefused) {
  MaintenanceServer server("direct");
  server.state->set_anonymous_owner(true);
  const auto beta = http_context("sid-beta");
  server.state->store_project("sid-beta", "beta");
  // Puts a row into the tables that gamma's session would share, so both kinds of leak become
  // visible: a stray write would add a row and a stray flush would remove this one.
  propose_memory(*server.state, beta, "specs", "B-1", "", "beta's own", std::nullopt);

  // "gamma" is not registered; its temporary id is beta's here.
  const auto gamma = http_context("sid-gamma");
  // Storing an unregistered project for a session succeeds, so the refusal has to come from the
  // writing tools themselves.
  server.state->store_project("sid-gamma", "gamma");
  const std::string refusal =
      "project 'gamma' is not registered; nothing was written. Registered projects: ['alpha', 'beta']. Register it "
      "with a first `tovik-ingest <axis> --project gamma --path <folder>` run.";
  EXPECT_EQ(propose_memory(*server.state, gamma, "specs", "G-1", "", "gamma's", std::nullopt),
            Json({{"error", refusal}, {"doc_id", "G-1"}}));
  EXPECT_EQ(flush_axis(*server.state, gamma, "specs"), Json({{"error", refusal}}));
  EXPECT_THAT(server.texts("002_dev_specs"), ::testing::ElementsAre("beta's own"));
}

TEST(MaintenanceTools, FlushEmptiesOnlyItsZone) {
  MaintenanceServer server("direct");
  const auto c = stdio_context();
  propose_memory(*server.state, c, "specs", "S-1", "", "spec text", std::nullopt);
  propose_memory(*server.state, c, "bug_memory", "B-1", "", "bug text", std::nullopt);
  // The axis names differ between the tools: propose_memory takes "bug_memory" and refuses "bugs",
  // while flush_axis takes "bugs" and refuses "bug_memory". Both reach the table
  // `001_dev_bug_memory`.
  EXPECT_EQ(flush_axis(*server.state, c, "bug_memory"),
            Json({{"error", "unknown axis 'bug_memory'; use specs|bugs|devops|code"}}));
  EXPECT_EQ(flush_axis(*server.state, c, "bugs"),
            Json({{"flushed", "bugs"}, {"snapshot", false}, {"project", "alpha"}, {"environment", "dev"}}));
  EXPECT_TRUE(server.texts("001_dev_bug_memory").empty());
  EXPECT_THAT(server.texts("001_dev_specs"), ::testing::ElementsAre("spec text"));
  // Nothing was written to code, and propose_memory has no such axis, but flushing the empty zone
  // still reports success.
  EXPECT_EQ(flush_axis(*server.state, c, "code")["flushed"], "code");
  // Refusals of a rollback are failed calls that keep their object.
  EXPECT_EQ(refusal_of([&] { return rollback_zone(*server.state, c, "graph"); }),
            Json({{"error", "rollback_zone supports specs|bugs|devops|code live; got 'graph'"}}));
  // Snapshots were just as disabled for "graph" above, but that call was answered with the list of
  // zones. The zone name is therefore checked before the snapshot settings.
  EXPECT_EQ(refusal_of([&] { return rollback_zone(*server.state, c, "specs"); }),
            Json({{"error", "snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)"}, {"zone", "specs"}}));
  // Whole mode: refused before the write would ask blob storage (here none) for the project.
  server.env.set("TOVIK_SNAPSHOT_ENABLED", "1");
  server.env.set("TOVIK_SNAPSHOT_MODE", "whole");
  EXPECT_EQ(refusal_of([&] { return rollback_zone(*server.state, c, "specs"); }),
            Json({{"error", "zone 'specs' has no previous version to roll back to in whole mode (TOVIK_SNAPSHOT_MODE="
                            "whole): blob storage keeps the store as one archive, which the next start restores over "
                            "the local zone; nothing was changed"},
                  {"zone", "specs"}}));
  EXPECT_THAT(server.texts("001_dev_specs"), ::testing::ElementsAre("spec text"));
}

TEST(MaintenanceTools, RollbackActsOnTheSessionsOwnProject) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  MaintenanceServer server("direct");
  server.keep_snapshots(azurite, {"alpha", "beta"});
  server.state->set_anonymous_owner(true);
  const auto beta = http_context("sid-beta");
  server.state->store_project("sid-beta", "beta");

  propose_memory(*server.state, beta, "specs", "B-1", "", "beta one", std::nullopt);
  EXPECT_EQ(flush_axis(*server.state, beta, "devops")["snapshot"], true);
  // Resolved once and used for both backups, so they belong to beta's session and not to the
  // server's own project.
  const auto scope = server.state->require_loaded(beta);
  ASSERT_TRUE(backup_session_zone(*server.state, scope, "specs"));
  propose_memory(*server.state, beta, "specs", "B-2", "", "beta two", std::nullopt);
  // The zone now has two versions: the first holds "beta one", the second holds both texts. The
  // rollbacks below move between these two.
  ASSERT_TRUE(backup_session_zone(*server.state, scope, "specs"));

  EXPECT_EQ(rollback_zone(*server.state, beta, "specs"), Json({{"rolled_back", "specs"}}));
  EXPECT_THAT(server.texts("002_dev_specs"), ::testing::ElementsAre("beta one"));
  // A second rollback brings back the state left by the first one, here both texts, instead of
  // going further into the past.
  EXPECT_EQ(rollback_zone(*server.state, beta, "specs"), Json({{"rolled_back", "specs"}}));
  EXPECT_THAT(server.texts("002_dev_specs"), ::testing::ElementsAre("beta one", "beta two"));
  // The server's own project has no snapshot of its own: nothing of beta's reached it.
  EXPECT_THAT(refusal_of([&] { return rollback_zone(*server.state, stdio_context(), "specs"); })["error"].get<std::string>(),
              HasSubstr("has no previous version"));

  // With one fixed prefix for the server, another project's zone cannot be addressed.
  server.env.set("TOVIK_SNAPSHOT_PREFIX", "team/alpha");
  EXPECT_THAT(refusal_of([&] { return rollback_zone(*server.state, beta, "specs"); })["error"].get<std::string>(),
              HasSubstr("cannot address project 'beta'"));
  // A flush that its snapshots could not record is refused before anything is cleared.
  EXPECT_THAT(refusal_of([&] { return flush_axis(*server.state, beta, "specs"); })["error"].get<std::string>(),
              ::testing::AllOf(HasSubstr("cannot address project 'beta'"), ::testing::EndsWith("; nothing was cleared")));
  // Both refused calls must have left the zone as the last rollback made it.
  EXPECT_THAT(server.texts("002_dev_specs"), ::testing::ElementsAre("beta one", "beta two"));
}

TEST(MaintenanceTools, AFlushedZoneComesBackAfterLaterRunsBackedUpOtherZones) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  MaintenanceServer server("direct");
  server.keep_snapshots(azurite, {"alpha"});
  const auto c = stdio_context();
  propose_memory(*server.state, c, "specs", "S-1", "", "the first decision", std::nullopt);
  propose_memory(*server.state, c, "specs", "S-2", "", "the second decision", std::nullopt);
  ASSERT_TRUE(snapshot::backup());  // as after an ingest
  // Taken before the flush as the reference for the comparison afterwards. The check that it is
  // not empty matters, because two empty lists would also compare equal.
  const auto specs = server.texts("001_dev_specs");
  ASSERT_FALSE(specs.empty());

  EXPECT_EQ(flush_axis(*server.state, c, "specs")["snapshot"], true);
  // Two later runs write bugs only; each backs up every zone it changed.
  for (const char* bug : {"B-1", "B-2"}) {
    propose_memory(*server.state, c, "bug_memory", bug, "", std::string("bug ") + bug, std::nullopt);
    // The specs zone is unchanged and empty during these two runs. If each run recorded it again,
    // the version before the current one would be an empty one as well, and the rollback below
    // could not bring the two decisions back.
    ASSERT_TRUE(snapshot::backup());
  }
  EXPECT_EQ(rollback_zone(*server.state, c, "specs"), Json({{"rolled_back", "specs"}}));
  EXPECT_EQ(server.texts("001_dev_specs"), specs);
  // The version before is the emptied one: no rollback to it.
  EXPECT_THAT(refusal_of([&] { return rollback_zone(*server.state, c, "specs"); })["error"].get<std::string>(),
              HasSubstr("holds no rows"));
  // The refused rollback must not have touched the zone: the restored decisions are still there.
  EXPECT_EQ(server.texts("001_dev_specs"), specs);
}

}  // namespace
}  // namespace tovik::server
