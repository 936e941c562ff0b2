#include "tovik/ingestion/code_pins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"
#include "tovik/config/registry.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/sources/binding_store.h"
#include "tovik/sources/confinement.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"

namespace {

namespace fs = std::filesystem;
namespace ing = tovik::ingestion;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovik::testing::TempDir;

// A store, and folders under "w" to name. Projects are registered as a code run's build would.
struct Store {
  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path w = base / "w";
  tovik::config::Settings settings;

  Store() {
    settings.persist_dir = base / "data";
    settings.code_source_dir = base / "code";
    fs::create_directories(settings.persist_dir);
  }

  fs::path folder(const std::string& name) const {
    fs::create_directories(w / name);
    return w / name;
  }

  tovik::config::Settings of(const std::string& project) const {
    tovik::config::Settings out = settings;
    out.project = project;
    return out;
  }

  void registered(const std::string& project) const {
    auto registry = tovik::config::open_registry(settings.persist_dir);
    registry.ensure(project);
    registry.add_environment(project, "dev");
    registry.save();
  }

  ing::PinnedFolder run(const std::string& project, const fs::path& folder, bool repin = false) const {
    registered(project);
    return ing::pin_code_folder(of(project), folder, {.repin = repin});
  }

  // The refusal of a run, or "" when it may go on (nothing is pinned either way).
  std::string refusal(const std::string& project, const fs::path& folder, bool repin = false) const {
    try {
      ing::check_code_folder(of(project), folder, {.repin = repin});
    } catch (const tovik::sources::BindingRefused& refused) {
      return refused.what();
    }
    return "";
  }

  std::optional<tovik::config::CodePin> pin_of(const std::string& project) const {
    const auto record = tovik::config::open_registry(settings.persist_dir).get(project);
    return record ? record->code_pin_of("dev") : std::nullopt;
  }
};

// A project's own pinned folder: read while its path leads to it; changed (a link, made again) or
// another folder, refused until named again with --repin, which the refusal names; --repin pins
// anew and tells what it replaced.
TEST(CodePins, AProjectReadsItsPinnedFolderOnlyAsItWasPinned) {
  struct Case {
    const char* name;
    std::function<fs::path(Store&)> change;  // what happens, and the folder the run names then
    std::string refused;                     // "" when the run goes on
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Store& s) { return s.w / "a"; }, ""},
      {"named through a link to it",
       [](Store& s) {
         fs::create_directory_symlink(s.w / "a", s.w / "to-a");
         return s.w / "to-a";
       },
       ""},
      {"another folder", [](Store& s) { return s.folder("b"); }, "its code folder is pinned to <w>/a (since "},
      {"replaced by a link",
       [](Store& s) {
         fs::rename(s.w / "a", s.w / "a.old");
         fs::create_directory_symlink(s.folder("c"), s.w / "a");
         return s.w / "a";
       },
       "its pinned code folder <w>/a has changed since it was pinned on "},
      {"deleted and made again",
       [](Store& s) {
         fs::remove_all(s.w / "a");
         return s.folder("a");
       },
       "it is another folder now (deleted and made again, replaced, or mounted over)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    const auto first = s.run("pa", s.folder("a"));
    EXPECT_TRUE(first.changed);
    EXPECT_FALSE(first.replaced);
    EXPECT_EQ(s.pin_of("pa")->folder, (s.w / "a").string());
    const fs::path named = c.change(s);
    const std::string refusal = s.refusal("pa", named);
    if (c.refused.empty()) {
      EXPECT_EQ(refusal, "");
      EXPECT_FALSE(s.run("pa", named).changed);
      continue;
    }
    std::string expected = c.refused;
    if (const auto at = expected.find("<w>"); at != std::string::npos) expected.replace(at, 3, s.w.string());
    EXPECT_THAT(refusal, StartsWith("Refusing to read " + named.string()));
    EXPECT_THAT(refusal, HasSubstr(expected));
    EXPECT_THAT(refusal, HasSubstr("Nothing was ingested or removed."));
    EXPECT_THAT(refusal, HasSubstr("(tovik-ingest code --project pa --path " + named.string() + " --repin)."));
    EXPECT_THROW(s.run("pa", named), tovik::sources::BindingRefused);
    // The way out, followed, pins the folder as it is now and says what it replaced.
    const auto again = s.run("pa", named, true);
    EXPECT_TRUE(again.changed);
    ASSERT_TRUE(again.replaced);
    EXPECT_EQ(again.replaced->folder, (s.w / "a").string());
    EXPECT_EQ(s.refusal("pa", named), "");
  }
}

