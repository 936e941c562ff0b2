// The pin record itself under attack: a pin carried from another host (as a restore from blob
// storage brings it), a damaged one, and two runs naming one folder at once. Each keeps a folder
// its project's while it is there, and hands none over unasked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ingest/code_pin_record.h"
#include "e2e/ingest/ingest_home.h"
#include "support/corpus_files.h"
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

}  // namespace
}  // namespace tovik::testing::ingest_e2e::code_pin_records
