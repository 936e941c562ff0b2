// Generated cases for the guard that keeps the staged sources of one axis apart: random folder
// operations (a folder moved away with a link left at its name, moved into another and back,
// deleted and made again, bind-mounted onto another name or into another folder) between random
// conversions of random names of those folders, on tovik-convert's and tovik-ingest's roads, with
// the ways out the refusals name followed as they are told. What must hold is judged by a look at
// the folders themselves (their device and inode numbers, taken in the runs' mount namespace):
// a conversion that goes through leaves its folder apart from every other registered folder that is
// there; a refusal names a registered folder that is, holds or lies in it, and changes nothing;
// a way out followed unblocks, or is refused for another true cause; --status names every two
// registered folders of which one stages the other's files.
//
// A failure prints its seed and its steps as commands. CI runs the seeds 1000 to 1003;
// TOVIK_SEEDS=<first>-<last> runs others, TOVIK_SEEDS=<n> replays one, printing each step as it
// goes; TOVIK_OVERLAP_STEPS sets the steps per seed. A longer run: TOVIK_SEEDS=1004-1303
// build/tests/e2e/ingest/tovik_ingest_e2e_tests --gtest_filter='*OverlapGuardGenerated*'.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "e2e/ingest/mount_namespace.h"
#include "support/corpus_files.h"
#include "support/seed_range.h"
#include "tovik/preingest/source_index.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::testing::ingest_e2e {
namespace {

using nlohmann::json;

constexpr std::uint64_t kOverlapCiFirstSeed = 1000;
constexpr std::uint64_t kOverlapCiSeeds = 4;
constexpr int kOverlapCiSteps = 14;

int overlap_setting(const char* name, int fallback) {
  const auto value = util::env::get(name);
  if (!value) return fallback;
  return static_cast<int>(util::text::parse_int(*value).value_or(fallback));
}

// The folders of the world, under <home root>/w: a holds b, and d below an excluded folder; c
// holds the empty mount point m2; m1 is an empty mount point apart; links/la leads to b.
const std::vector<std::string> kOverlapFiles = {"t/a/a.md", "t/a/b/b.md", "t/a/build/d/d.md", "t/c/c.md"};
const std::vector<std::string> kOverlapNames = {"t",       "t/a",    "t/a/b",  "t/a/b/", "t/a/../a/b", "t/a/build/d",
                                         "t/c",     "t/a/c",  "mnt/m1", "t/c/m2", "links/la"};

std::string overlap_marker(const std::string& file) { return "# Marker " + file + "\n\nOnly " + file + " says this.\n"; }

// How one folder stands in the runs' mount namespace: its identity, the identities of the
// folders below it (as a conversion walks it: links not followed), with and without those below an
// excluded folder, and its path with links resolved.
struct FolderSeen {
  bool there = false;
  std::string self;
  std::set<std::string> below_staged, below_all;
  std::string resolved;
};

class OverlapWorld {
 public:
  OverlapWorld() : w_(h.root() / "w") {
    for (const auto& file : kOverlapFiles) tovik::testing::write_file(w_ / file, overlap_marker(file));
    stdfs::create_directories(w_ / "mnt" / "m1");
    stdfs::create_directories(w_ / "t" / "c" / "m2");
    stdfs::create_directories(w_ / "links");
    stdfs::create_directories(w_ / "moved");
    stdfs::create_directory_symlink(w_ / "t" / "a" / "b", w_ / "links" / "la");
    can_mount_ = !no_mount_namespace(h);
  }

  IngestHome h;

  // One seed: `steps` random steps; the first failed check ends it. The steps taken, as commands.
  void play(unsigned seed, int steps) {
    std::mt19937 rng(seed);
    const auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      const std::size_t kind = pick(10);
      if (kind < 5) {
        run_and_check(kOverlapNames[pick(kOverlapNames.size())], pick(4) == 0, pick(2) == 0);
      } else if (kind == 5) {
        swap(pick(2) == 0 ? "t/a/b" : "t/c");
      } else if (kind == 6) {
        move_c();
      } else if (kind == 7) {
        remake(pick(2) == 0 ? "t/a/b" : "t/c");
      } else if (kind == 8 && can_mount_) {
        const std::vector<std::string> sources = {"t/a", "t/a/b", "t/c"}, points = {"mnt/m1", "t/c/m2"};
        bind(sources[pick(sources.size())], points[pick(points.size())]);
      } else {
        forget_one(pick);
      }
      check_status_names_overlaps();
      check_each_file_stored_once();
    }
  }