// ".." after a link leads up from where the link leads, as the kernel resolves it: a path so named
// is the folder it leads to, told by its real path, never taken for the pinned path it reads as.
TEST(CodePins, APathWithDotDotAfterALinkIsTheFolderItLeadsTo) {
  Store s;
  s.run("pa", s.folder("a"));
  s.folder("a/sub");
  s.folder("x/y");
  s.folder("x/a");
  fs::create_directory_symlink(s.w / "x" / "y", s.w / "l");
  fs::create_directory_symlink(s.w / "a" / "sub", s.w / "m");
  // <w>/l/../a is <w>/x/a: another folder, named by its real path.
  const std::string refusal = s.refusal("pa", s.w / "l" / ".." / "a");
  EXPECT_THAT(refusal, StartsWith("Refusing to read " + (s.w / "x" / "a").string()));
  EXPECT_THAT(refusal, HasSubstr("its code folder is pinned to " + (s.w / "a").string()));
  EXPECT_THAT(refusal, HasSubstr((s.w / "x" / "a").string() + " is another folder"));
  EXPECT_THAT(refusal, ::testing::Not(HasSubstr("has changed since it was pinned")));
  // <w>/m/.. is <w>/a itself: its own pinned folder, unchanged.
  EXPECT_EQ(s.refusal("pa", s.w / "m" / ".."), "");
  EXPECT_FALSE(s.run("pa", s.w / "m" / "..").changed);
}

