// Ingests a generated source tree of mixed languages with tovik-ingest's code
// axis and the weight-free embedder, then runs the incremental ingest again
// with nothing changed and with 1% of the files changed, and prints:
//   files_per_s=<n> noop_s=<seconds> one_percent_s=<seconds>
// Goals: the no-op run is dominated by the scan (under 5% of the full run), the
// 1% run stays under 10% of the full run.
//
// Usage: bench_ingest_code_tree [--files N] [--keep]
//   N defaults to 20000; --keep leaves the temporary folder in place.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "scratch_store.h"
#include "silenced_run.h"
#include "splitmix_rng.h"
#include "tovik/commands/ingest/frame.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace {

namespace fs = std::filesystem;

using tovik::bench::Rng;

const std::vector<std::string> kWords = {"order", "cart",    "price",  "total", "discount", "tax",    "shipping",
                                         "user",  "session", "token",  "cache", "request",  "result", "payment",
                                         "event", "handler", "config", "item",  "count",    "status"};

std::string word(Rng& rng) { return rng.pick(kWords); }

// One function or method in the style of `ext`, about 200-400 bytes.
std::string unit(Rng& rng, const std::string& ext, int index) {
  const std::string name = word(rng) + "_" + word(rng) + std::to_string(index);
  const std::string a = word(rng), b = word(rng);
  if (ext == ".py") {
    return "def " + name + "(" + a + ", " + b + "):\n    \"\"\"Combine the " + a + " with the " + b +
           ".\"\"\"\n    if not " + a + ":\n        return None\n    return {\"" + a + "\": " + a + ", \"" + b +
           "\": " + b + ", \"n\": " + std::to_string(rng.below(1000)) + "}\n\n\n";
  }
  if (ext == ".cs" || ext == ".java") {
    return "    public int " + name + "(int " + a + ", int " + b + ")\n    {\n        // Adds the " + a + " to the " +
           b + ".\n        if (" + a + " < 0) { return " + b + "; }\n        return " + a + " + " + b + " * " +
           std::to_string(rng.below(100)) + ";\n    }\n\n";
  }
  if (ext == ".css") {
    return "." + name + " {\n  margin: " + std::to_string(rng.below(40)) + "px;\n  color: #" +
           std::to_string(100000 + rng.below(899999)) + ";\n}\n\n";
  }
  if (ext == ".html" || ext == ".vue") {
    return "<section class=\"" + name + "\">\n  <h2>" + a + " " + b + "</h2>\n  <p>{{ " + a + "." + b +
           " }}</p>\n</section>\n";
  }
  return "export function " + name + "(" + a + ": number, " + b + ": number): number {\n  // Scale the " + a +
         " by the " + b + ".\n  if (" + a + " < 0) return " + b + ";\n  return " + a + " * " + b + " + " +
         std::to_string(rng.below(100)) + ";\n}\n\n";
}

// A file of 1 to ~40 units (median a few KB), with a header and imports.
std::string source_file(Rng& rng, const std::string& ext, std::size_t index) {
  std::string text;
  if (ext == ".py") {
    text = "\"\"\"Module " + std::to_string(index) + ": " + word(rng) + " helpers.\"\"\"\n\nfrom .m" +
           std::to_string(rng.below(50)) + " import " + word(rng) + "\n\n";
  } else if (ext == ".cs") {
    text = "using System;\n\nnamespace Shop." + word(rng) + "\n{\npublic class C" + std::to_string(index) + "\n{\n";
  } else if (ext == ".java") {
    text = "package shop." + word(rng) + ";\n\npublic class C" + std::to_string(index) + " {\n";
  } else if (ext == ".ts" || ext == ".tsx" || ext == ".js") {
    text = "import { " + word(rng) + " } from './m" + std::to_string(rng.below(50)) + "';\n\n";
  }
  const std::size_t units = 1 + rng.below(8) + (rng.below(10) == 0 ? rng.below(32) : 0);
  for (std::size_t u = 0; u < units; ++u) text += unit(rng, ext, static_cast<int>(u));
  if (ext == ".cs") text += "}\n}\n";
  if (ext == ".java") text += "}\n";
  return text;
}

std::vector<fs::path> generate_tree(const fs::path& root, std::size_t files) {
  const std::vector<std::string> exts = {".py", ".py", ".py",   ".ts",  ".ts",   ".tsx", ".js",
                                         ".cs", ".cs", ".java", ".css", ".html", ".vue"};
  Rng rng(20240501);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string ext = rng.pick(exts);
    const fs::path rel = fs::path("pkg" + std::to_string(i / 400)) / ("mod" + std::to_string((i / 40) % 10)) /
                         ("m" + std::to_string(i % 40) + ext);
    const fs::path path = root / rel;
    fs::create_directories(path.parent_path());
    tovik::util::fs::atomic_write(path, source_file(rng, ext, i));
    paths.push_back(path);
  }
  return paths;
}

// Runs tovik-ingest's code axis in this process with its output silenced.
double timed_ingest(const fs::path& tree) {
  return tovik::bench::timed_silently("tovik-ingest code", [&] {
    return tovik::cli::main({"code", "--path", tree.string(), "--project", "bench"});
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 20000;
  bool keep = false;
  if (const auto stop =
          tovik::bench::parse_sizes(argc, argv, {{"--files", &files}}, keep, "bench_ingest_code_tree [--files N] [--keep]")) {
    return *stop;
  }
  const tovik::bench::ScratchHome scratch(keep);
  const fs::path root = scratch.path();

  const fs::path tree = root / "tree";
  const std::vector<fs::path> paths = generate_tree(tree, files);
  const double full_s = timed_ingest(tree);
  const double noop_s = timed_ingest(tree);
  for (std::size_t i = 0; i < paths.size(); i += 100) {
    tovik::util::fs::atomic_write(paths[i], tovik::util::fs::read_file(paths[i]) + "\n// touched\n");
  }
  const double one_percent_s = timed_ingest(tree);

  std::printf("files_per_s=%.1f noop_s=%.3f one_percent_s=%.3f\n", static_cast<double>(files) / full_s, noop_s,
              one_percent_s);
  std::fflush(stdout);
  std::fprintf(stderr, "full_s=%.3f noop_share=%.2f%% one_percent_share=%.2f%%\n", full_s, 100.0 * noop_s / full_s,
               100.0 * one_percent_s / full_s);
  return 0;
}
