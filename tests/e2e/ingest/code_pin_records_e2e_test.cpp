// The pin record itself under attack: a pin carried from another host (as a restore from blob
// storage brings it), a damaged one, two runs naming one folder at once, a pin per environment (and
// one recorded while one pin served them all), a --repin stopped for --yes, a checkout made again at
// its pinned path, and a store from before pins. Each keeps a folder its project's while it is
// there, and hands none over unasked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ingest/code_pin_record.h"
#include "e2e/ingest/ingest_home.h"
#include "support/corpus_files.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/env.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e::code_pin_records {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::write_file;
using tovik::util::env::ScopedVar;

// A pin as a restore from another machine carries it: made on another host, of a file system not
// mounted here.
void from_elsewhere(nlohmann::json& pin) {
  pin["host"] = "elsewhere";
  const std::string identity = pin["identity"].get<std::string>();
  pin["identity"] = "fsfeedfacefeedface" + identity.substr(identity.find(':'));
}

// The store as a version from before pins left it: no pin in the registry or the bindings.
void forget_every_pin(const IngestHome& h) {
  const stdfs::path file = h.store() / "projects.json";
  nlohmann::json registry = nlohmann::json::parse(tovik::util::fs::read_file(file));
  for (auto& [slug, record] : registry["projects"].items()) {
    record.erase("code_pin");
    record.erase("code_pins");
  }
  tovik::util::fs::atomic_write(file, registry.dump(2));
  const stdfs::path bindings = h.store() / "sources.json";
  if (!stdfs::exists(bindings)) return;
  nlohmann::json all = nlohmann::json::parse(tovik::util::fs::read_file(bindings));
  for (auto& [key, binding] : all.items()) binding["config"].erase("pin");
  tovik::util::fs::atomic_write(bindings, all.dump(2));
}

struct Fixture {
  IngestHome h;
  stdfs::path root = h.root() / "code";
  ScopedVar roots{"TOVIK_INGEST_PATH_ROOTS", root.string()};

  Fixture() {
    write_file(root / "pp/app/main.py", "def serve():\n    return 'pp'\n");
    write_file(root / "pp/other/side.py", "def side():\n    return 'other'\n");
    write_file(root / "qq/app/q.py", "def q():\n    return 'qq'\n");
  }
  CliRun code(const std::string& project, const stdfs::path& folder, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"code", "--project", project, "--path", folder.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return h.run(args);
  }
  CliRun code_in(const std::string& project, const std::string& env, const stdfs::path& folder,
                 std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {"--env", env});
    return code(project, folder, std::move(extra));
  }
};

// A pin made on another host names a folder by its path alone. While a folder is at that path
// here, the project's runs and bindings of another folder are refused until named with --repin
// (the server's link_code never pins anew), and a run of the pinned path takes the folder there;
// where no folder is at the path, the first run here pins anew, after the same checks against the
// other projects' pins.
TEST(CodePinRecordsE2E, APinFromAnotherHostKeepsItsFolderWhileItIsHere) {
  Fixture f;
  ASSERT_EQ(f.code("pp", f.root / "pp/app").status, 0);
  ASSERT_EQ(f.code("qq", f.root / "qq/app").status, 0);
  edit_pin(f.h, "pp", from_elsewhere);

  CliRun r = f.code("pp", f.root / "pp/other");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("its code folder is pinned to " + (f.root / "pp/app").string() +
                               " (on host 'elsewhere'"));
  EXPECT_THAT(r.err, HasSubstr("--path " + (f.root / "pp/other").string() + " --repin)"));
  r = f.h.run({"link-code", "--project", "pp", "--path", (f.root / "pp/other").string()});
  EXPECT_EQ(r.status, 2) << r.err;
  const auto replies = stdio_session_results(
      serve_session(f.h, "pp", {{"link_code", {{"project", "pp"}, {"path", (f.root / "pp/other").string()}}}}).out, 1);
  EXPECT_THAT(replies.front().value("error", std::string()), HasSubstr("Refusing to bind")) << replies.front().dump();
  EXPECT_EQ(pin_of(f.h, "pp")["folder"], (f.root / "pp/app").string());

  // The pinned path, named: the folder there is pinned here.
  r = f.code("pp", f.root / "pp/app");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pin_of(f.h, "pp")["host"], tovik::util::fs::host_name());

  // Its folder absent here: the first run pins anew, yet never another project's folder.
  edit_pin(f.h, "pp", from_elsewhere);
  stdfs::rename(f.root / "pp/app", f.root / "pp/app-gone");
  r = f.code("pp", f.root / "qq/app");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("it is the pinned code folder of project 'qq'"));
  // Pinned anew; what the folder pinned before gave goes only once --yes confirms it.
  r = f.code("pp", f.root / "pp/other");
  EXPECT_THAT(r.err, Not(HasSubstr("Refusing to read")));
  EXPECT_THAT(r.err, HasSubstr("re-run with --yes to remove them"));
  EXPECT_EQ(pin_of(f.h, "pp")["folder"], (f.root / "pp/other").string());
}

