// A write, a drop or a rebuild killed (SIGKILL) at each step of its project's hold, found by the write
// seam (util/test_pause.h), not by timing: an ingest or a session's write holding the drop turn shared,
// an ingest or a start bringing in another replica's version holding it or holding its project, and a
// write a drop waits for; a drop before its turn, holding it exclusive, waiting for a write under way,
// holding its project before and after it finds it still registered, and between removing its tables
// and saving the registry; a reindex or a full code run after its rebuilt table was written and before
// its swap, holding its project for the swap, and once its table is swapped in but its model not yet
// recorded. Each in a deployment of its own: once the killed run's lease ran out, the killed command is
// run again and the next writers write here, then the project is dropped and its id taken by another
// project; or that drop comes first, and the killed command is run again after it. After each step,
// home and a fresh replica booting from blob storage serve exactly what every write that exited 0 left,
// for exactly the projects the registry lists, and nothing of a dropped project; and nothing the killed
// run left (a lock, a record, a rebuild's own table) keeps the freed id from the next project.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/admin/replica_homes.h"
#include "support/stdio_session.h"
#include "support/stopped_run.h"
#include "support/time_bounds.h"
#include "tovik/config/registry.h"
#include "tovik/factory/collections.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/vecdb/database.h"

#ifndef SKIP_WITHOUT_AZURITE
#define SKIP_WITHOUT_AZURITE() \
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)"
#endif