  std::string steps() const { return util::text::join(log_, "\n"); }
  // Each step is also printed as it is taken.
  bool tell = false;

 private:
  // --- the folder operations ---

  void swap(const std::string& name) {
    if (moved_c_ && name == "t/c") return;
    drop_binds_of(name);
    const stdfs::path at = w_ / name;
    if (const auto away = swapped_.find(name); away != swapped_.end()) {
      stdfs::remove(at);
      stdfs::rename(away->second, at);
      say("rm " + at.string() + " && mv " + away->second.string() + " " + at.string());
      swapped_.erase(away);
      return;
    }
    const stdfs::path away = w_ / "moved" / (std::to_string(++moves_) + "-" + at.filename().string());
    stdfs::rename(at, away);
    stdfs::create_directory_symlink(away, at);
    say("mv " + at.string() + " " + away.string() + " && ln -s " + away.string() + " " + at.string());
    swapped_[name] = away;
  }

  void move_c() {
    if (swapped_.contains("t/c")) return;
    drop_binds_of("t/c");
    const stdfs::path out = w_ / "t" / "c", in = w_ / "t" / "a" / "c";
    const auto [from, to] = moved_c_ ? std::pair{in, out} : std::pair{out, in};
    stdfs::rename(from, to);
    say("mv " + from.string() + " " + to.string());
    moved_c_ = !moved_c_;
  }

  void remake(const std::string& name) {
    if (swapped_.contains(name) || (name == "t/c" && moved_c_)) return;
    drop_binds_of(name);
    const stdfs::path at = w_ / name;
    stdfs::remove_all(at);
    for (const auto& file : kOverlapFiles) {
      if (file.starts_with(name + "/")) tovik::testing::write_file(w_ / file, overlap_marker(file));
    }
    if (name == "t/c") stdfs::create_directories(at / "m2");
    say("rm -rf " + at.string() + " && mkdir " + at.string() + " (files as they were)");
  }

  void bind(const std::string& source, const std::string& point) {
    if (binds_.contains(point) || (source == "t/c" && point == "t/c/m2")) return;
    if (!stdfs::is_directory(w_ / source) || !stdfs::is_directory(w_ / point)) return;
    binds_[point] = source;
    say("mount --bind " + (w_ / source).string() + " " + (w_ / point).string() + "  (in every run from now on)");
  }

