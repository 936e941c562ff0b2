// Generated cases for replicas: seeded random sequences of the real commands of this build in two or
// three homes that share one storage emulator, checked against a model of what every (project,
// environment, axis) must serve.
//
// A sequence draws its steps from: tovik-ingest of specs or bugs into a random project and
// environment, tovik-admin drop-project (whole and --env), rename-project, flush, reset, the
// server's flush_axis and ingest_document (a stdio session), a restart of a home (tovik-boot on its
// store), a new replica in a home's place (its store wiped, then tovik-boot), and any of those
// writes killed (SIGKILL) at a random request to blob storage through the relay, run again at a
// random later step or never; a write of one project with, at a random storage request of it
// before it leases a zone to publish, a write of another project in another home run to its end
// (homes acting between each other's reads); a write refused as under a stopped command is, at random, followed
// by the way out its refusal names, run as the line says (a start it names, a drop that makes
// way); chains: a rename followed by a drop of the new name and registrations of the old one anew
// (in another home, or a new replica), and a first registration killed followed by another home's
// drop and registration anew of the project and the killed home's write, drop or start; two writes
// of one project at once, in two homes or in one; long-lived stdio sessions of the server, opened on
// a pair a home holds and written through, flushed through and read through at later steps, across
// other homes' drops, renames, id reuse and registrations anew; HTTP sessions of one key under a
// grant (tovik-server --http in one home, the grant table in the emulator) that choose a project
// with use_project or never choose, and call again after that project is dropped here or in another
// home (and registered anew), renamed, or the key's row is narrowed or removed (and put back); a
// long ingest_document of a session while its project is dropped and a project registered anew
// takes the id it freed. After random steps and at the end a fresh replica (tovik-boot in an empty
// home) must serve what the model says.
//
// The model: every write that exited 0 is served (in the project it names, under that project's
// later names) until a later command that exited 0 removes it; a write that was killed may be
// served or not (until its run again exits 0), also after another home's flush or reset that
// found nothing newer to publish over it; a pair under a stopped drop, reset or flush serves
// nothing but what it held, and every pair it does not touch still serves all it served. A session
// writes its project (by its identity, or the project its name names now) or is refused; never
// another. A session reads only documents its identity's environment (or a project its name named)
// may ever have held: never one of a project that took its name or id, nor of another environment.
// A drop in a home that last knew the project before another home dropped it acts on that project
// only, never on one registered under the name since. Every exit agrees with the model: a refusal (exit 1, one line
// saying nothing was written here) only where the model says the project is under a stopped
// command, or was dropped or renamed by another home since this one last knew it, or is under a
// stopped rename (a project that a killed run registered or took over here, dropped elsewhere since,
// is taken as dropped by the next write there, whatever project holds its id now, never refused for
// it); "not registered" (exit 2) only where this home may not hold the pair; a stopped
// command run again finishes it. The invariants of sessions under a grant are judged apart from the
// steps (judge_granted_call), each failure naming the invariant it broke: without a grant row nothing
// is done; a session that chose a project acts on it alone while its home's registry lists the
// registration chosen and the grant reaches it, and is refused naming it once either is gone; one
// that never chose keeps its automatic choice while it stands, else takes the one project its grant
// reaches, else acts nowhere; a session reads only its identity's documents; a write meant for a
// dropped project lands in no project that took its id. Left out: destructive commands of a
// project under a stopped rename (only its run again), graph, DevOps and code folders, faults other
// than a kill, use_environment and keys of other grants (the server's generated pipelines have them).
//
// A failure prints its seed and its steps as the commands they ran (each in its home's
// TOVIK_HOME, all homes on one container). CI runs seeds 1 to kCiSeeds, spread over kShards
// cases. One seed again, each step printed as it goes with what its command said (restarts, new
// replicas and fresh replicas' checks with what they served):
//   TOVIK_SEEDS=7 build/tests/e2e/admin/tovik_admin_e2e_tests --gtest_filter='ReplicaSequences/*'
// More seeds (here the 300 after CI's, its three shards side by side):
//   seq 0 2 | xargs -P3 -I{} env TOVIK_SEEDS=13-312 build/tests/e2e/admin/tovik_admin_e2e_tests --gtest_filter='ReplicaSequences/Seeds.Hold/{}'

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/seed_range.h"
#include "e2e/admin/http_session.h"
#include "e2e/admin/live_session.h"
#include "support/background_server.h"
#include "tovik/authz/config.h"
#include "tovik/authz/grant.h"
#include "tovik/authz/table_store.h"
#include "e2e/admin/replica_homes.h"
#include "support/storage_relay.h"
#include "tovik/util/env.h"

namespace replicas_e2e {
namespace {

using Relayed = tovik::testing::StorageRelay;
using Ids = std::set<std::string>;

constexpr int kCiSeeds = 12;
constexpr int kShards = 3;
constexpr int kSteps = 16;
// The latest storage request a kill is drawn at; later ones let the command end by itself.
constexpr int kLatestKill = 60;

const std::vector<std::string> kProjects = {"p1", "p2", "p3"};
const std::vector<std::string> kEnvironments = {"dev", "qa"};

#define SKIP_WITHOUT_AZURITE() \
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)"

// A seeded draw (splitmix64): the same seed gives the same steps on every machine.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : state_(seed) {}
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  bool percent(int p) { return below(100) < p; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
  }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

using Pair = std::pair<std::string, std::string>;                  // project, environment
using Key = std::tuple<std::string, std::string, std::string>;    // project, environment, axis

// The collection of each axis the model follows.
const std::map<std::string, std::string> kCollections = {{"specs", "specs"}, {"bugs", "bug_memory"}, {"code", "code"}};

// One write of the sequence, as the model sees it.
struct Command {
  enum class Kind { Ingest, ServerIngest, Drop, Rename, Flush, Reset, FlushAxis };
  Kind kind = Kind::Ingest;
  std::string home;
  std::string project;
  std::string environment;  // empty: a drop of the whole project
  std::string axis{};       // "specs", "bugs", "code"
  std::string doc{};        // Ingest, ServerIngest
  std::string new_slug{};   // Rename

  bool destroys() const { return kind != Kind::Ingest && kind != Kind::ServerIngest; }
  bool on_server() const { return kind == Kind::ServerIngest || kind == Kind::FlushAxis; }
  // What a drop, reset or flush removes, the same whichever road runs it: its record's identity.
  std::string stop_key() const {
    switch (kind) {
      case Kind::Drop: return "drop " + project + " " + environment;
      case Kind::Reset: return "reset " + project + " " + environment;
      case Kind::Flush:
      case Kind::FlushAxis: return "flush " + project + " " + environment + " " + axis;
      default: return "";
    }
  }
  bool recorded() const { return !stop_key().empty(); }
};

// How a run ended.
enum class Outcome { Done, Refused, NotHere, Killed, Broken };

const char* name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done: return "done";
    case Outcome::Refused: return "refused";
    case Outcome::NotHere: return "not here";
    case Outcome::Killed: return "killed";
    case Outcome::Broken: return "broken";
  }
  return "?";
}

struct Ran {
  Outcome outcome = Outcome::Broken;
  std::string said;      // the last line of its error output, or the server's error
  std::string err;       // everything it said
  int marks = 0;         // writes of its project's writers blob seen by the relay (killed runs)
  bool recorded = false;  // a killed run left a record of a command under way for its project
};

// What each home may know.
struct HomeView {
  std::set<Pair> holds;      // pairs it surely holds
  std::set<Pair> may_hold;   // pairs it may hold (a superset)
  std::set<std::string> may_list;  // projects its registry may list, also with no environment left
  std::set<std::string> pending_projects;  // dropped or renamed elsewhere since it knew them
  std::set<Pair> pending_pairs;            // environments dropped elsewhere since it knew them
  // What its staging tree holds, by (project, axis): every ingest of the axis into any environment
  // of the project reads all of it. What it may hold besides.
  std::map<Pair, Ids> staged, staged_maybe;

  // The staging tree of `project` as one that may have gone (its project's drop taken here or not).
  void staged_may_be_gone(const std::string& project) {
    for (auto& [key, ids] : staged) {
      if (key.first == project) staged_maybe[key].insert(ids.begin(), ids.end());
    }
    std::erase_if(staged, [&](const auto& entry) { return entry.first.first == project; });
  }
  void staged_gone(const std::string& project) {
    std::erase_if(staged, [&](const auto& entry) { return entry.first.first == project; });
    std::erase_if(staged_maybe, [&](const auto& entry) { return entry.first.first == project; });
  }
  void staged_renamed(const std::string& from, const std::string& to) {
    for (auto* tree : {&staged, &staged_maybe}) {
      std::map<Pair, Ids> moved;
      for (auto& [key, ids] : *tree) moved[{key.first == from ? to : key.first, key.second}].insert(ids.begin(), ids.end());
      *tree = std::move(moved);
    }
  }
};

// A stopped drop, reset or flush whose record blob storage keeps.
struct StoppedCommand {
  Command command;
  Ids ignored{};
};

struct Model {
  std::map<Key, Ids> certain;  // served, each of them
  std::map<Key, Ids> maybe;    // may be served besides
  std::set<Pair> registered;
  std::set<Pair> maybe_registered;
  std::map<std::string, Command> under_way;  // project -> the stopped command
  std::vector<std::pair<std::string, std::string>> renaming;  // stopped renames, not run again
  std::map<std::string, HomeView> homes;
  // What killed writes left owed in each home, by the home: a flush or reset elsewhere that found
  // nothing newer to publish does not supersede it, so that home may still publish it.
  std::map<Key, std::map<std::string, Ids>> owed_killed;
  // Each registered project's identity, numbered as registered: a session belongs to the one it opened.
  std::map<std::string, int> identity;
  int identities = 0;
  // The names each identity had before its renames, as its id's reservation records them.
  std::map<int, std::set<std::string>> former_names;

  // Every document an identity's environment may ever have served, by (identity, environment),
  // and the identities each name was ever given: a session reads nothing else. A document written
  // under a name no identity holds yet (a first registration killed) is kept by that name until
  // one is given it.
  std::map<std::pair<int, std::string>, Ids> ever;
  std::map<Pair, Ids> ever_unowned;
  std::map<std::string, std::set<int>> identities_of_name;