namespace replicas_e2e {
namespace {
// Its own names, apart from the other tests built with it in one unit.
namespace hold_steps {

// What a home serves of each project its registry lists: the doc ids of its specs and code (dev).
Specs served(const Replicas& r, const std::string& home) { return r.documents(home, {"specs", "code"}); }

// The command killed, which is run again as it was.
// Start: a start here bringing in the version of p1 another replica published; Session: a server
// session's ingest_document.
enum class Command { Ingest, Drop, Reindex, CodeFull, Start, Session };

// What runs beside the killed command: a start bringing in another replica's version of p1, held
// while it holds p1 and let go once the command died; or a drop of p1, started once the command
// holds p1, let go where it found the command's write under way, so that it waits for it when the
// command dies. Either must exit 0.
enum class Beside { Nothing, AHeldWrite, AWaitingDrop };

struct KillPoint {
  const char* name;
  Command command;
  // The seam's key (with "<id>" for the project's id) the command is killed at.
  const char* seam;
  Beside beside = Beside::Nothing;
};

const KillPoint kKillPoints[] = {
    {"a write holding the drop turn shared", Command::Ingest, "write turn of p1"},
    {"a write holding its project", Command::Ingest, "write of p1 held"},
    {"a session write holding the drop turn shared", Command::Session, "write turn of p1"},
    {"a start bringing in a version published elsewhere, holding the drop turn shared", Command::Start,
     "write turn of p1"},
    {"a start bringing in a version published elsewhere, holding its project", Command::Start, "write of p1 held"},
    {"a drop before its turn", Command::Drop, "drop of p1"},
    {"a drop holding its turn exclusive", Command::Drop, "drop turn of p1"},
    {"a drop waiting for a write under way", Command::Drop, "drop of p1 waits for a write", Beside::AHeldWrite},
    {"a write a drop waits for", Command::Start, "write of p1 held", Beside::AWaitingDrop},
    {"a drop holding its project, before its registry check", Command::Drop, "drop of p1 held"},
    {"a drop holding its project, after its registry check", Command::Drop, "drop of p1 checked"},
    {"a drop between removing its tables and saving the registry", Command::Drop, "drop of p1 tables removed"},
    {"a reindex before its swap", Command::Reindex, "swap into <id>_dev_specs"},
    {"a reindex holding its project for the swap", Command::Reindex, "swap held for <id>_dev_specs"},
    {"a reindex with its table swapped in, its model not recorded", Command::Reindex,
     "table swapped into <id>_dev_specs"},
    {"a full code run before its swap", Command::CodeFull, "swap into <id>_dev_code"},
    {"a full code run holding its project for the swap", Command::CodeFull, "swap held for <id>_dev_code"},
    {"a full code run with its table swapped in, its model not recorded", Command::CodeFull,
     "table swapped into <id>_dev_code"},
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

std::string with_id(std::string seam, const std::string& id) {
  if (const auto at = seam.find("<id>"); at != std::string::npos) seam.replace(at, 4, id);
  return seam;
}

// Records `model` as the embedding model of `collection` in `store`, as if another model wrote it.
void mark_model(const stdfs::path& store, const std::string& collection, const std::string& model = "old/model") {
  auto record = tovik::util::json::loads(tovik::util::fs::read_file(store / "embeddings.json"));
  record["collections"][collection] = model;
  tovik::util::fs::atomic_write(store / "embeddings.json", record.dump());
}

// A deployment where home a holds p1 (specs and code) and p2 (specs), and what every write that
// exited 0 left in it: the model a fresh replica must serve.
class World {
 public:
  explicit World(Replicas& r) : r_(r) {
    code_ = folder("code").string();
    tovik::util::fs::write_file(folder("code") / "lib.py", "def kept():\n    return 'p1 code'\n");
    expect_done(r_.ingest(a_, "p1", r_.specs_folder("p1", {"A1"})), "p1's first ingest");
    expect_done(r_.ingest(a_, "p1", code_, {}, {}, "code"), "p1's code");
    expect_done(r_.ingest(a_, "p2", r_.specs_folder("p2", {"B1"})), "p2's first ingest");
    id_ = tovik::config::open_registry(r_.store(a_)).get("p1")->id;
    model_ = served(r_, a_);
    code_ids_ = model_["p1"];
    code_ids_.erase("A1");
  }

  const std::string& home() const { return a_; }
  const std::string& id() const { return id_; }
  bool holds(const std::string& project) const { return model_.contains(project); }

  // The command, as it is killed and run again, and what it leaves once it exits 0.
  std::vector<std::string> argv(Command command) const {
    switch (command) {
      case Command::Ingest:
        return {Replicas::program("tovik-ingest"), "specs", "--path", r_.specs_folder("killed", {"K1"}), "--project",
                "p1"};
      case Command::Drop:
        return {Replicas::program("tovik-admin"), "drop-project", "p1"};
      case Command::Reindex:
        return {Replicas::program("tovik-admin"), "reindex", "--force"};
      case Command::CodeFull:
        return {Replicas::program("tovik-ingest"), "code", "--path", code_, "--project", "p1", "--full"};
      case Command::Start:
        return {Replicas::program("tovik-boot"), "true"};
      case Command::Session:
        return Replicas::server_argv("p1");
    }
    return {};
  }
  // What the command reads on its standard input.
  static std::optional<std::string> input(Command command) {
    if (command != Command::Session) return std::nullopt;
    return tovik::testing::stdio_session_input({Replicas::ingest_document("S1")});
  }
  // A rebuild changes the collection's model, as one after a change of the configured model does; a
  // start has another replica's version to bring in.
  void prepare(Command command) const {
    if (command == Command::Reindex) mark_model(r_.store(a_), id_ + "_dev_specs");
    if (command == Command::CodeFull) mark_model(r_.store(a_), id_ + "_dev_code");
    if (command == Command::Start) another_replicas_version();
  }
  void done(Command command) {
    if (command == Command::Ingest) model_["p1"].insert("K1");
    if (command == Command::Session) model_["p1"].insert("S1");
    if (command == Command::Drop) model_.erase("p1");
    // Once p1 was dropped, a full code run registers it anew with its code.
    if (command == Command::CodeFull) model_["p1"].insert(code_ids_.begin(), code_ids_.end());
    // W1 was dropped with p1 when the drop came first.
    if (command == Command::Start && model_.contains("p1")) model_["p1"].insert("W1");
  }

  // The command killed at `seam`, with what runs `beside` it; whether it died there.
  bool killed_at(Command command, const std::string& seam, Beside beside) {
    std::optional<Alongside> other;
    if (beside == Beside::AHeldWrite) {
      another_replicas_version();
      other.emplace(alongside(Command::Start, "write of p1 held"));
    }
    const stdfs::path pause = folder("kill");
    std::atomic<bool> ended = false;
    const auto killed_here = [&] {
      if (!reached(pause, [&] { return ended.load(); })) return false;
      if (beside == Beside::AWaitingDrop) {
        other.emplace(alongside(Command::Drop, "drop of p1 waits for a write"));
        other->go();
      }
      return true;
    };
    auto options = r_.run_options(a_, with_seam(seam, pause));
    options.stdin_data = input(command);
    const auto run =
        tovik::testing::run_and_kill_when(argv(command), options, killed_here, [&] { ended = true; }, pause);
    const bool died = run.signalled && run.result.status == -SIGKILL;
    if (!died) ADD_FAILURE() << "not killed at '" << seam << "': exit " << run.result.status << "\n" << run.result.err;
    if (other) {
      other->go();
      const RunResult beside_it = other->run.get();
      EXPECT_EQ(beside_it.status, 0) << "what ran beside the killed command\n" << beside_it.out << beside_it.err;
      if (beside_it.status == 0) done(other->command);
    }
    r_.leases_run_out();
    return died;
  }

  // The killed command run again in home a, and what it leaves. `must_succeed`: p1 is still there.
  void run_again(Command command, bool must_succeed = true) {
    auto run = r_.run(a_, argv(command), {{"TOVIK_PROJECT", "p1"}}, input(command));
    // A session ends with 0 whatever its calls answered: its write is done when its answer says so.
    if (command == Command::Session && run.status == 0 &&
        tovik::testing::stdio_session_results(run.out, 1).front().contains("error")) {
      run.status = 1;
    }
    if (must_succeed) expect_done(run, "run again");
    if (run.status == 0) done(command);
  }
  void ingest(const std::string& project, const std::string& id) {
    const auto run = r_.ingest(a_, project, r_.specs_folder(project + "-" + id, {id}));
    expect_done(run, project + "'s ingest of " + id);
    if (run.status == 0) model_[project].insert(id);
  }
  void drop(const std::string& project) {
    const auto run = r_.admin(a_, {"drop-project", project});
    expect_done(run, "drop of " + project);
    if (run.status == 0) model_.erase(project);
  }

  // Home a and a replica booted afresh from blob storage serve the model exactly.
  void serve_the_model(const std::string& when) {
    EXPECT_EQ(served(r_, a_), model_) << when << ": home a\nexpected " << text_of(model_) << "\nserved "
                                      << text_of(served(r_, a_));
    const std::string fresh = "fresh" + std::to_string(++boots_);
    for (const auto& [slug, ids] : model_) r_.booted(fresh, slug);
    EXPECT_EQ(served(r_, fresh), model_) << when << ": a fresh replica\nexpected " << text_of(model_) << "\nserved "
                                         << text_of(served(r_, fresh));
  }

 private:
  // A command of p1 run in home a beside the killed one, held at its own seam until `go`.
  struct Alongside {
    Command command;
    stdfs::path pause;
    std::future<RunResult> run;
    void go() const { tovik::util::fs::write_file(pause / "go", ""); }
  };
  Alongside alongside(Command command, const std::string& seam) {
    const stdfs::path pause = folder("beside");
    Alongside other{command, pause, std::async(std::launch::async, [this, command, seam, pause] {
                      return r_.run(a_, argv(command), with_seam(seam, pause));
                    })};
    EXPECT_TRUE(reached(pause, [&] { return other.run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << "what runs beside the killed command never reached '" << seam << "'";
    return other;
  }
  static Env with_seam(const std::string& seam, const stdfs::path& pause) {
    return {{"TOVIK_PROJECT", "p1"}, {"TOVIK_TEST_WRITE_PAUSE", seam + "=" + pause.string()}};
  }
  // Replica b publishes a version of p1 that holds W1, which home a does not hold yet.
  void another_replicas_version() const {
    r_.booted(b_, "p1");
    expect_done(r_.ingest(b_, "p1", r_.specs_folder("b", {"W1"})), "b's ingest");
  }
  // A folder of the test's own beside the homes.
  stdfs::path folder(const std::string& name) const {
    const stdfs::path made = r_.store(a_).parent_path().parent_path() / name;
    stdfs::create_directories(made);
    return made;
  }
  // Waits for the seam in `pause` to be reached, or for `gave_up`.
  static bool reached(const stdfs::path& pause, const std::function<bool()>& gave_up) {
    bool seen = false;
    tovik::testing::wait_until([&] { return (seen = stdfs::exists(pause / "reached")) || gave_up(); },
                               std::chrono::minutes(2));
    return seen;
  }
  static void expect_done(const RunResult& run, const std::string& what) {
    EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
  }

  Replicas& r_;
  const std::string a_ = "a", b_ = "b";
  std::string code_, id_;
  std::set<std::string> code_ids_;  // what p1's code collection holds
  Specs model_;
  int boots_ = 0;
};

// Which comes first after the kill: the killed command run again, or a drop of its project.
enum class Then { RunAgain, Drop };

void PrintTo(Then then, std::ostream* out) { *out << (then == Then::RunAgain ? "run again" : "dropped first"); }

class HoldStepKills : public ::testing::TestWithParam<std::tuple<KillPoint, Then>> {};

TEST_P(HoldStepKills, LoseNoWriteAndBringNothingBack) {
  SKIP_WITHOUT_AZURITE();
  const auto& [point, then] = GetParam();
  Replicas r;
  World world(r);
  world.prepare(point.command);
  ASSERT_TRUE(world.killed_at(point.command, with_id(point.seam, world.id()), point.beside));

  if (then == Then::RunAgain) {
    world.run_again(point.command);
    world.ingest("p1", "N1");
    world.ingest("p2", "B2");
    world.serve_the_model("run again, then the next writers");
  }
  // No lock or record the killed run left keeps a later drop out, nor leaves anything of p1 for the
  // project that takes its id.
  if (world.holds("p1")) world.drop("p1");  // a drop beside the killed command dropped it already
  world.ingest("p3", "C1");
  world.serve_the_model("p1 dropped and p3 registered");
  const auto p3 = tovik::config::open_registry(r.store(world.home())).get("p3");
  ASSERT_TRUE(p3.has_value());
  EXPECT_EQ(p3->id, world.id()) << "something p1 left keeps its freed id from the next project";
  for (const auto& table : tovik::vecdb::Database::connect(r.store(world.home())).table_names()) {
    const bool rebuilt = table.find(tovik::factory::REINDEX_SUFFIX) != std::string::npos ||
                         table.find(tovik::factory::CODE_REBUILD_SUFFIX) != std::string::npos;
    EXPECT_FALSE(rebuilt && table.starts_with(world.id() + "_")) << "p1's rebuild left " << table << " under its id";
  }
  if (then == Then::Drop) {
    world.run_again(point.command, /*must_succeed=*/false);
    world.ingest("p1", "N1");
    world.serve_the_model("the killed command run again once p1 was dropped, then the next writer");
  }
}

std::string test_name(const ::testing::TestParamInfo<std::tuple<KillPoint, Then>>& info) {
  std::string name;
  bool word = true;
  for (const char c : std::string(std::get<0>(info.param).name)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      word = true;
      continue;
    }
    name += word ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word = false;
  }
  return name + (std::get<1>(info.param) == Then::RunAgain ? "_RunAgain" : "_DroppedFirst");
}

INSTANTIATE_TEST_SUITE_P(Replicas, HoldStepKills,
                         ::testing::Combine(::testing::ValuesIn(kKillPoints), ::testing::Values(Then::RunAgain, Then::Drop)),
                         test_name);

}  // namespace hold_steps
}  // namespace
}  // namespace replicas_e2e