  // Mounts that a folder operation on `name` would leave pointing nowhere go with it.
  void drop_binds_of(const std::string& name) {
    for (auto it = binds_.begin(); it != binds_.end();) {
      const bool touches = it->first.starts_with(name) || it->second.starts_with(name) || name.starts_with(it->second);
      if (touches) {
        say("umount " + (w_ / it->first).string());
        it = binds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void forget_one(const std::function<std::size_t(std::size_t)>& pick) {
    const json index = tovik::preingest::load_index("larkspur", "specs", staging_root());
    if (index.empty()) return;
    auto it = index.begin();
    std::advance(it, static_cast<long>(pick(index.size())));
    forget(it.key());
  }

  void forget(const std::string& key) {
    const CliRun r = in_namespace(kConvert, {"--axis", "specs", "--project", "larkspur", "--forget", key});
    say("tovik-convert --axis specs --project larkspur --forget " + key);
    EXPECT_EQ(r.status, 0) << r.err << failure();
  }

  // --- the runs and what must hold of them ---

  struct Outcome {
    CliRun run;
    std::string refusal;  // the refusal's line, when refused
    std::string refused;  // the folder it refuses (a run may convert another source again, and be refused for that)
  };

  Outcome convert(const std::string& name, bool by_ingest) {
    const stdfs::path folder = w_ / name;
    CliRun r;
    if (by_ingest) {
      r = in_namespace(kIngest, {"specs", "--path", folder.string(), "--project", "larkspur", "--yes"});
      say("tovik-ingest specs --path " + folder.string() + " --project larkspur --yes  -> " + std::to_string(r.status));
    } else {
      r = in_namespace(kConvert, {"--src", folder.string(), "--axis", "specs", "--project", "larkspur"});
      say("tovik-convert --src " + folder.string() + " --axis specs --project larkspur  -> " + std::to_string(r.status));
    }
    Outcome outcome{r, "", ""};
    std::istringstream lines(r.out + "\n" + r.err);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("Refusing to stage ");
      if (at == std::string::npos) continue;
      outcome.refusal = line;
      const auto start = at + std::string("Refusing to stage ").size();
      outcome.refused = line.substr(start, line.find(": it ", start) - start);
    }
    return outcome;
  }

  // Runs `name` on a road and checks what must hold; with `follow`, follows a refusal's way out.
  void run_and_check(const std::string& name, bool by_ingest, bool follow) {
    if (!stdfs::exists(w_ / name)) return;
    const State before = state();
    const Outcome outcome = convert(name, by_ingest);
    const std::map<std::string, FolderSeen> seen = look(name);
    const FolderSeen& folder = seen.at(name);
    const std::string own_key = tovik::preingest::key_from_resolved(folder.resolved);
    const std::string said = outcome.run.out + outcome.run.err;
    if (!outcome.refusal.empty()) {
      EXPECT_EQ(outcome.run.status, 2) << said << failure();
      const State after = state();
      EXPECT_EQ(after.stored, before.stored) << "a refused run changed the store\n" << failure();
      // The folder refused: this one, or a source the run converted again after it.
      const bool this_one = outcome.refused == folder.resolved;
      if (this_one) {
        EXPECT_TRUE(after == before) << "a refused run changed the staging tree or its index\n" << failure();
      }
      const std::map<std::string, FolderSeen> judged = this_one ? std::map<std::string, FolderSeen>{{outcome.refused, folder}}
                                                          : look_paths({{outcome.refused, outcome.refused}});
      const std::string refused_key = tovik::preingest::key_from_resolved(outcome.refused);
      // Every source it names is registered, there, and truly is, holds or lies in the folder.
      const auto named = keys_in(outcome.refusal);
      EXPECT_FALSE(named.empty()) << outcome.refusal << failure();
      for (const auto& key : named) {
        if (key == refused_key) continue;  // "forget this source"
        EXPECT_NE(after.index.find('"' + key + '"'), std::string::npos) << key << failure();
        EXPECT_TRUE(overlap(judged, outcome.refused, key, false)) << "refused for " << key << " with no overlap\n"
                                                                   << outcome.refusal << failure();
      }
      if (follow && this_one) follow_way_out(name, by_ingest, outcome.refusal, own_key);
      return;
    }
    EXPECT_TRUE(outcome.run.status == 0 || outcome.run.status == 1) << said << failure();
    const json index = tovik::preingest::load_index("larkspur", "specs", staging_root());
    EXPECT_TRUE(index.contains(own_key)) << said << failure();
    for (const auto& [key, entry] : index.items()) {
      if (key == own_key) continue;
      EXPECT_FALSE(overlap(seen, name, key, true))
          << name << " was registered beside " << key << " (" << entry.value("path", "") << "), which it overlaps\n"
          << said << failure();
    }
  }

  void follow_way_out(const std::string& name, bool by_ingest, const std::string& refusal, const std::string& own_key) {
    static const std::regex instead(R"(Ingest (\S+) instead \()");
    std::smatch match;
    if (std::regex_search(refusal, match, instead)) {
      const stdfs::path other = match[1].str();
      const std::string relative = other.lexically_relative(w_).generic_string();
      say("# the way out: ingest " + other.string() + " instead");
      run_and_check(relative, by_ingest, false);
      return;
    }
    const auto named = keys_in(refusal);
    for (const auto& key : named) forget(key);
    say("# the way out followed: run again");
    const Outcome again = convert(name, by_ingest);
    // Forgetting this folder's own source leaves it inside the other; else it now goes through.
    if (named.contains(own_key)) return;
    EXPECT_TRUE(again.refusal.empty() && (again.run.status == 0 || again.run.status == 1))
        << "the way out did not unblock " << name << "\n" << again.run.err << failure();
  }

  // --status names one of every two present registered folders of which one stages the other's files.
  void check_status_names_overlaps() {
    const json index = tovik::preingest::load_index("larkspur", "specs", staging_root());
    if (index.size() < 2) return;
    const CliRun status = in_namespace(kConvert, {"--status", "--axis", "specs", "--project", "larkspur"});
    std::map<std::string, std::string> paths;
    for (const auto& [key, entry] : index.items()) paths[key] = entry.value("path", "");
    const std::map<std::string, FolderSeen> seen = look_paths(paths);
    // The keys the listing marks "overlaps".
    std::set<std::string> overlapping;
    std::istringstream lines(status.out);
    std::string listed;
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 2 && line.starts_with("  ") && line[2] != ' ') listed = line.substr(2);
      if (line.starts_with("    overlaps    :")) overlapping.insert(listed);
    }
    const auto marked = [&overlapping](const std::string& key) { return overlapping.contains(key); };
    for (const auto& [one, one_path] : paths) {
      for (const auto& [other, other_path] : paths) {
        if (one >= other || !related(seen.at(one), seen.at(other), true)) continue;
        EXPECT_TRUE(marked(one) || marked(other))
            << "--status names no overlap of " << one << " and " << other << "\n" << status.out << failure();
      }
      if (!marked(one)) continue;
      const bool any = std::any_of(paths.begin(), paths.end(), [&](const auto& o) {
        return o.first != one && related(seen.at(one), seen.at(o.first), false);
      });
      EXPECT_TRUE(any) << "--status names an overlap of " << one << " that is not there\n" << status.out << failure();
    }
  }

