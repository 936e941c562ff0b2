// Re-embeds a collection of about 20 000 chunks with tovik-admin reindex and
// the weight-free embedder, against a fresh tovik-ingest --full of the same
// staged spec sources in the same run (both read the staging tree that
// tovik-convert filled first, untimed), and prints:
//   chunks=<n> ratio=<reindex seconds / ingest seconds>
// Goal: ratio <= 1.0 (a reindex costs no more than ingesting afresh).
//
// Usage: bench_reindex [--docs N] [--words W] [--keep]
//   N spec files (default 6700) of about W words each (default 700, three
//   chunks); --keep leaves the temporary folder in place.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_store.h"
#include "silenced_run.h"
#include "splitmix_rng.h"
#include "tovik/commands/admin/frame.h"
#include "tovik/commands/ingest/frame.h"
#include "tovik/config/paths.h"
#include "tovik/commands/convert/convert_cli.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace {

namespace fs = std::filesystem;

using tovik::bench::Rng;

const std::vector<std::string> kWords = {
    "order",  "cart",   "price",   "total",   "discount", "tax",     "shipping", "customer", "session", "token",
    "refund", "coupon", "invoice", "payment", "warehouse", "parcel", "address",  "currency", "rounding", "ledger",
    "must",   "should", "when",    "the",     "a",        "is",      "every",    "never",    "before",   "after"};

std::string spec_file(Rng& rng, std::size_t index, std::size_t words) {
  std::string text = "---\nid: US-" + std::to_string(10000 + index) + "\ntitle: " + rng.pick(kWords) + " " +
                     rng.pick(kWords) + " rule " + std::to_string(index) + "\n---\n# Story " + std::to_string(index) +
                     "\n\n";
  for (std::size_t w = 0; w < words; ++w) {
    text += rng.pick(kWords);
    text += (w % 18 == 17) ? ".\n" : " ";
  }
  return text + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t docs = 6700, words = 700;
  bool keep = false;
  if (const auto stop = tovik::bench::parse_sizes(argc, argv, {{"--docs", &docs}, {"--words", &words}}, keep,
                                                  "bench_reindex [--docs N] [--words W] [--keep]")) {
    return *stop;
  }
  const tovik::bench::ScratchHome scratch(keep);
  const fs::path root = scratch.path();
  tovik::util::env::set("TOVIK_PROJECT", "bench");
  const fs::path specs = root / "specs";
  for (const auto* axis : {"SPECS", "BUGS", "DEVOPS", "CODE"}) {
    const fs::path folder = root / tovik::util::text::ascii_lower(axis);
    fs::create_directories(folder);
    tovik::util::env::set(std::string("TOVIK_") + axis + "_SOURCE_DIR", folder.string());
  }

  Rng rng(20261214);
  for (std::size_t i = 0; i < docs; ++i) {
    const fs::path file = specs / ("d" + std::to_string(i / 500)) / ("US-" + std::to_string(i) + ".md");
    fs::create_directories(file.parent_path());
    tovik::util::fs::atomic_write(file, spec_file(rng, i, words));
  }
  // Reindex reads what ingest stored: the staged files of registered sources.
  tovik::bench::timed_silently("tovik-convert", [&] {
    std::ostringstream report;
    return tovik::preingest::convert_main({"--src", specs.string(), "--axis", "specs", "--project", "bench"}, report,
                                          report);
  });
  const fs::path staged = tovik::config::staging_axis_dir("bench", "specs");
  const double ingest_s = tovik::bench::timed_silently("tovik-ingest specs --full", [&] {
    return tovik::cli::main({"specs", "--path", staged.string(), "--project", "bench", "--full", "--yes"});
  });
  const auto chunks = tovik::stores::LanceStore(scratch.store(), "001_dev_specs", tovik::stores::open_only)
                          .count_rows();
  const double reindex_s = tovik::bench::timed_silently("tovik-admin reindex", [&] {
    return tovik::admin::main({"reindex", "--project", "bench", "--force"});
  });

  std::printf("chunks=%lld ratio=%.2f\n", static_cast<long long>(chunks), reindex_s / ingest_s);
  std::fflush(stdout);
  std::fprintf(stderr, "ingest_s=%.3f reindex_s=%.3f docs=%zu\n", ingest_s, reindex_s, docs);
  return 0;
}
