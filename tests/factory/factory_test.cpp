/*
 * Builds complete systems in a temporary home folder and checks what each kind of build may
 * create, record or refuse. The fixture's settings point to that home and choose the hashed
 * embedder unless a test overrides them, so most tests need no model files. Writers, built with
 * auto_register, and readers take turns on one data folder: the registry, model records, tables
 * and graph left by one build are the input of the next. Log capture, table lists and file checks
 * show that a build did no more than it should.
 */
#include "tovik/factory/factory.h"

#include "support/temp_dir.h"
#include "tovik/config/embed_meta.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/embedders/hashed_embedder.h"
#include "tovik/infer/model_files.h"
#include "tovik/pipelines/default.h"
#include "tovik/pipelines/llamaindex.h"
#include "tovik/rerankers/fastembed_reranker.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"
#include "tovik/vecdb/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace tovik::factory {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

const std::string kHashed(embedders::HashedEmbedder::MODEL_ID);

class Factory : public ::testing::Test {
 protected:
  // Fills in only the keys the caller left out, because try_emplace keeps an existing value; a
  // test can therefore override any default.
  std::shared_ptr<config::Settings> settings(std::map<std::string, std::string, std::less<>> values = {}) {
    values.try_emplace("persist_dir", (home / "data").string());
    values.try_emplace("embed_model", kHashed);
    values.try_emplace("code_embed_model", kHashed);
    values.try_emplace("rerank_enabled", "false");
    values.try_emplace("query_expansion_enabled", "false");
    // The list of env files is given but empty, which asks for none at all instead of leaving the
    // choice to the loader.
    return std::make_shared<config::Settings>(config::make_settings({.values = values, .env_files = std::vector<fs::path>{}}));
  }
  std::vector<std::string> tables() {
    // Looks for the file first, so that merely listing tables does not open a database where none
    // exists yet.
    if (!fs::exists(home / "data" / "vectors.db")) return {};
    return vecdb::Database::connect(home / "data").table_names();
  }
  TempDir home;
};

TEST_F(Factory, WriterRegistersAndGetsAGraphAndTablesOnItsFirstWrites) {
  util::log::LogCapture capture;
  // The fixture names no project or environment, so the defaults demo-project and dev apply.
  const TovikSystem system = build_system(settings(), {.auto_register = true});
  EXPECT_EQ(system.project_id, "001");
  EXPECT_EQ(system.environment, "dev");
  EXPECT_EQ(system.effective_prefix(), "001_dev");
  EXPECT_TRUE(tables().empty());
  // Models are recorded with the first vectors of a collection, not before.
  EXPECT_TRUE(config::embed_meta::load(home / "data").empty());
  system.bugs->ingest({core::Document{"BUG-1", "Crash on save", core::empty_map()}});
  EXPECT_EQ(config::embed_meta::load(home / "data").size(), 1u);
  // Searching an axis without a table gives no hits and must not create the table: the list below
  // still holds only the bug one.
  EXPECT_TRUE(system.specs->query("crash").hits.empty());
  EXPECT_EQ(tables(), std::vector<std::string>{"001_dev_bug_memory_chunks"});
  EXPECT_NE(system.graph, nullptr);
  EXPECT_TRUE(fs::exists(home / "data" / "graph" / "001" / "graph.db"));
  EXPECT_THAT(capture.messages(), ::testing::Contains("Registered project 'demo-project' as id=001 (env=dev)"));
  // Opens the registry again from disk, so the check covers what was saved and not just what the
  // build held in memory.
  const auto record = config::open_registry(home / "data").get("demo-project");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->environments, std::vector<std::string>{"dev"});

  // A second build of the same project reuses the id and registers nothing.
  capture.clear();
  // Built without auto_register: an existing registration is enough to get the same id.
  EXPECT_EQ(build_system(settings()).project_id, "001");
  EXPECT_TRUE(capture.messages().empty());
}