  // Every file's marker is served by one stored document at most: a file staged from two
  // registered folders and stored twice is what the guard is there to prevent. Counted as stored,
  // so that one record stored twice under one id counts twice too.
  void check_each_file_stored_once() {
    std::error_code ec;
    if (!stdfs::exists(h.store() / "vectors.db", ec)) return;
    std::map<std::string, std::vector<std::string>> documents;  // marker file -> ids of the records holding it
    try {
      tovik::stores::LanceStore store(h.store(), "001_dev_specs", tovik::stores::open_only);
      for (const auto& hit : store.list()) {
        for (const auto& file : kOverlapFiles) {
          if (hit.text.find("Only " + file + " says this.") != std::string::npos) documents[file].push_back(hit.doc_id);
        }
      }
    } catch (const std::exception&) {
      return;  // no specs collection yet
    }
    for (const auto& [file, ids] : documents) {
      EXPECT_LE(ids.size(), 1u) << file << " is stored " << ids.size() << " times: " << util::text::join(ids, ", ")
                                << failure();
    }
  }

  // --- looking at the folders ---

  static bool related(const FolderSeen& a, const FolderSeen& b, bool staged) {
    if (!a.there || !b.there) return false;
    const auto& below_a = staged ? a.below_staged : a.below_all;
    const auto& below_b = staged ? b.below_staged : b.below_all;
    if (a.self == b.self || below_a.contains(b.self) || below_b.contains(a.self)) return true;
    // Or both hold one folder (a bind mount of a folder of one inside the other): staged twice too.
    return std::any_of(below_a.begin(), below_a.end(), [&](const std::string& id) { return below_b.contains(id); });
  }

  // Whether the folder `name` (seen) and the registered source `key` overlap now.
  bool overlap(const std::map<std::string, FolderSeen>& seen, const std::string& name, const std::string& key, bool staged) {
    const json index = tovik::preingest::load_index("larkspur", "specs", staging_root());
    if (!index.contains(key)) return false;
    const auto other = look_paths({{key, index[key].value("path", "")}});
    return related(seen.at(name), other.at(key), staged);
  }

  std::map<std::string, FolderSeen> look(const std::string& name) { return look_paths({{name, (w_ / name).string()}}); }

