// The spec-id scan of the drift audit over a generated source tree, against ripgrep searching the
// same ids as fixed strings with word boundaries over the same tree, in the same run. Both must
// find the same (file, id) pairs. Prints:
//   files=<n> ours_s=<seconds> rg_s=<seconds> ratio=<ours/rg> pairs=<n> agree=<yes|no>
// Goal: ratio <= 2 (reading is the limit). Each side runs twice on a warm page cache and keeps
// its faster run; both use every core.
//
// Usage: bench_audit_scan [--files N] [--ids N] [--keep]
//   N defaults to 20000 files (about 200 MB) and 500 ids; --keep leaves the tree in place.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "splitmix_rng.h"
#include "tovik/audit/code_scan.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"

namespace {

namespace fs = std::filesystem;
using tovik::bench::Rng;
using Pairs = std::set<std::pair<std::string, std::string>>;

// Writes a reproducible tree of small source-like files, scans it for spec ids twice with each of
// two searchers, and compares both what they found and how long they took. Each search is reduced
// to a sorted set of (path relative to the tree, id) pairs, so the two results can be compared
// directly. The tree and the id list must be on disk before the first timed run. The exit status
// reports agreement and not speed: 0 when the sets are equal, 1 when they differ, 2 when the
// benchmark could not run.
const std::vector<std::string> kExtensions = {".py", ".ts", ".go", ".java", ".cs", ".rs", ".md", ".json", ".yaml", ".c"};
const std::vector<std::string> kWords = {"order", "cart",  "price",   "total",  "discount", "tax",   "shipping",
                                         "user",  "token", "request", "result", "payment",  "event", "handler"};

// Prefix and number advance together, so no two ids are equal: i=0 gives US-10, i=1 gives ADR-11,
// and i=5 comes back to the first prefix with US-15.
std::vector<std::string> make_ids(std::size_t count) {
  const std::vector<std::string> prefixes = {"US-", "ADR-", "BUG-", "REQ-", "EPIC-"};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(prefixes[i % prefixes.size()] + std::to_string(10 + i));
  return ids;
}

// About 10 kB of code-like text; some lines cite an id, others a near miss that must not match.
std::string file_text(Rng& rng, const std::vector<std::string>& ids) {
  std::string text;
  // The loop stops at the first pass that reaches 10000 bytes. One pass adds little more than a
  // hundred bytes, so 11000 covers the overshoot without a reallocation.
  text.reserve(11000);
  while (text.size() < 10000) {
    const std::string& a = rng.pick(kWords);
    const std::string& b = rng.pick(kWords);
    text += "    " + a + "_" + b + " = compute_" + b + "(" + a + ", " + std::to_string(rng.below(1000)) + ")\n";
    if (rng.chance(2)) {
      const std::string& id = rng.pick(ids);
      switch (rng.below(5)) {
        case 0: text += "    # implements " + id + ".\n"; break;
        case 1: text += "    // see (" + id + ") and " + rng.pick(ids) + "\n"; break;
        // For ADR-11 this writes "ADR-110 XADR-11 ADR-11_b". A digit, a letter and an underscore
        // are word characters, so none of the three has a word boundary on both sides of ADR-11.
        case 2: text += "    # near miss " + id + "0 X" + id + " " + id + "_b\n"; break;
        case 3: text += "    \"ref\": \"" + id + "\",\n"; break;
        // Keeps the digits but writes the prefix in lower case, so ADR-11 becomes us-11. ripgrep
        // matches case by default, so the other side has to do so too for the sets to agree.
        default: text += "    # lower " + std::string("us-") + id.substr(id.find('-') + 1) + "\n"; break;
      }
    }
  }
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The clock stops before the result is copied into a set, so sorting is not charged to the scan.
Pairs run_ours(const fs::path& root, const std::vector<std::string>& ids, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  const auto found = tovik::audit::scan_codebase_for_ids(root, ids);
  seconds = seconds_since(start);
  return Pairs(found.begin(), found.end());
}

// The time covers starting the process and collecting its output, but not the parsing below.
// Searching "." from inside the tree makes the printed paths relative to it, and --no-config keeps
// a user's ripgrep settings out of the comparison.
Pairs run_rg(const fs::path& root, const fs::path& patterns, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = tovik::util::process::run({"rg", "--fixed-strings", "--word-regexp", "--only-matching",
                                            "--no-heading", "--no-line-number", "--no-config", "--file",
                                            patterns.string(), "."},
                                           {.cwd = root});
  seconds = seconds_since(start);
  // ripgrep exits with 1 when nothing matched, which is a valid empty result here; other non-zero
  // statuses end the benchmark.
  if (r.status != 0 && r.status != 1) {
    std::fprintf(stderr, "rg failed with status %d: %s\n", r.status, r.err.c_str());
    std::exit(2);
  }
  Pairs pairs;
  std::size_t at = 0;
  while (at < r.out.size()) {
    const std::size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    // A last line without a newline runs to the end of the output, and setting the position to the
    // size then ends the loop.
    at = end == std::string::npos ? r.out.size() : end + 1;
    // Ids hold no colon, so the last one separates path from id: "./pkg0/mod0/f0.py:US-10" becomes
    // the pair (pkg0/mod0/f0.py, US-10). An id cited several times in one file collapses to one
    // pair in the set.
    const std::size_t colon = line.rfind(':');
    std::string path = line.substr(0, colon);
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    pairs.emplace(path, line.substr(colon + 1));
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 20000, id_count = 500;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      files = std::stoul(argv[++i]);
    } else if (arg == "--ids" && i + 1 < argc) {
      id_count = std::stoul(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: bench_audit_scan [--files N] [--ids N] [--keep]\n");
      return 0;
    } else {
      std::fprintf(stderr, "usage: bench_audit_scan [--files N] [--ids N] [--keep]\n");
      return 2;
    }
  }
  // Checked before the tree is generated, so a missing tool is reported without writing thousands
  // of files first.
  if (tovik::util::process::run({"rg", "--version"}).status != 0) {
    std::fprintf(stderr, "rg (Debian package ripgrep) is not installed\n");
    return 2;
  }

  // The process id in the name keeps two benchmarks running at once out of each other's tree.
  const fs::path root = fs::temp_directory_path() / ("tovik-audit-scan-" + std::to_string(::getpid()));
  const auto ids = make_ids(id_count);
  // The fixed seed gives the same text on each run with the same options, which keeps timings
  // comparable between runs.
  Rng rng(20261214);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < files; ++i) {
    // Puts 100 files in a folder and ten folders in a package: file 12345 becomes
    // pkg12/mod3/f12345.rs.
    const fs::path dir = root / ("pkg" + std::to_string(i / 1000)) / ("mod" + std::to_string(i / 100 % 10));
    fs::create_directories(dir);
    const std::string text = file_text(rng, ids);
    bytes += text.size();
    tovik::util::fs::write_file(dir / ("f" + std::to_string(i) + kExtensions[i % kExtensions.size()]), text);
  }
  // The id list lies beside the tree, not in it; inside, both searches would read it and report
  // its ids as matches.
  const fs::path patterns = root.string() + ".ids";
  std::string list;
  for (const auto& id : ids) list += id + "\n";
  tovik::util::fs::write_file(patterns, list);

  double ours_s = 0, rg_s = 0, t = 0;
  Pairs ours = run_ours(root, ids, ours_s);
  Pairs theirs = run_rg(root, patterns, rg_s);
  // The searchers take turns, and the second round is used for its time alone. The pairs compared
  // below come from the first round.
  run_ours(root, ids, t);
  ours_s = std::min(ours_s, t);
  run_rg(root, patterns, t);
  rg_s = std::min(rg_s, t);

  const bool agree = ours == theirs;
  std::printf("files=%zu bytes=%zu ids=%zu ours_s=%.3f rg_s=%.3f ratio=%.2f pairs=%zu agree=%s\n", files, bytes,
              ids.size(), ours_s, rg_s, ours_s / rg_s, ours.size(), agree ? "yes" : "no");
  if (!agree) {
    // One counter spans both loops: after 3 pairs found by our side alone, the second loop can
    // print up to 7 more.
    std::size_t shown = 0;
    for (const auto& p : ours) {
      if (!theirs.count(p) && shown++ < 5) std::printf("  only ours: %s %s\n", p.first.c_str(), p.second.c_str());
    }
    for (const auto& p : theirs) {
      if (!ours.count(p) && shown++ < 10) std::printf("  only rg: %s %s\n", p.first.c_str(), p.second.c_str());
    }
  }
  if (!keep) {
    fs::remove_all(root);
    fs::remove(patterns);
  }
  return agree ? 0 : 1;
}
