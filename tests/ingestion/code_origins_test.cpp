#include "tovik/ingestion/code_origins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tovik/config/registry.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/sources/binding_store.h"
#include "tovik/sources/confinement.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/folder_place.h"
#include "tovik/util/fs.h"

namespace {

namespace fs = std::filesystem;
namespace ing = tovik::ingestion;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tovik::testing::TempDir;

// A store whose projects' code lies under one binding root, "code", and elsewhere, "shared".
// Projects are registered in the order they are first named, so the first has id 001.
struct Store {
  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path code = base / "code";
  tovik::config::Settings settings;

  Store() {
    settings.persist_dir = base / "data";
    settings.code_source_dir = code;
    settings.ingest_path_roots = (base / "extra").string();
    fs::create_directories(settings.persist_dir);
  }

  // `slug`'s code ingest of `environment` read `folder` and its collection holds `documents`.
  void read(const std::string& slug, const std::string& environment, const fs::path& folder, int documents = 1,
            bool lists_files = true) {
    auto registry = tovik::config::open_registry(settings.persist_dir);
    registry.ensure(slug);
    registry.add_environment(slug, environment);
    registry.save();
    const std::string collection = registry.get(slug)->id + "_" + environment + "_code";
    fs::create_directories(folder);
    tovik::core::Metadata files = tovik::core::empty_map();
    if (lists_files) files["app/ledger.py"] = "1:1";
    ing::manifest::save_manifest(manifest(collection), files, folder.string());
    tovik::stores::LanceStore store(settings.persist_dir, collection, 4);
    for (int i = 0; i < documents; ++i) {
      const std::string id = "f" + std::to_string(i) + ".py";
      store.upsert({tovik::core::Chunk{id + "::chunk-0000", id, "def close(): pass"}}, {tovik::core::Vector{1, 2, 3, 4}});
    }
  }

  // `slug`'s code documents `ids` of `environment`, read from `folder` since `since`, as a run
  // stores them: each records where it came from. No manifest: what a stopped first run leaves, or
  // a restore on another home.
  void stored(const std::string& slug, const fs::path& folder, const std::vector<std::string>& ids,
              const std::string& since, const std::string& environment = "dev") {
    auto registry = tovik::config::open_registry(settings.persist_dir);
    registry.ensure(slug);
    registry.add_environment(slug, environment);
    registry.save();
    fs::create_directories(folder);
    const ing::CodeOrigin origin{fs::canonical(folder).string(), tovik::util::fs::FolderPlace(folder).identity_text(),
                                 since};
    tovik::stores::LanceStore store(settings.persist_dir, registry.get(slug)->id + "_" + environment + "_code", 4);
    for (const auto& id : ids) {
      tovik::core::Document doc{id, "def close(): pass", tovik::core::empty_map()};
      ing::mark_origin(doc, origin);
      store.upsert({tovik::core::Chunk{id + "::chunk-0000", id, doc.text, doc.metadata}},
                   {tovik::core::Vector{1, 2, 3, 4}});
    }
  }

  void bind(const std::string& slug, const fs::path& folder) {
    fs::create_directories(folder);
    tovik::sources::SourceBinding binding;
    binding.project = slug;
    binding.kind = "code";
    binding.config = {{"path", folder.string()}};
    tovik::sources::put_binding(settings.persist_dir, binding);
  }

  fs::path manifest(const std::string& collection) const {
    return settings.persist_dir / ing::manifest::manifest_name(collection);
  }

