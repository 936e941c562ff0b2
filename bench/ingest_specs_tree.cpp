// A large folder of Markdown specs through the real command line: tovik-ingest
// converts it with tovik-convert (its staging tree) and ingests it, then runs
// again with nothing changed and with 1% of the files changed. Prints:
//   files=<n> first_s=<s> noop_s=<s> one_percent_s=<s> noop_share=<%> one_percent_share=<%>
//   first_peak_mb=<MiB> noop_peak_mb=<MiB> one_percent_peak_mb=<MiB>
// where a peak is the largest resident set of the run's processes (tovik-ingest
// or its tovik-convert). Goals: the no-op run under 5% and the 1% run under 10%
// of the first ingest.
//
// Usage: bench_ingest_specs_tree [--files N] [--keep]   (N defaults to 100000)
// Pin it to the cores it may use (taskset -c 0-2 ...): the converter takes one
// thread per core it is given.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "scratch_store.h"
#include "splitmix_rng.h"
#include "tovik/util/fs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kWords = {"ledger", "invoice", "refund",   "checkout", "discount", "latency", "release",
                                         "owner",  "budget",  "region",   "failover", "quota",    "cache",   "incident",
                                         "tenant", "audit",   "schedule", "payment",  "retry",    "webhook"};

// One spec of about 1.5 KB: front matter, a title, four paragraphs.
std::string spec(tovik::bench::Rng& rng, std::size_t index) {
  const std::string n = std::to_string(index);
  std::string text = "---\nid: SPEC-" + n + "\ntitle: Spec " + n + "\nkind: story\nlifecycle: implemented\n---\n# Spec " +
                     n + "\n\n";
  for (int p = 0; p < 4; ++p) {
    for (int w = 0; w < 50; ++w) text += (w ? " " : "") + rng.pick(kWords);
    text += ".\n\n";
  }
  return text;
}

// A plain write: the corpus need not survive a crash, and syncing each of 100 000 files takes minutes.
void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }

std::vector<fs::path> generate(const fs::path& root, std::size_t files) {
  tovik::bench::Rng rng(20240611);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path path = root / ("area" + std::to_string(i / 5000)) / ("group" + std::to_string((i / 250) % 20)) /
                          ("spec-" + std::to_string(i) + ".md");
    fs::create_directories(path.parent_path());
    put(path, spec(rng, i));
    paths.push_back(path);
  }
  return paths;
}

struct Run {
  double seconds;
  long peak_kib;
};

// Runs the command with its output to `log`, waits for it and takes its resource use,
// which includes the children it waited for.
Run run(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::cerr << "cannot run " << argv[0] << "\n";
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << argv[0] << " failed (status " << status << "); see " << log << "\n";
    std::exit(1);
  }
  return {seconds, usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 100000;
  bool keep = false;
  if (const auto stop = tovik::bench::parse_sizes(argc, argv, {{"--files", &files}}, keep,
                                                  "bench_ingest_specs_tree [--files N] [--keep]")) {
    return *stop;
  }
  const tovik::bench::ScratchHome scratch(keep);
  const fs::path root = scratch.path();
  const fs::path tree = root / "specs";
  const std::vector<fs::path> paths = generate(tree, files);
  const std::vector<std::string> ingest = {(fs::path(TOVIK_APPS_DIR) / "tovik-ingest").string(), "specs", "--path",
                                           tree.string(), "--project", "bench", "--yes"};
  const fs::path log = root / "runs.log";
  const Run first = run(ingest, log);
  const Run noop = run(ingest, log);
  for (std::size_t i = 0; i < paths.size(); i += 100) {
    put(paths[i], tovik::util::fs::read_file(paths[i]) + "Changed in the second release.\n");
  }
  const Run one_percent = run(ingest, log);

  std::printf(
      "files=%zu first_s=%.2f noop_s=%.2f one_percent_s=%.2f noop_share=%.1f%% one_percent_share=%.1f%% "
      "first_peak_mb=%.0f noop_peak_mb=%.0f one_percent_peak_mb=%.0f\n",
      files, first.seconds, noop.seconds, one_percent.seconds, 100.0 * noop.seconds / first.seconds,
      100.0 * one_percent.seconds / first.seconds, first.peak_kib / 1024.0, noop.peak_kib / 1024.0,
      one_percent.peak_kib / 1024.0);
  return 0;
}