// Snapshots and other replicas know a project's environments from the registry alone, so a writer
// registers each environment it writes; readers of any environment register none.
TEST_F(Factory, WritersRegisterEveryEnvironmentTheyWriteAndReadersNone) {
  build_system(settings(), {.auto_register = true});
  // Reads the registry from disk on each call, so every step sees what the builds so far have
  // saved.
  const auto environments = [this] { return config::open_registry(home / "data").get("demo-project")->environments; };
  // The steps build on each other. The reader of qa leaves the list alone, the second prd writer
  // finds its environment there and logs nothing, and col is listed first although it was added
  // last, because the names are sorted.
  const struct {
    std::string environment;
    bool writer;
    std::vector<std::string> listed;
    std::vector<std::string> logged;
  } steps[] = {
      {"qa", false, {"dev"}, {}},
      {"prd", true, {"dev", "prd"}, {"Registered environment 'prd' for project 'demo-project' (id=001)"}},
      {"prd", true, {"dev", "prd"}, {}},
      {"col", true, {"col", "dev", "prd"}, {"Registered environment 'col' for project 'demo-project' (id=001)"}},
  };
  for (const auto& step : steps) {
    // A new capture for each step keeps the messages of earlier builds out of the comparison.
    util::log::LogCapture capture;
    const TovikSystem system =
        build_system(settings({{"environment", step.environment}}), {.auto_register = step.writer});
    EXPECT_EQ(system.project_id, "001");
    EXPECT_EQ(environments(), step.listed) << step.environment;
    EXPECT_EQ(capture.messages(), step.logged) << step.environment;
  }
}

TEST_F(Factory, UnregisteredReaderGetsAnEphemeralIdAndWritesNothing) {
  util::log::LogCapture capture;
  const TovikSystem system = build_system(settings());
  // The id is derived from the slug demo-project and is not stored: no projects.json may appear
  // below.
  EXPECT_EQ(system.project_id, "971");
  EXPECT_THAT(capture.messages(),
              ::testing::Contains("Project 'demo-project' not registered yet. Using ephemeral id=971 for read-only "
                                  "access. Run `tovik-ingest --project demo-project --env dev` to register."));
  EXPECT_TRUE(tables().empty());
  // An unregistered reader gets no graph, and no graph folder is made for it either.
  EXPECT_EQ(system.graph, nullptr);
  EXPECT_FALSE(fs::exists(home / "data" / "graph"));
  EXPECT_FALSE(fs::exists(home / "data" / "projects.json"));
  EXPECT_TRUE(system.specs->query("anything").hits.empty());
}

TEST_F(Factory, ReadersOfOtherEnvironmentsCreateNothing) {
  // One ingest leaves exactly one table, so a table added by any reader below would change the
  // list.
  build_system(settings(), {.auto_register = true}).specs->ingest({core::Document{"US-1", "Cart", core::empty_map()}});
  const auto before = tables();
  for (const char* environment : {"prd", "qa-1", "qa-2"}) {
    const TovikSystem reader = build_system(settings({{"environment", environment}}), {.graph_read_only = true});
    EXPECT_EQ(reader.project_id, "001");
    for (const auto& pipeline : {reader.specs, reader.bugs, reader.devops, reader.code})
      EXPECT_TRUE(pipeline->query("cart").hits.empty());
  }
  EXPECT_EQ(tables(), before);
}

TEST_F(Factory, EphemeralIdNeverEqualsARegisteredId) {
  fs::create_directories(home / "data");
  // Gives another project the very id that demo-project would derive, so the reader has to move on
  // to 972. The temporary stream closes at the end of the statement, so the file is complete
  // before the build reads it.
  std::ofstream(home / "data" / "projects.json")
      << R"({"projects": {"other": {"id": "971", "environments": ["dev"]}}, "version": 1})";
  const TovikSystem system = build_system(settings());
  EXPECT_EQ(system.project_id, "972");
}