  // "<project> bound|read|running <folder>" for each folder `project` may not overlap with `folder`.
  std::vector<std::string> refused(const fs::path& folder, const std::string& project) const {
    std::vector<std::string> found;
    for (const auto& one : ing::refused_overlaps(settings, folder, project)) {
      const char* kind = one.claim.bound ? " bound " : one.claim.running ? " running " : " read ";
      found.push_back(one.claim.project + kind + one.claim.folder.path().string());
    }
    return found;
  }
};

// Whoever came first keeps its folder: a new folder that is, holds or lies in another project's
// code folder is refused, whichever direction; a project's own folders, in any environment, are
// its own; a collection emptied or a manifest that lists nothing frees its folder.
TEST(CodeOrigins, ANewFolderThatIsHoldsOrLiesInAnotherProjectsCodeIsRefused) {
  Store s;
  s.read("alpha", "dev", s.code / "alpha");
  s.read("alpha", "prd", s.code, 1, /*lists_files=*/false);  // names the root, lists nothing
  s.bind("beta", s.code / "beta");
  s.read("beta", "dev", s.code / "beta" / "app", /*documents=*/0);
  tovik::util::fs::atomic_write(s.manifest("003_dev_code"), "{not json");
  const std::string alpha = (s.code / "alpha").string();
  const std::string beta = (s.code / "beta").string();
  fs::create_directories(s.code / "alpha" / "app");
  fs::create_directories(s.code / "gamma");

  EXPECT_THAT(s.refused(s.code, "delta"), ElementsAre("beta bound " + beta, "alpha read " + alpha));
  EXPECT_THAT(s.refused(s.code / "alpha", "delta"), ElementsAre("alpha read " + alpha));
  EXPECT_THAT(s.refused(s.code / "alpha" / "app", "delta"), ElementsAre("alpha read " + alpha));
  EXPECT_THAT(s.refused(s.code / "alpha" / "app" / ".." / ".." / "beta" / "lib", "delta"),
              ElementsAre("beta bound " + beta));
  EXPECT_THAT(s.refused(s.code / "gamma", "delta"), IsEmpty());
  // A project's own folders, in any of its environments, are its own.
  EXPECT_THAT(s.refused(s.code, "alpha"), ElementsAre("beta bound " + beta));
  EXPECT_THAT(s.refused(s.code / "alpha" / "app", "alpha"), IsEmpty());
  EXPECT_EQ(tovik::util::fs::read_file(s.manifest("003_dev_code")), "{not json");  // left for its own ingest

  EXPECT_EQ(ing::overlaps_text(ing::refused_overlaps(s.settings, s.code, "delta")),
            "holds the bound folders of other projects: beta (" + beta + "); and holds the folders other projects' "
            "code was ingested from: alpha (" + alpha + ")");
  EXPECT_EQ(ing::overlaps_text(ing::refused_overlaps(s.settings, s.code / "alpha" / "app", "delta")),
            "lies in one of the folders other projects' code was ingested from: alpha (" + alpha + ")");
  // A symbolic link to a folder is that folder.
  fs::create_symlink(s.code / "alpha", s.base / "alpha-link");
  EXPECT_EQ(ing::overlaps_text(ing::refused_overlaps(s.settings, s.base / "alpha-link", "delta")),
            "is one of the folders other projects' code was ingested from: alpha (" + alpha + ")");
}

// An overlap that stands (a run stopped before its manifest, a restore, a folder moved, a link or a
// mount put in a folder's place after both were read, or a store made before overlaps were
// refused) has one owner, whose runs go on while the other project's are refused: the project
// whose stored documents came from the files they share first.
TEST(CodeOrigins, AnOverlapThatStandsBelongsToWhoseDocumentsCameFromTheSharedFilesFirst) {
  const std::string t1 = "2026-01-01T00:00:00.000001Z";
  const std::string t2 = "2026-01-02T00:00:00.000001Z";
  struct Case {
    const char* name;
    std::function<void(Store&)> arrange;
    std::string owner;
    fs::path (*owner_folder)(const Store&);
    std::string other;
    fs::path (*other_folder)(const Store&);
  };
  const auto pp = [](const Store& s) { return s.code / "pp"; };
  const auto pp_app = [](const Store& s) { return s.code / "pp" / "app"; };
  const std::vector<Case> cases = {
      {"documents stored, no manifest: a stopped first run or a restore",
       [&](Store& s) { s.stored("pp", s.code / "pp", {"main.py", "app/secret.py"}, t2); }, "pp", pp, "dup", pp_app},
      {"one folder: whose documents came first, whoever registered first",
       [&](Store& s) {
         s.stored("late", s.base / "shared", {"a.py"}, t2);
         s.stored("early", s.base / "shared", {"a.py"}, t1, "prd");
       },
       "early", [](const Store& s) { return s.base / "shared"; }, "late",
       [](const Store& s) { return s.base / "shared"; }},
      {"an outer folder whose documents came from the inner one's files first",
       [&](Store& s) {
         s.stored("all", s.code, {"pp/app/secret.py"}, t1);
         s.stored("pp", s.code / "pp", {"app/secret.py"}, t2);
       },
       "all", [](const Store& s) { return s.code; }, "pp", pp},
      {"an inner folder whose files the outer one never stored",
       [&](Store& s) {
         s.stored("all", s.code, {"top.py"}, t1);
         s.stored("pp", s.code / "pp", {"app/secret.py"}, t2);
       },
       "pp", pp, "all", [](const Store& s) { return s.code; }},
      {"a folder moved after its ingest",
       [&](Store& s) {
         s.stored("pp", s.code / "old-pp", {"app/secret.py"}, t1);
         fs::create_directories(s.code / "old-pp" / "app");
         fs::rename(s.code / "old-pp", s.code / "pp");
       },
       "pp", pp, "dup", pp_app},
      {"a folder moved below a folder another project reads after",
       [&](Store& s) {
         s.stored("pp", s.base / "old-pp", {"app/secret.py"}, t1);
         fs::create_directories(s.base / "shared" / "in");
         fs::rename(s.base / "old-pp", s.base / "shared" / "in" / "pp");
       },
       "pp", [](const Store& s) { return s.base / "shared" / "in" / "pp"; }, "dup",
       [](const Store& s) { return s.base / "shared"; }},
      {"a folder moved into a folder another project read before",
       [&](Store& s) {
         s.stored("dup", s.base / "shared", {"top.py"}, t1);
         s.stored("pp", s.base / "old-pp", {"app/secret.py"}, t2);
         fs::rename(s.base / "old-pp", s.base / "shared" / "pp");
       },
       "pp", [](const Store& s) { return s.base / "shared" / "pp"; }, "dup",
       [](const Store& s) { return s.base / "shared"; }},
      {"a link put in the place of a folder after both were read",
       [&](Store& s) {
         s.stored("dup", s.base / "d", {"own.py"}, t1);
         s.stored("pp", s.code / "pp", {"app/secret.py"}, t2);
         fs::rename(s.base / "d", s.base / "d.old");
         fs::create_directory_symlink(s.code / "pp", s.base / "d");
       },
       "pp", pp, "dup", [](const Store& s) { return s.base / "d"; }},
      {"a store made before overlaps were refused, one folder: the project registered first",
       [](Store& s) {
         s.read("first", "dev", s.base / "shared");
         s.read("second", "prd", s.base / "shared");
       },
       "first", [](const Store& s) { return s.base / "shared"; }, "second",
       [](const Store& s) { return s.base / "shared"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    c.arrange(s);
    EXPECT_THAT(s.refused(c.owner_folder(s), c.owner), IsEmpty());
    const auto refused = s.refused(c.other_folder(s), c.other);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_THAT(refused.front(), ::testing::StartsWith(c.owner + " "));
    // The owner's run keeps the time its documents first came from there.
    tovik::config::Settings as_owner = s.settings;
    as_owner.project = c.owner;
    as_owner.environment = "dev";
    const auto run = ing::begin_code_run(as_owner, c.owner_folder(s));
    ASSERT_TRUE(run.record);
    if (c.owner != "first") {
      EXPECT_THAT(run.origin.since, ::testing::AnyOf(t1, t2));
    }
  }
}

TEST(CodeOrigins, NameWhatAnotherProjectStillServesOfAFolderAndHowToRemoveIt) {
  Store s;
  s.read("dup", "dev", s.code / "pp" / "app");
  s.read("pp", "dev", s.code / "pp");
  s.bind("early", s.code / "pp" / "early");  // made in a store where a binding root lay inside pp's folder
  const auto held = ing::held_code(s.settings, "dup", "dev");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->folder, s.code / "pp" / "app");
  EXPECT_EQ(held->documents, 1u);
  EXPECT_FALSE(ing::held_code(s.settings, "delta", "dev"));  // not registered

  const fs::path pp = s.code / "pp";
  const std::string holds = "Project 'dup' still holds 1 code document(s) in dev read from " +
                            (pp / "app").string() + ", inside " + pp.string() + ", so its runs of that folder are "
                            "refused";
  const std::string early = "The code binding of project 'early' reads " + (pp / "early").string() + ", inside " +
                            pp.string() + ", so its syncs are refused until it is linked to another folder or "
                            "removed (tovik-ingest unlink --project early --kind code)";
  // No folder of dup's own is known: the removal it is offered is one that works without one.
  EXPECT_THAT(ing::others_code_in(s.settings, pp.string(), "pp"),
              ElementsAre(early, holds + "; with no folder of its own known here, the server's flush_axis of code, "
                                         "called as project 'dup' in dev, removes them"));
  // Its own folder, once it exists, is offered by its name.
  fs::create_directories(s.base / "extra" / "dup");
  EXPECT_THAT(ing::others_code_in(s.settings, pp.string(), "pp"),
              ElementsAre(early, holds + "; a run of its own folder removes them when confirmed: tovik-ingest code "
                                         "--project dup --env dev --path " + (s.base / "extra" / "dup").string() +
                                         " --yes"));
  EXPECT_EQ(ing::own_code_folder(s.settings, "dup", pp / "app"), (s.base / "extra" / "dup").string());
  // A project read with --path outside every root is offered that folder.
  s.read("solo", "dev", s.base / "elsewhere" / "solo");
  EXPECT_EQ(ing::own_code_folder(s.settings, "solo", s.code), (s.base / "elsewhere" / "solo").string());
}

// A code run's folder is its project's from its check on, while its process lives: a second run
// that would overlap it is refused and records nothing; a record left by a run that died counts
// for nothing and goes.
TEST(CodeOrigins, ARunGoingOnKeepsItsFolderWhileItsProcessLives) {
  Store s;
  const fs::path alpha = s.code / "alpha";
  fs::create_directories(alpha / "app");
  tovik::config::Settings as_alpha = s.settings;
  as_alpha.project = "alpha";
  tovik::config::Settings as_delta = s.settings;
  as_delta.project = "delta";
  {
    auto first = ing::begin_code_run(as_alpha, alpha);
    ASSERT_TRUE(first.record);
    EXPECT_THAT(s.refused(alpha / "app", "delta"), ElementsAre("alpha running " + alpha.string()));
    EXPECT_THAT(s.refused(alpha / "app", "alpha"), IsEmpty());  // its own
    const auto second = ing::begin_code_run(as_delta, s.code);
    EXPECT_FALSE(second.record);
    EXPECT_EQ(ing::overlaps_text(second.refused),
              "holds the folders other projects' code is being ingested from now: alpha (" + alpha.string() + ")");
  }
  EXPECT_THAT(s.refused(alpha / "app", "delta"), IsEmpty());
  const fs::path left = s.settings.persist_dir / ".code-runs" / "left-by-a-dead-run.json";
  tovik::util::fs::atomic_write(left, R"({"project": "alpha", "environment": "dev", "folder": ")" + alpha.string() + "\"}");
  EXPECT_THAT(s.refused(alpha / "app", "delta"), IsEmpty());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(ing::begin_code_run(as_delta, alpha / "app").record);
}

}  // namespace
