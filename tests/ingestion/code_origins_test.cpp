#include "tovik/ingestion/code_origins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tovik/config/registry.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/sources/binding_store.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/fs.h"

namespace {

namespace fs = std::filesystem;
namespace ing = tovik::ingestion;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tovik::testing::TempDir;

// A store of three projects whose code lies under one root: alpha read its folder (dev) and the
// whole root without a file (prd); beta is bound to its folder and read a folder inside it, but
// its collection holds nothing now; gamma's manifest cannot be read.
struct Store {
  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path code = base / "code";
  tovik::config::Settings settings;

  Store() {
    settings.persist_dir = base / "data";
    settings.code_source_dir = code;
    settings.ingest_path_roots = (base / "extra").string();
    auto registry = tovik::config::open_registry(settings.persist_dir);
    for (const auto& [slug, environment] : {std::pair{"alpha", "dev"}, {"alpha", "prd"}, {"beta", "dev"}, {"gamma", "dev"}}) {
      registry.ensure(slug);
      registry.add_environment(slug, environment);
    }
    registry.save();
    for (const char* folder : {"code/alpha/app", "code/beta/app", "code/gamma", "extra/alpha"}) fs::create_directories(base / folder);
    tovik::core::Metadata files = tovik::core::empty_map();
    files["app/ledger.py"] = "1:1";
    ing::manifest::save_manifest(manifest("001_dev_code"), files, (code / "alpha").string());
    ing::manifest::save_manifest(manifest("001_prd_code"), tovik::core::empty_map(), code.string());
    ing::manifest::save_manifest(manifest("002_dev_code"), files, (code / "beta" / "app").string());
    tovik::util::fs::atomic_write(manifest("003_dev_code"), "{not json");
    tovik::stores::LanceStore(settings.persist_dir, "001_dev_code", 4)
        .upsert({tovik::core::Chunk{"app/ledger.py::chunk-0000", "app/ledger.py", "def close(): pass"}},
                {tovik::core::Vector{1, 2, 3, 4}});
    tovik::sources::SourceBinding beta;
    beta.project = "beta";
    beta.kind = "code";
    beta.config = {{"path", (code / "beta").string()}};
    tovik::sources::put_binding(settings.persist_dir, beta);
  }

  fs::path manifest(const std::string& collection) const {
    return settings.persist_dir / ing::manifest::manifest_name(collection);
  }
  std::vector<std::string> within(const fs::path& folder, const std::string& project) const {
    std::vector<std::string> found;
    for (const auto& one : ing::others_code_folders_within(settings, folder, project)) {
      found.push_back(one.project + (one.bound ? " bound " : " read ") + one.folder.string());
    }
    return found;
  }
};

TEST(CodeOrigins, AreBoundFoldersAndTheFoldersThatStillServeAnotherProjectsCode) {
  Store s;
  const std::string alpha = (s.code / "alpha").string();
  const std::string beta = (s.code / "beta").string();
  EXPECT_THAT(s.within(s.code, "delta"), ElementsAre("beta bound " + beta, "alpha read " + alpha));
  EXPECT_EQ(ing::others_folders_text(ing::others_code_folders_within(s.settings, s.code, "delta")),
            "the bound folders of other projects: beta (" + beta + "); and the folders other projects' code was "
            "ingested from: alpha (" + alpha + ")");
  // A project's own folders, in any of its environments, are its own.
  EXPECT_THAT(s.within(s.code, "alpha"), ElementsAre("beta bound " + beta));
  EXPECT_THAT(s.within(s.code, "beta"), ElementsAre("alpha read " + alpha));
  // Only folders at or below the one asked about.
  EXPECT_THAT(s.within(s.code / "alpha" / "app", "delta"), IsEmpty());
  EXPECT_EQ(tovik::util::fs::read_file(s.manifest("003_dev_code")), "{not json");  // left for its own ingest
}

TEST(CodeOrigins, NameWhatAnotherProjectStillServesOfAFolderAndHowToRemoveIt) {
  Store s;
  const auto held = ing::held_code(s.settings, "alpha", "dev");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->folder, s.code / "alpha");
  EXPECT_EQ(held->documents, 1u);
  EXPECT_FALSE(ing::held_code(s.settings, "delta", "dev"));  // not registered
  const std::string removal = "; a run of its own folder removes them when confirmed: tovik-ingest code --project "
                              "alpha --env dev --path " + (s.base / "extra" / "alpha").string() + " --yes";
  const std::string holds = "Project 'alpha' still holds 1 code document(s) in dev read from " +
                            (s.code / "alpha").string();
  const fs::path app = s.code / "alpha" / "app";
  EXPECT_THAT(ing::others_code_in(s.settings, app.string(), "beta"),
              ElementsAre(holds + ", which holds " + app.string() + removal));
  EXPECT_THAT(ing::others_code_in(s.settings, (s.code / "alpha").string(), "beta"),
              ElementsAre(holds + ", the folder bound now, whose syncs are refused until they are gone" + removal));
  EXPECT_THAT(ing::others_code_in(s.settings, s.code.string(), "beta"),
              ElementsAre(holds + ", inside " + s.code.string() + ", whose syncs are refused until they are gone" +
                          removal));
  EXPECT_THAT(ing::others_code_in(s.settings, app.string(), "alpha"), IsEmpty());
  EXPECT_THAT(ing::others_code_in(s.settings, (s.code / "gamma").string(), "beta"), IsEmpty());
}

}  // namespace