  // Each path as it stands in the runs' mount namespace.
  std::map<std::string, FolderSeen> look_paths(const std::map<std::string, std::string>& paths) {
    std::vector<std::string> args = {"-c",
                                     "for p in \"$@\"; do if [ -d \"$p\" ]; then echo \"F $(stat -L -c %d:%i \"$p\") "
                                     "$(readlink -f \"$p\")\"; find -H \"$p\" -mindepth 1 -type d -printf 'D %D:%i %P\\n'; "
                                     "else echo N; fi; echo E; done",
                                     "sh"};
    for (const auto& [_, path] : paths) args.push_back(path);
    const CliRun r = in_namespace("/bin/sh", args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, FolderSeen> seen;
    std::istringstream lines(r.out);
    auto it = paths.begin();
    FolderSeen current;
    for (std::string line; std::getline(lines, line) && it != paths.end();) {
      if (line == "E") {
        seen[it->first] = std::move(current);
        current = {};
        ++it;
      } else if (line.starts_with("F ")) {
        const auto blank = line.find(' ', 2);
        current.there = true;
        current.self = line.substr(2, blank - 2);
        current.resolved = line.substr(blank + 1);
      } else if (line.starts_with("D ")) {
        const auto blank = line.find(' ', 2);
        const std::string identity = line.substr(2, blank - 2);
        const stdfs::path below = line.substr(blank + 1);
        current.below_all.insert(identity);
        // A conversion passes over what lies below an excluded folder.
        if (std::none_of(below.begin(), below.end(), [](const stdfs::path& part) { return part == "build"; })) {
          current.below_staged.insert(identity);
        }
      }
    }
    return seen;
  }

  // --- the home ---

  struct State {
    std::string index;  // the index file's text
    std::vector<std::string> staged;
    std::set<std::string> stored;
    bool operator==(const State&) const = default;
  };

  State state() const {
    State s;
    const stdfs::path index = tovik::preingest::index_path("larkspur", "specs", staging_root());
    std::error_code ec;
    if (stdfs::exists(index, ec)) s.index = util::fs::read_file(index);
    const stdfs::path project = staging_root() / "larkspur";
    if (stdfs::is_directory(project, ec)) {
      for (const auto& entry : stdfs::recursive_directory_iterator(project)) {
        if (entry.path().extension() == ".lock") continue;
        s.staged.push_back(entry.path().lexically_relative(project).string() + " " +
                           (entry.is_regular_file() ? std::to_string(entry.file_size()) : "dir"));
      }
      std::sort(s.staged.begin(), s.staged.end());
    }
    if (stdfs::exists(h.store() / "vectors.db", ec)) {
      try {
        s.stored = stored_doc_ids(h, "001_dev_specs");
      } catch (const std::exception&) {
      }
    }
    return s;
  }

  stdfs::path staging_root() const { return h.home() / "staging"; }

  CliRun in_namespace(const stdfs::path& program, std::vector<std::string> args) const {
    if (binds_.empty()) return h.run_program(program, std::move(args));
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& [point, source] : binds_) names.push_back({"w/" + source, "w/" + point});
    Mounts mounts;
    for (const auto& [source, point] : names) mounts.push_back({source.c_str(), point.c_str()});
    return run_with_mounts(h, mounts, program, std::move(args));
  }

  static std::set<std::string> keys_in(const std::string& refusal) {
    static const std::regex forget(R"(--forget ([a-z0-9-]+))"), source(R"(\(source '([a-z0-9-]+)')");
    std::set<std::string> keys;
    for (const auto* pattern : {&forget, &source}) {
      for (std::sregex_iterator it(refusal.begin(), refusal.end(), *pattern), end; it != end; ++it) {
        keys.insert((*it)[1].str());
      }
    }
    return keys;
  }

  void say(const std::string& command) {
    log_.push_back(command);
    if (tell) std::cout << command << std::endl;
  }
  std::string failure() const { return "\nsteps so far:\n" + steps(); }

  stdfs::path w_;
  bool can_mount_ = false;
  bool moved_c_ = false;
  int moves_ = 0;
  std::map<std::string, stdfs::path> swapped_;  // name -> where its folder went, a link left at the name
  std::map<std::string, std::string> binds_;    // mount point -> folder mounted there
  std::vector<std::string> log_;
};

TEST(IngestE2E, OverlapGuardGeneratedCases) {
  const auto range = testing::seed_range(kOverlapCiFirstSeed, kOverlapCiFirstSeed + kOverlapCiSeeds - 1);
  const auto seeds = range.all();
  const int steps = overlap_setting("TOVIK_OVERLAP_STEPS", kOverlapCiSteps);
  int passed = 0;
  for (const auto seed : seeds) {
    OverlapWorld world;
    world.tell = range.replay;
    world.play(static_cast<unsigned>(seed), steps);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " failed (replay: TOVIK_SEEDS=" << seed << "); its steps:\n"
                    << world.steps();
      break;
    }
    ++passed;
  }
  std::cout << "overlap guard: " << passed << " of " << seeds.size() << " seed(s) passed, " << steps
            << " steps each\n";
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e