TEST_F(Factory, ModelMismatchFailsBeforeAnyTableIsOpened) {
  // The ingest matters: without written vectors no model would be bound to the code collection and
  // the second build would pass.
  build_system(settings({{"project", "alpha"}}), {.auto_register = true})
      .code->ingest({core::Document{.id = "pay.py", .text = "def pay(): pass"}});
  const auto before = tables();
  EXPECT_THROW(build_system(settings({{"project", "alpha"}, {"code_embed_model", "other/model"}})),
               config::embed_meta::EmbedModelMismatchError);
  EXPECT_EQ(tables(), before);
}

TEST_F(Factory, OnlyWrittenVectorsBindACollectionToItsModel) {
  // Varies only the prose model; the code model stays the hashed one.
  const auto alpha = [this](const std::string& prose) {
    return settings({{"project", "alpha"}, {"embed_model", prose}});
  };
  const fs::path store = home / "data";
  build_system(alpha(kHashed), {.auto_register = true});
  // A run that wrote nothing (its model could not be fetched, say) binds nothing: another
  // model may take the empty collections over, and the old entries of empty ones go.
  config::embed_meta::verify(store, {{"001_dev_bug_memory", "lost/model"}}, {.record = true});
  // Building with a model that cannot be found succeeds because nothing is embedded here.
  EXPECT_NO_THROW(build_system(alpha("other/model"), {.auto_register = true}));
  EXPECT_NO_THROW(build_system(alpha("other/model")));
  EXPECT_TRUE(config::embed_meta::load(store).empty());

  const TovikSystem writer = build_system(alpha(kHashed), {.auto_register = true});
  writer.specs->ingest({core::Document{.id = "US-1", .text = "Checkout applies a discount code."}});
  // Only the axis that was ingested gets a record; the other three stay free to change model.
  EXPECT_EQ(config::embed_meta::load(store),
            (config::embed_meta::EmbedModels{{"001_dev_specs", kHashed}}));
  // Now that vectors exist, readers and writers alike are refused.
  EXPECT_THROW(build_system(alpha("other/model")), config::embed_meta::EmbedModelMismatchError);
  EXPECT_THROW(build_system(alpha("other/model"), {.auto_register = true}),
               config::embed_meta::EmbedModelMismatchError);
  // A reader never records.
  build_system(settings({{"project", "alpha"}})).bugs->ingest({core::Document{.id = "B-1", .text = "Rounding."}});
  // The bug text was ingested through a system built without auto_register, so the only record is
  // still the one for specs.
  EXPECT_EQ(config::embed_meta::load(store).size(), 1u);
}

TEST_F(Factory, UnknownStoreIsRefusedByName) {
  auto s = settings();
  // The settings are changed after make_settings, so the build itself has to refuse the name.
  s->store = "chroma";  // the loader admits only "lance"; a copy is not re-checked
  try {
    build_system(s, {.auto_register = true});
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unknown store: 'chroma'");
  }
  EXPECT_TRUE(tables().empty());
}

TEST_F(Factory, CodeAxisSharesTheProseEmbedderWhenItHasNoModel) {
  // With an empty code model, the code axis falls back to embed_model; the record checked below
  // carries that model's id.
  const TovikSystem system = build_system(settings({{"code_embed_model", ""}}), {.auto_register = true});
  auto* specs = dynamic_cast<pipelines::DefaultPipeline*>(system.specs.get());
  auto* code = dynamic_cast<pipelines::DefaultPipeline*>(system.code.get());
  ASSERT_TRUE(specs && code);
  system.code->ingest({core::Document{.id = "pay.py", .text = "def pay(): pass"}});
  EXPECT_EQ(config::embed_meta::load(home / "data").at("001_dev_code"), kHashed);
}

