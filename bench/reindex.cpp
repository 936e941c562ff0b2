// Re-embeds a collection of about 20 000 chunks with tovik-admin reindex and
// the weight-free embedder, against a fresh tovik-ingest --full of the same
// spec sources in the same run, and prints:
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
#include <string>
#include <vector>

#include "bench_setup.h"
#include "silenced_run.h"
#include "splitmix_rng.h"
#include "tovik/admin/frame.h"
#include "tovik/cli/frame.h"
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
  tovik::bench::parse_options(argc, argv, {{"--docs", &docs}, {"--words", &words}}, keep,
                              "bench_reindex [--docs N] [--words W] [--keep]");
  const fs::path root = tovik::bench::make_private_home();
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
  const double ingest_s = tovik::bench::timed_silently("tovik-ingest specs --full", [&] {
    return tovik::cli::main({"specs", "--path", specs.string(), "--project", "bench", "--full", "--yes"});
  });
  const auto chunks = tovik::stores::LanceStore(root / "home" / "data", "001_dev_specs", tovik::stores::open_only)
                          .count_rows();
  const double reindex_s = tovik::bench::timed_silently("tovik-admin reindex", [&] {
    return tovik::admin::main({"reindex", "--project", "bench", "--force"});
  });

  std::printf("chunks=%lld ratio=%.2f\n", static_cast<long long>(chunks), reindex_s / ingest_s);
  std::fflush(stdout);
  std::fprintf(stderr, "ingest_s=%.3f reindex_s=%.3f docs=%zu\n", ingest_s, reindex_s, docs);
  if (!keep) fs::remove_all(root);
  return 0;
}