// A pin whose identity can no longer be read cannot tell its folder from another made at its path:
// every road that reads the folder (the run, the graph rebuild) is refused naming the record and
// the --repin that names the folder again, and that way out, followed, unblocks the project.
TEST(CodePinRecordsE2E, ADamagedPinTakesNoFolderUnasked) {
  Fixture f;
  ASSERT_EQ(f.code("pp", f.root / "pp/app").status, 0);
  edit_pin(f.h, "pp", [](nlohmann::json& pin) { pin["identity"] = "12:not-an-inode"; });
  // Replaced by another folder at the same path.
  stdfs::rename(f.root / "pp/app", f.root / "pp/app-old");
  write_file(f.root / "pp/app/main.py", "def serve():\n    return 'replaced'\n");

  CliRun r = f.code("pp", f.root / "pp/app");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the record of its pinned code folder " + (f.root / "pp/app").string() +
                               " is damaged"));
  EXPECT_THAT(r.err, HasSubstr("--path " + (f.root / "pp/app").string() + " --repin)"));
  {
    const ScopedVar project("TOVIK_PROJECT", "pp");
    r = f.h.run_program(kAdmin, {"rebuild-graph", "--force"});
    EXPECT_THAT(r.err, HasSubstr("is damaged"));
  }
  r = f.code("pp", f.root / "pp/app", {"--repin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(f.code("pp", f.root / "pp/app").status, 0);
}

// Two first runs of two projects naming one folder, or one inside the other, at once: whichever
// comes first pins it, and the other is refused.
TEST(CodePinRecordsE2E, OfTwoRunsAtOnceOnlyOneTakesAFolder) {
  Fixture f;
  const std::vector<std::pair<stdfs::path, stdfs::path>> pairs = {
      {f.root / "pp/app", f.root / "pp/app"},
      {f.root / "pp/other", f.root / "pp"},
  };
  int round = 0;
  for (const auto& [first, second] : pairs) {
    const std::string a = "ra" + std::to_string(round);
    const std::string b = "rb" + std::to_string(round++);
    auto started = std::async(std::launch::async, [&f, &a, first = first] { return f.code(a, first); });
    const CliRun rb = f.code(b, second);
    const CliRun ra = started.get();
    EXPECT_NE(ra.status == 0, rb.status == 0) << a << ": " << ra.err << "\n" << b << ": " << rb.err;
    const CliRun& refused = ra.status == 0 ? rb : ra;
    EXPECT_THAT(refused.err, HasSubstr("Refusing to read"));
    // Freed again for the next pair.
    ASSERT_EQ(f.h.run_program(kAdmin, {"drop-project", ra.status == 0 ? a : b}).status, 0);
  }
}

// A sync refused because its bound folder is another project's, while the project's own pinned
// folder lies outside the folders a binding may name: the way out is its code run of that folder
// and the unlink of the binding, both of which work, never a link-code that is refused.
TEST(CodePinRecordsE2E, ASyncsWayOutNeverBindsAFolderNoBindingMayName) {
  Fixture f;
  write_file(f.h.root() / "elsewhere/x.py", "def x():\n    return 'pp'\n");
  ASSERT_EQ(f.h.run({"link-code", "--project", "pp", "--path", (f.root / "pp/app").string()}).status, 0);
  ASSERT_EQ(f.code("pp", f.h.root() / "elsewhere", {"--repin"}).status, 0);
  ASSERT_EQ(f.code("qq", f.root / "pp/app").status, 0);

  CliRun r = f.h.run_program(kScheduler, {"--location", "local", "--once"});
  EXPECT_THAT(r.err, HasSubstr("it is the pinned code folder of project 'qq'"));
  EXPECT_THAT(r.err, Not(HasSubstr("link-code --project pp --path " + (f.h.root() / "elsewhere").string())));
  const std::string run_it = "tovik-ingest code --project pp --path " + (f.h.root() / "elsewhere").string();
  EXPECT_THAT(r.err, HasSubstr(run_it));
  EXPECT_THAT(r.err, HasSubstr("tovik-ingest unlink --project pp --kind code"));
  // Followed: the run reads the pinned folder, and once unlinked no sync is refused.
  EXPECT_EQ(f.code("pp", f.h.root() / "elsewhere").status, 0);
  ASSERT_EQ(f.h.run({"unlink", "--project", "pp", "--kind", "code"}).status, 0);
  r = f.h.run_program(kScheduler, {"--location", "local", "--once"});
  EXPECT_THAT(r.err, Not(HasSubstr("Refusing")));
}

// Each environment of a project has its own pin: qa reads a release checkout of its own while dev
// keeps its folder, the two may share one, and a folder either pinned is no other project's. A pin
// recorded while one pin served every environment stands for each environment without its own,
// and an environment's --repin (its way out names the environment) moves that environment's pin
// alone. Dropping an environment ends its pin; renaming the project keeps them.
TEST(CodePinRecordsE2E, EachEnvironmentHasItsOwnPin) {
  Fixture f;
  write_file(f.root / "ppqa/app/main.py", "def serve():\n    return 'pp release'\n");
  ASSERT_EQ(f.code("pp", f.root / "pp/app").status, 0);
  CliRun r = f.code_in("pp", "qa", f.root / "ppqa");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pin_of(f.h, "pp", "qa")["folder"], (f.root / "ppqa").string());
  EXPECT_EQ(pin_of(f.h, "pp", "dev")["folder"], (f.root / "pp/app").string());
  r = f.code_in("pp", "col", f.root / "pp/app");
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& taken : {f.root / "pp/app", f.root / "ppqa"}) {
    r = f.code("dup", taken);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("the pinned code folder of project 'pp'"));
  }
  EXPECT_EQ(f.code("pp", f.root / "pp/app").status, 0);

  // One pin for every environment, as an earlier version recorded it.
  const stdfs::path file = f.h.store() / "projects.json";
  nlohmann::json registry = nlohmann::json::parse(tovik::util::fs::read_file(file));
  registry["projects"]["pp"]["code_pin"] = registry["projects"]["pp"]["code_pins"]["dev"];
  registry["projects"]["pp"].erase("code_pins");
  tovik::util::fs::atomic_write(file, registry.dump(2));
  r = f.code_in("pp", "prd", f.root / "ppqa");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("tovik-ingest code --project pp --env prd --path " + (f.root / "ppqa").string() +
                               " --repin)"));
  r = f.code_in("pp", "prd", f.root / "ppqa", {"--repin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pin_of(f.h, "pp", "prd")["folder"], (f.root / "ppqa").string());
  EXPECT_EQ(f.code("pp", f.root / "pp/app").status, 0);
  EXPECT_EQ(f.code("dup", f.root / "pp/app").status, 1);

  // Renamed, each environment keeps its pin; an environment dropped, its pin ends.
  ASSERT_EQ(f.h.run_program(kAdmin, {"rename-project", "pp", "pr"}).status, 0);
  EXPECT_EQ(pin_of(f.h, "pr", "prd")["folder"], (f.root / "ppqa").string());
  EXPECT_EQ(f.code("dup", f.root / "ppqa").status, 1);
  ASSERT_EQ(f.h.run_program(kAdmin, {"drop-project", "pr", "--env", "prd"}).status, 0);
  EXPECT_TRUE(pin_of(f.h, "pr", "prd").is_null());
  EXPECT_EQ(f.code("dup", f.root / "ppqa").status, 0);
}

// A run changes its pin only when it goes through: a --repin that stops for --yes leaves the folder
// pinned before the project's (its runs go on, no other project takes it). The --repin of a
// checkout made again at the pinned path reads what it holds now, and the removal of what its gone
// files gave waits for --yes, the pin with it: a plain run meanwhile removes nothing.
TEST(CodePinRecordsE2E, APinChangesOnlyWithARunThatGoesThrough) {
  Fixture f;
  write_file(f.root / "pp/app/more.py", "def more():\n    return 'pp'\n");
  write_file(f.root / "pp/next/n.py", "def n():\n    return 'next'\n");
  ASSERT_EQ(f.code("pp", f.root / "pp/app").status, 0);
  CliRun r = f.code("pp", f.root / "pp/next", {"--repin"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Nothing was removed"));
  EXPECT_EQ(pin_of(f.h, "pp")["folder"], (f.root / "pp/app").string());
  r = f.code("dup", f.root / "pp/app");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("it is the pinned code folder of project 'pp'"));
  EXPECT_EQ(f.code("pp", f.root / "pp/app").status, 0);

  // Made again at its path (a fresh clone, one file fewer): named again, it goes through.
  const std::string kept = tovik::util::fs::read_file(f.root / "pp/app/main.py");
  stdfs::remove_all(f.root / "pp/app");
  write_file(f.root / "pp/app/main.py", kept);
  r = f.code("pp", f.root / "pp/app");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("--path " + (f.root / "pp/app").string() + " --repin)"));
  r = f.code("pp", f.root / "pp/app", {"--repin"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("another folder")));
  EXPECT_THAT(r.err, HasSubstr("Ingesting 1 code document(s)"));
  EXPECT_THAT(r.err, HasSubstr("Refusing to remove 1 code document(s) of files that the folder pinned at " +
                               (f.root / "pp/app").string() + " before held"));
  EXPECT_EQ(stored_doc_ids(f.h, "001_dev_code"), (std::set<std::string>{"main.py", "more.py"}));
  r = f.code("pp", f.root / "pp/app");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to read"));
  EXPECT_EQ(stored_doc_ids(f.h, "001_dev_code"), (std::set<std::string>{"main.py", "more.py"}));
  r = f.code("pp", f.root / "pp/app", {"--repin", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_doc_ids(f.h, "001_dev_code"), std::set<std::string>{"main.py"});
  EXPECT_EQ(f.code("pp", f.root / "pp/app").status, 0);

  // Confirmed, the --repin goes through and the folder pinned before is free.
  ASSERT_EQ(f.code("pp", f.root / "pp/next", {"--repin", "--yes"}).status, 0);
  EXPECT_EQ(pin_of(f.h, "pp")["folder"], (f.root / "pp/next").string());
  EXPECT_EQ(f.code("dup", f.root / "pp/app").status, 0);
}

// A store from before pins: the folder a project's code documents were read from is kept from
// other projects until the project confirms a folder, the refusal of its scheduled sync names a way
// out that works, and its own confirmation is never refused for what it holds.
TEST(CodePinRecordsE2E, AStoreFromBeforePinsKeepsEachProjectsFolderUntilItConfirms) {
  Fixture f;
  ASSERT_EQ(f.h.run({"link-code", "--project", "pp", "--path", (f.root / "pp/app").string()}).status, 0);
  ASSERT_EQ(f.h.run_program(kScheduler, {"--location", "local", "--once"}).status, 0);
  ASSERT_EQ(f.code("qq", f.root / "qq/app").status, 0);
  forget_every_pin(f.h);

  CliRun r = f.code("dup", f.root / "pp/app");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("it is the folder project 'pp' holds code documents from, ingested before code "
                               "folders were pinned"));
  r = f.code("dup", f.root / "pp");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(f.code("dup", f.root / "pp/other").status, 0);

  tovik::sources::set_last_run(f.h.store(), "pp", "code", 0);
  r = f.h.run_program(kScheduler, {"--location", "local", "--once"});
  const std::string way_out = "tovik-ingest link-code --project pp --path " + (f.root / "pp/app").string() + " --repin";
  EXPECT_THAT(r.err, HasSubstr(way_out));
  ASSERT_EQ(f.h.run({"link-code", "--project", "pp", "--path", (f.root / "pp/app").string(), "--repin"}).status, 0);
  tovik::sources::set_last_run(f.h.store(), "pp", "code", 0);
  r = f.h.run_program(kScheduler, {"--location", "local", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("Refusing")));
  EXPECT_EQ(f.code("pp", f.root / "pp/app").status, 0);
  EXPECT_EQ(f.code("qq", f.root / "qq/app", {"--repin"}).status, 0);
  EXPECT_EQ(f.code("dup", f.root / "pp/app").status, 1);
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e::code_pin_records