TEST_F(Factory, GraphOffBuildsNoGraph) {
  const TovikSystem system = build_system(settings({{"graph_enabled", "false"}}), {.auto_register = true});
  // Even a writer gets no graph when the setting is off, and no folder for it.
  EXPECT_EQ(system.graph, nullptr);
  EXPECT_FALSE(fs::exists(home / "data" / "graph"));
}

TEST_F(Factory, RerankerIsSharedBetweenSystemsThatAnswerQueriesAndBuiltByNoOther) {
  // The reranker warms up on a thread of its own, which makes its model's folder: in this test's home.
  util::env::ScopedVar models("TOVIK_MODELS_DIR", (home / "models").string());
  auto s = settings({{"rerank_enabled", "true"}, {"rerank_model", "test/shared-reranker"}});
  // Only builds with with_reranker set get a reranker, even though the settings enable it for all
  // of them.
  const TovikSystem first = build_system(s, {.with_reranker = true});
  const TovikSystem second = build_system(s, {.graph_read_only = true, .with_reranker = true});
  auto* a = dynamic_cast<pipelines::DefaultPipeline*>(first.specs.get());
  auto* b = dynamic_cast<pipelines::DefaultPipeline*>(second.code.get());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->reranker(), nullptr);
  // The pointers come from two systems and two different axes, so equality shows that one reranker
  // serves both.
  EXPECT_EQ(a->reranker(), b->reranker());
  // Writers and checks never rank hits, so they never load (or fetch) a reranker.
  const TovikSystem writer = build_system(s, {.auto_register = true});
  EXPECT_EQ(dynamic_cast<pipelines::DefaultPipeline*>(writer.specs.get())->reranker(), nullptr);
  EXPECT_EQ(dynamic_cast<pipelines::DefaultPipeline*>(build_system(s).bugs.get())->reranker(), nullptr);
  // The warm-up's load ends before the models folder goes back: a later load only retries after a
  // back-off far longer than any test run.
  auto* cross_encoder = dynamic_cast<rerankers::FastEmbedReranker*>(a->reranker().get());
  ASSERT_NE(cross_encoder, nullptr);
  EXPECT_THROW(cross_encoder->model(), infer::ModelUnavailableError);
}

