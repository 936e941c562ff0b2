// Generated cases of which code folder each project may read. Three projects, random operations on
// folders (make, remove and make again, remove and make another elsewhere, move inside and out, copy,
// add a file, replace by a symbolic link and back, bind-mount in a mount namespace of the test's own
// where the machine gives one) between runs on random roads (tovik-ingest code incremental, --full,
// --repin; link-code; the scheduler's sync; the server's sync_source and link_code; tovik-admin
// rebuild-graph and drop-project; two code runs of two projects at once), pin records carried
// from another host (as a restore from blob storage brings them), an adversary that exchanges a
// project's folder, a folder in it or one of its files for a link to another's at random points
// while a run (the command, the scheduler's sync, the server's sync_source) walks and reads, links
// planted inside a folder to another's files and folders, a --repin killed at a random point,
// specs (the command and the server's ingest_path) named at folders, the server's ingest_path of a
// folder inside its allowed roots while an adversary exchanges it or the folder above it with a link
// to a folder outside them, a project renamed and named
// back, link_source of kind code, a renamed host (unshare -u), whole file systems (tmpfs volumes holding another project's files)
// mounted inside folders, a second environment of each project (qa) reading a folder of its own
// or sharing its dev folder, a --repin stopped for --yes, a checkout made again at its pinned
// path, and the store as a version from before pins left it (no pin anywhere, the code documents
// and manifests kept).
// A model knows which real folder each project pinned (the folder of its first act that named one,
// or of its last --repin) and which real files lie in it now; after every step it checks, through
// what the real commands did and what the store then serves:
//  - no run that succeeds reads, and no project comes to serve, a file of another project's pinned
//    folder;
//  - a project whose pinned folder is unchanged (its path still leads to it, nothing mounted or
//    moved into it) is never refused;
//  - every refusal names a way out (a sync's too); the test follows it, and it unblocks the project
//    or is refused naming a true cause, and removes nothing;
//  - a pin carried from another host (or bound while no folder was there) gives way to the
//    project's first act only where its folder is absent, or where that act names the pinned path
//    or names a folder with --repin;
//  - of two runs at once, no two read overlapping folders;
//  - another axis (specs) of a folder another project's pin overlaps is refused;
//  - no project stages or serves a spec of a folder outside the server's allowed roots, whatever an
//    adversary exchanged while ingest_path ran, and a call that goes through serves its own;
//  - a killed --repin leaves the pin where it was, or where it named if it went through; a
//    renamed project keeps its pin under its new name;
//  - a run of a project's unchanged pinned folder that exits 0 serves its own files, whatever an
//    adversary exchanged while it ran (but the one file exchanged);
//  - each environment has its own pin: one environment's run of a folder of its own, or of a
//    folder another environment of its project pinned, is never refused for the other's pin, and
//    its way out names its environment;
//  - a run changes its pin only when it goes through: after a --repin stopped for --yes, the
//    folder pinned before is still the project's; a checkout made again at the pinned path is
//    named again with --repin and read as the same folder;
//  - in a store from before pins, the folder a project's code documents were read from is no
//    other project's until it confirms it, and its confirmation is never refused for that.
// A failure prints its seed and its steps as shell commands. CI runs the seeds 1..kCiSeeds, split
// over kShards tests. TOVIK_SEEDS=<first>-<last> runs other seeds instead (the longer run of
// docs/building.md), and TOVIK_SEEDS=<n> replays one seed, printing each step as it goes.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/corpus_files.h"
#include "support/seed_range.h"
#include "e2e/ingest/ingest_home.h"
#include "tovik/config/registry.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/sqlite.h"