// Another project's pinned folder, however it is named now, is no one else's: by its pinned path
// (is, holds, lies in), and by its identity wherever it lies (moved below another folder, or
// above one), also where the folder at its path is new.
TEST(CodePins, NoProjectNamesAFolderThatIsHoldsOrLiesInAnotherProjectsPinnedFolder) {
  struct Case {
    const char* name;
    std::function<fs::path(Store&)> named;
    std::string told;  // "<w>" stands for the folders' base
  };
  const std::vector<Case> cases = {
      {"the same folder", [](Store& s) { return s.w / "pp"; }, "it is the pinned code folder of project 'pp' (<w>/pp)"},
      {"a folder above it", [](Store& s) { return s.w; }, "it holds the pinned code folder of project 'pp' (<w>/pp)"},
      {"a folder inside it", [](Store& s) { return s.folder("pp/app"); },
       "it lies in the pinned code folder of project 'pp' (<w>/pp)"},
      {"a link to it",
       [](Store& s) {
         fs::create_directory_symlink(s.w / "pp", s.w / "dd");
         return s.w / "dd";
       },
       "it is the pinned code folder of project 'pp' (<w>/pp)"},
      {"it moved below another folder",
       [](Store& s) {
         fs::rename(s.w / "pp", s.folder("dd") / "moved");
         return s.w / "dd";
       },
       "it holds the pinned code folder of project 'pp' (<w>/pp, now at <w>/dd/moved)"},
      {"it moved above a folder",
       [](Store& s) {
         fs::rename(s.w / "pp", s.w / "moved");
         return s.folder("moved/app");
       },
       "it lies in the pinned code folder of project 'pp' (<w>/pp, now at <w>/moved)"},
      {"a new folder at its path",
       [](Store& s) {
         fs::remove_all(s.w / "pp");
         return s.folder("pp");
       },
       "it is the pinned code folder of project 'pp' (<w>/pp)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.run("pp", s.folder("pp"));
    s.run("dup", s.folder("own"));
    const fs::path named = c.named(s);
    std::string told = c.told;
    for (auto at = told.find("<w>"); at != std::string::npos; at = told.find("<w>")) told.replace(at, 3, s.w.string());
    const std::string refusal = s.refusal("dup", named);
    EXPECT_THAT(refusal, HasSubstr("as the code of project 'dup': " + told + ". Nothing was ingested or removed. "));
    // The way out is the project's own folder, as it is pinned.
    EXPECT_THAT(refusal, HasSubstr("Ingest the project's own pinned folder (tovik-ingest code --project dup --path " +
                                   (s.w / "own").string() + ")."));
    EXPECT_THROW(s.run("dup", named, true), tovik::sources::BindingRefused);  // --repin changes nothing of it
    EXPECT_EQ(s.pin_of("dup")->folder, (s.w / "own").string());
    EXPECT_EQ(s.refusal("dup", s.w / "own"), "");
  }
}

// A folder deleted while another is made at once may take its inode number: the new folder is
// never taken for the old one, so neither the owner of the folder it appears in is refused, nor
// may the project whose folder went name the owner's.
TEST(CodePins, AFreedInodeNumberHandsNoFolderOver) {
  Store s;
  s.run("pp", s.folder("pp"));
  s.run("dup", s.folder("dd"));
  const auto dd = tovik::util::fs::folder_identity(s.w / "dd");
  fs::remove_all(s.w / "dd");
  fs::create_directory(s.w / "pp" / "newdir");
  const auto made = tovik::util::fs::folder_identity(s.w / "pp" / "newdir");
  EXPECT_FALSE(made->same_folder(*dd));
  EXPECT_EQ(s.refusal("pp", s.w / "pp"), "");
  EXPECT_THAT(s.refusal("dup", s.w / "pp"), HasSubstr("it is the pinned code folder of project 'pp'"));
  // A newcomer whose folder never was another's is not refused either.
  fs::remove_all(s.w / "pp" / "newdir");
  EXPECT_EQ(s.refusal("newcomer", s.folder("fresh")), "");
}

// Two projects that swap their folders' names are each refused at the old name (the other's folder
// lies there now) and each unblocked by naming its folder where it lies now; neither way out is
// refused for the other's pinned path, which no longer holds the other's folder.
TEST(CodePins, TwoProjectsThatSwapTheirFoldersNamesEachPinTheirOwnAnew) {
  Store s;
  s.run("pa", s.folder("a"));
  s.run("pb", s.folder("b"));
  fs::rename(s.w / "a", s.w / "t");
  fs::rename(s.w / "b", s.w / "a");
  fs::rename(s.w / "t", s.w / "b");
  EXPECT_THAT(s.refusal("pa", s.w / "a"), HasSubstr("it is the pinned code folder of project 'pb' (" +
                                                    (s.w / "b").string() + ", by another name)"));
  EXPECT_THAT(s.refusal("pb", s.w / "b"), HasSubstr("it is the pinned code folder of project 'pa'"));
  EXPECT_TRUE(s.run("pa", s.w / "b", true).changed);
  EXPECT_TRUE(s.run("pb", s.w / "a", true).changed);
  EXPECT_EQ(s.refusal("pa", s.w / "b"), "");
  EXPECT_EQ(s.refusal("pb", s.w / "a"), "");
}

// Pins live with the project: a store from before pins is pinned once, on the run the operator
// confirms; a pin made on another host gives way to the first run here; a project bound before
// its first run keeps the pin in its binding (the server writes no registry) until that run moves
// it into the registry; the server never pins anew.
TEST(CodePins, PinsLiveWithTheProject) {
  Store s;
  // Code ingested before pins: its manifest lists files, and no pin.
  s.registered("old");
  const std::string collection = tovik::config::open_registry(s.settings.persist_dir).get("old")->id + "_dev_code";
  tovik::core::Metadata files = tovik::core::empty_map();
  files["a.py"] = "1:1";
  ing::manifest::save_manifest(s.settings.persist_dir / ing::manifest::manifest_name(collection), files,
                               s.folder("old").string());
  EXPECT_THAT(s.refusal("old", s.w / "old"),
              HasSubstr("it holds code documents ingested before code folders were pinned, and no folder is pinned "
                        "for it yet. Nothing was ingested or removed. If " + (s.w / "old").string() +
                        " is its code folder, pin it once (tovik-ingest code --project old --path " +
                        (s.w / "old").string() + " --repin)."));
  EXPECT_TRUE(s.run("old", s.w / "old", true).changed);
  EXPECT_EQ(s.refusal("old", s.w / "old"), "");

  // Made on another host: its identity means nothing here.
  {
    auto registry = tovik::config::open_registry(s.settings.persist_dir);
    registry.set_code_pin("old", "dev", tovik::config::CodePin{"/elsewhere/old", "1:2:-:-", "another-host", "2026-01-01T00:00:00Z"});
    registry.save();
  }
  const auto here = s.run("old", s.w / "old");
  EXPECT_TRUE(here.changed);
  EXPECT_EQ(here.replaced->host, "another-host");
  EXPECT_EQ(s.pin_of("old")->host, tovik::util::fs::host_name());

  // Bound through the server before any run: the binding holds the pin.
  tovik::sources::SourceBinding binding;
  binding.project = "fresh";
  binding.kind = "code";
  binding.config = {{"path", s.folder("fresh").string()}, {"pin", "forged by the caller"}};
  ing::put_pinned_binding(s.of("fresh"), binding, {.act = ing::NamingAct::ServerBind});
  EXPECT_FALSE(tovik::config::open_registry(s.settings.persist_dir).get("fresh"));
  const auto stored = tovik::sources::get_binding(s.settings.persist_dir, "fresh", "code");
  EXPECT_EQ(stored->config["pin"]["folder"], (s.w / "fresh").string());
  EXPECT_THAT(s.refusal("dup", s.w), HasSubstr("it holds the pinned code folder of project 'fresh'"));
  // Its first run moves the pin into the registry.
  EXPECT_FALSE(s.run("fresh", s.w / "fresh").changed);
  EXPECT_EQ(s.pin_of("fresh")->folder, (s.w / "fresh").string());
  // Through the server a pinned project's folder is never pinned anew: that is --repin's.
  tovik::sources::SourceBinding other = binding;
  other.config = {{"path", s.folder("fresh2").string()}};
  try {
    ing::put_pinned_binding(s.of("fresh"), other, {.act = ing::NamingAct::ServerBind});
    ADD_FAILURE() << "bound";
  } catch (const tovik::sources::BindingRefused& refused) {
    EXPECT_THAT(refused.what(), HasSubstr("Refusing to bind " + (s.w / "fresh2").string()));
    EXPECT_THAT(refused.what(), HasSubstr("Nothing was bound. To make " + (s.w / "fresh2").string() +
                                          " its code folder instead (tovik-ingest link-code --project fresh --path " +
                                          (s.w / "fresh2").string() + " --repin)."));
  }
  EXPECT_EQ(tovik::sources::bound_folder(*tovik::sources::get_binding(s.settings.persist_dir, "fresh", "code")),
            (s.w / "fresh").string());
}

// The registry keeps a project's pin under a rename and drops it with the project; a pin changed
// in one home is published onto the copy another home wrote.
TEST(CodePins, TheRegistryCarriesThePin) {
  Store s;
  s.run("pp", s.folder("pp"));
  const auto pinned = s.pin_of("pp");
  auto registry = tovik::config::open_registry(s.settings.persist_dir);
  registry.rename("pp", "renamed");
  registry.save();
  EXPECT_EQ(s.pin_of("renamed"), pinned);
  EXPECT_THAT(s.refusal("dup", s.w / "pp"), HasSubstr("of project 'renamed'"));
  registry.drop("renamed");
  registry.save();
  EXPECT_EQ(s.refusal("dup", s.w / "pp"), "");
}

}  // namespace