TEST_F(Factory, ReadersThatRequireARegisteredProjectAreRefusedWithTheRegisteredOnes) {
  struct Case {
    std::vector<std::string> registered;
    std::string message;
  };
  // The cases run in order on one data folder: the first finds no registry, the second registers
  // beta and then alpha. The message lists the names sorted, not in order of registration.
  const Case cases[] = {
      {{}, "Project 'ghost' is not registered in " + (home / "data").string() +
               "; it holds no project yet (run `tovik-ingest` to register one)."},
      {{"beta", "alpha"}, "Project 'ghost' is not registered in " + (home / "data").string() +
                              "; registered: 'alpha', 'beta'."},
  };
  for (const auto& c : cases) {
    for (const auto& slug : c.registered) build_system(settings({{"project", slug}}), {.auto_register = true});
    // Remembers whether the registry file was there, so that a refused read can be shown not to
    // have created it.
    const std::string before = fs::exists(home / "data" / "projects.json") ? "present" : "absent";
    try {
      build_system(settings({{"project", "ghost"}}), {.require_registered = true});
      ADD_FAILURE() << "no refusal";
    } catch (const config::UnregisteredProjectError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(config::open_registry(home / "data").get("ghost")) << "a read registers nothing";
    EXPECT_EQ(fs::exists(home / "data" / "projects.json") ? "present" : "absent", before);
  }
  // beta was registered first and got 001, so alpha has 002.
  EXPECT_EQ(build_system(settings({{"project", "alpha"}}), {.require_registered = true}).project_id, "002");
}

TEST_F(Factory, RebuildsLeaveTheModelsOfTheAxesTheyDoNotWriteUnchecked) {
  const auto alpha = [this](const std::string& prose, const std::string& code) {
    // The prose model serves specs, bugs and devops, while the code model serves only code.
    return settings({{"project", "alpha"}, {"embed_model", prose}, {"code_embed_model", code}});
  };
  const TovikSystem before = build_system(alpha(kHashed, kHashed), {.auto_register = true});
  before.specs->ingest({core::Document{.id = "US-1", .text = "Checkout applies a discount code."}});
  before.code->ingest({core::Document{.id = "pay.py", .text = "def pay(): pass"}});
  // Both models changed: each rebuild must get past the other axes' old vectors.
  const auto changed = alpha("new/prose", "new/code");
  try {
    // By default all axes are checked, and with both models changed the mismatch in specs is the
    // one reported.
    build_system(changed);
    ADD_FAILURE() << "no refusal";
  } catch (const config::embed_meta::EmbedModelMismatchError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Collection '001_dev_specs' was embedded with"));
    EXPECT_THAT(e.what(), HasSubstr("or re-embed with `tovik-admin reindex --project <slug> --force`."));
  }
  try {
    // Leaving the three prose axes unchecked does not excuse the code axis, whose message suggests
    // a different command.
    build_system(changed, {.unchecked_axes = {"specs", "bugs", "devops"}});
    ADD_FAILURE() << "no refusal";
  } catch (const config::embed_meta::EmbedModelMismatchError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Collection '001_dev_code' was embedded with"));
    EXPECT_THAT(e.what(), HasSubstr("or rebuild it with `tovik-ingest code --full --path <code folder> --project "
                                    "alpha --env dev`."));
  }
  // Each rebuild changes one model and skips the check only for the axes that use it; the others
  // are still checked and match.
  EXPECT_NO_THROW(build_system(alpha(kHashed, "new/code"), {.auto_register = true, .unchecked_axes = {"code"}}));
  EXPECT_NO_THROW(build_system(alpha("new/prose", kHashed),
                               {.auto_register = true, .unchecked_axes = {"specs", "bugs", "devops"}}));
  // Names the old model when the collection's vectors came from a different one. The two builds
  // above wrote no vectors, so the record still holds the hashed model. The same model, or a
  // collection without vectors, gives nothing.
  EXPECT_EQ(replaced_model(home / "data", "001_dev_code", "new/code"), kHashed);
  EXPECT_EQ(replaced_model(home / "data", "001_dev_code", kHashed), std::nullopt);
  EXPECT_EQ(replaced_model(home / "data", "001_dev_bug_memory", "new/prose"), std::nullopt) << "no vectors";
}

TEST_F(Factory, ExpansionGateCountsTheSpecsTable) {
  util::log::LogCapture capture(util::log::Level::Debug);
  build_system(settings({{"query_expansion_enabled", "true"}}), {.auto_register = true});
  // The empty specs table counts 0 chunks, below the threshold of 5000, so expansion stays off.
  EXPECT_THAT(capture.messages(),
              ::testing::Contains("query_expansion: specs has 0 chunks < threshold 5000 — disabled"));

  capture.clear();
  // With a minimum of 0 the test 0 < 0 is false, so the gate opens and the build gets as far as
  // reporting the missing local path.
  build_system(settings({{"query_expansion_enabled", "true"}, {"query_expansion_min_chunks", "0"}}));
  EXPECT_THAT(capture.messages(),
              ::testing::Contains(HasSubstr("query_expansion: enabled but TOVIK_QUERY_EXPANSION_LOCAL_PATH is not set")));
}

TEST_F(Factory, AlternativeModeBuildsVectorOnlyPipelines) {
  const TovikSystem system = build_system(settings({{"pipeline", "llamaindex"}}), {.auto_register = true});
  // All four axes must switch together, and the graph is still built beside them.
  for (const auto& pipeline : {system.specs, system.bugs, system.devops, system.code})
    EXPECT_NE(dynamic_cast<pipelines::LlamaIndexPipeline*>(pipeline.get()), nullptr);
  EXPECT_NE(system.graph, nullptr);
}

}  // namespace
}  // namespace tovik::factory