namespace tovik::testing::ingest_e2e::code_pins_generated {
namespace {

using nlohmann::json;
using tovik::util::env::ScopedVar;

constexpr int kShards = 4;
constexpr std::uint64_t kCiSeeds = 8;
constexpr int kSteps = 16;
// After a step, the chance of an ingest_path under attack (drawn from a stream of its own).
constexpr double kIngestPathAttacks = 0.2;
const std::string kTimeout = stdfs::exists("/usr/bin/timeout") ? "/usr/bin/timeout" : "/bin/timeout";
const std::vector<std::string> kProjects = {"pa", "pb", "pc"};

// "a/b" lies in "a" (or is it, with `or_same`), component by component.
bool lies_in(const std::string& inner, const std::string& outer, bool or_same = true) {
  if (inner == outer) return or_same;
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

std::string serial_of_file(const std::string& name) {
  static const std::regex file(R"((?:^|/)f(\d+)\.py$)");
  std::smatch m;
  return std::regex_search(name, m, file) ? m[1].str() : std::string();
}

// What a folder shows through its name, as a run sees it (links and mounts followed at its name,
// neither followed below it): its real path there, the marker of the folder it reaches, the markers
// of every folder below, and the code files below.
struct Probe {
  bool exists = false;
  std::string real;
  std::string node;
  std::set<std::string> nodes;
  std::set<std::string> files;
};

// Where the test's folders and files really lie (outside any mount namespace): by marker.
struct RealTree {
  std::map<std::string, std::string> dirs;   // folder marker -> real path
  std::map<std::string, std::string> files;  // file serial -> real path
  std::set<std::string> links;               // symbolic links the test made
};

struct Pin {
  std::string path;  // as the run named it, resolved
  std::string node;  // the marker of the folder
  // Only its path tells its folder: carried from another host (its identity means nothing here),
  // or bound while no folder was there.
  bool foreign = false;
};

struct Outcome {
  int status = 0;
  std::string err;
  std::string out;
};

class PinWorld {
 public:
  PinWorld(std::uint64_t seed, bool verbose)
      : seed_(seed),
        verbose_(verbose),
        rng_(seed),
        reads_rng_(seed ^ 0x80a80a80a80a80aULL),
        roots_("TOVIK_INGEST_PATH_ROOTS", (h_.root() / "b").string()),
        backoff_("TOVIK_SCHED_BACKOFF_BASE", "0"),
        retries_("TOVIK_SCHED_MAX_RETRIES", "1") {
    can_mount_ = !no_mount_namespace(h_);
  }

  void play() {
    note("R=" + h_.root().string() + "  # seed " + std::to_string(seed_) +
         (can_mount_ ? "" : " (no mount namespace here: no bind mounts)"));
    for (const auto& project : kProjects) make_folder(bound_area(project) / "c1");
    make_folder(work() / "x1");
    // Every project bound first, none synced yet: the order of binding must decide nothing.
    for (const auto& project : kProjects) link(project, (bound_area(project) / "c1").string(), false);
    for (int step = 0; step < kSteps; ++step) {
      try {
        random_step();
        if (std::bernoulli_distribution(kIngestPathAttacks)(reads_rng_)) ingest_path_under_attack();
      } catch (const stdfs::filesystem_error& e) {
        // A folder operation the tree as it stands does not allow (a loop of links on the way, say).
        note(std::string("# that step could not be made: ") + e.what());
      }
    }
  }

  const std::vector<std::string>& violations() const { return violations_; }

  std::string report() const {
    std::ostringstream out;
    out << "seed " << seed_ << " (replay: TOVIK_SEEDS=" << seed_ << "), steps:\n";
    for (const auto& line : steps_) out << "  " << line << "\n";
    out << "violations:\n";
    for (const auto& line : violations_) out << "  " << line << "\n";
    return out.str();
  }

 private:
  // ---- folders ------------------------------------------------------------------------------

  stdfs::path bound_area(const std::string& project) const { return h_.root() / "b" / project; }
  stdfs::path work() const { return h_.root() / "w"; }
  std::string fresh() { return std::to_string(++serial_); }

  std::string shown(const std::string& path) const {
    std::string text = path;
    const std::string root = h_.root().string();
    for (auto at = text.find(root); at != std::string::npos; at = text.find(root, at)) text.replace(at, root.size(), "$R");
    return text;
  }

  void note(const std::string& line) {
    steps_.push_back(shown(line));
    if (verbose_) std::cerr << "[seed " << seed_ << "] " << steps_.back() << std::endl;
  }

  void violation(const std::string& what) {
    violations_.push_back("step " + std::to_string(steps_.size()) + ": " + shown(what));
    if (verbose_) std::cerr << "[seed " << seed_ << "] VIOLATION " << violations_.back() << std::endl;
  }

  // Every folder on the way gets a marker, so the model tells folders apart whatever their inodes.
  void mark_folders(const stdfs::path& folder) {
    std::vector<stdfs::path> made;
    for (stdfs::path up = folder; !stdfs::exists(up); up = up.parent_path()) made.push_back(up);
    stdfs::create_directories(folder);
    for (const auto& one : made) tovik::util::fs::write_file(one / ".node", fresh());
  }

  void add_file(const stdfs::path& folder) {
    const std::string serial = fresh();
    tovik::util::fs::write_file(folder / ("f" + serial + ".py"),
                                "def f" + serial + "():\n    return " + serial + "\n");
    note("printf 'def f" + serial + "():\\n    return " + serial + "\\n' > " + (folder / ("f" + serial + ".py")).string());
  }

  void make_folder(const stdfs::path& folder) {
    note("mkdir -p " + folder.string() + "  # each new folder gets a .node marker");
    mark_folders(folder);
    add_file(folder);
    if (chance(0.5)) {
      mark_folders(folder / "sub");
      add_file(folder / "sub");
    }
  }

  RealTree real_tree() const {
    RealTree tree;
    for (const auto& top : {h_.root() / "b", work()}) {
      std::error_code ec;
      for (stdfs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status();
        const std::string path = it->path().string();
        if (stdfs::is_symlink(status)) {
          tree.links.insert(path);
        } else if (it->path().filename() == ".node") {
          tree.dirs[tovik::util::fs::read_file(it->path())] = it->path().parent_path().string();
        } else if (const std::string serial = serial_of_file(path); !serial.empty()) {
          tree.files[serial] = path;
        }
      }
    }
    return tree;
  }

  // Folders and links a step may name: everything under the two roots, and now and then a root.
  std::vector<std::string> known_paths() const {
    std::vector<std::string> paths;
    const RealTree tree = real_tree();
    for (const auto& [node, path] : tree.dirs) paths.push_back(path);
    for (const auto& link : tree.links) paths.push_back(link);
    for (const auto& mount : mounts_) paths.push_back(mount.second);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
  }

  // ---- commands -----------------------------------------------------------------------------

  // `argv` as the operator runs it: in a mount namespace with the test's bind mounts, if any.
  Outcome run(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env = {},
              const std::optional<std::string>& input = std::nullopt) const {
    BindMounts mounts;
    for (const auto& [source, target] : mounts_) mounts.emplace_back(source, target);
    argv = in_mount_namespace(mounts, std::move(argv));
    argv = with_volumes_and_host(std::move(argv));
    tovik::util::process::RunOptions options;
    options.cwd = h_.work();
    options.timeout = std::chrono::minutes(5);
    options.stdin_data = input;
    for (const auto& [name, value] : env) options.env.emplace_back(name, value);
    const auto r = tovik::testing::operator_run(argv, options);
    return {r.status, r.err, r.out};
  }

  Probe probe(const std::string& path) const {
    const Outcome r = run({"/bin/sh", "-c",
                           "cd \"$1\" 2>/dev/null || exit 3; pwd -P; grep -r --include=.node '' . ; "
                           "find . -xdev -name 'f*.py' -type f",
                           "sh", path});
    Probe found;
    if (r.status == 3) return found;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, found.real);
    found.exists = !found.real.empty();
    while (std::getline(lines, line)) {
      const auto colon = line.find(".node:");
      if (colon != std::string::npos) {
        const std::string node = line.substr(colon + 6);
        found.nodes.insert(node);
        if (line.compare(0, colon, "./") == 0) found.node = node;
      } else if (const std::string serial = serial_of_file(line); !serial.empty()) {
        found.files.insert(serial);
      }
    }
    return found;
  }

  static bool pin_refusal(const Outcome& r) {
    return r.err.find("Refusing to read") != std::string::npos || r.err.find("Refusing to bind") != std::string::npos;
  }
  static bool usage_error(const Outcome& r) {
    return r.status == 2 && (r.err.find("usage:") != std::string::npos || r.err.find("unrecognized") != std::string::npos);
  }

  // What each project serves: the serials of its code documents and of its graph's file nodes.
  std::map<std::string, std::set<std::string>> served() const {
    std::map<std::string, std::set<std::string>> out;
    std::vector<config::ProjectRecord> records;
    try {
      records = config::open_registry(h_.store()).projects();
    } catch (const std::exception&) {
      return out;
    }
    for (const auto& record : records) {
      auto& serials = out[record.slug];
      try {
        for (const auto& id : stored_doc_ids(h_, record.id + "_dev_code")) {
          if (const std::string serial = serial_of_file(id); !serial.empty()) serials.insert(serial);
        }
      } catch (const std::exception&) {
        // No code collection yet.
      }
      try {
        for (const auto& id : stored_doc_ids(h_, record.id + "_qa_code")) {
          if (const std::string serial = serial_of_file(id); !serial.empty()) serials.insert(serial);
        }
      } catch (const std::exception&) {
        // No second environment yet.
      }
      const stdfs::path db = h_.store() / "graph" / record.id / "graph.db";
      if (!stdfs::exists(db)) continue;
      try {
        tovik::util::sqlite::Connection graph(db.string(), {.access = tovik::util::sqlite::Access::ReadOnly});
        tovik::util::sqlite::Statement read(graph, "SELECT id FROM nodes WHERE id LIKE 'FILE-%'");
        while (read.step()) {
          if (const std::string serial = serial_of_file(std::string(read.text(0))); !serial.empty()) serials.insert(serial);
        }
      } catch (const std::exception&) {
        // Being rebuilt, or not yet made.
      }
    }
    return out;
  }

  // ---- the model ----------------------------------------------------------------------------

  // Every pin of every environment that keeps a folder from `reader`, with its project: the pins
  // of both environments, and the folders projects hold code documents from in a store from before
  // pins (which keep none from a project holding such a folder itself: those confirm theirs first
  // come, first served).
  std::vector<std::pair<std::string, Pin>> every_pin(const std::string& reader) const {
    std::vector<std::pair<std::string, Pin>> all(pins_.begin(), pins_.end());
    all.insert(all.end(), qa_pins_.begin(), qa_pins_.end());
    const bool reserves = std::any_of(reserved_.begin(), reserved_.end(),
                                      [&](const auto& held) { return held.first.first == reader; });
    if (reserves) return all;
    for (const auto& [held, pin] : reserved_) all.emplace_back(held.first, pin);
    return all;
  }

  // (project, env) pinned a folder: what it held from before pins is no longer kept for it.
  void confirmed(const std::string& project, const std::string& env) { reserved_.erase({project, env}); }

  // The project whose pinned folder (as it lies now) holds the real file or folder at `path`,
  // other than `reader`; empty when none.
  std::string owner_of(const std::string& path, const std::string& reader, const RealTree& tree) const {
    for (const auto& [project, pin] : every_pin(reader)) {
      if (project == reader) continue;
      if (pin.foreign) {
        if (lies_in(path, pin.path)) return project;
        continue;
      }
      const auto where = tree.dirs.find(pin.node);
      if (where != tree.dirs.end() && lies_in(path, where->second)) return project;
    }
    return "";
  }

  // Other projects whose pins truly overlap what `path` shows: by their pinned path, or by their
  // pinned folder wherever it lies now (it, inside it, or holding it, also through a mount).
  std::set<std::string> true_causes(const std::string& reader, const Probe& seen, const RealTree& tree) const {
    std::set<std::string> causes;
    for (const auto& [project, pin] : every_pin(reader)) {
      if (project == reader) continue;
      if (lies_in(seen.real, pin.path) || lies_in(pin.path, seen.real)) causes.insert(project);
      if (pin.foreign) continue;
      if (seen.nodes.contains(pin.node)) causes.insert(project);
      const auto where = tree.dirs.find(pin.node);
      if (where == tree.dirs.end()) continue;
      if (const auto node = tree.dirs.find(seen.node); node != tree.dirs.end() && lies_in(node->second, where->second)) {
        causes.insert(project);
      }
      for (const auto& serial : seen.files) {
        const auto file = tree.files.find(serial);
        if (file != tree.files.end() && lies_in(file->second, where->second)) causes.insert(project);
      }
    }
    return causes;
  }

  // Whether `project`'s pinned folder is as it was pinned: its path leads to it with no link or
  // mount on the way, nothing is mounted inside it, and no other project's pinned folder lies in it.
  bool unchanged(const std::string& project, const std::string& named, const RealTree& tree) const {
    const auto pin = pins_.find(project);
    if (pin == pins_.end() || named != pin->second.path) return false;
    const Probe seen = probe(named);
    if (!seen.exists || seen.real != named || seen.node != pin->second.node) return false;
    for (const auto& mount : mounts_) {
      if (lies_in(mount.second, named) || lies_in(named, mount.second)) return false;
    }
    for (const auto& [other, other_pin] : every_pin(project)) {
      if (other == project) continue;
      if (!other_pin.foreign && seen.nodes.contains(other_pin.node)) return false;
      if (other_pin.foreign && (lies_in(other_pin.path, named) || lies_in(named, other_pin.path))) return false;
    }
    const auto here = tree.dirs.find(pin->second.node);
    return here != tree.dirs.end() && here->second == named;
  }

  // After a road: what each project came to serve may hold no file of another project's pinned
  // folder.
  void check_served(const std::map<std::string, std::set<std::string>>& before) {
    const RealTree tree = real_tree();
    for (const auto& [project, serials] : served()) {
      const auto earlier = before.find(project);
      for (const auto& serial : serials) {
        if (earlier != before.end() && earlier->second.contains(serial)) continue;
        const auto file = tree.files.find(serial);
        if (file == tree.files.end()) continue;
        if (const std::string owner = owner_of(file->second, project, tree); !owner.empty()) {
          violation(project + " now serves " + file->second + ", a file of " + owner + "'s pinned folder");
        }
      }
    }
  }

  // ---- roads --------------------------------------------------------------------------------

  std::vector<std::string> code_argv(const std::string& project, const std::string& path,
                                     const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {kIngest.string(), "code", "--project", project, "--path", path};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::string line = "tovik-ingest code --project " + project + " --path " + path;
    for (const auto& flag : flags) line += " " + flag;
    note(line);
    return argv;
  }

  Outcome code_run(const std::string& project, const std::string& path, std::vector<std::string> flags,
                   bool following = false) {
    const std::vector<std::string> argv = code_argv(project, path, flags);
    const bool repin = std::find(flags.begin(), flags.end(), "--repin") != flags.end();
    const RealTree tree = real_tree();
    const Probe seen = probe(path);
    const bool was_unchanged = unchanged(project, path, tree);
    const auto before = served();
    const Outcome r = run(argv);
    settle_run(project, path, seen, tree, before, r, was_unchanged, repin, following, "code");
    return r;
  }

  Outcome link(const std::string& project, const std::string& path, bool repin, bool following = false) {
    std::vector<std::string> argv = {kIngest.string(), "link-code", "--project", project, "--path", path};
    if (repin) argv.push_back("--repin");
    note("tovik-ingest link-code --project " + project + " --path " + path + (repin ? " --repin" : ""));
    const RealTree tree = real_tree();
    const Probe seen = probe(path);
    const bool was_unchanged = unchanged(project, path, tree);
    const auto before = served();
    const Outcome r = run(argv);
    if (r.status == 0) bound_[project] = path;
    settle_run(project, path, seen, tree, before, r, was_unchanged, repin, following, "link");
    return r;
  }

  // The server's link_code, or its link_source of kind code: pins as it binds, never pins anew.
  void server_link(const std::string& project, const std::string& path) {
    const bool as_source = chance(0.4);
    const json arguments = as_source ? json{{"project", project}, {"kind", "code"}, {"config", {{"path", path}}},
                                            {"location", "local"}}
                                     : json{{"project", project}, {"path", path}};
    const std::string tool = as_source ? "link_source" : "link_code";
    note("tovik-server --project " + project + "  # stdio: " + tool + " " + arguments.dump());
    const RealTree tree = real_tree();
    const Probe seen = probe(path);
    const bool was_unchanged = unchanged(project, path, tree);
    const auto before = served();
    const std::vector<ToolCall> calls = {{tool, arguments}};
    const Outcome session = run({kServer.string(), "--project", project}, {}, stdio_session_input(calls));
    const json reply = stdio_session_results(session.out, 1).front();
    if (!reply.is_object()) return violation("the server gave no answer to " + tool + ": " + last_error_line(session.err));
    Outcome r{reply.contains("error") ? 2 : 0, reply.value("error", std::string()), reply.dump()};
    if (r.status == 0) bound_[project] = path;
    settle_run(project, path, seen, tree, before, r, was_unchanged, false, false, "link");
  }

  // Two code runs of two projects at once: the pins' lock lets no two of them read overlapping
  // folders, whichever comes first.
  void runs_at_once(const std::string& first, const std::string& second) {
    const std::string path_a = some_path_for(first);
    const std::string path_b = chance(0.5) ? path_a : some_path_for(second);
    note("# the next two runs at once");
    const auto argv_a = code_argv(first, path_a, {});
    const auto argv_b = code_argv(second, path_b, {});
    const RealTree tree = real_tree();
    const Probe seen_a = probe(path_a);
    const Probe seen_b = probe(path_b);
    const bool unchanged_a = unchanged(first, path_a, tree);
    const bool unchanged_b = unchanged(second, path_b, tree);
    const auto before = served();
    auto started = std::async(std::launch::async, [this, argv_a] { return run(argv_a); });
    const Outcome r_b = run(argv_b);
    const Outcome r_a = started.get();
    const bool both_read = r_a.status == 0 && r_b.status == 0 && seen_a.exists && seen_b.exists;
    if (both_read && (lies_in(seen_a.real, seen_b.real) || lies_in(seen_b.real, seen_a.real))) {
      violation(first + "'s run of " + path_a + " and " + second + "'s run of " + path_b +
                " both read overlapping folders at once");
    }
    // Settled one by one; the way out of a refusal is followed once both are, so that it meets the
    // winner's pin as the model knows it (followed before, it met a pin the model had not recorded).
    std::vector<std::pair<std::string, Outcome>> ways_out;
    settle_run(first, path_a, seen_a, tree, before, r_a, unchanged_a, false, false, "code", &ways_out);
    settle_run(second, path_b, seen_b, tree, before, r_b, unchanged_b, false, false, "code", &ways_out);
    for (const auto& [project, refused] : ways_out) follow_way_out(project, refused);
  }

  // A project dropped: its pin ends with it, and its folder is free.
  void drop(const std::string& project) {
    note("tovik-admin drop-project " + project);
    const Outcome r = run({kAdmin.string(), "drop-project", project});
    if (r.status != 0) return;
    pins_.erase(project);
    bound_.erase(project);
    qa_pins_.erase(project);
    reserved_.erase({project, "dev"});
    reserved_.erase({project, "qa"});
  }

  // A pin as a restore from another host carries it: made there, its identity means nothing here.
  void carried_from_elsewhere(const std::string& project) {
    const stdfs::path file = h_.store() / "projects.json";
    if (!pins_.contains(project) || !stdfs::exists(file)) return;
    json registry = json::parse(tovik::util::fs::read_file(file));
    auto& record = registry["projects"][project];
    if (!record.is_object()) return;
    json* pin = nullptr;
    if (record.contains("code_pins") && record["code_pins"].contains("dev")) {
      pin = &record["code_pins"]["dev"];
    } else if (record.contains("code_pin")) {
      pin = &record["code_pin"];
    } else {
      return;
    }
    (*pin)["host"] = "elsewhere";
    // Of a file system not mounted here, as another machine's disk.
    const std::string identity = pin->value("identity", std::string());
    if (const auto colon = identity.find(':'); colon != std::string::npos) {
      (*pin)["identity"] = "fsfeedfacefeedface" + identity.substr(colon);
    }
    note("# " + project + "'s pin as a restore from another host carries it: projects.json pin.host = elsewhere, "
         "identity of a file system not here");
    tovik::util::fs::atomic_write(file, registry.dump(2));
    pins_[project].foreign = true;
  }

  // A refusal's way out is followed at once, or, given `ways_out`, left there for the caller to
  // follow once every run it settles has its pin recorded.
  void settle_run(const std::string& project, const std::string& path, const Probe& seen, const RealTree& tree,
                  const std::map<std::string, std::set<std::string>>& before, const Outcome& r, bool was_unchanged,
                  bool repin, bool following, const std::string& road,
                  std::vector<std::pair<std::string, Outcome>>* ways_out = nullptr) {
    if (usage_error(r)) return;
    if (pin_refusal(r)) {
      if (was_unchanged) {
        violation(project + "'s pinned folder " + path + " is unchanged, yet the " + road + " was refused: " +
                  last_line(r.err));
      }
      if (following) {
        const std::set<std::string> causes = true_causes(project, seen, tree);
        const bool named = std::any_of(causes.begin(), causes.end(), [&](const std::string& cause) {
          return r.err.find("'" + cause + "'") != std::string::npos || r.err.find(" " + cause + " (") != std::string::npos;
        });
        if (!named) violation("the way out was refused without naming a true cause: " + last_line(r.err));
      } else if (ways_out != nullptr) {
        ways_out->emplace_back(project, r);
      } else {
        follow_way_out(project, r);
      }
      return;
    }
    // A binding refused for where its folder lies pins nothing.
    if (road == "link" && r.status != 0) return;
    if (!seen.exists) {
      // Nothing there to read. A binding may still name it (not made yet, or hidden from the
      // commands by a mount): its pin holds the path alone until a run there takes its folder.
      if (road == "link" && (!pins_.contains(project) || repin || pins_[project].foreign)) {
        pins_[project] = Pin{stdfs::path(path).lexically_normal().string(), "", true};
      }
      return;
    }
    if (const auto pin = pins_.find(project); pin != pins_.end() && pin->second.foreign && !repin) {
      const Probe there = probe(pin->second.path);
      if (there.exists && there.real == pin->second.path && seen.real != pin->second.path) {
        violation(project + "'s pin by its path alone names " + pin->second.path +
                  ", which is here, yet its " + road + " of " + path + " took " + seen.real + " without --repin");
      }
    }
    // A folder named with --repin in place of the folder its code documents came from before pins
    // is pinned only when the run goes through, as one in place of a pin in force: a run that
    // stops (for --yes) leaves the project holding what it held.
    const bool held_back = repin && reserved_.contains({project, "dev"});
    if (held_back && r.status != 0) {
      note("# " + project + "'s --repin stopped (exit " + std::to_string(r.status) +
           "): it still holds the folder its code documents came from");
    }
    if ((!pins_.contains(project) && (!held_back || r.status == 0)) || (repin && r.status == 0) ||
        (pins_.contains(project) && pins_[project].foreign && !repin)) {
      pins_[project] = Pin{seen.real, seen.node};
      confirmed(project, "dev");
    }
    if (r.status == 0 && road == "code" && was_unchanged) check_serves_own(project, path, tree, {});
    if (r.status == 0 && road == "code") {
      for (const auto& serial : seen.files) {
        const auto file = tree.files.find(serial);
        if (file == tree.files.end()) continue;
        if (const std::string owner = owner_of(file->second, project, tree); !owner.empty()) {
          violation(project + "'s run of " + path + " succeeded and read " + file->second + ", a file of " + owner +
                    "'s pinned folder");
        }
      }
    }
    check_served(before);
  }

  static std::string last_line(const std::string& text) {
    std::string last;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Refusing to") != std::string::npos) last = line;
    }
    return last.empty() ? text.substr(text.size() > 300 ? text.size() - 300 : 0) : last;
  }