  // Takes in what the model may serve now; called before every step and every read it checks.
  void remember_served() {
    for (const auto* held : {&certain, &maybe}) {
      for (const auto& [key, ids] : *held) {
        const auto& [project, environment, axis] = key;
        if (const auto found = identity.find(project); found != identity.end()) {
          ever[{found->second, environment}].insert(ids.begin(), ids.end());
        } else {
          ever_unowned[{project, environment}].insert(ids.begin(), ids.end());
        }
      }
    }
    for (const auto& [slug, number] : identity) identities_of_name[slug].insert(number);
    for (auto it = ever_unowned.begin(); it != ever_unowned.end();) {
      if (const auto found = identity.find(it->first.first); found != identity.end()) {
        ever[{found->second, it->first.second}].insert(it->second.begin(), it->second.end());
        it = ever_unowned.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Whether a session of identity `number`, opened on `name`, may read `doc` in `environment`: a
  // document of its identity, or of a project its name named (as its writes may act there), or one
  // written where no identity was known.
  bool session_may_read(int number, const std::string& name, const std::string& environment,
                        const std::string& doc) const {
    std::set<int> numbers{number};
    if (const auto found = identities_of_name.find(name); found != identities_of_name.end()) {
      numbers.insert(found->second.begin(), found->second.end());
    }
    for (const int each : numbers) {
      if (const auto found = ever.find({each, environment}); found != ever.end() && found->second.contains(doc)) return true;
    }
    return std::any_of(ever_unowned.begin(), ever_unowned.end(),
                       [&](const auto& entry) { return entry.first.second == environment && entry.second.contains(doc); });
  }

  bool project_registered(const std::string& project) const {
    return std::any_of(registered.begin(), registered.end(), [&](const Pair& p) { return p.first == project; });
  }
  // Whether the project `new_slug` names had the name `project` before: a rename of it to
  // `new_slug` is done already, and says so.
  bool renamed_from(const std::string& project, const std::string& new_slug) const {
    const auto found = identity.find(new_slug);
    if (found == identity.end()) return false;
    const auto names = former_names.find(found->second);
    return names != former_names.end() && names->second.contains(project);
  }
  bool in_renaming(const std::string& project) const {
    return std::any_of(renaming.begin(), renaming.end(),
                       [&](const auto& r) { return r.first == project || r.second == project; });
  }
  bool pending(const std::string& home, const std::string& project, const std::string& environment) const {
    const HomeView& view = homes.at(home);
    if (view.pending_projects.contains(project)) return true;
    for (const auto& [p, e] : view.pending_pairs) {
      if (p == project && (environment.empty() || e == environment)) return true;
    }
    return false;
  }
  bool may_hold_project(const std::string& home, const std::string& project) const {
    return homes.at(home).may_list.contains(project);
  }
  bool holds_project(const std::string& home, const std::string& project) const {
    const auto& held = homes.at(home).holds;
    return std::any_of(held.begin(), held.end(), [&](const Pair& p) { return p.first == project; });
  }
  std::vector<std::string> environments_of(const std::string& project) const {
    std::vector<std::string> out;
    for (const auto& [p, e] : registered) {
      if (p == project) out.push_back(e);
    }
    return out;
  }

  void clear(const std::string& project, const std::string& environment, const std::string& axis) {
    certain.erase({project, environment, axis});
    maybe.erase({project, environment, axis});
  }
  void clear_pair(const std::string& project, const std::string& environment) {
    for (const auto& [axis, collection] : kCollections) {
      clear(project, environment, axis);
      owed_killed.erase({project, environment, axis});
    }
  }
  // A flush or reset by `home`: what killed writes of other homes left owed may still come.
  void emptied(const std::string& home, const Key& key) {
    const auto& [project, environment, axis] = key;
    clear(project, environment, axis);
    for (const auto& [owing, ids] : owed_killed[key]) {
      if (owing != home) maybe[key].insert(ids.begin(), ids.end());
    }
  }
  // Homes other than `home` that may hold `pair` learn of its drop.
  void dropped_elsewhere(const std::string& home, const Pair& pair) {
    for (auto& [name, view] : homes) {
      view.holds.erase(pair);
      if (name == home) {
        view.may_hold.erase(pair);
      } else if (view.may_hold.contains(pair)) {
        view.pending_pairs.insert(pair);
      }
    }
  }
  // And of their project's, when it went whole.
  void project_dropped_elsewhere(const std::string& home, const std::string& project) {
    for (auto& [name, view] : homes) {
      std::erase_if(view.holds, [&](const Pair& p) { return p.first == project; });
      if (name == home) {
        std::erase_if(view.may_hold, [&](const Pair& p) { return p.first == project; });
        view.may_list.erase(project);
      } else if (view.may_list.contains(project)) {
        view.pending_projects.insert(project);
      }
    }
  }

  // What a command that exited 0 did.
  void apply(const Command& c) {
    HomeView& here = homes.at(c.home);
    switch (c.kind) {
      case Command::Kind::Ingest:
      case Command::Kind::ServerIngest: {
        const Key key{c.project, c.environment, c.axis};
        if (c.kind == Command::Kind::Ingest) {
          // It reads every source its home staged for the project's axis.
          Ids& staged = here.staged[{c.project, c.axis}];
          staged.insert(c.doc);
          here.staged_maybe[{c.project, c.axis}].erase(c.doc);
          certain[key].insert(staged.begin(), staged.end());
          const Ids& staged_maybe = here.staged_maybe[{c.project, c.axis}];
          maybe[key].insert(staged_maybe.begin(), staged_maybe.end());
        }
        certain[key].insert(c.doc);
        for (const auto& id : certain[key]) maybe[key].erase(id);
        if (!project_registered(c.project) && !identity.contains(c.project)) identity[c.project] = ++identities;
        registered.insert({c.project, c.environment});
        here.holds.insert({c.project, c.environment});
        here.may_hold.insert({c.project, c.environment});
        here.may_list.insert(c.project);
        break;
      }
      case Command::Kind::Drop: {
        std::vector<std::string> environments = c.environment.empty() ? environments_of(c.project)
                                                                       : std::vector<std::string>{c.environment};
        for (const auto& [p, e] : maybe_registered) {
          if (p == c.project && (c.environment.empty() || e == c.environment)) environments.push_back(e);
        }
        for (const auto& e : environments) {
          clear_pair(c.project, e);
          registered.erase({c.project, e});
          maybe_registered.erase({c.project, e});
        }
        const bool whole = !project_registered(c.project);
        if (whole && identity.contains(c.project)) former_names.erase(identity.at(c.project));
        if (whole) identity.erase(c.project);
        for (const auto& e : environments) dropped_elsewhere(c.home, {c.project, e});
        if (whole) project_dropped_elsewhere(c.home, c.project);
        if (whole) {
          for (auto& [name, view] : homes) {
            if (name == c.home) {
              view.staged_gone(c.project);
            } else {
              view.staged_may_be_gone(c.project);
            }
          }
        }
        break;
      }
      case Command::Kind::Rename: {
        for (auto* held : {&certain, &maybe}) {
          std::map<Key, Ids> moved;
          for (auto& [key, ids] : *held) {
            auto [p, e, a] = key;
            moved[{p == c.project ? c.new_slug : p, e, a}].insert(ids.begin(), ids.end());
          }
          *held = std::move(moved);
        }
        if (const auto found = identity.find(c.project); found != identity.end()) {
          identity[c.new_slug] = found->second;
          former_names[found->second].insert(c.project);
          former_names[found->second].erase(c.new_slug);
          identity.erase(c.project);
        }
        std::map<Key, std::map<std::string, Ids>> owed;
        for (auto& [key, by_home] : owed_killed) {
          auto [p, e, a] = key;
          for (auto& [home, ids] : by_home) owed[{p == c.project ? c.new_slug : p, e, a}][home].insert(ids.begin(), ids.end());
        }
        owed_killed = std::move(owed);
        for (auto* pairs : {&registered, &maybe_registered}) {
          std::set<Pair> moved;
          for (const auto& [p, e] : *pairs) moved.insert({p == c.project ? c.new_slug : p, e});
          *pairs = std::move(moved);
        }
        for (auto& [name, view] : homes) {
          const bool knew = may_hold_project(name, c.project);
          view.staged_renamed(c.project, c.new_slug);
          std::set<Pair> holds;
          for (const auto& [p, e] : view.holds) {
            if (p != c.project) holds.insert({p, e});
            if (p == c.project && name == c.home) holds.insert({c.new_slug, e});
          }
          view.holds = std::move(holds);
          std::set<Pair> may_hold = view.may_hold;
          for (const auto& [p, e] : view.may_hold) {
            if (p == c.project) may_hold.insert({c.new_slug, e});
          }
          if (name == c.home) std::erase_if(may_hold, [&](const Pair& p) { return p.first == c.project; });
          view.may_hold = std::move(may_hold);
          if (view.may_list.contains(c.project)) view.may_list.insert(c.new_slug);
          if (name == c.home) view.may_list.erase(c.project);
          if (name != c.home && knew) view.pending_projects.insert(c.project);
        }
        break;
      }
      case Command::Kind::Flush:
      case Command::Kind::FlushAxis:
        emptied(c.home, {c.project, c.environment, c.axis});
        break;
      case Command::Kind::Reset:
        emptied(c.home, {c.project, c.environment, "specs"});
        emptied(c.home, {c.project, c.environment, "bugs"});
        break;
    }
  }
};

// What the model allows a run to end with.
struct Allowed {
  bool done = false;
  bool refused = false;
  bool not_here = false;
  bool allows(Outcome outcome) const {
    return (outcome == Outcome::Done && done) || (outcome == Outcome::Refused && refused) ||
           (outcome == Outcome::NotHere && not_here) || outcome == Outcome::Killed;
  }
  std::string text() const {
    std::string out;
    for (const auto& [ok, name] : {std::pair{done, "done"}, {refused, "refused"}, {not_here, "not here"}}) {
      if (ok) out += (out.empty() ? "" : " or ") + std::string(name);
    }
    return out;
  }
};

// The stopped command that `c` finishes: the same drop, reset or flush, from any road.
bool finishes(const Model& m, const Command& c) {
  const auto found = m.under_way.find(c.project);
  return found != m.under_way.end() && c.recorded() && found->second.stop_key() == c.stop_key();
}

Allowed allowed_for(const Model& m, const Command& c) {
  Allowed a;
  const bool pending = m.pending(c.home, c.project, c.environment);
  const auto stopped = m.under_way.find(c.project);
  const bool another_stopped =
      (stopped != m.under_way.end() && !finishes(m, c)) ||
      (c.kind == Command::Kind::Rename && m.under_way.contains(c.new_slug));
  if (another_stopped) {
    // Refused; or, where a command needs the pair held here and this home may not hold it (the
    // stopped run dropped it here already), not here: nothing is written either way.
    a.refused = true;
    const bool held = c.environment.empty() ? m.holds_project(c.home, c.project)
                                            : m.homes.at(c.home).holds.contains({c.project, c.environment});
    a.not_here = c.kind != Command::Kind::Ingest && !held;
    return a;
  }
  const bool renaming = m.in_renaming(c.project) || (c.kind == Command::Kind::Rename && m.in_renaming(c.new_slug));
  a.refused = pending || renaming;
  const HomeView& view = m.homes.at(c.home);
  const Pair pair{c.project, c.environment};
  switch (c.kind) {
    case Command::Kind::Ingest:
      a.done = true;
      break;
    case Command::Kind::Rename: {
      const bool target_taken = m.project_registered(c.new_slug) || m.in_renaming(c.new_slug) ||
                                std::any_of(m.maybe_registered.begin(), m.maybe_registered.end(),
                                            [&](const Pair& p) { return p.first == c.new_slug; });
      const bool sure = m.holds_project(c.home, c.project) && m.project_registered(c.project) && !pending &&
                        !renaming && !target_taken;
      a.done = !m.project_registered(c.new_slug) && m.may_hold_project(c.home, c.project);
      // Done already, where this home lists the project under the new name and nothing under the old.
      if (m.renamed_from(c.project, c.new_slug) && m.may_hold_project(c.home, c.new_slug) &&
          !m.holds_project(c.home, c.project)) {
        a.done = true;
      }
      a.not_here = !sure;
      break;
    }
    case Command::Kind::Drop: {
      // A home that holds the project drops any environment blob storage lists for it.
      const bool held = m.holds_project(c.home, c.project);
      const bool listed = c.environment.empty() ? m.project_registered(c.project) : m.registered.contains(pair);
      a.done = m.may_hold_project(c.home, c.project);
      a.not_here = !(held && listed && !pending && !renaming);
      // Run again in a home that does not hold its project (or the environment it dropped), a stopped
      // drop cannot be finished there.
      if (finishes(m, c) && !(c.environment.empty() ? held : view.holds.contains(pair))) a.refused = true;
      // A stopped drop of a project no registry lists, run again where no registry lists it either:
      // only its record is left, and the run ends it.
      const bool listed_anywhere =
          m.project_registered(c.project) ||
          std::any_of(m.maybe_registered.begin(), m.maybe_registered.end(), [&](const Pair& p) { return p.first == c.project; });
      if (finishes(m, c) && !listed_anywhere && !m.may_hold_project(c.home, c.project)) a.done = true;
      break;
    }
    default: {
      const bool sure = view.holds.contains(pair) && m.registered.contains(pair) && !pending && !renaming;
      a.done = view.may_hold.contains(pair);
      a.not_here = !sure;
      if (finishes(m, c) && !view.holds.contains(pair)) a.refused = true;
    }
  }
  return a;
}

// Whether the stopped command `c` may have removed what `key` serves: every pair it does not touch
// still serves all it served.
bool touches(const Command& c, const Key& key) {
  const auto& [project, environment, axis] = key;
  if (project != c.project) return false;
  switch (c.kind) {
    case Command::Kind::Drop: return c.environment.empty() || c.environment == environment;
    case Command::Kind::Reset: return c.environment == environment && axis != "code";
    case Command::Kind::Flush:
    case Command::Kind::FlushAxis: return c.environment == environment && c.axis == axis;
    default: return true;
  }
}

// A fresh replica's store: doc ids by (project, environment, axis), empty ones left out.
std::map<Key, Ids> served_by(const stdfs::path& store) {
  std::map<Key, Ids> served;
  if (!stdfs::exists(store / "projects.json")) return served;
  for (const auto& record : tovik::config::open_registry(store).projects()) {
    for (const auto& environment : record.environments) {
      for (const auto& [axis, collection] : kCollections) {
        try {
          tovik::stores::LanceStore table(store, record.id + "_" + environment + "_" + collection,
                                          tovik::stores::open_only);
          Ids ids;
          for (auto& id : table.doc_ids()) ids.insert(std::move(id));
          if (!ids.empty()) served[{record.slug, environment, axis}] = std::move(ids);
        } catch (const std::exception&) {
          // No such table: nothing served.
        }
      }
    }
  }
  return served;
}

std::string text_of(const Ids& ids) {
  std::string out = "{";
  for (const auto& id : ids) out += (out.size() > 1 ? ", " : "") + id;
  return out + "}";
}

bool includes(const Ids& outer, const Ids& inner) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

// The last line of `text` that is not blank.
std::string last_line(const std::string& text) {
  std::string last;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  }
  return last;
}

// ---- the invariants of server sessions under a grant, judged apart from the steps ----

// How a call of a session ended, as the invariants read it.
struct SessionAnswer {
  // NoWrite: a write refused for want of the admin scope (which only a grant row gives).
  enum class Kind { Done, Gone, NoProject, Denied, NoWrite, Refused, NotHere, Other, None };
  Kind kind = Kind::None;
  std::string text;      // the error, or the answer
  std::string acted_on;  // Done: the project the answer names (empty when it names none)
};

SessionAnswer read_answer(const std::optional<nlohmann::json>& reply) {
  SessionAnswer a;
  if (!reply) {
    a.text = "no answer";
    return a;
  }
  a.text = reply->dump();
  if (!reply->is_object()) {
    a.kind = SessionAnswer::Kind::Other;
    return a;
  }
  if (reply->contains("http")) {
    a.kind = SessionAnswer::Kind::Denied;
    return a;
  }
  if (!reply->contains("error") && !reply->contains("isError")) {
    a.kind = SessionAnswer::Kind::Done;
    for (const char* field : {"active_project", "project"}) {
      if (reply->contains(field) && (*reply)[field].is_string()) a.acted_on = (*reply)[field].get<std::string>();
    }
    return a;
  }
  if (reply->contains("error") && (*reply)["error"].is_string()) a.text = (*reply)["error"].get<std::string>();
  const auto has = [&a](const char* text) { return a.text.find(text) != std::string::npos; };
  a.kind = has(" of this session is no longer ")   ? SessionAnswer::Kind::Gone
           : has("No project selected")            ? SessionAnswer::Kind::NoProject
           : has("access denied") || has("reaches no project") ? SessionAnswer::Kind::Denied
           : has("requires write access") || has("requires an admin credential") ? SessionAnswer::Kind::NoWrite
           : has("not registered")                 ? SessionAnswer::Kind::NotHere
           : has("nothing was written here")       ? SessionAnswer::Kind::Refused
                                                   : SessionAnswer::Kind::Other;
  return a;
}

// What a session under a grant holds as its server sees it, read just before its call.
struct GrantedCall {
  bool row = true;                              // the key's grant row is there
  std::set<std::string> grant;                  // the projects it names
  std::map<std::string, std::string> listed;    // the server home's registry: slug -> identity (uid)
  std::optional<Pair> chosen;                   // the project the session chose (slug, uid then)
  std::optional<Pair> pinned;                   // a session that never chose: its automatic choice
};

// The invariants' verdict on one scoped call: what broke, or the project it acted on (done), and
// the project the call was resolved to (its server stores it as the automatic choice of a session
// that never chose, whatever the call did after).
struct Verdict {
  std::optional<std::string> broken;
  std::string acted_on;
  std::string resolved{};
};

Verdict broken(const std::string& invariant, const std::string& why) {
  return Verdict{.broken = "invariant '" + invariant + "': " + why, .acted_on = ""};
}

// A scoped call (a read, flush_axis or ingest_document) of an HTTP session under a grant:
// - without a grant row nothing is done;
// - a session that chose a project acts on that project alone, while its server's registry lists
//   the registration it chose and the grant reaches it; once either is gone every such call is
//   refused naming that project (and why), until the session chooses again;
// - a session that never chose acts on its automatic choice while the grant reaches it and the
//   registration stands, else on the one project the grant reaches, else nowhere.
Verdict judge_granted_call(const GrantedCall& before, const SessionAnswer& answer) {
  using K = SessionAnswer::Kind;
  if (answer.kind == K::None || answer.kind == K::Other) return broken("a session is answered", answer.text);
  if (!before.row) {
    if (answer.kind == K::Done) return broken("no grant row, nothing done", "the call was done: " + answer.text);
    return {};
  }
  if (answer.kind == K::NoWrite) return broken("a key whose row grants admin may write", answer.text);
  const auto listed_as = [&](const Pair& choice) {
    const auto found = before.listed.find(choice.first);
    return found != before.listed.end() && found->second == choice.second;
  };
  if (before.chosen) {
    const auto& [slug, uid] = *before.chosen;
    const bool registered = listed_as(*before.chosen);
    const bool granted = before.grant.contains(slug);
    if (registered && granted) {
      if (answer.kind == K::Gone || answer.kind == K::NoProject) {
        return broken("a chosen project stands while it is there", answer.text);
      }
      if (answer.kind == K::Done && answer.acted_on != slug) {
        return broken("a chosen project is never swapped", "chose '" + slug + "', acted on '" + answer.acted_on + "'");
      }
      return {.broken = std::nullopt, .acted_on = answer.kind == K::Done ? slug : ""};
    }
    const std::string expected = "project '" + slug + "' of this session is " +
                                 (registered ? "no longer in your grant" : "no longer registered") +
                                 "; nothing was done; choose one with use_project";
    if (answer.kind == K::Done) {
      return broken("a choice gone is refused naming it",
                    "'" + slug + "' is " + (registered ? "out of the grant" : "no longer the registration chosen") +
                        ", yet the call was done" + (answer.acted_on.empty() ? "" : " in '" + answer.acted_on + "'") +
                        ": " + answer.text);
    }
    if (answer.text.find(expected) == std::string::npos) {
      return broken("a choice gone is refused naming it", "expected \"" + expected + "\", got: " + answer.text);
    }
    return {};
  }
  std::vector<std::string> allowed;
  for (const auto& [slug, uid] : before.listed) {
    if (before.grant.contains(slug)) allowed.push_back(slug);
  }
  std::optional<std::string> must;
  if (before.pinned && before.grant.contains(before.pinned->first) && listed_as(*before.pinned)) {
    must = before.pinned->first;
  } else if (allowed.size() == 1) {
    must = allowed.front();
  }
  if (answer.kind == K::Gone) return broken("a session that never chose is never told its choice is gone", answer.text);
  if (!must) {
    if (answer.kind == K::Done) {
      return broken("an automatic choice only where the grant reaches one project",
                    std::to_string(allowed.size()) + " projects reachable, yet the call was done: " + answer.text);
    }
    return {};
  }
  if (answer.kind == K::NoProject) {
    return broken("an automatic choice is kept", "'" + *must + "' is its choice, yet: " + answer.text);
  }
  if (answer.kind == K::Done && !answer.acted_on.empty() && answer.acted_on != *must) {
    return broken("an automatic choice is kept", "its choice is '" + *must + "', acted on '" + answer.acted_on + "'");
  }
  const bool resolved = answer.kind == K::Done || answer.kind == K::Refused || answer.kind == K::NotHere;
  return {.broken = std::nullopt, .acted_on = answer.kind == K::Done ? *must : "", .resolved = resolved ? *must : ""};
}

// The documents a read of a session named, that the session's identity's environment never held.
std::string foreign_documents(const Model& m, int identity, const std::string& name, const std::string& environment,
                              const nlohmann::json& reply) {
  Ids named;
  std::function<void(const nlohmann::json&)> gather = [&](const nlohmann::json& value) {
    if (value.is_object()) {
      for (const auto& [field, inner] : value.items()) {
        if ((field == "doc_id" || field == "matched_id") && inner.is_string()) named.insert(inner.get<std::string>());
        gather(inner);
      }
    } else if (value.is_array()) {
      for (const auto& inner : value) gather(inner);
    }
  };
  gather(reply);
  std::string foreign;
  for (const auto& id : named) {
    if (!m.session_may_read(identity, name, environment, id)) foreign += " " + id;
  }
  return foreign;
}

// A document written through a session while its project was dropped and another took its id
// is found in no project but the one it was written to.
std::optional<std::string> judge_written_where_meant(const std::map<Key, Ids>& held, const std::string& doc,
                                                     const std::string& meant) {
  std::string found;
  for (const auto& [key, ids] : held) {
    if (ids.contains(doc) && std::get<0>(key) != meant) found += " " + std::get<0>(key) + "/" + std::get<1>(key);
  }
  if (found.empty()) return std::nullopt;
  return "invariant 'a write meant for a dropped project lands in no project that took its id': " + doc +
         " (written through a session of '" + meant + "') is held in" + found;
}

// One seed's sequence, run and checked.
class Sequence {
 public:
  // `tell`: print each step as it is taken.
  Sequence(Replicas& r, Relayed& relay, std::uint64_t seed, bool tell)
      : r_(r), relay_(relay), seed_(seed), tell_(tell), draw_(seed), prefix_("s" + std::to_string(seed) + "-") {
    r_.use_container("seq" + std::to_string(seed));
    const int homes = draw_.percent(40) ? 3 : 2;
    for (int i = 1; i <= homes; ++i) {
      homes_.push_back("h" + std::to_string(i));
      model_.homes[homes_.back()];
    }
  }
  ~Sequence() {
    sessions_.clear();
    granted_sessions_.clear();
    granted_.reset();
    for (const auto& home : homes_) forget(home);
  }

  // Runs the steps; false (after a failure that prints the steps) at the first disagreement.
  bool passes() {
    for (int step = 0; step < kSteps; ++step) {
      if (!next_step()) return failed();
      if (draw_.percent(35) && !check()) return failed();
    }
    return check() || failed();
  }

 private:
  // ---- steps ----

  bool next_step() {
    model_.remember_served();
    struct Choice {
      int weight;
      std::function<bool()> step;
    };
    std::vector<Choice> choices = {
        {30, [this] { return write(draw_write(Command::Kind::Ingest)); }},
        {7, [this] { return write(draw_write(Command::Kind::ServerIngest)); }},
        {12, [this] { return write(draw_write(Command::Kind::Drop, /*env=*/true)); }},
        {4, [this] { return write(draw_write(Command::Kind::Drop, /*env=*/false)); }},
        {6, [this] { return write(draw_write(Command::Kind::Rename)); }},
        {6, [this] { return write(draw_write(Command::Kind::Flush)); }},
        {3, [this] { return write(draw_write(Command::Kind::Reset)); }},
        {6, [this] { return write(draw_write(Command::Kind::FlushAxis)); }},
        {8, [this] { return restart(draw_.pick(homes_)); }},
        {3, [this] { return new_replica(draw_.pick(homes_)); }},
        {12, [this] { return kill(draw_killed()); }},
        {8, [this] { return interleave(); }},
    };
    if (!stopped_runs_.empty()) choices.push_back({10, [this] { return run_again(); }});
    if (!ways_out_.empty()) choices.push_back({10, [this] { return take_way_out(); }});
    if (!told_again_.empty()) choices.push_back({40, [this] { return again_as_told(); }});
    if (!follow_ups_.empty()) choices.push_back({60, [this] { return follow_up(); }});
    if (homes_.size() > 1) choices.push_back({5, [this] { return at_once(); }});
    if (sessions_.size() < 2) choices.push_back({4, [this] { return open_session(); }});
    if (granted_sessions_.size() < 2) choices.push_back({3, [this] { return open_granted_session(); }});
    if (!granted_sessions_.empty()) choices.push_back({6, [this] { return granted_call(); }});
    choices.push_back({3, [this] { return write_while_id_taken(); }});
    if (!sessions_.empty()) {
      choices.push_back({10, [this] { return session_write(); }});
      choices.push_back({5, [this] { return session_read(); }});
      choices.push_back({3, [this] { return session_flush(); }});
    }
    // Right after a home removed something, another home often writes the same pair.
    if (removed_ && homes_.size() > 1) {
      choices.push_back({40, [this] {
                           Command c = draw_write(Command::Kind::Ingest);
                           std::tie(c.project, c.environment) = *removed_;
                           std::vector<std::string> others;
                           for (const auto& home : homes_) {
                             if (home != last_home_) others.push_back(home);
                           }
                           c.home = draw_.pick(others);
                           return write(c);
                         }});
    }
    int total = 0;
    for (const auto& choice : choices) total += choice.weight;
    int at = draw_.below(total);
    for (const auto& choice : choices) {
      if (at < choice.weight) return choice.step();
      at -= choice.weight;
    }
    return true;
  }

  Command draw_write(Command::Kind kind, bool with_env = true) {
    Command c;
    c.kind = kind;
    c.home = draw_.pick(homes_);
    c.project = draw_.percent(85) ? draw_.pick(std::vector<std::string>{"p1", "p2"}) : "p3";
    c.environment = with_env ? (draw_.percent(60) ? "dev" : "qa") : "";
    // Mostly a pair blob storage lists, a command that changes one mostly from a home that holds it:
    // sequences that act, rather than ones refused for a name nobody registered.
    const std::vector<Pair> listed(model_.registered.begin(), model_.registered.end());
    if (!listed.empty() && draw_.percent(kind == Command::Kind::Ingest ? 65 : 90)) {
      std::tie(c.project, c.environment) = draw_.pick(listed);
      if (!with_env) c.environment.clear();
      std::vector<std::string> holders;
      for (const auto& home : homes_) {
        if (with_env ? model_.homes.at(home).holds.contains({c.project, c.environment})
                     : model_.holds_project(home, c.project)) {
          holders.push_back(home);
        }
      }
      if (kind != Command::Kind::Ingest && !holders.empty() && draw_.percent(70)) c.home = draw_.pick(holders);
    }
    // An ingest often gives a listed project its other environment: projects of two environments,
    // whose one environment can be dropped.
    if (kind == Command::Kind::Ingest && !listed.empty() && draw_.percent(30)) {
      const std::string project = draw_.pick(listed).first;
      for (const auto& environment : kEnvironments) {
        if (!model_.registered.contains({project, environment})) {
          c.project = project;
          c.environment = environment;
        }
      }
    }
    // Often the pair the last command changed, from another home: what one home did meets the next.
    if (last_ && with_env && draw_.percent(55)) {
      c.project = last_->first;
      c.environment = last_->second;
      if (homes_.size() > 1 && draw_.percent(60)) {
        std::vector<std::string> others;
        for (const auto& home : homes_) {
          if (home != last_home_) others.push_back(home);
        }
        c.home = draw_.pick(others);
      }
    }
    switch (kind) {
      case Command::Kind::Ingest:
        c.axis = draw_.percent(75) ? "specs" : "bugs";
        c.doc = next_doc(c.axis);
        break;
      case Command::Kind::ServerIngest:
        c.axis = draw_.pick(std::vector<std::string>{"specs", "bugs", "code"});
        c.doc = next_doc(c.axis);
        break;
      case Command::Kind::Flush:
        c.axis = draw_.percent(70) ? "specs" : "bugs";
        break;
      case Command::Kind::FlushAxis:
        c.axis = draw_.pick(std::vector<std::string>{"specs", "bugs", "code"});
        break;
      case Command::Kind::Rename: {
        std::vector<std::string> others, free;
        for (const auto& p : kProjects) {
          if (p != c.project) others.push_back(p);
          if (p != c.project && !model_.project_registered(p)) free.push_back(p);
        }
        // Mostly a name nobody holds: renames that go through, rather than ones refused.
        c.new_slug = draw_.pick(!free.empty() && draw_.percent(75) ? free : others);
        c.environment.clear();
        break;
      }
      default:
        break;
    }
    // A project under a stopped rename is written, not destroyed, until that rename runs again.
    if (c.destroys() && (model_.in_renaming(c.project) || model_.in_renaming(c.new_slug))) {
      return draw_write(Command::Kind::Ingest);
    }
    return c;
  }

  Command draw_killed() {
    static const std::vector<std::pair<Command::Kind, bool>> kinds = {
        {Command::Kind::Ingest, true},    {Command::Kind::Ingest, true},   {Command::Kind::ServerIngest, true},
        {Command::Kind::Drop, true},      {Command::Kind::Drop, true},     {Command::Kind::Drop, false},
        {Command::Kind::Rename, false},   {Command::Kind::Flush, true},    {Command::Kind::Flush, true},
        {Command::Kind::Reset, true},     {Command::Kind::FlushAxis, true}, {Command::Kind::FlushAxis, true},
    };
    const auto& [kind, with_env] = draw_.pick(kinds);
    return draw_write(kind, with_env);
  }

  std::string next_doc(const std::string& axis) {
    const char letter = axis == "specs" ? 'S' : axis == "bugs" ? 'B' : 'C';
    return std::string(1, letter) + std::to_string(++docs_);
  }

  // A write, run through; checked against the model.
  bool write(const Command& c) {
    remember(c);
    return settle(c, run_command(c, std::nullopt));
  }

  void remember(const Command& c) {
    if (!c.environment.empty()) last_ = Pair{c.project, c.environment};
    last_home_ = c.home;
  }

  bool kill(const Command& c) {
    remember(c);
    return settle(c, run_command(c, 1 + draw_.below(kLatestKill)));
  }

  // Two homes acting between each other's reads: while one write of one project runs, at a random
  // storage request of its own before it leases any zone to publish (what it read of blob storage
  // is then what it goes on with), a write of another project in another home runs to its end.
  bool interleave() {
    const Command x = draw_killed();
    Command y = draw_killed();
    const auto touched = [](const Command& c) { return std::set<std::string>{c.project, c.new_slug}; };
    std::vector<std::string> others;
    for (const auto& home : homes_) {
      if (home != x.home) others.push_back(home);
    }
    y.home = draw_.pick(others);
    std::set<std::string> both = touched(x);
    for (const auto& project : touched(y)) {
      if (!project.empty() && !both.insert(project).second) return write(x);
    }
    remember(x);
    const int at = 1 + draw_.below(kLatestKill);
    std::optional<Ran> ran_y;
    bool publishing = false;
    log(x.home, "# the second command below starts first; at its storage request " + std::to_string(at) +
                    " (or at its end, once it leases a zone) the first runs to its end", "");
    Ran ran_x = run_command(x, std::nullopt, [&](const Relayed::Request& request) {
      if (request.lease_action == "acquire" && request.target.find("/_project-writers/") == std::string::npos) {
        publishing = true;
      }
      if (!ran_y && !publishing && request.number >= at && !request.is_lease_call()) {
        ran_y = run_command(y, std::nullopt);
      }
    });
    if (!ran_y) ran_y = run_command(y, std::nullopt);
    return settle(y, *ran_y) && settle(x, ran_x);
  }

  bool run_again() {
    const std::size_t at = static_cast<std::size_t>(draw_.below(static_cast<int>(stopped_runs_.size())));
    const Command c = stopped_runs_[at];
    stopped_runs_.erase(stopped_runs_.begin() + static_cast<std::ptrdiff_t>(at));
    if (c.kind == Command::Kind::Rename) return rename_again(c);
    return settle(c, run_command(c, std::nullopt), /*again=*/true);
  }

  // A write refused for what another home did, run again as its refusal told.
  bool again_as_told() {
    const std::size_t at = static_cast<std::size_t>(draw_.below(static_cast<int>(told_again_.size())));
    const Command c = told_again_[at];
    told_again_.erase(told_again_.begin() + static_cast<std::ptrdiff_t>(at));
    return write(c);
  }

  // The next step of a chain an earlier step began.
  bool follow_up() {
    const auto step = std::move(follow_ups_.front());
    follow_ups_.pop_front();
    return step();
  }

  // A write drawn now, its home and project given.
  Command write_of(Command::Kind kind, const std::string& home, const std::string& project,
                   const std::string& environment, const std::string& axis = "") {
    Command c{.kind = kind, .home = home, .project = project, .environment = environment, .axis = axis};
    if (kind == Command::Kind::Ingest || kind == Command::Kind::ServerIngest) c.doc = next_doc(axis);
    return c;
  }
  std::string other_home(const std::string& home) {
    std::vector<std::string> others;
    for (const auto& each : homes_) {
      if (each != home) others.push_back(each);
    }
    return others.empty() ? home : draw_.pick(others);
  }
  // A write of a chain, run unless a stopped rename of its project came between (whose
  // destructive commands the model leaves out).
  void then_write(const Command& c) {
    follow_ups_.emplace_back([this, c] {
      if (c.destroys() && (model_.in_renaming(c.project) || model_.in_renaming(c.new_slug))) return true;
      return write(c);
    });
  }

  // After a rename: the new name dropped, the old name registered anew (another environment, another
  // axis), then written in another home or a new replica, and what a fresh replica serves.
  void after_rename(const Command& rename) {
    then_write(write_of(Command::Kind::Drop, draw_.percent(70) ? rename.home : draw_.pick(homes_), rename.new_slug, ""));
    then_write(write_of(Command::Kind::Ingest, draw_.pick(homes_), rename.project, draw_.percent(50) ? "qa" : "dev",
                        draw_.percent(50) ? "bugs" : "specs"));
    const std::string other = other_home(rename.home);
    if (draw_.percent(40)) follow_ups_.emplace_back([this, other] { return new_replica(other); });
    then_write(write_of(Command::Kind::Ingest, other, rename.project, "dev", "specs"));
    follow_ups_.emplace_back([this] { return check(); });
  }

  // After a first registration killed: another home takes the project in, drops it and registers it
  // anew; the killed home then writes it, drops it or starts, and writes a project it never held.
  void after_killed_registration(const Command& killed) {
    if (homes_.size() < 2) return;
    const std::string other = other_home(killed.home);
    follow_ups_.emplace_back([this, other] { return restart(other); });
    then_write(write_of(Command::Kind::Drop, other, killed.project, draw_.percent(50) ? "" : killed.environment));
    then_write(write_of(Command::Kind::Ingest, other, killed.project, killed.environment, "specs"));
    switch (draw_.below(3)) {
      case 0: then_write(write_of(Command::Kind::Ingest, killed.home, killed.project, killed.environment, "specs")); break;
      case 1: then_write(write_of(Command::Kind::Drop, killed.home, killed.project, "")); break;
      default: follow_ups_.emplace_back([this, home = killed.home] { return restart(home); });
    }
    std::string another = killed.project;
    while (another == killed.project) another = draw_.pick(kProjects);
    then_write(write_of(Command::Kind::Ingest, killed.home, another, "dev", "specs"));
    follow_ups_.emplace_back([this] { return check(); });
  }

  // Two writes of one project at once, in two homes or in one: each ends as it would alone, in
  // either order.
  bool at_once() {
    Command x = draw_write(Command::Kind::Ingest);
    if (x.destroys()) return write(x);
    Command y = draw_.percent(70) ? write_of(Command::Kind::Ingest, other_home(x.home), x.project,
                                             draw_.percent(60) ? x.environment : "qa", draw_.percent(70) ? "specs" : "bugs")
                                  : write_of(Command::Kind::ServerIngest, other_home(x.home), x.project, x.environment,
                                             draw_.pick(std::vector<std::string>{"specs", "bugs", "code"}));
    // At times both in one home: then one that reads no staging tree its twin fills (the server's
    // write, or the other axis), so either order gives the same.
    if (draw_.percent(30)) {
      // The server's write is judged as before both: of a pair the home holds already.
      if (y.kind == Command::Kind::ServerIngest && !model_.homes.at(x.home).holds.contains({x.project, x.environment})) {
        return write(x);
      }
      y.home = x.home;
      if (y.kind == Command::Kind::Ingest && y.axis == x.axis) {
        y.axis = x.axis == "specs" ? "bugs" : "specs";
        y.doc = next_doc(y.axis);
      }
    } else if (x.home == y.home) {
      return write(x);
    }
    remember(x);
    log(x.home, "# the two commands below run at once", "");
    Ran ran_x, ran_y;
    std::thread other([&] { ran_y = run_command(y, std::nullopt); });
    ran_x = run_command(x, std::nullopt);
    other.join();
    // Either order: each is checked against the model as it stood before both, then taken in.
    const Allowed allowed_x = allowed_for(model_, x), allowed_y = allowed_for(model_, y);
    return settled(x, ran_x, allowed_x) && settled(y, ran_y, allowed_y);
  }

  // ---- long-lived sessions ----

  // A stdio session of a pair a home holds, kept open across the steps that follow.
  struct Session {
    std::string home;
    std::string project;
    std::string environment;
    int identity = 0;
    int number = 0;
    std::unique_ptr<LiveSession> live;
  };

  bool open_session() {
    std::vector<std::pair<std::string, Pair>> held;
    for (const auto& home : homes_) {
      for (const auto& pair : model_.homes.at(home).holds) {
        if (model_.registered.contains(pair) && model_.identity.contains(pair.first)) held.emplace_back(home, pair);
      }
    }
    if (held.empty()) return true;
    const auto& [home, pair] = draw_.pick(held);
    Session session{home, pair.first, pair.second, model_.identity.at(pair.first), ++sessions_opened_, nullptr};
    const std::string shown = "tovik-server --project " + pair.first + " --env " + pair.second + " &   # session " +
                              std::to_string(session.number) + ", held open";
    try {
      session.live = std::make_unique<LiveSession>(
          std::vector<std::string>{Replicas::program("tovik-server"), "--project", pair.first, "--env", pair.second},
          r_.run_options(real(home)));
    } catch (const std::exception& e) {
      log(home, shown, std::string("broken: ") + e.what());
      return disagree(std::string("a session did not open: ") + e.what());
    }
    log(home, shown, "open");
    sessions_.push_back(std::move(session));
    return true;
  }

  // Where a write through `session` may act now: its project, by its identity, wherever the registry
  // lists it (renamed or not), and the project its name now names (a command line names a project
  // by its name); nowhere else, and nowhere when neither is listed with its environment. `as_opened`:
  // only the project it opened, under its name.
  struct Targets {
    std::set<std::string> slugs;
    bool as_opened = false;
  };
  Targets targets_of(const Session& session) const {
    Targets t;
    for (const auto& [slug, number] : model_.identity) {
      if (number == session.identity && model_.registered.contains({slug, session.environment})) t.slugs.insert(slug);
    }
    if (model_.registered.contains({session.project, session.environment})) t.slugs.insert(session.project);
    t.as_opened = t.slugs.size() == 1 && *t.slugs.begin() == session.project &&
                  model_.identity.contains(session.project) && model_.identity.at(session.project) == session.identity;
    return t;
  }

  Session& drawn_session() {
    return sessions_[static_cast<std::size_t>(draw_.below(static_cast<int>(sessions_.size())))];
  }

  // A call through an open session, logged; how it ended.
  Ran session_call(const Session& session, const std::string& tool, const nlohmann::json& arguments,
                   std::optional<nlohmann::json>* reply_out = nullptr) {
    const auto reply = session.live->call(tool, arguments);
    Ran ran;
    if (!reply) {
      ran.said = "no answer";
    } else {
      classify_reply(*reply, ran);
    }
    if (reply_out) *reply_out = reply;
    std::string shown = arguments.dump();
    log(session.home, "# session " + std::to_string(session.number) + " (" + session.project + "/" +
                          session.environment + "): " + tool + " " + shown,
        std::string(name_of(ran.outcome)) + (ran.outcome == Outcome::Done ? "" : ": " + ran.said));
    return ran;
  }

  // How a write or flush through `session` ended, against where it may act: nowhere (refused, as it
  // must be), where another home's steps put it (`elsewhere` takes in what it may have done to each
  // project), or the project it opened (as the same command run alone).
  bool session_change_ended(const Session& session, const Command& c, const Ran& ran, const std::string& did,
                            const std::function<void(const std::string&)>& elsewhere) {
    const Targets targets = targets_of(session);
    if (targets.slugs.empty()) {
      if (ran.outcome != Outcome::Done) return true;
      return disagree("session " + std::to_string(session.number) + " of " + session.project + "/" +
                      session.environment + ", whose project the registry no longer lists with that environment, " +
                      did);
    }
    if (!targets.as_opened) {
      if (ran.outcome != Outcome::Done) return true;
      for (const auto& slug : targets.slugs) elsewhere(slug);
      return true;
    }
    Allowed allowed = allowed_for(model_, c);
    // A session that lives on past what another home did may say so as an error line.
    if (ran.outcome == Outcome::Broken && allowed.refused) return true;
    return settled(c, ran, allowed);
  }

  // A write through an open session: into its project as long as the registry lists that project
  // (by its identity, renamed or not), refused once it does not; never into a project that took its
  // name or id.
  bool session_write() {
    Session& session = drawn_session();
    Command c = write_of(Command::Kind::ServerIngest, session.home, session.project, session.environment,
                         draw_.pick(std::vector<std::string>{"specs", "bugs", "code"}));
    const Ran ran = session_call(session, "ingest_document",
                                 {{"text", "# " + c.doc + "\n\nStored through the server as " + c.doc + "."},
                                  {"axis", c.axis},
                                  {"doc_id", c.doc}});
    return session_change_ended(session, c, ran, "stored " + c.doc, [&](const std::string& slug) {
      model_.maybe[{slug, session.environment, c.axis}].insert(c.doc);
    });
  }

  // A flush of one axis through an open session: it empties its own project's pair or is refused,
  // never a pair of a project that took its name or id.
  bool session_flush() {
    Session& session = drawn_session();
    Command c = write_of(Command::Kind::FlushAxis, session.home, session.project, session.environment,
                         draw_.pick(std::vector<std::string>{"specs", "bugs", "code"}));
    const Ran ran = session_call(session, "flush_axis", {{"axis", c.axis}});
    return session_change_ended(session, c, ran, "flushed its " + c.axis, [&](const std::string& slug) {
      // It may have emptied the pair: what it served may be gone.
      const Key key{slug, session.environment, c.axis};
      const Ids kept = model_.certain[key];
      model_.certain.erase(key);
      model_.maybe[key].insert(kept.begin(), kept.end());
    });
  }

  // A read through an open session: of a document of its own or of any other project or
  // environment. It answers only with documents its identity's environment (or its name's) may
  // ever have held: never one of a project that took its name or id, nor of another environment.
  bool session_read() {
    model_.remember_served();
    Session& session = drawn_session();
    const std::string axis = draw_.percent(70) ? "specs" : "bugs";
    std::vector<std::string> mine, others;
    for (const auto* held : {&model_.certain, &model_.maybe}) {
      for (const auto& [key, ids] : *held) {
        if (std::get<2>(key) != axis) continue;
        for (const auto& id : ids) {
          (model_.session_may_read(session.identity, session.project, session.environment, id) ? mine : others)
              .push_back(id);
        }
      }
    }
    std::string doc = axis == "specs" ? "S0" : "B0";
    if (!others.empty() && (mine.empty() || draw_.percent(60))) {
      doc = draw_.pick(others);
    } else if (!mine.empty()) {
      doc = draw_.pick(mine);
    }
    const std::string tool = axis == "specs" ? "get_spec" : "get_bug";
    std::optional<nlohmann::json> reply;
    const Ran ran = session_call(session, tool, {{axis == "specs" ? "spec_id" : "bug_id", doc}}, &reply);
    if (ran.outcome != Outcome::Done) {
      return disagree("session " + std::to_string(session.number) + "'s read failed: " + ran.said);
    }
    // Every document the answer names: its exact match, and the hits of a fallback search.
    const std::string foreign =
        foreign_documents(model_, session.identity, session.project, session.environment, *reply);
    if (foreign.empty()) return true;
    return disagree("invariant 'a session reads only its identity's documents': session " +
                    std::to_string(session.number) + " of " + session.project + "/" + session.environment +
                    " (identity " + std::to_string(session.identity) + ") read what its project's environment never held:" +
                    foreign + "\n" + reply->dump());
  }

  // ---- HTTP sessions under a grant ----

  // tovik-server over HTTP in one home, grants on (the grant table in the emulator's table service),
  // one key whose row names `grant`.
  struct GrantedServer {
    std::string home;
    std::string environment;
    std::string key;
    std::set<std::string> grant;
    bool row = true;
    std::unique_ptr<tovik::testing::BackgroundServer> run{};
    int port = 0;
  };
  struct GrantedSession {
    int number = 0;
    std::optional<Pair> chosen{};  // slug, registration
    int identity = 0;              // the chosen project's identity in the model; 0 when this home may not know it
    std::optional<Pair> pinned{};  // never chose: its automatic choice, as last answered
    std::unique_ptr<HttpSession> live{};
  };

  tovik::authz::TableAuthzStore grant_table() const {
    return tovik::authz::TableAuthzStore(tovik::authz::AuthzConfig{
        .enabled = true, .table_name = grant_table_name(), .connection_string = r_.azurite.connection_string()});
  }
  std::string grant_table_name() const { return "grants" + std::to_string(seed_); }

  bool start_granted_server() {
    std::vector<std::string> held;
    for (const auto& home : homes_) {
      if (!model_.homes.at(home).holds.empty()) held.push_back(home);
    }
    GrantedServer server{.home = held.empty() ? draw_.pick(homes_) : draw_.pick(held),
                         .environment = draw_.percent(70) ? "dev" : "qa",
                         .key = "tv_replica_" + std::to_string(seed_) + "_key",
                         .grant = {"p1", "p2"}};
    grant_table().put("apikey", tovik::authz::hash_key(server.key), {.projects = "p1,p2", .scope = "admin"});
    const Env env = {{"TOVIK_API_KEYS", server.key},
                     {"TOVIK_AUTHZ_ENABLED", "1"},
                     {"TOVIK_AUTHZ_CONNECTION_STRING", r_.azurite.connection_string()},
                     {"TOVIK_AUTHZ_TABLE", grant_table_name()},
                     {"TOVIK_AUTHZ_TTL", std::to_string(tovik::authz::MIN_TTL_SECONDS)},
                     {"TOVIK_INGEST_DOCUMENT_MAX_CHARS", "0"}};
    // Its pid is kept in its home, which may not be there yet.
    stdfs::create_directories(r_.store(real(server.home)).parent_path());
    server.run = std::make_unique<tovik::testing::BackgroundServer>(
        r_.store(real(server.home)).parent_path(), r_.run_options(real(server.home), env),
        std::vector<std::string>{"--project", "p1", "--env", server.environment});
    server.port = server.run->port();
    log(server.home, "tovik-server --http --project p1 --env " + server.environment +
                         " &   # grants on: one key, its row p1,p2 (admin)",
        server.port ? "listening" : "broken");
    if (server.port == 0) return disagree("the HTTP server did not start:\n" + server.run->log());
    granted_ = std::move(server);
    return true;
  }

  // What the server home's registry lists: slug -> identity.
  std::map<std::string, std::string> listed_in(const std::string& home) const {
    std::map<std::string, std::string> listed;
    try {
      if (!stdfs::exists(r_.store(real(home)) / "projects.json")) return listed;
      for (const auto& record : tovik::config::open_registry(r_.store(real(home))).projects()) {
        listed[record.slug] = record.uid;
      }
    } catch (const std::exception&) {
      // Unreadable: the server takes it as listing nothing.
    }
    return listed;
  }

  // Opens a session of the key; most choose a project (mostly p2), some never choose.
  bool open_granted_session() {
    if (!granted_ && !start_granted_server()) return false;
    GrantedSession session{.number = ++sessions_opened_};
    try {
      session.live = std::make_unique<HttpSession>(granted_->port, granted_->key);
    } catch (const std::exception& e) {
      log(granted_->home, "# HTTP session " + std::to_string(session.number) + " of the key", "not opened");
      if (!granted_->row) return true;  // a key without a row is turned away
      return disagree(std::string("an HTTP session did not open: ") + e.what());
    }
    log(granted_->home, "# HTTP session " + std::to_string(session.number) + " of the key, held open", "open");
    if (draw_.percent(75)) {
      // Mostly p2 (the key reaches p1 too), where this home lists it.
      const auto listed = listed_in(granted_->home);
      std::string project = draw_.percent(70) ? "p2" : "p1";
      if (!listed.contains(project) && listed.contains(project == "p2" ? "p1" : "p2")) project = project == "p2" ? "p1" : "p2";
      if (!choose(session, project)) return false;
      // Its project then goes from under it, one way or another, and the session calls again.
      if (session.chosen && draw_.percent(70)) gone_from_under(session.number, project);
    }
    granted_sessions_.push_back(std::move(session));
    return true;
  }

  // use_project `project`: answered with it where the grant reaches it and this home lists it.
  bool choose(GrantedSession& session, const std::string& project) {
    const auto listed = listed_in(granted_->home);
    const auto reply = session.live->call("use_project", {{"project", project}});
    const SessionAnswer answer = read_answer(reply);
    log(granted_->home, "# HTTP session " + std::to_string(session.number) + ": use_project " + project,
        answer.kind == SessionAnswer::Kind::Done ? "chose it" : answer.text);
    const bool reachable = granted_->row && granted_->grant.contains(project) && listed.contains(project);
    if (answer.kind == SessionAnswer::Kind::Done) {
      if (!reachable || answer.acted_on != project) {
        return disagree("invariant 'a session chooses only a project its grant reaches': " + answer.text);
      }
      session.chosen = Pair{project, listed.at(project)};
      session.pinned.reset();
      const bool known = model_.identity.contains(project) && !model_.pending(granted_->home, project, "") &&
                         model_.holds_project(granted_->home, project);
      session.identity = known ? model_.identity.at(project) : 0;
      return true;
    }
    if (reachable && granted_->row) return disagree("use_project " + project + " was refused: " + answer.text);
    return true;
  }

  // What takes a chosen project from under its session: a drop here or in another home (then, at
  // times, a registration anew under its name), a rename, its grant narrowed or its row removed.
  void gone_from_under(int number, const std::string& project) {
    const std::string here = granted_->home;
    bool grant_changed = false;
    switch (draw_.below(6)) {
      case 0: then_write(write_of(Command::Kind::Drop, here, project, "")); break;
      case 1: then_write(write_of(Command::Kind::Drop, other_home(here), project, "")); break;
      case 2:
        then_write(write_of(Command::Kind::Drop, draw_.percent(50) ? here : other_home(here), project, ""));
        then_write(write_of(Command::Kind::Ingest, draw_.pick(homes_), project, granted_->environment, "specs"));
        break;
      case 3: {
        Command rename = write_of(Command::Kind::Rename, here, project, "");
        for (const auto& p : kProjects) {
          if (p != project && !model_.project_registered(p)) rename.new_slug = p;
        }
        if (!rename.new_slug.empty()) then_write(rename);
        break;
      }
      case 4:
        grant_changed = true;
        follow_ups_.emplace_back([this, project] {
          std::set<std::string> narrowed = granted_->grant;
          narrowed.erase(project);
          return change_grant(narrowed, true);
        });
        break;
      default:
        grant_changed = true;
        follow_ups_.emplace_back([this] { return change_grant(granted_->grant, false); });
    }
    for (int calls = 1 + draw_.below(2); calls > 0; --calls) {
      follow_ups_.emplace_back([this, number] { return granted_call(number); });
    }
    // Then, at times, the grant as it was, and a call again.
    if (grant_changed && draw_.percent(50)) {
      follow_ups_.emplace_back([this] { return change_grant({"p1", "p2"}, true); });
      follow_ups_.emplace_back([this, number] { return granted_call(number); });
    }
  }

  // The key's row names `grant` from now on (removed when `row` is false), once the server has read it.
  bool change_grant(const std::set<std::string>& grant, bool row) {
    if (!granted_) return true;
    const auto table = grant_table();
    std::string projects;
    for (const auto& p : grant) projects += (projects.empty() ? "" : ",") + p;
    if (row) {
      table.put("apikey", tovik::authz::hash_key(granted_->key), {.projects = projects, .scope = "admin"});
    } else {
      table.remove("apikey", tovik::authz::hash_key(granted_->key));
    }
    granted_->grant = grant;
    granted_->row = row;
    log(granted_->home, row ? "tovik-authz register-key --key - --projects " + projects + " --scope admin"
                            : "tovik-authz remove apikey --raw-key -",
        "");
    // Waited for as it happens: a new session of the key sees what the row says.
    const bool seen = tovik::testing::wait_until(
        [&] {
          std::set<std::string> expected;
          for (const auto& [slug, uid] : listed_in(granted_->home)) {
            if (grant.contains(slug)) expected.insert(slug);
          }
          try {
            HttpSession watcher(granted_->port, granted_->key);
            const auto answer = watcher.call("list_projects", nlohmann::json::object());
            // Without its row the key reaches nothing.
            if (!answer || !answer->contains("projects")) return !row;
            std::set<std::string> shown;
            for (const auto& entry : (*answer)["projects"]) shown.insert(entry.value("project", ""));
            return shown == (row ? expected : std::set<std::string>{});
          } catch (const std::exception&) {
            return !row;
          }
        },
        std::chrono::seconds(90), std::chrono::milliseconds(500));
    if (!seen) return disagree("the HTTP server did not take the changed grant row in");
    return true;
  }

  // A scoped call of an HTTP session under a grant (a read, flush_axis or ingest_document), judged
  // by the invariants of such sessions, then taken in by the model.
  bool granted_call(std::optional<int> number = std::nullopt) {
    if (!granted_ || granted_sessions_.empty()) return true;
    GrantedSession* session = &granted_sessions_[static_cast<std::size_t>(draw_.below(static_cast<int>(granted_sessions_.size())))];
    if (number) {
      const auto found = std::find_if(granted_sessions_.begin(), granted_sessions_.end(),
                                      [&](const GrantedSession& each) { return each.number == *number; });
      if (found == granted_sessions_.end()) return true;
      session = &*found;
    }
    const GrantedCall before{.row = granted_->row,
                             .grant = granted_->grant,
                             .listed = listed_in(granted_->home),
                             .chosen = session->chosen,
                             .pinned = session->pinned};
    const std::string& environment = granted_->environment;
    const int what = draw_.below(10);
    Command c = write_of(what < 5 ? Command::Kind::ServerIngest : Command::Kind::FlushAxis, granted_->home, "",
                         environment, draw_.pick(std::vector<std::string>{"specs", "bugs", "code"}));
    std::string tool;
    nlohmann::json arguments;
    if (what < 5) {
      tool = "ingest_document";
      arguments = {{"text", "# " + c.doc + "\n\nStored through the server as " + c.doc + "."}, {"axis", c.axis}, {"doc_id", c.doc}};
    } else if (what < 7) {
      tool = "flush_axis";
      arguments = {{"axis", c.axis}};
    } else {
      model_.remember_served();
      tool = c.axis == "specs" ? "get_spec" : "get_bug";
      if (c.axis == "code") tool = "get_spec";
      std::vector<std::string> any;
      for (const auto* held : {&model_.certain, &model_.maybe}) {
        for (const auto& [key, ids] : *held) {
          if (std::get<2>(key) == (tool == "get_spec" ? "specs" : "bugs")) any.insert(any.end(), ids.begin(), ids.end());
        }
      }
      const std::string doc = any.empty() ? (tool == "get_spec" ? "S0" : "B0") : draw_.pick(any);
      arguments = {{tool == "get_spec" ? "spec_id" : "bug_id", doc}};
    }
    const auto reply = session->live->call(tool, arguments);
    const SessionAnswer answer = read_answer(reply);
    log(granted_->home, "# HTTP session " + std::to_string(session->number) + " (" +
                            (session->chosen ? "chose " + session->chosen->first : std::string("never chose")) +
                            "): " + tool + " " + arguments.dump(),
        answer.kind == SessionAnswer::Kind::Done ? "done" + (answer.acted_on.empty() ? "" : " in " + answer.acted_on)
                                                 : answer.text);
    const Verdict verdict = judge_granted_call(before, answer);
    if (verdict.broken) return disagree(*verdict.broken);
    if (!session->chosen && !verdict.resolved.empty()) {
      session->pinned = Pair{verdict.resolved, before.listed.at(verdict.resolved)};
    }
    if (verdict.acted_on.empty()) return true;
    if (tool.starts_with("get_")) {
      // Read from the identity it chose, as this home knew it then; a session that never chose, from
      // its project's identity of now.
      const int identity = session->chosen ? session->identity
                           : model_.identity.contains(verdict.acted_on) &&
                                   !model_.pending(granted_->home, verdict.acted_on, "")
                               ? model_.identity.at(verdict.acted_on)
                               : 0;
      if (identity == 0) return true;
      const std::string foreign = foreign_documents(model_, identity, "", environment, *reply);
      if (foreign.empty()) return true;
      return disagree("invariant 'a session reads only its identity's documents': HTTP session " +
                      std::to_string(session->number) + " on " + verdict.acted_on + "/" + environment + " read" +
                      foreign + "\n" + reply->dump());
    }
    // A write or flush: as the same command of its project, run alone in the server's home.
    c.project = verdict.acted_on;
    Ran ran;
    classify_reply(*reply, ran);
    Allowed allowed = allowed_for(model_, c);
    if (ran.outcome == Outcome::Broken && allowed.refused) return true;
    return settled(c, ran, allowed);
  }

  // A long write of a session (a large bugs text through ingest_document) while its project is
  // dropped and a project registered anew takes the id it freed: nothing of that write may appear
  // in the new project.
  bool write_while_id_taken() {
    std::vector<std::pair<std::string, Pair>> held;
    for (const auto& home : homes_) {
      for (const auto& pair : model_.homes.at(home).holds) {
        if (model_.registered.contains(pair) && model_.identity.contains(pair.first) &&
            !model_.pending(home, pair.first, "") && !model_.under_way.contains(pair.first) &&
            !model_.in_renaming(pair.first)) {
          held.emplace_back(home, pair);
        }
      }
    }
    std::vector<std::string> free;
    for (const auto& p : kProjects) {
      const bool maybe = std::any_of(model_.maybe_registered.begin(), model_.maybe_registered.end(),
                                     [&](const Pair& each) { return each.first == p; });
      if (!model_.project_registered(p) && !maybe && !model_.identity.contains(p) && !model_.in_renaming(p) &&
          !model_.under_way.contains(p)) {
        free.push_back(p);
      }
    }
    if (held.empty() || free.empty()) return write(draw_write(Command::Kind::Ingest));
    const auto [home, pair] = draw_.pick(held);
    const auto& [project, environment] = pair;
    const std::string taker = draw_.pick(free);
    const Command meant = write_of(Command::Kind::ServerIngest, home, project, environment, "bugs");
    // Dropped here, or in another home that holds it too (then this home takes the drop in first).
    const std::string other = other_home(home);
    const bool elsewhere = other != home && model_.holds_project(other, project) && draw_.percent(30);
    const Command drop = write_of(Command::Kind::Drop, elsewhere ? other : home, project, "");
    const Command taking = write_of(Command::Kind::Ingest, home, taker, environment, draw_.percent(50) ? "specs" : "bugs");
    const int lead = draw_.below(1500);
    const bool drop_first = draw_.percent(50);
    std::string text = "# " + meant.doc + "\n\n";
    for (int line = 0, lines = 1000 + draw_.below(3000); line < lines; ++line) {
      text += "Line " + std::to_string(line) + " of " + meant.doc + ": what the long write stored, word by word.\n";
    }
    std::unique_ptr<LiveSession> live;
    const std::string shown = "tovik-server --project " + project + " --env " + environment +
                              " <<< ingest_document {\"axis\":\"bugs\",\"doc_id\":\"" + meant.doc + "\",\"text\": " +
                              std::to_string(text.size()) + " characters}";
    try {
      live = std::make_unique<LiveSession>(
          std::vector<std::string>{Replicas::program("tovik-server"), "--project", project, "--env", environment},
          r_.run_options(real(home), {{"TOVIK_INGEST_DOCUMENT_MAX_CHARS", "0"}}));
    } catch (const std::exception& e) {
      return disagree(std::string("a session did not open: ") + e.what());
    }
    log(home, "# the long write below and the drop and registration after it run at once; the " +
                  std::string(drop_first ? "drop" : "write") + " starts " + std::to_string(lead) + " ms first",
        "");
    std::optional<nlohmann::json> reply;
    Ran ran_drop, ran_taking;
    const auto write_it = [&] { reply = live->call("ingest_document", {{"text", text}, {"axis", "bugs"}, {"doc_id", meant.doc}}); };
    const auto drop_it = [&] {
      ran_drop = run_command(drop, std::nullopt);
      ran_taking = run_command(taking, std::nullopt);
    };
    std::thread first(drop_first ? std::function<void()>(drop_it) : std::function<void()>(write_it));
    std::this_thread::sleep_for(std::chrono::milliseconds(lead));
    (drop_first ? std::function<void()>(write_it) : std::function<void()>(drop_it))();
    first.join();
    live.reset();
    const SessionAnswer answer = read_answer(reply);
    log(home, shown, answer.kind == SessionAnswer::Kind::Done ? "done in " + answer.acted_on : answer.text);
    if (answer.kind == SessionAnswer::Kind::Done && answer.acted_on != project) {
      return disagree("invariant 'a session writes only its own project': written in '" + answer.acted_on + "'");
    }
    if (answer.kind == SessionAnswer::Kind::None || answer.kind == SessionAnswer::Kind::Other) {
      return disagree("invariant 'a write whose project is dropped under it is done or refused, in one line': " +
                      answer.text);
    }
    // Done, it came before the drop (which removed it with the project); refused, it wrote nothing.
    if (answer.kind == SessionAnswer::Kind::Done) model_.apply(meant);
    remember(drop);
    if (!settle(drop, ran_drop) || !settle(taking, ran_taking)) return false;
    if (const auto wrong = judge_written_where_meant(served_by(r_.store(real(home))), meant.doc, project)) {
      return disagree(*wrong + " (in the store of " + home + ")");
    }
    return true;
  }

  // The way out a refusal named, run as it says.
  bool take_way_out() {
    const auto found = std::next(ways_out_.begin(), draw_.below(static_cast<int>(ways_out_.size())));
    const auto [project, way] = *found;
    ways_out_.erase(found);
    const auto stopped = model_.under_way.find(project);
    if (stopped == model_.under_way.end()) return true;  // finished since by another road
    Command c = stopped->second;
    c.home = way.home;
    const Ran ran = run_line(way, c);
    const HomeView& view = model_.homes.at(c.home);
    const bool held = c.environment.empty() ? model_.holds_project(c.home, c.project)
                                            : view.holds.contains({c.project, c.environment});
    // A drop of what nobody registered ends "not registered" (and its record with it).
    const bool listed = c.environment.empty() ? model_.project_registered(c.project)
                                              : model_.registered.contains({c.project, c.environment});
    Allowed a{.done = true, .refused = !held, .not_here = c.kind == Command::Kind::Drop && !listed};
    return settled(c, ran, a);
  }

  // A stopped rename run again: done, it is the rename; refused or not here, it stays stopped.
  bool rename_again(const Command& c) {
    const Ran ran = run_command(c, std::nullopt);
    if (ran.outcome == Outcome::Broken) return disagree("a stopped rename run again: " + ran.said);
    if (ran.outcome == Outcome::Done) {
      std::erase(model_.renaming, std::pair{c.project, c.new_slug});
      if (!model_.renamed_from(c.project, c.new_slug)) model_.apply(c);
    }
    return true;
  }

  bool restart(const std::string& home) {
    const auto run = r_.boot(real(home), boot_project(), {});
    log(home, "TOVIK_PROJECT=" + boot_project() + " tovik-boot true", std::to_string(run.status));
    if (tell_) std::cout << run.err << std::flush;
    if (run.status != 0) return disagree("a restart exited " + std::to_string(run.status) + ":\n" + run.err);
    knows_everything(home);
    return true;
  }

  bool new_replica(const std::string& home) {
    std::erase_if(sessions_, [&home](const Session& session) { return session.home == home; });
    if (granted_ && granted_->home == home) {
      granted_sessions_.clear();
      granted_.reset();
    }
    forget(home);
    model_.homes.at(home) = HomeView{};
    log(home, "rm -rf $TOVIK_HOME", "");
    return restart(home);
  }

  void knows_everything(const std::string& home) {
    HomeView& view = model_.homes.at(home);
    // A start takes every drop made elsewhere: a dropped project's staging tree goes with it.
    for (const auto& project : view.pending_projects) view.staged_gone(project);
    view.pending_projects.clear();
    view.pending_pairs.clear();
    view.holds.clear();
    for (const auto& pair : model_.registered) {
      if (!model_.under_way.contains(pair.first) && !model_.in_renaming(pair.first)) view.holds.insert(pair);
      view.may_hold.insert(pair);
      view.may_list.insert(pair.first);
    }
    for (const auto& pair : model_.maybe_registered) {
      view.may_hold.insert(pair);
      view.may_list.insert(pair.first);
    }
  }

  // ---- running ----

  struct Invocation {
    std::vector<std::string> argv;
    Env env{};
    std::optional<std::string> input{};
    std::string shown;
  };

  Invocation invocation_of(const Command& c) {
    const auto admin = [](std::vector<std::string> args) {
      std::string shown = "tovik-admin";
      for (const auto& arg : args) shown += " " + arg;
      args.insert(args.begin(), Replicas::program("tovik-admin"));
      return Invocation{std::move(args), {}, std::nullopt, shown};
    };
    const auto server = [&c](const std::string& tool, const nlohmann::json& arguments) {
      return Invocation{{Replicas::program("tovik-server"), "--project", c.project, "--env", c.environment},
                        {},
                        tovik::testing::stdio_session_input({{tool, arguments}}),
                        "tovik-server --project " + c.project + " --env " + c.environment + " <<< " + tool + " " +
                            arguments.dump()};
    };
    switch (c.kind) {
      case Command::Kind::Ingest: {
        const std::string name = prefix_ + c.doc;
        const std::string folder = c.axis == "specs" ? r_.specs_folder(name, {c.doc}) : r_.bugs_folder(name, {c.doc});
        const std::string axis = c.axis == "specs" ? "specs" : "bugs";
        return {{Replicas::program("tovik-ingest"), axis, "--path", folder, "--project", c.project, "--env",
                 c.environment},
                {},
                std::nullopt,
                "tovik-ingest " + axis + " --path " + name + "/ --project " + c.project + " --env " + c.environment +
                    "   # " + c.doc + (axis == "specs" ? ".md" : ".json")};
      }
      case Command::Kind::ServerIngest:
        return server("ingest_document", {{"text", "# " + c.doc + "\n\nStored through the server as " + c.doc + "."},
                                          {"axis", c.axis},
                                          {"doc_id", c.doc}});
      case Command::Kind::FlushAxis: return server("flush_axis", {{"axis", c.axis}});
      case Command::Kind::Drop:
        return c.environment.empty() ? admin({"drop-project", c.project})
                                     : admin({"drop-project", c.project, "--env", c.environment});
      case Command::Kind::Rename: return admin({"rename-project", c.project, c.new_slug});
      case Command::Kind::Flush: return admin({"flush", c.project, "--axis", c.axis, "--env", c.environment});
      case Command::Kind::Reset: return admin({"reset", c.project, "--env", c.environment, "--confirm"});
    }
    return {};
  }

  // Runs `c`, killed at its storage request `kill_at` when it makes that many.
  // With `meanwhile`, its storage requests go through the relay, each seen by `meanwhile` before it goes on.
  using Observer = std::function<void(const Relayed::Request&)>;
  Ran run_command(const Command& c, std::optional<int> kill_at, const Observer& meanwhile = {}) {
    return run(c.home, invocation_of(c), c, kill_at, meanwhile);
  }

  Ran run(const std::string& home, const Invocation& call, const Command& c, std::optional<int> kill_at,
          const Observer& meanwhile = {}) {
    Ran ran;
    tovik::util::process::RunResult result;
    bool killed = false;
    if (kill_at) {
      auto marks = std::make_shared<int>(0);
      const std::string writers = "/_project-writers/" + c.project;
      relay_.set_rule([at = *kill_at, marks, writers](const Relayed::Request& request) {
        if (request.number == at) return Relayed::Action::Hold;
        if (request.method == "PUT" && !request.is_lease_call() &&
            request.target.find(writers) != std::string::npos && request.target.find(writers + "-") == std::string::npos) {
          ++*marks;
        }
        return Relayed::Action::Relay;
      });
      const auto stopped = r_.run_killed_at_hold(relay_, real(home), call.argv, call.env, call.input);
      relay_.set_rule({});
      killed = stopped.signalled && stopped.result.status == -SIGKILL;
      result = stopped.result;
      ran.marks = *marks;
      if (killed) {
        r_.leases_run_out();
        const auto record = r_.blob("_project-writers/" + c.project);
        ran.recorded = record && !record->empty();
      }
    } else if (meanwhile) {
      relay_.set_rule([&meanwhile](const Relayed::Request& request) {
        meanwhile(request);
        return Relayed::Action::Relay;
      });
      Env env = call.env;
      env.emplace_back("TOVIK_SNAPSHOT_CONNECTION_STRING", relay_.connection_string());
      result = r_.run(real(home), call.argv, env, call.input);
      relay_.set_rule({});
    } else {
      result = r_.run(real(home), call.argv, call.env, call.input);
    }
    ran.err = result.err;
    if (killed) {
      ran.outcome = Outcome::Killed;
    } else if (c.on_server()) {
      classify_server(result, ran);
    } else {
      ran.said = last_line(result.err);
      ran.outcome = result.status == 0   ? Outcome::Done
                    : result.status == 2 ? Outcome::NotHere
                    : result.status == 1 && ran.said.find("nothing was written here") != std::string::npos
                        ? Outcome::Refused
                        : Outcome::Broken;
      if (result.status != 0 && result.status != 1 && result.status != 2) ran.said = "exit " + std::to_string(result.status);
    }
    const std::string ended = killed ? "killed (SIGKILL) at storage request " + std::to_string(*kill_at)
                                     : std::string(name_of(ran.outcome)) +
                                           (ran.outcome == Outcome::Done ? "" : ": " + ran.said);
    log(home, call.shown, ended, result.err);
    return ran;
  }

  static void classify_server(const tovik::util::process::RunResult& result, Ran& ran) {
    if (result.status != 0) {
      ran.said = "tovik-server exited " + std::to_string(result.status) + ": " + last_line(result.err);
      ran.outcome = Outcome::Broken;
      return;
    }
    classify_reply(tovik::testing::stdio_session_results(result.out, 1).front(), ran);
  }

  static void classify_reply(const nlohmann::json& reply, Ran& ran) {
    if (!reply.is_object()) {
      ran.said = "no reply: " + reply.dump();
      ran.outcome = Outcome::Broken;
      return;
    }
    if (!reply.contains("error") && !reply.contains("isError")) {
      ran.outcome = Outcome::Done;
      return;
    }
    ran.said = reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>() : reply.dump();
    const bool not_here = ran.said.find("not registered") != std::string::npos;
    ran.outcome = not_here                                              ? Outcome::NotHere
                  : ran.said.find("nothing was written here") != std::string::npos ? Outcome::Refused
                                                                                    : Outcome::Broken;
  }

  // The way out a refusal names: "run `tovik-admin ...` again", or a call of the server's tool.
  struct WayOut {
    std::string home;
    Invocation call;
  };

  std::optional<WayOut> way_out_in(const std::string& home, const std::string& said) {
    const std::string run = "run `";
    if (const auto at = said.rfind(run); at != std::string::npos) {
      const auto end = said.find('`', at + run.size());
      const std::string line = said.substr(at + run.size(), end - at - run.size());
      std::istringstream words(line);
      std::vector<std::string> argv;
      for (std::string word; words >> word;) argv.push_back(word);
      if (argv.empty() || argv.front() != "tovik-admin") return std::nullopt;
      argv.front() = Replicas::program("tovik-admin");
      return WayOut{home, {argv, {}, std::nullopt, line}};
    }
    const std::string call = "call `";
    if (const auto at = said.rfind(call); at != std::string::npos) {
      const auto end = said.find('`', at + call.size());
      const std::string tool_call = said.substr(at + call.size(), end - at - call.size());
      const auto space = tool_call.find(' ');
      const std::string server = "`tovik-server ";
      const auto server_at = said.find(server, end);
      if (space == std::string::npos || server_at == std::string::npos) return std::nullopt;
      const auto server_end = said.find('`', server_at + 1);
      std::istringstream words(said.substr(server_at + 1, server_end - server_at - 1));
      std::vector<std::string> argv;
      for (std::string word; words >> word;) argv.push_back(word);
      const auto arguments = nlohmann::json::parse(tool_call.substr(space + 1), nullptr, false);
      if (arguments.is_discarded()) return std::nullopt;
      const std::string shown = said.substr(server_at + 1, server_end - server_at - 1) + " <<< " + tool_call;
      argv.front() = Replicas::program("tovik-server");
      return WayOut{home,
                    {argv, {}, tovik::testing::stdio_session_input({{tool_call.substr(0, space), arguments}}), shown}};
    }
    return std::nullopt;
  }

  Ran run_line(const WayOut& way, const Command& c) {
    Command as = c;
    as.kind = way.call.argv.front().ends_with("tovik-server") ? Command::Kind::FlushAxis : Command::Kind::Flush;
    return run(way.home, way.call, as, std::nullopt);
  }

  // ---- the model ----

  // Checks how `c` ended against the model, and takes it in.
  bool settle(const Command& c, const Ran& ran, bool again = false) { return settled(c, ran, allowed_for(model_, c), again); }

  bool settled(const Command& c, const Ran& ran, const Allowed& allowed, bool again = false) {
    removed_.reset();
    if (c.destroys() && c.kind != Command::Kind::Rename && ran.outcome == Outcome::Done && !c.environment.empty()) {
      removed_ = Pair{c.project, c.environment};
    }
    if (ran.outcome == Outcome::Broken) return disagree("it failed: " + ran.said + "\n" + ran.err);
    HomeView& view = model_.homes.at(c.home);
    if (!allowed.allows(ran.outcome)) {
      return disagree("it ended " + std::string(name_of(ran.outcome)) + " where the model allows " + allowed.text() +
                      ":\n" + ran.err);
    }
    // A drop (whole or of an environment) in a home that last knew the project before another home
    // dropped it, and blob storage lists the name for a project registered anew since: the drop acts
    // on the identity this home holds, never on that other project.
    const bool drops_only_what_it_held = c.kind == Command::Kind::Drop &&
                                         view.pending_projects.contains(c.project) &&
                                         model_.project_registered(c.project);
    switch (ran.outcome) {
      case Outcome::Done:
        // Whatever was done elsewhere to the project, this home took it in before it wrote.
        view.pending_projects.erase(c.project);
        if (c.kind == Command::Kind::Rename) {
          // Onto a name whose project another home dropped: that drop was taken here first, and the
          // name is the renamed project's now.
          view.pending_projects.erase(c.new_slug);
          std::erase_if(view.pending_pairs, [&](const Pair& p) { return p.first == c.new_slug; });
        }
        std::erase_if(view.pending_pairs, [&](const Pair& p) { return p.first == c.project; });
        if (c.recorded()) model_.under_way.erase(c.project);
        if (c.kind == Command::Kind::Rename && again) std::erase(model_.renaming, std::pair{c.project, c.new_slug});
        // A rename done already: it changed nothing (but what its project left under the old name).
        if (c.kind == Command::Kind::Rename && model_.renamed_from(c.project, c.new_slug)) break;
        if (drops_only_what_it_held) {
          // It acted on the project it held, dropped elsewhere already: the one registered under the
          // name since is another, and keeps what it serves.
          view.staged_gone(c.project);
          view.may_list.erase(c.project);
          for (auto* held : {&view.holds, &view.may_hold}) {
            std::erase_if(*held, [&](const Pair& p) { return p.first == c.project; });
          }
          break;
        }
        model_.apply(c);
        if (c.kind == Command::Kind::Rename) after_rename(c);
        break;
      case Outcome::Refused:
        // Nothing was written; what it said was taken here is known here now.
        view.pending_projects.erase(c.project);
        std::erase_if(view.pending_pairs, [&](const Pair& p) { return p.first == c.project; });
        if (ran.said.find("dropped here too") != std::string::npos) {
          // One environment's drop taken: the command line's refusal says "error: environment '…",
          // the server's starts with "environment '…".
          const bool one_environment = ran.said.find("error: environment '") != std::string::npos ||
                                       ran.said.starts_with("environment '");
          if (!one_environment) {
            view.staged_gone(c.project);
            view.may_list.erase(c.project);
          }
          for (auto* held : {&view.holds, &view.may_hold}) {
            std::erase_if(*held, [&](const Pair& p) {
              return p.first == c.project && (!one_environment || p.second == c.environment);
            });
          }
        }
        if (const auto to = ran.said.find("was renamed to '");
            to != std::string::npos && ran.said.find("renamed here too") != std::string::npos) {
          const auto from = to + std::string("was renamed to '").size();
          const std::string new_slug = ran.said.substr(from, ran.said.find('\'', from) - from);
          for (const auto& [p, e] : std::set<Pair>(view.may_hold)) {
            if (p == c.project) view.may_hold.insert({new_slug, e});
          }
          view.may_list.insert(new_slug);
          std::erase_if(view.holds, [&](const Pair& p) { return p.first == c.project; });
        }
        if (!c.destroys() && ran.said.find("run it again to register it anew") != std::string::npos) {
          told_again_.push_back(c);
        }
        if (const auto with = ran.said.find("run it again with --project "); !c.destroys() && with != std::string::npos) {
          Command again = c;
          again.project = ran.said.substr(with + std::string("run it again with --project ").size());
          told_again_.push_back(again);
        }
        if (ran.said.find("(tovik-boot)") != std::string::npos && draw_.percent(50)) {
          // The start it names, as it says, then the write again.
          follow_ups_.emplace_back([this, home = c.home] { return restart(home); });
          if (!c.destroys()) then_write(c);
        } else if (const auto way = ran.said.find("run `tovik-admin drop-project ");
                   way != std::string::npos && ran.said.find("` again", way) == std::string::npos) {
          // A project held here that blob storage does not list stands in the way: its drop, as named,
          // then the write again.
          const auto from = way + std::string("run `tovik-admin drop-project ").size();
          const std::string project = ran.said.substr(from, ran.said.find('`', from) - from);
          then_write(write_of(Command::Kind::Drop, c.home, project, ""));
          if (!c.destroys()) then_write(c);
        } else if (ran.said.find("` again to finish it") != std::string::npos ||
                   ran.said.find("` again through `") != std::string::npos) {
          if (const auto way = way_out_in(c.home, ran.said)) {
            ways_out_[c.project] = *way;
          } else {
            return disagree("its refusal names no way out that this test can run: " + ran.said);
          }
        }
        break;
      case Outcome::NotHere:
        // A drop ends its own record also when it finds nothing to drop.
        if (c.kind == Command::Kind::Drop && finishes(model_, c)) model_.under_way.erase(c.project);
        break;
      case Outcome::Killed:
        killed(c, ran);
        break;
      case Outcome::Broken:
        break;
    }
    return true;
  }

  // What a killed run may have left.
  void killed(const Command& c, const Ran& ran) {
    stopped_runs_.push_back(c);
    HomeView& view = model_.homes.at(c.home);
    switch (c.kind) {
      case Command::Kind::Ingest:
      case Command::Kind::ServerIngest:
        if (model_.under_way.contains(c.project)) return;  // refused before it wrote anything
        if (c.kind == Command::Kind::Ingest && !model_.project_registered(c.project)) after_killed_registration(c);
        model_.maybe[{c.project, c.environment, c.axis}].insert(c.doc);
        model_.owed_killed[{c.project, c.environment, c.axis}][c.home].insert(c.doc);
        if (c.kind == Command::Kind::Ingest) {
          const Pair source{c.project, c.axis};
          for (const auto* tree : {&view.staged, &view.staged_maybe}) {
            if (const auto found = tree->find(source); found != tree->end()) {
              model_.maybe[{c.project, c.environment, c.axis}].insert(found->second.begin(), found->second.end());
            }
          }
          view.staged_maybe[source].insert(c.doc);
        }
        if (!model_.registered.contains({c.project, c.environment})) {
          model_.maybe_registered.insert({c.project, c.environment});
        }
        view.may_hold.insert({c.project, c.environment});
        view.may_list.insert(c.project);
        return;
      case Command::Kind::Rename:
        if (!allowed_for(model_, c).done || model_.renamed_from(c.project, c.new_slug)) return;
        model_.renaming.emplace_back(c.project, c.new_slug);
        for (auto& [key, ids] : std::map<Pair, Ids>(view.staged)) {
          if (key.first != c.project) continue;
          view.staged_maybe[key].insert(ids.begin(), ids.end());
          view.staged_maybe[{c.new_slug, key.second}].insert(ids.begin(), ids.end());
          view.staged.erase(key);
        }
        for (auto& [key, ids] : std::map<Pair, Ids>(view.staged_maybe)) {
          if (key.first == c.project) view.staged_maybe[{c.new_slug, key.second}].insert(ids.begin(), ids.end());
        }
        for (auto& [name, each] : model_.homes) {
          for (const auto& e : kEnvironments) {
            if (each.may_hold.contains({c.project, e})) each.may_hold.insert({c.new_slug, e});
          }
          if (each.may_list.contains(c.project)) each.may_list.insert(c.new_slug);
          each.holds.erase({c.project, "dev"});
          each.holds.erase({c.project, "qa"});
        }
        return;
      default:
        break;
    }
    // A drop, reset or flush: under way while its record is there; done once it emptied it (its
    // second write of the writers blob, the first of a run again; one more when it made that blob).
    const bool again = finishes(model_, c);
    if (!ran.recorded && ran.marks >= (again ? 1 : 2)) {
      model_.under_way.erase(c.project);
      if (allowed_for(model_, c).done) model_.apply(c);
    } else if (ran.recorded || again) {
      model_.under_way[c.project] = c;
      for (auto& [name, each] : model_.homes) std::erase_if(each.holds, [&](const Pair& p) { return p.first == c.project; });
    }
  }

  // A fresh replica serves what the model says.
  bool check() {
    const std::string fresh = "check" + std::to_string(++checks_);
    const auto run = r_.boot(real(fresh), boot_project(), {});
    const auto served = served_by(r_.store(real(fresh)));
    forget(fresh);
    log("fresh", "TOVIK_PROJECT=" + boot_project() + " tovik-boot true   # an empty home; then what it serves",
        std::to_string(run.status));
    if (tell_) {
      std::cout << run.err;
      for (const auto& [key, ids] : served) {
        std::cout << "    serves " << std::get<0>(key) << "/" << std::get<1>(key) << " " << std::get<2>(key) << ": "
                  << text_of(ids) << "\n";
      }
      std::cout << std::flush;
    }
    if (run.status != 0) return disagree("a fresh replica's start exited " + std::to_string(run.status) + ":\n" + run.err);
    std::set<Key> keys;
    for (const auto* held : std::initializer_list<const std::map<Key, Ids>*>{&model_.certain, &model_.maybe, &served}) {
      for (const auto& [key, ids] : *held) keys.insert(key);
    }
    const auto at = [](const std::map<Key, Ids>& from, const Key& key) {
      const auto found = from.find(key);
      return found == from.end() ? Ids{} : found->second;
    };
    std::string wrong;
    std::set<std::tuple<std::string, std::string, std::string, std::string>> renamed_checked;
    for (const auto& key : keys) {
      const auto& [project, environment, axis] = key;
      Ids certain = at(model_.certain, key), maybe = at(model_.maybe, key), got = at(served, key);
      const auto rename = std::find_if(model_.renaming.begin(), model_.renaming.end(), [&](const auto& r) {
        return r.first == project || r.second == project;
      });
      if (rename != model_.renaming.end()) {
        // Under a stopped rename, each write is served under one of the two names.
        if (!renamed_checked.insert({rename->first, rename->second, environment, axis}).second) continue;
        for (const auto& slug : {rename->first, rename->second}) {
          const Key each{slug, environment, axis};
          if (slug == project) continue;
          const Ids c2 = at(model_.certain, each), m2 = at(model_.maybe, each), g2 = at(served, each);
          certain.insert(c2.begin(), c2.end());
          maybe.insert(m2.begin(), m2.end());
          got.insert(g2.begin(), g2.end());
        }
      }
      Ids bound = certain;
      bound.insert(maybe.begin(), maybe.end());
      const bool stopped = model_.under_way.contains(project) && touches(model_.under_way.at(project), key);
      if ((!stopped && !includes(got, certain)) || !includes(bound, got)) {
        wrong += "  " + project + "/" + environment + " " + axis + ": served " + text_of(got) + ", the model: " +
                 text_of(certain) + (maybe.empty() ? "" : " and maybe " + text_of(maybe)) +
                 (stopped ? " (under a stopped " + model_.under_way.at(project).stop_key() + ": at most these)" : "") +
                 "\n";
      }
    }
    if (wrong.empty()) return true;
    return disagree("a fresh replica does not serve what the model says:\n" + wrong);
  }

  // ---- reporting ----

  std::string real(const std::string& home) const { return prefix_ + home; }
  std::string boot_project() const { return "p1"; }
  void forget(const std::string& home) {
    std::error_code ignored;
    stdfs::remove_all(r_.store(real(home)).parent_path(), ignored);
  }
  // Two commands at once log from two threads.
  void log(const std::string& home, const std::string& command, const std::string& ended, const std::string& said = "") {
    const std::lock_guard lock(log_mutex_);
    steps_.push_back(home + "$ " + command + (ended.empty() ? "" : "   -> " + ended));
    if (tell_) {
      std::cout << "[seed " << seed_ << "] " << steps_.back() << std::endl;
      if (!said.empty()) std::cout << said << std::flush;
    }
  }
  bool disagree(const std::string& why) {
    why_ = why;
    return false;
  }
  bool failed() {
    std::string steps;
    for (const auto& step : steps_) steps += "  " + step + "\n";
    ADD_FAILURE() << "seed " << seed_ << " (replay: TOVIK_SEEDS=" << seed_ << "), homes "
                  << homes_.size() << ", one container; its steps:\n"
                  << steps << "the last step disagrees with the model: " << why_;
    return false;
  }

  Replicas& r_;
  Relayed& relay_;
  std::uint64_t seed_;
  bool tell_;
  Draw draw_;
  std::string prefix_;
  std::vector<std::string> homes_;
  Model model_;
  std::vector<Command> stopped_runs_;
  std::map<std::string, WayOut> ways_out_;
  std::vector<Command> told_again_;
  std::deque<std::function<bool()>> follow_ups_;  // the rest of a chain an earlier step began
  std::vector<Session> sessions_;
  std::optional<GrantedServer> granted_;
  std::vector<GrantedSession> granted_sessions_;
  int sessions_opened_ = 0;
  std::mutex log_mutex_;
  std::optional<Pair> last_;
  std::optional<Pair> removed_;  // the pair the last step removed something of
  std::string last_home_;
  std::vector<std::string> steps_;
  std::string why_;
  int docs_ = 0;
  int checks_ = 0;
};

class Seeds : public ::testing::TestWithParam<int> {};

TEST_P(Seeds, Hold) {
  SKIP_WITHOUT_AZURITE();
  const auto range = tovik::testing::seed_range(1, kCiSeeds);
  const auto seeds = range.of_shard(GetParam(), kShards);
  if (seeds.empty()) return;
  Replicas r;
  Relayed relay(r.azurite);
  int passed = 0;
  for (const auto seed : seeds) {
    Sequence sequence(r, relay, seed, range.replay);
    if (sequence.passes()) ++passed;
  }
  ::testing::Test::RecordProperty("seeds_passed", passed);
}

INSTANTIATE_TEST_SUITE_P(ReplicaSequences, Seeds, ::testing::Range(0, kShards));

}  // namespace
}  // namespace replicas_e2e