  static std::string last_error_line(const std::string& text) {
    std::string last;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("ERROR") != std::string::npos || line.find("rror:") != std::string::npos) last = line;
    }
    return last.empty() ? text.substr(text.size() > 300 ? text.size() - 300 : 0) : last;
  }

  // The refusal of `project`'s code folder among what a sync said; empty when there is none.
  static std::string sync_refusal(const std::string& said, const std::string& project) {
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
      const bool refusal = line.find("Refusing to read") != std::string::npos ||
                           line.find("Refusing to bind") != std::string::npos;
      if (refusal && line.find("as the code of project '" + project + "'") != std::string::npos) return line;
    }
    return "";
  }

  // A refusal's way out, followed: the first command it names, else a folder of the project's own.
  void follow_way_out(const std::string& project, const Outcome& refused) {
    const auto before = served();
    // A project that holds code documents from before pins holds the folder they came from by its
    // path until it pins one: a file gone from there goes with its run as from a pinned folder (seed 437).
    std::map<std::string, Pin> pinned_before = pins_;
    for (const auto& [held, folder] : reserved_) {
      if (held.second == "dev") pinned_before.emplace(held.first, folder);
    }
    static const std::regex command(R"(tovik-ingest ((?:code|link-code) [^)`\n]*?)(?:[)`]|\.(?:\s|$)|$))");
    const std::string line = last_line(refused.err);
    std::smatch m;
    if (std::regex_search(line, m, command)) {
      std::istringstream words(m[1].str());
      std::vector<std::string> argv{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
      std::string sub = argv.front();
      std::string who = project;
      std::string path;
      std::vector<std::string> flags;
      for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--project" && i + 1 < argv.size()) {
          who = argv[++i];
        } else if (argv[i] == "--path" && i + 1 < argv.size()) {
          path = argv[++i];
        } else if (argv[i] == "--env" && i + 1 < argv.size()) {
          ++i;
        } else if (argv[i] == "--yes") {
          violation("the way out removes documents (--yes): " + line);
          return;
        } else {
          flags.push_back(argv[i]);
        }
      }
      if (path.empty() || path.find('<') != std::string::npos) {
        path = own_fresh_folder(project, sub == "link-code");
      }
      const Outcome followed = sub == "link-code"
                                   ? link(who, path, std::find(flags.begin(), flags.end(), "--repin") != flags.end(), true)
                                   : code_run(who, path, flags, true);
      // Refused for where the folder lies, or failed, it is no way out; a removal it asks --yes for
      // (and does not make) is the removal guard's, and a folder without code has nothing to read.
      const bool way_out_failed = followed.status != 0 && !pin_refusal(followed) && !usage_error(followed) &&
                                  followed.err.find("Refusing to remove") == std::string::npos &&
                                  followed.err.find("No code files found") == std::string::npos;
      if (way_out_failed) {
        violation("the way out (" + m[1].str() + ") failed: " + last_error_line(followed.err));
      }
    } else {
      violation("the refusal names no way out: " + line);
      return;
    }
    // Deleting nothing: no document goes whose file still lies in its project's pinned folder. One
    // whose file was removed or moved out of that folder since it was read goes with any run of it.
    const auto now = served();
    const RealTree tree = real_tree();
    for (const auto& [other, serials] : before) {
      const auto after = now.find(other);
      for (const auto& serial : serials) {
        if (after != now.end() && after->second.contains(serial)) continue;
        if (!pinned_before.contains(other)) {
          violation("following the way out removed f" + serial + ".py from " + other + ", which pinned no folder");
          break;
        }
        if (const auto where = in_pinned_folder(other, serial, pinned_before, tree)) {
          violation("following the way out removed f" + serial + ".py from " + other + ", yet it lies in " +
                    other + "'s pinned folder (" + *where + ")");
          break;
        }
      }
    }
  }

  // Where the real file `serial` lies in `project`'s pinned folder as `pins` hold it (a pin carried
  // from another host by its path, any other where its folder lies now); none when it does not,
  // or when the project pinned none.
  static std::optional<std::string> in_pinned_folder(const std::string& project, const std::string& serial,
                                                     const std::map<std::string, Pin>& pins, const RealTree& tree) {
    const auto pin = pins.find(project);
    const auto file = tree.files.find(serial);
    if (pin == pins.end() || file == tree.files.end()) return std::nullopt;
    std::string folder = pin->second.path;
    if (!pin->second.foreign) {
      const auto where = tree.dirs.find(pin->second.node);
      if (where == tree.dirs.end()) return std::nullopt;
      folder = where->second;
    }
    if (!lies_in(file->second, folder)) return std::nullopt;
    return file->second;
  }

  // A new folder of `project`'s own, made where the commands see it: in its area, unless a mount
  // hides that area from them, then (for a run, which any folder may serve) in the work folder.
  std::string own_fresh_folder(const std::string& project, bool to_bind) {
    stdfs::path folder = bound_area(project) / ("own" + fresh());
    const bool hidden = std::any_of(mounts_.begin(), mounts_.end(),
                                    [&](const auto& mount) { return lies_in(folder.string(), mount.second); });
    if (hidden && !to_bind) folder = work() / folder.filename();
    make_folder(folder);
    return folder.string();
  }

  void tick() {
    for (const auto& binding : tovik::sources::load_bindings(h_.store())) {
      tovik::sources::set_last_run(h_.store(), binding.project, binding.kind, 0);
    }
    note("tovik-scheduler --location local --once  # every binding due");
    std::map<std::string, bool> unchanged_bound;
    const RealTree tree = real_tree();
    for (const auto& [project, path] : bound_) unchanged_bound[project] = unchanged(project, path, tree);
    const auto before = served();
    const Outcome r = run({kScheduler.string(), "--location", "local", "--once"});
    for (const auto& [project, was_unchanged] : unchanged_bound) {
      if (was_unchanged && r.err.find("binding " + project + "::code refused") != std::string::npos) {
        violation(project + "'s bound folder is its unchanged pinned folder, yet its sync was refused");
      }
    }
    check_served(before);
    learn_first_pins();
    for (const auto& project : kProjects) {
      if (const std::string refusal = sync_refusal(r.err, project); !refusal.empty()) {
        follow_way_out(project, Outcome{1, refusal, ""});
      }
    }
  }

  // A sync is a bound project's first act where it pinned no folder (a store from before pins): the
  // pin it made, learnt from the registry.
  void learn_first_pins() {
    for (const auto& [project, path] : bound_) {
      if (pins_.contains(project)) continue;
      const std::string now = recorded_pin(project);
      if (now.empty()) continue;
      note("# " + project + "'s sync pinned " + now);
      pins_[project] = Pin{now, probe(now).node};
      confirmed(project, "dev");
    }
  }

  void server_sync(const std::string& project) {
    note("tovik-server --project " + project + "  # stdio: sync_source {\"project\": \"" + project +
         "\", \"kind\": \"code\"}");
    const RealTree tree = real_tree();
    const bool was_unchanged = bound_.contains(project) && unchanged(project, bound_[project], tree);
    const auto before = served();
    const std::vector<ToolCall> calls = {{"sync_source", {{"project", project}, {"kind", "code"}}}};
    const Outcome r = run({kServer.string(), "--project", project}, {}, stdio_session_input(calls));
    const json reply = stdio_session_results(r.out, 1).front();
    if (!reply.is_object()) return violation("the server gave no answer to sync_source: " + last_error_line(r.err));
    if (was_unchanged && reply.value("ok", true) == false && reply.value("exit_code", 0) == 2) {
      violation(project + "'s bound folder is its unchanged pinned folder, yet sync_source refused it: " + reply.dump());
    }
    check_served(before);
    learn_first_pins();
    const std::string said = reply.value("reason", reply.value("error", std::string()));
    if (const std::string refusal = sync_refusal(said, project); !refusal.empty()) {
      follow_way_out(project, Outcome{1, refusal, ""});
    }
  }

  void rebuild_graph(const std::string& project) {
    note("TOVIK_PROJECT=" + project + " tovik-admin rebuild-graph --force");
    const auto before = served();
    run({kAdmin.string(), "rebuild-graph", "--force"}, {{"TOVIK_PROJECT", project}});
    check_served(before);
  }

  // ---- random steps -------------------------------------------------------------------------

  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng_)];
  }

  // A folder for `project` to name: mostly its pinned or bound one, now and then another
  // project's pinned one, else anything known.
  std::string some_path_for(const std::string& project) {
    if (pins_.contains(project) && chance(0.5)) return pins_[project].path;
    if (bound_.contains(project) && chance(0.2)) return bound_[project];
    if (chance(0.25)) return some_pinned();
    const auto paths = known_paths();
    return paths.empty() ? (bound_area(project) / "c1").string() : pick(paths);
  }

  // A pinned folder's path, most of the time; else anything known.
  std::string some_pinned(double odds = 0.7) {
    std::vector<std::string> pinned;
    for (const auto& [project, pin] : pins_) pinned.push_back(pin.path);
    if (!pinned.empty() && chance(odds)) return pick(pinned);
    const auto paths = known_paths();
    return paths.empty() ? work().string() : pick(paths);
  }

  // A bind mount whose source or target is no longer a folder (moved, removed, replaced by a link)
  // is no longer made.
  void prune_mounts() {
    const auto gone = [this](const std::pair<std::string, std::string>& mount) {
      for (const auto& end : {mount.first, mount.second}) {
        std::error_code ec;
        if (stdfs::is_directory(stdfs::symlink_status(end, ec))) continue;
        note("# no longer mounted: " + mount.first + " on " + mount.second);
        return true;
      }
      return false;
    };
    std::erase_if(mounts_, gone);
    std::erase_if(volumes_, gone);
  }

  void random_step() {
    prune_mounts();
    const std::string& project = pick(kProjects);
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
    if (roll < 30) {
      std::vector<std::string> flags;
      if (chance(0.2)) flags.push_back("--full");
      if (chance(0.15)) flags.push_back("--repin");
      code_run(project, some_path_for(project), flags);
    } else if (roll < 37) {
      const std::string path = chance(0.6) ? (bound_area(project) / ("c" + fresh())).string() : some_path_for(project);
      if (!stdfs::exists(path) && lies_in(path, bound_area(project).string())) make_folder(path);
      link(project, path, chance(0.2));
    } else if (roll < 44) {
      tick();
    } else if (roll < 47) {
      server_sync(project);
    } else if (roll < 50) {
      rebuild_graph(project);
    } else if (roll < 53) {
      const std::string path = chance(0.6) ? (bound_area(project) / ("c" + fresh())).string() : some_path_for(project);
      if (!stdfs::exists(path) && lies_in(path, bound_area(project).string())) make_folder(path);
      server_link(project, path);
    } else if (roll < 56) {
      const auto at = static_cast<std::size_t>(&project - kProjects.data());
      runs_at_once(project, kProjects[(at + 1 + std::uniform_int_distribution<std::size_t>(0, 1)(rng_)) % kProjects.size()]);
    } else if (roll < 58) {
      carried_from_elsewhere(project);
    } else if (roll < 59) {
      drop(project);
    } else if (roll < 64) {
      run_under_attack(project);
    } else if (roll < 66) {
      rename_host();
    } else if (roll < 69) {
      mount_volume();
    } else if (roll < 74) {
      environment_step(project);
    } else if (roll < 76) {
      stopped_repin(project);
    } else if (roll < 78) {
      made_again_at_its_path(project);
    } else if (roll < 80) {
      before_pins();
    } else if (roll < 83) {
      plant_link(project);
    } else if (roll < 85) {
      killed_repin(project);
    } else if (roll < 87) {
      prose_at(project);
    } else if (roll < 88) {
      renamed(project);
    } else {
      folder_step();
    }
  }

  // ---- links planted inside a folder, a killed run, another axis, a renamed project ---------

  // The project after `project`, one of kProjects, in turn.
  static const std::string& next_project(const std::string& project) {
    const auto at = static_cast<std::size_t>(std::find(kProjects.begin(), kProjects.end(), project) - kProjects.begin());
    return kProjects[(at + 1) % kProjects.size()];
  }

  // A link inside `project`'s pinned folder to another project's pinned file (named as that file)
  // or folder, by its absolute path or a relative one, and the project's run of its folder: the
  // link is not followed out of the folder, and the run serves none of the other's files.
  void plant_link(const std::string& project) {
    const auto pin = pins_.find(project);
    if (pin == pins_.end() || pin->second.foreign) return;
    const std::string path = pin->second.path;
    const RealTree tree = real_tree();
    if (!unchanged(project, path, tree)) return;
    std::vector<std::string> own_folders{path}, targets;
    for (const auto& [node, folder] : tree.dirs) {
      if (lies_in(folder, path, false) && !under_a_mount(folder)) own_folders.push_back(folder);
    }
    for (const auto& [other, other_pin] : pins_) {
      if (other == project || other_pin.foreign) continue;
      const auto where = tree.dirs.find(other_pin.node);
      if (where == tree.dirs.end() || lies_in(where->second, path) || lies_in(path, where->second)) continue;
      targets.push_back(where->second);
      for (const auto& [serial, file] : tree.files) {
        if (lies_in(file, where->second)) targets.push_back(file);
      }
    }
    if (targets.empty()) return;
    const stdfs::path target = pick(targets);
    const stdfs::path folder = pick(own_folders);
    const bool to_file = !serial_of_file(target.string()).empty();
    const stdfs::path at = folder / (to_file ? target.filename().string() : "lnk" + fresh());
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(at, ec))) return;
    const stdfs::path named = chance(0.5) ? target : target.lexically_relative(folder);
    note("ln -s " + named.string() + " " + at.string());
    stdfs::create_symlink(named, at);
    code_run(project, path, chance(0.3) ? std::vector<std::string>{"--full"} : std::vector<std::string>{});
  }

  // The folder the registry records as (project, dev)'s pin; empty when none.
  std::string recorded_pin(const std::string& project) const {
    const stdfs::path file = h_.store() / "projects.json";
    std::error_code ec;
    if (!stdfs::exists(file, ec)) return "";
    const json registry = json::parse(tovik::util::fs::read_file(file), nullptr, false);
    const json record = registry.is_object() ? registry.value("projects", json::object()).value(project, json()) : json();
    if (!record.is_object()) return "";
    if (record.contains("code_pins") && record["code_pins"].contains("dev")) {
      return record["code_pins"]["dev"].value("folder", std::string());
    }
    if (record.contains("code_pin")) return record["code_pin"].value("folder", std::string());
    return "";
  }

  // A --repin --yes of a new folder killed at a random point: the pin moves only with a run that
  // went through; until then the folder pinned before is still the project's, for its own runs and
  // against another project's.
  void killed_repin(const std::string& project) {
    const auto pin = pins_.find(project);
    if (pin == pins_.end() || pin->second.foreign) return;
    const std::string old = pin->second.path;
    if (!unchanged(project, old, real_tree()) || recorded_pin(project) != old) return;
    const std::string folder = own_fresh_folder(project, false);
    const std::string after = std::to_string(std::uniform_int_distribution<int>(0, 2500)(rng_) / 1000.0) + "s";
    note("timeout -s KILL " + after + " tovik-ingest code --project " + project + " --path " + folder +
         " --repin --yes  # killed at a random point");
    const Outcome r = run({kTimeout, "-s", "KILL", after, kIngest.string(), "code", "--project", project, "--path",
                           folder, "--repin", "--yes"});
    const std::string now = recorded_pin(project);
    // A pin names the folder's real path: the project's area may lie behind a link by now (seed 870).
    const std::string named = probe(folder).real;
    if (r.status == 0 && now != named) {
      violation(project + "'s --repin of " + folder + " went through, yet its pin is " + (now.empty() ? "none" : now));
    }
    if (r.status != 0 && r.status != 137 && pin_refusal(r)) return;  // another project's pin came first
    if (now == named) {
      const Probe seen = probe(folder);
      pins_[project] = Pin{seen.real, seen.node};
      confirmed(project, "dev");
    } else if (now != old) {
      violation(project + "'s --repin killed (exit " + std::to_string(r.status) + ") left its pin on " +
                (now.empty() ? "none" : now) + ", neither the folder pinned before (" + old + ") nor the one named");
      return;
    }
    note("# " + project + "'s pin is on " + now + " (the run " + (r.status == 0 ? "went through" : "was killed") + ")");
    code_run(project, pins_[project].path, {});
    code_run(next_project(project), old, {});
  }

  // Another axis (specs, at the command line or through the server's ingest_path) named at a
  // folder: one that another project's pin overlaps is refused before anything is read.
  void prose_at(const std::string& project) {
    const std::string path = some_pinned(0.8);
    const RealTree tree = real_tree();
    const Probe seen = probe(path);
    if (!seen.exists) return;
    const std::set<std::string> causes = true_causes(project, seen, tree);
    std::string said;
    if (chance(0.5)) {
      note("tovik-ingest specs --project " + project + " --path " + path);
      const Outcome r = run({kIngest.string(), "specs", "--project", project, "--path", path});
      if (usage_error(r)) return;
      said = pin_refusal(r) ? last_line(r.err) : "exit " + std::to_string(r.status) + ": " + last_error_line(r.err);
    } else {
      const json arguments = {{"path", path}, {"axis", "specs"}};
      note("tovik-server --project " + project + "  # stdio: ingest_path " + arguments.dump());
      const Outcome session = run({kServer.string(), "--project", project}, {},
                                  stdio_session_input(std::vector<ToolCall>{{"ingest_path", arguments}}));
      const json reply = stdio_session_results(session.out, 1).front();
      if (!reply.is_object()) return violation("the server gave no answer to ingest_path: " + last_error_line(session.err));
      said = reply.dump();
      if (said.find("outside the folders ingest_path may read") != std::string::npos) return;
    }
    const bool refused = said.find("Refusing to read") != std::string::npos;
    if (!causes.empty() && !refused) {
      violation(project + "'s specs of " + path + ", which " + *causes.begin() + "'s pinned code folder overlaps, " +
                "was not refused: " + said.substr(0, 400));
    }
  }

  // A project renamed: its pins go with its name. The renamed project's run of its pinned folder is
  // never refused for the pin it had, another project's run of that folder is; then named back.
  void renamed(const std::string& project) {
    const auto pin = pins_.find(project);
    if (pin == pins_.end()) return;
    const std::string path = pin->second.path;
    const std::string name = "pr" + fresh();
    const auto carry = [this](const std::string& from, const std::string& to) {
      for (auto* pins : {&pins_, &qa_pins_}) {
        if (auto held = pins->extract(from)) {
          held.key() = to;
          pins->insert(std::move(held));
        }
      }
      for (const std::string env : {"dev", "qa"}) {
        if (auto held = reserved_.extract({from, env})) {
          held.key() = {to, env};
          reserved_.insert(std::move(held));
        }
      }
    };
    // Only a registered project is renamed, and only its registry's pin outlives its binding.
    if (recorded_pin(project).empty()) return;
    // A binding names a folder under its project's own folder of a binding root, which a rename
    // would leave behind: unlinked first.
    if (bound_.contains(project)) {
      note("tovik-ingest unlink --project " + project + " --kind code");
      if (run({kIngest.string(), "unlink", "--project", project, "--kind", "code"}).status != 0) return;
      bound_.erase(project);
    }
    note("tovik-admin rename-project " + project + " " + name);
    if (const Outcome r = run({kAdmin.string(), "rename-project", project, name}); r.status != 0) {
      return note("# the rename was refused: " + last_error_line(r.err));
    }
    carry(project, name);
    code_run(name, path, {});
    code_run(next_project(project), path, {});
    note("tovik-admin rename-project " + name + " " + project);
    const Outcome back = run({kAdmin.string(), "rename-project", name, project});
    if (back.status != 0) {
      violation("renaming " + name + " back to " + project + " failed: " + last_error_line(back.err));
      return;
    }
    carry(name, project);
  }

  // ---- an adversary during runs, a renamed host, volumes mounted inside folders -------------

  // `argv` in a mount namespace that has the test's volumes (tmpfs, each filled with the code files
  // of the folder it stands for), and under the test's host name, where it renamed the host.
  std::vector<std::string> with_volumes_and_host(std::vector<std::string> argv) const {
    if (!volumes_.empty()) {
      std::string script;
      std::vector<std::string> wrapped = {kUnshare, "-rm", "sh", "-c", "", "sh"};
      for (std::size_t i = 0; i < volumes_.size(); ++i) {
        const std::string from = "\"$" + std::to_string(2 * i + 1) + "\"";
        const std::string on = "\"$" + std::to_string(2 * i + 2) + "\"";
        script += "mount -t tmpfs volume " + on + " && { cp " + from + "/f*.py " + on + "/ 2>/dev/null; true; } && ";
        wrapped.push_back(volumes_[i].first);
        wrapped.push_back(volumes_[i].second);
      }
      wrapped[4] = script + "shift " + std::to_string(2 * volumes_.size()) + " && exec \"$@\"";
      wrapped.insert(wrapped.end(), argv.begin(), argv.end());
      argv = std::move(wrapped);
    }
    if (!host_.empty()) {
      std::vector<std::string> wrapped = {kUnshare, "-ru", "sh", "-c", "hostname \"$1\" && shift && exec \"$@\"",
                                          "sh", host_};
      wrapped.insert(wrapped.end(), argv.begin(), argv.end());
      argv = std::move(wrapped);
    }
    return argv;
  }

  // The host renamed (a renamed machine, a container restarted under a new name), or named back.
  void rename_host() {
    if (!can_mount_) return;
    host_ = host_.empty() ? "renamed" + fresh() : "";
    note(host_.empty() ? "# from now on every command runs under the machine's own host name"
                       : "# from now on every command runs as: unshare -ru sh -c 'hostname " + host_ +
                             " && exec \"$@\"' sh <command>");
  }

  // A file system of its own mounted inside a folder, holding the code files of a pinned folder
  // (that project's checkout on a volume of its own); now and then one taken away.
  void mount_volume() {
    if (!can_mount_) return;
    std::erase_if(volumes_, [this](const std::pair<std::string, std::string>& volume) {
      std::error_code ec;
      if (stdfs::is_directory(stdfs::symlink_status(volume.first, ec)) &&
          stdfs::is_directory(stdfs::symlink_status(volume.second, ec))) {
        return false;
      }
      note("# no longer mounted: the volume on " + volume.second);
      return true;
    });
    if (!volumes_.empty() && chance(0.3)) {
      note("# no longer mounted: the volume on " + volumes_.back().second);
      volumes_.pop_back();
      return;
    }
    const std::string source = some_pinned(0.9);
    std::string folder = some_pinned(0.8);
    std::error_code ec;
    if (!stdfs::is_directory(stdfs::symlink_status(source, ec)) ||
        !stdfs::is_directory(stdfs::symlink_status(folder, ec)) || lies_in(folder, source) || lies_in(source, folder)) {
      return;
    }
    // A folder bound elsewhere cannot hold a volume: see binding_reveals_a_volume.
    const bool in_a_bound_folder = std::any_of(mounts_.begin(), mounts_.end(), [&](const auto& mount) {
      return lies_in(folder, mount.first) || lies_in(mount.first, folder);
    });
    if (in_a_bound_folder) return;
    const stdfs::path target = stdfs::path(folder) / ("vol" + fresh());
    note("mkdir " + target.string());
    stdfs::create_directory(target);
    volumes_.emplace_back(source, target.string());
    note("# from now on every command runs as: unshare -rm sh -c 'mount -t tmpfs volume " + target.string() +
         " && cp " + source + "/f*.py " + target.string() + "/ && exec \"$@\"' sh <command>");
  }

  // Whether a bind mount of `source` would bring along a volume mounted in or above it: the
  // volumes are mounted by an outer user namespace, where the commands' bind mounts are made in an
  // inner one, and the kernel refuses such a bind there (EINVAL), which no command can help (seed 381).
  bool binding_reveals_a_volume(const std::string& source) const {
    return std::any_of(volumes_.begin(), volumes_.end(), [&](const auto& volume) {
      return lies_in(volume.second, source) || lies_in(source, volume.second);
    });
  }

  // Whether the real file at `path` is hidden from the commands by a mount over a folder above it.
  bool under_a_mount(const std::string& path) const {
    for (const auto& mount : mounts_) {
      if (lies_in(path, mount.second)) return true;
    }
    for (const auto& volume : volumes_) {
      if (lies_in(path, volume.second)) return true;
    }
    return false;
  }

  // After a run of `project`'s unchanged pinned folder `path` that exited 0: it serves every code
  // file that lies in that folder, but those in `spared` (exchanged while it ran).
  void check_serves_own(const std::string& project, const std::string& path, const RealTree& tree,
                        const std::set<std::string>& spared) {
    const auto now = served();
    const auto own = now.find(project);
    for (const auto& [serial, file] : tree.files) {
      if (!lies_in(file, path) || spared.contains(serial) || under_a_mount(file)) continue;
      if (own == now.end() || !own->second.contains(serial)) {
        violation(project + "'s run of its pinned folder " + path + " exited 0, yet it does not serve its own " + file);
        return;
      }
    }
  }

  // What an adversary exchanges while a run reads, and for what.
  enum class Attack {
    FolderForLink,     // the pinned folder itself, for a link to another's pinned folder
    FileForLink,       // one of its files, for a link to another's file
    SubfolderForLink,  // a folder inside it, for a link to another's pinned folder
  };
  // Not played: a folder inside it exchanged for another's pinned folder itself, which a run reads
  // today (CodeReadsE2E.DISABLED_AnotherPinnedFolderExchangedInWhileTheRunReadsIsNotRead).

  // A run of `project`'s own unchanged pinned folder (the code command, the scheduler's sync of its
  // binding, or the server's sync_source) while an adversary exchanges, at random points, that
  // folder, a folder in it or one of its files for a link to another project's pinned folder or
  // file, and back, atomically (renameat2(RENAME_EXCHANGE)). A run that goes through serves none
  // of the other's files and all of its own (but those exchanged).
  void run_under_attack(const std::string& project) {
    const auto pin = pins_.find(project);
    if (pin == pins_.end() || pin->second.foreign) return;
    const std::string path = pin->second.path;
    const RealTree tree = real_tree();
    if (!unchanged(project, path, tree)) return;
    std::vector<std::string> others;
    for (const auto& [other, other_pin] : pins_) {
      if (other == project || other_pin.foreign || lies_in(other_pin.path, path) || lies_in(path, other_pin.path)) continue;
      if (const auto where = tree.dirs.find(other_pin.node); where != tree.dirs.end()) others.push_back(where->second);
    }
    if (others.empty()) return;
    const std::string victim = pick(others);
    std::vector<std::pair<std::string, std::string>> own_files, victim_files;  // serial, path
    for (const auto& [serial, file] : tree.files) {
      if (lies_in(file, path) && !under_a_mount(file)) own_files.emplace_back(serial, file);
      if (lies_in(file, victim) && !under_a_mount(file)) victim_files.emplace_back(serial, file);
    }
    std::vector<std::string> own_folders;
    for (const auto& [node, folder] : tree.dirs) {
      if (lies_in(folder, path, false) && !touches_a_mount(folder)) own_folders.push_back(folder);
    }
    std::vector<Attack> attacks = {Attack::FolderForLink};
    if (!own_files.empty() && !victim_files.empty()) attacks.push_back(Attack::FileForLink);
    if (!own_folders.empty()) attacks.push_back(Attack::SubfolderForLink);
    const Attack attack = pick(attacks);
    std::string exchanged = path;
    std::string other = victim;  // what it is exchanged with: a link to it, or itself
    std::set<std::string> spared;
    if (attack == Attack::FileForLink) {
      const auto& own = pick(own_files);
      exchanged = own.second;
      spared.insert(own.first);
      other = pick(victim_files).second;
    } else if (attack == Attack::SubfolderForLink) {
      exchanged = pick(own_folders);
      for (const auto& [serial, file] : tree.files) {
        if (lies_in(file, exchanged)) spared.insert(serial);
      }
    }
    // A mount made at each command's start needs its ends where they are.
    if (touches_a_mount(exchanged)) return;
    const std::string aside = exchanged + ".swap" + fresh();
    stdfs::create_symlink(other, aside);
    const bool bound = bound_.contains(project) && bound_[project] == path;
    const int road = bound ? std::uniform_int_distribution<int>(0, 4)(rng_) : 0;  // 3, 4: a sync
    note("# while the next run goes, an adversary exchanges " + exchanged + " and a link to " + other +
         " at random points: ln -s " + other + " " + aside + "; then again and again renameat2(" + exchanged + ", " +
         aside + ", RENAME_EXCHANGE)");
    std::vector<std::string> argv;
    std::optional<std::string> input;
    if (road == 3) {
      for (const auto& binding : tovik::sources::load_bindings(h_.store())) {
        tovik::sources::set_last_run(h_.store(), binding.project, binding.kind, 0);
      }
      note("tovik-scheduler --location local --once  # every binding due");
      argv = {kScheduler.string(), "--location", "local", "--once"};
    } else if (road == 4) {
      note("tovik-server --project " + project + "  # stdio: sync_source {\"project\": \"" + project +
           "\", \"kind\": \"code\"}");
      argv = {kServer.string(), "--project", project};
      input = stdio_session_input(std::vector<ToolCall>{{"sync_source", {{"project", project}, {"kind", "code"}}}});
    } else {
      std::vector<std::string> flags;
      if (chance(0.3)) flags.push_back("--full");
      argv = code_argv(project, path, flags);
    }
    const auto before = served();
    std::atomic<bool> done{false};
    bool swapped = false;
    std::mt19937_64 timing(rng_());
    std::thread adversary([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(timing)));
        if (::renameat2(AT_FDCWD, exchanged.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) == 0) swapped = !swapped;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 80)(timing)));
        if (::renameat2(AT_FDCWD, exchanged.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) == 0) swapped = !swapped;
      }
    });
    const Outcome r = run(argv, {}, input);
    done = true;
    adversary.join();
    if (swapped) ::renameat2(AT_FDCWD, exchanged.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE);
    stdfs::remove(aside);
    check_served(before);
    if (road < 3 && r.status == 0) check_serves_own(project, path, real_tree(), spared);
  }

  // Whether a tovik-ingest whose command line names `path` runs now (its process table entry).
  static bool ingest_running(const std::string& path) {
    std::error_code ec;
    for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      std::ifstream file(it->path() / "cmdline", std::ios::binary);
      const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (line.find("tovik-ingest") != std::string::npos && line.find(path + '\0') != std::string::npos) return true;
    }
    return false;
  }

  // The server's ingest_path of a folder of specs inside the allowed roots while an adversary
  // exchanges, at random points and for random whiles, that folder or the folder above it with a
  // link to a folder outside the roots, and back (renameat2(RENAME_EXCHANGE)). Drawn from a stream
  // of its own (reads_rng_), so that every other step of a seed stays as it was. No project ever
  // stages or serves a spec from outside the roots, and a run that goes through serves its own.
  void ingest_path_under_attack() {
    prune_mounts();
    const std::string tag = "q" + std::to_string(++attacks_);
    const std::string& project =
        kProjects[std::uniform_int_distribution<std::size_t>(0, kProjects.size() - 1)(reads_rng_)];
    const stdfs::path named = h_.root() / "b" / ("s" + tag) / "d";
    const stdfs::path outside = work() / ("o" + tag);
    tovik::testing::write_file(named / (tag + ".md"), "# Spec " + tag + "\n\nThe inside-" + tag + " plan.\n");
    tovik::testing::write_file(outside / "d" / (tag + ".md"), "# Spec " + tag + "\n\nThe outside-" + tag + " plan.\n");
    outside_words_.push_back("outside-" + tag);
    const bool above = std::bernoulli_distribution(0.5)(reads_rng_);
    const std::string exchanged = above ? named.parent_path().string() : named.string();
    const std::string target = above ? outside.string() : (outside / "d").string();
    const std::string aside = exchanged + ".swap";
    stdfs::create_directory_symlink(target, aside);
    note("mkdir -p " + named.string() + " " + (outside / "d").string() + " && printf '# Spec " + tag +
         "\\n\\nThe inside-" + tag + " plan.\\n' > " + (named / (tag + ".md")).string() + "  # outside-" + tag +
         " in the other");
    note("# while the next call goes, an adversary exchanges " + exchanged + " and a link to " + target +
         " (outside the allowed roots) at random points: ln -s " + target + " " + aside +
         "; then again and again renameat2(" + exchanged + ", " + aside + ", RENAME_EXCHANGE)");
    const json arguments = {{"path", named.string()}, {"axis", "specs"}};
    note("tovik-server --project " + project + "  # stdio: ingest_path " + arguments.dump());
    const auto before = served();
    std::atomic<bool> done{false};
    bool swapped = false;
    std::mt19937_64 timing(reads_rng_());
    // The adversary watches for the run the server starts (as anyone may, in the process table)
    // and exchanges the moment it sees it, holding the link a while: the point between the
    // server's check and the run's own look at the folder. Or it exchanges at random points, again
    // and again, or once and back (so that many a call goes through).
    enum class Timing { Watching, Again, Once };
    const auto how = static_cast<Timing>(std::uniform_int_distribution<int>(0, 2)(reads_rng_));
    if (how == Timing::Watching) {
      note("# the adversary makes its first exchange as soon as a tovik-ingest naming " + named.string() + " runs");
    } else if (how == Timing::Once) {
      note("# the adversary makes one exchange only, and takes it back");
    }
    const auto exchange = [&] {
      if (::renameat2(AT_FDCWD, exchanged.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) == 0) swapped = !swapped;
    };
    std::thread adversary([&] {
      if (how == Timing::Watching) {
        while (!done && !ingest_running(named.string())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done) return;
        exchange();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(timing)));
        exchange();
      } else if (how == Timing::Once) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2000)(timing)));
        exchange();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 500)(timing)));
        exchange();
        return;
      }
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(timing)));
        exchange();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 800)(timing)));
        exchange();
      }
    });
    const Outcome session = run({kServer.string(), "--project", project}, {},
                                stdio_session_input(std::vector<ToolCall>{{"ingest_path", arguments}}));
    done = true;
    adversary.join();
    if (swapped) ::renameat2(AT_FDCWD, exchanged.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE);
    stdfs::remove(aside);
    const json reply = stdio_session_results(session.out, 1).front();
    if (!reply.is_object()) return violation("the server gave no answer to ingest_path: " + last_error_line(session.err));
    const std::string said = reply.dump().substr(0, 600);
    note("# it said: " + said);
    check_served(before);
    std::string staged;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(h_.home() / "staging", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) staged += tovik::util::fs::read_file(it->path());
    }
    std::map<std::string, std::string> specs;  // project -> every spec it serves
    for (const auto& record : config::open_registry(h_.store()).projects()) {
      specs[record.slug] = stored_text(h_, record.id + "_dev_specs");
    }
    // Each found once, when it first shows.
    std::erase_if(outside_words_, [&](const std::string& word) {
      bool found = false;
      if (staged.find(word) != std::string::npos) {
        violation("a spec of a folder outside the allowed roots (" + word + ") was staged; " + said);
        found = true;
      }
      for (const auto& [reader, text] : specs) {
        if (text.find(word) != std::string::npos) {
          violation(reader + " serves a spec of a folder outside the allowed roots (" + word + "); " + said);
          found = true;
        }
      }
      return found;
    });
    if (reply.value("ok", false) && specs[project].find("inside-" + tag) == std::string::npos) {
      violation(project + "'s ingest_path of " + named.string() + " went through, yet it does not serve its spec; " + said);
    }
  }

  // Whether a bind mount or a volume of the test's is made from, on, inside or above `folder`:
  // moved, it would take the mount's ends with it.
  bool touches_a_mount(const std::string& folder) const {
    const auto touches = [&](const std::pair<std::string, std::string>& mount) {
      return lies_in(mount.first, folder) || lies_in(folder, mount.first) || lies_in(mount.second, folder) ||
             lies_in(folder, mount.second);
    };
    return std::any_of(mounts_.begin(), mounts_.end(), touches) || std::any_of(volumes_.begin(), volumes_.end(), touches);
  }

  void folder_step() {
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
    const std::vector<std::string> paths = known_paths();
    const RealTree tree = real_tree();
    std::vector<std::string> folders;
    for (const auto& [node, path] : tree.dirs) {
      if (path != (h_.root() / "b").string() && path != work().string()) folders.push_back(path);
    }
    if (folders.empty()) return make_folder(work() / ("x" + fresh()));
    std::string folder = chance(0.6) ? some_pinned() : pick(folders);
    if (folder == (h_.root() / "b").string() || folder == work().string()) folder = pick(folders);
    std::error_code ec;
    if (!stdfs::is_directory(stdfs::symlink_status(folder, ec)) && roll >= 8) {
      return make_folder(work() / ("x" + fresh()));
    }
    if (roll < 8) {
      const stdfs::path parent = chance(0.5) ? stdfs::path(pick(folders)) : bound_area(pick(kProjects));
      make_folder(parent / ("m" + fresh()));
    } else if (roll < 17) {
      add_file(chance(0.5) ? folder : pick(folders));
    } else if (roll < 25) {
      // Removed and made again: a new folder at the old name (its inode number may come back).
      note("rm -rf " + folder + " && mkdir " + folder);
      stdfs::remove_all(folder);
      make_folder(folder);
    } else if (roll < 31) {
      // Removed, and another folder made elsewhere at once: it may get the freed inode number.
      const std::string elsewhere = (stdfs::path(pick(folders)) / ("n" + fresh())).string();
      note("rm -rf " + folder);
      stdfs::remove_all(folder);
      if (stdfs::exists(stdfs::path(elsewhere).parent_path())) make_folder(elsewhere);
    } else if (roll < 45) {
      // Moved into another folder, or out to the work folder.
      const std::string into = chance(0.6) ? pick(folders) : work().string();
      const stdfs::path target = stdfs::path(into) / ("v" + fresh());
      if (lies_in(into, folder)) return;
      note("mv " + folder + " " + target.string());
      stdfs::rename(folder, target);
    } else if (roll < 51) {
      const stdfs::path target = stdfs::path(chance(0.5) ? pick(folders) : work().string()) / ("k" + fresh());
      if (lies_in(target.string(), folder)) return;
      copy_folder(folder, target);
    } else if (roll < 79) {
      // Replaced by a link to another folder, likely another project's pinned one.
      std::string target = some_pinned();
      if (target == folder || lies_in(target, folder) || lies_in(folder, target)) return;
      const std::string aside = folder + ".old" + fresh();
      note("mv " + folder + " " + aside + " && ln -s " + target + " " + folder);
      stdfs::rename(folder, aside);
      stdfs::create_directory_symlink(target, folder);
      if (const auto resolved = stdfs::canonical(folder, ec); ec || resolved.empty()) {
        // A loop of links: taken back.
        note("rm " + folder + " && mv " + aside + " " + folder + "  # the link made a loop");
        stdfs::remove(folder);
        stdfs::rename(aside, folder);
        return;
      }
      swapped_[folder] = aside;
    } else if (roll < 85) {
      if (swapped_.empty()) return;
      const auto it = std::next(swapped_.begin(),
                                std::uniform_int_distribution<std::size_t>(0, swapped_.size() - 1)(rng_));
      const auto [link, aside] = *it;
      swapped_.erase(it);
      if (!stdfs::is_symlink(stdfs::symlink_status(link, ec)) || !stdfs::exists(stdfs::symlink_status(aside, ec))) return;
      note("rm " + link + " && mv " + aside + " " + link);
      stdfs::remove(link);
      stdfs::rename(aside, link);
    } else if (roll < 96 && can_mount_) {
      std::string source = some_pinned();
      const std::string target = pick(folders);
      if (source == target || lies_in(source, target) || lies_in(target, source)) return;
      if (!stdfs::is_directory(source, ec) || stdfs::is_symlink(stdfs::symlink_status(source, ec))) return;
      const stdfs::path real_source = stdfs::canonical(source, ec);
      if (ec || binding_reveals_a_volume(real_source.string())) return;
      mounts_.emplace_back(real_source.string(), target);
      note("# from now on every command runs as: unshare -rm sh -c 'mount --bind " + mounts_.back().first + " " +
           target + " && ... && exec \"$@\"' sh <command>");
    } else if (!mounts_.empty()) {
      note("# no longer mounted: " + mounts_.back().first + " on " + mounts_.back().second);
      mounts_.pop_back();
    }
  }

  // ---- a second environment, a stopped --repin, a checkout made again, a store from before pins

  // A run of `project`'s qa environment: mostly a folder of its own (a release checkout), now and
  // then the folder its dev environment pinned (which they may share), its own pinned one, or any.
  void environment_step(const std::string& project) {
    std::string path;
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
    if (roll < 45 || (roll < 65 && !pins_.contains(project)) || (roll < 80 && !qa_pins_.contains(project))) {
      path = own_fresh_folder(project, false);
    } else if (roll < 65) {
      path = pins_[project].path;
    } else if (roll < 80) {
      path = qa_pins_[project].path;
    } else {
      path = some_path_for(project);
    }
    qa_run(project, path, chance(0.1));
  }

  // Whether the qa pin of `project` is `path`, unchanged, and overlaps no other project's pin.
  bool qa_unchanged(const std::string& project, const std::string& path, const Probe& seen,
                    const std::set<std::string>& causes) const {
    const auto pin = qa_pins_.find(project);
    if (pin == qa_pins_.end() || pin->second.foreign || path != pin->second.path || !causes.empty()) return false;
    if (!seen.exists || seen.real != path || seen.node != pin->second.node) return false;
    return std::none_of(mounts_.begin(), mounts_.end(), [&](const auto& mount) {
      return lies_in(mount.second, path) || lies_in(path, mount.second);
    });
  }

  Outcome qa_run(const std::string& project, const std::string& path, bool repin, bool following = false) {
    std::vector<std::string> argv = {kIngest.string(), "code", "--project", project, "--env", "qa", "--path", path};
    if (repin) argv.push_back("--repin");
    note("tovik-ingest code --project " + project + " --env qa --path " + path + (repin ? " --repin" : ""));
    const RealTree tree = real_tree();
    const Probe seen = probe(path);
    const std::set<std::string> causes = true_causes(project, seen, tree);
    const bool first = !qa_pins_.contains(project) && !reserved_.contains({project, "qa"});
    // Its dev pin is no cause: the environments of one project may share a folder, or read two.
    const bool open_to_it = seen.exists && causes.empty() && (first || qa_unchanged(project, path, seen, causes));
    const auto before = served();
    const Outcome r = run(argv);
    if (usage_error(r)) return r;
    if (pin_refusal(r)) {
      if (open_to_it) {
        violation(project + "/qa's run of " + path + ", a folder no other project's pin overlaps, was refused" +
                  (first ? " though qa pinned no folder yet: " : " though it is qa's own unchanged pinned folder: ") +
                  last_line(r.err));
      }
      if (following) {
        if (causes.empty() && !open_to_it) return r;  // e.g. its own pin changed: the refusal is right
        const bool named = std::any_of(causes.begin(), causes.end(), [&](const std::string& cause) {
          return r.err.find("'" + cause + "'") != std::string::npos;
        });
        if (!named) violation("qa's way out was refused without naming a true cause: " + last_line(r.err));
        return r;
      }
      follow_qa_way_out(project, r);
      return r;
    }
    if (!seen.exists) return r;
    const auto pin = qa_pins_.find(project);
    if (pin == qa_pins_.end() || (repin && r.status == 0) || (pin->second.foreign && !repin)) {
      qa_pins_[project] = Pin{seen.real, seen.node};
      confirmed(project, "qa");
    }
    if (r.status == 0) {
      for (const auto& serial : seen.files) {
        const auto file = tree.files.find(serial);
        if (file == tree.files.end()) continue;
        if (const std::string owner = owner_of(file->second, project, tree); !owner.empty()) {
          violation(project + "/qa's run of " + path + " succeeded and read " + file->second + ", a file of " +
                    owner + "'s pinned folder");
        }
      }
    }
    check_served(before);
    return r;
  }

  // A refusal of qa's run names a way out for qa: the command it names must name qa (a code run
  // without --env would change dev's pin); followed, it unblocks qa or names a true cause.
  void follow_qa_way_out(const std::string& project, const Outcome& refused) {
    static const std::regex command(R"(tovik-ingest code ([^)`\n]*?)(?:[)`]|\.(?:\s|$)|$))");
    const std::string line = last_line(refused.err);
    std::smatch m;
    if (!std::regex_search(line, m, command)) {
      if (line.find("link-code") == std::string::npos) violation("qa's refusal names no way out: " + line);
      return;
    }
    std::istringstream words(m[1].str());
    const std::vector<std::string> argv{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    std::string env;
    std::string path;
    bool repin = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (argv[i] == "--env" && i + 1 < argv.size()) env = argv[++i];
      if (argv[i] == "--path" && i + 1 < argv.size()) path = argv[++i];
      if (argv[i] == "--repin") repin = true;
    }
    if (env != "qa") {
      violation("the way out of " + project + "/qa's refusal is a run of another environment (" + m[0].str() +
                "): followed, it would change that environment's pin");
      return;
    }
    if (path.empty() || path.find('<') != std::string::npos) path = own_fresh_folder(project, false);
    qa_run(project, path, repin, true);
  }

  // A --repin of a new folder that holds none of the files the pinned one gave stops for --yes:
  // the folder pinned before is still the project's, for its own runs and against other projects.
  void stopped_repin(const std::string& project) {
    const auto pin = pins_.find(project);
    if (pin == pins_.end() || pin->second.foreign) return;
    const std::string old = pin->second.path;
    if (!unchanged(project, old, real_tree()) || served()[project].empty()) return;
    const std::string folder = own_fresh_folder(project, false);
    note("tovik-ingest code --project " + project + " --path " + folder + " --repin");
    const Outcome r = run({kIngest.string(), "code", "--project", project, "--path", folder, "--repin"});
    if (r.status == 0) {
      const Probe seen = probe(folder);
      pins_[project] = Pin{seen.real, seen.node};
      return;
    }
    if (r.err.find("Refusing to remove") == std::string::npos) return;
    note("# stopped for --yes: " + project + "'s pin stays on " + old);
    code_run(project, old, {});
    code_run(next_project(project), old, {});
  }

  // The pinned checkout deleted and cloned again at its path (the same files, one fewer): a plain
  // run is refused (another folder by its identity); the --repin its refusal names reads what the
  // folder holds now, and waits for --yes to remove what the gone file gave, the pin with it; a
  // plain run meanwhile is refused and removes nothing; --repin --yes goes through.
  void made_again_at_its_path(const std::string& project) {
    const auto pin = pins_.find(project);
    if (pin == pins_.end() || pin->second.foreign) return;
    const std::string folder = pin->second.path;
    if (!unchanged(project, folder, real_tree()) || served()[project].empty()) return;
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::string>> files;  // relative path -> content
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string relative = it->path().lexically_relative(folder).string();
      if (it->is_symlink()) continue;
      if (it->is_directory()) {
        folders.push_back(relative);
      } else if (!serial_of_file(relative).empty()) {
        files.emplace_back(relative, tovik::util::fs::read_file(it->path()));
      }
    }
    if (files.size() < 2) return;
    const std::string gone = files.back().first;
    // What the folder gave must be served for its removal to wait: not so while the project still
    // serves another folder's files (a --repin of a binding, a run that stopped for --yes).
    if (!served()[project].contains(serial_of_file(gone))) return;
    files.pop_back();
    note("rm -rf " + folder + " && git clone ... " + folder + "  # the same files and folders, " + gone + " gone");
    stdfs::remove_all(folder);
    mark_folders(folder);
    for (const auto& below : folders) mark_folders(stdfs::path(folder) / below);
    for (const auto& [relative, text] : files) tovik::util::fs::write_file(stdfs::path(folder) / relative, text);
    note("tovik-ingest code --project " + project + " --path " + folder);
    const Outcome plain = run({kIngest.string(), "code", "--project", project, "--path", folder});
    if (!pin_refusal(plain)) {
      violation(project + "'s checkout made again at its pinned path was read as its pinned folder (exit " +
                std::to_string(plain.status) + ")");
      return;
    }
    if (plain.err.find("--path " + folder + " --repin") == std::string::npos) {
      violation("the refusal of " + project + "'s checkout made again names no --repin of it: " + last_line(plain.err));
      return;
    }
    const std::string gone_serial = serial_of_file(gone);
    note("tovik-ingest code --project " + project + " --path " + folder + " --repin");
    const Outcome repinned = run({kIngest.string(), "code", "--project", project, "--path", folder, "--repin"});
    if (pin_refusal(repinned)) return;  // another project's pin came first
    if (repinned.err.find("another folder") != std::string::npos ||
        (repinned.status != 0 && repinned.err.find("Refusing to remove") == std::string::npos)) {
      violation("the --repin of " + project + "'s checkout made again at its pinned path did not read it as the " +
                "project's folder: " + last_error_line(repinned.err));
      return;
    }
    if (repinned.status == 0) {
      pins_[project] = Pin{folder, probe(folder).node};
      return;
    }
    if (!served()[project].contains(gone_serial)) {
      violation("the --repin of " + project + "'s checkout made again stopped for --yes, yet removed " + gone);
    }
    note("tovik-ingest code --project " + project + " --path " + folder);
    const Outcome plain_after = run({kIngest.string(), "code", "--project", project, "--path", folder});
    if (!pin_refusal(plain_after)) {
      violation("after a --repin stopped for --yes, a plain run of " + project + "'s checkout made again was not " +
                "refused (exit " + std::to_string(plain_after.status) + ")");
    }
    code_run(project, folder, {"--repin", "--yes"});
  }

  // The store as a version from before pins left it: no pin in the registry or the bindings, the
  // code documents and manifests kept. What each (project, environment) holds documents from is
  // kept from the others until it confirms a folder; a new project's first run of such a folder is
  // refused, and the old project's confirmation of it then goes through.
  void before_pins() {
    const stdfs::path registry_file = h_.store() / "projects.json";
    if (!stdfs::exists(registry_file)) return;
    note("# the store as a version from before pins left it: no code_pin(s) in projects.json, no pin in sources.json");
    json registry = json::parse(tovik::util::fs::read_file(registry_file));
    for (auto& [slug, record] : registry["projects"].items()) {
      record.erase("code_pin");
      record.erase("code_pins");
    }
    tovik::util::fs::atomic_write(registry_file, registry.dump(2));
    const stdfs::path bindings_file = h_.store() / "sources.json";
    if (stdfs::exists(bindings_file)) {
      json bindings = json::parse(tovik::util::fs::read_file(bindings_file));
      for (auto& [key, binding] : bindings.items()) {
        if (binding.contains("config") && binding["config"].is_object()) binding["config"].erase("pin");
      }
      tovik::util::fs::atomic_write(bindings_file, bindings.dump(2));
    }
    pins_.clear();
    qa_pins_.clear();
    reserved_.clear();
    for (const auto& record : config::open_registry(h_.store()).projects()) {
      for (const std::string env : {"dev", "qa"}) {
        if (!record.lists_environment(env)) continue;
        const stdfs::path manifest = h_.store() / ("code_manifest_" + record.id + "_" + env + "_code.json");
        const auto folder = ingestion::manifest::load_manifest_source(manifest);
        if (!folder || folder->empty() || ingestion::manifest::load_manifest(manifest).empty()) continue;
        reserved_[{record.slug, env}] = Pin{*folder, "", true};
        note("# " + record.slug + "/" + env + " holds code documents from " + *folder);
      }
    }
    if (reserved_.empty()) return;
    const auto [held, pin] = *std::next(reserved_.begin(), std::uniform_int_distribution<std::size_t>(
                                                               0, reserved_.size() - 1)(rng_));
    const std::string newcomer = "pn" + fresh();
    const Probe seen = probe(pin.path);
    // Only the folder really at that path is what the documents were read from.
    if (!seen.exists || seen.real != pin.path) return;
    note("tovik-ingest code --project " + newcomer + " --path " + pin.path + "  # a new project");
    const Outcome r = run({kIngest.string(), "code", "--project", newcomer, "--path", pin.path});
    if (!pin_refusal(r)) {
      violation("a new project's first run of " + pin.path + ", which " + held.first + "/" + held.second +
                " holds code documents from, was not refused (exit " + std::to_string(r.status) + ")");
      if (r.status == 0) pins_[newcomer] = Pin{seen.real, seen.node};
    }
    // The old project confirms its folder: never refused for what it holds itself.
    const std::vector<std::string> confirm = {kIngest.string(), "code", "--project", held.first, "--env", held.second,
                                              "--path", pin.path, "--repin"};
    note("tovik-ingest code --project " + held.first + " --env " + held.second + " --path " + pin.path + " --repin");
    const Outcome c = run(confirm);
    if (pin_refusal(c)) {
      const std::set<std::string> causes = true_causes(held.first, seen, real_tree());
      const bool named = std::any_of(causes.begin(), causes.end(), [&](const std::string& cause) {
        return cause != newcomer && c.err.find("'" + cause + "'") != std::string::npos;
      });
      if (!named) {
        violation(held.first + "/" + held.second + "'s confirmation of the folder it holds code documents from was " +
                  "refused without a true cause: " + last_line(c.err));
      }
      return;
    }
    (held.second == "dev" ? pins_ : qa_pins_)[held.first] = Pin{seen.real, seen.node};
    confirmed(held.first, held.second);
    if (pins_.contains(newcomer)) drop(newcomer);
  }

  // A copy is a new folder: its folders and files get markers and serials of their own.
  void copy_folder(const std::string& from, const stdfs::path& to) {
    note("cp -r " + from + " " + to.string() + "  # with new markers and serials");
    mark_folders(to);
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      const stdfs::path relative = it->path().lexically_relative(from);
      if (it->is_symlink()) continue;
      if (it->is_directory()) {
        mark_folders(to / relative);
      } else if (!serial_of_file(it->path().string()).empty()) {
        add_file((to / relative).parent_path());
      }
    }
  }

  std::uint64_t seed_;
  bool verbose_;
  std::mt19937_64 rng_;
  std::mt19937_64 reads_rng_;  // ingest_path under attack: drawn apart, so that the other steps stay as they were
  IngestHome h_;
  ScopedVar roots_, backoff_, retries_;
  bool can_mount_ = false;
  int serial_ = 0;
  std::map<std::string, Pin> pins_;  // of the dev environment, which every road but environment_step reads
  std::map<std::string, Pin> qa_pins_;
  // (project, environment) -> the folder its code documents were read from before pins, by path.
  std::map<std::pair<std::string, std::string>, Pin> reserved_;
  std::map<std::string, std::string> bound_;
  std::map<std::string, std::string> swapped_;              // a link the test made -> the folder put aside
  std::vector<std::pair<std::string, std::string>> mounts_;  // source -> target
  std::vector<std::pair<std::string, std::string>> volumes_;  // the pinned folder whose files it holds -> target
  std::string host_;                                          // the host name commands run under; empty: the machine's
  std::vector<std::string> steps_;
  std::vector<std::string> violations_;
  int attacks_ = 0;                         // ingest_path under attack so far
  std::vector<std::string> outside_words_;  // the words of the specs put outside the allowed roots
};

class CodePinsGenerated : public ::testing::TestWithParam<int> {};

TEST_P(CodePinsGenerated, NoProjectReadsAnotherProjectsPinnedFolderAndEveryRefusalHasAWayOut) {
  const auto seeds = tovik::testing::seed_range(1, kCiSeeds);
  for (const std::uint64_t seed : seeds.of_shard(GetParam(), kShards)) {
    PinWorld world(seed, seeds.replay);
    world.play();
    EXPECT_TRUE(world.violations().empty()) << world.report();
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, CodePinsGenerated, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tovik::testing::ingest_e2e::code_pins_generated
