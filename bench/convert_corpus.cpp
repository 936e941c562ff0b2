// Converts a generated corpus of mixed office files into a staging subtree on
// every core, then runs the same converter programs directly on the same files
// in one sequential shell loop, and prints:
//   files=<n> ours_files_per_s=<x> direct_files_per_s=<y> ratio=<ours/direct>
// where ratio is our wall time over the loop's, and the peak resident memory of
// the conversion (this process) and of its largest converter child. Goal:
// ratio <= 0.5. Formats we read in-process (CSV, XLSX, PPTX, mail) cost the
// loop nothing, which favours it.
//
// Usage: bench_convert_corpus [--files N] [--keep]   (N defaults to 200)

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "splitmix_rng.h"
#include "usage.h"
#include "support/office_files.h"
#include "tovik/preingest/staging.h"
#include "tovik/util/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kWords = {"ledger", "invoice", "refund", "checkout", "discount", "latency", "release",
                                         "owner",  "budget",  "region", "failover", "quota",    "cache",   "incident"};

std::string sentence(tovik::bench::Rng& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) s += (i ? " " : "") + rng.pick(kWords);
  return s;
}

void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (tovik::bench::asked_for_help(argc, argv, "bench_convert_corpus [--files N] [--keep]")) return 0;
  int files = 200;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
    if (arg == "--keep") keep = true;
  }
  char pattern[] = "/tmp/tovik-bench-convert-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  const fs::path src = root / "corpus";
  fs::create_directories(src);

  tovik::bench::Rng rng(7);
  const std::vector<fs::path> images = tovik::testing::text_images({"QUARTERLY REPORT 2024", "TOTAL 1200 EUR"}, root / "img");
  const std::string docx = tovik::testing::pandoc_document("# Guide\n\n" + sentence(rng, 80) + "\n", "docx");
  const std::string pptx = tovik::testing::pandoc_document("# Deck\n\n" + sentence(rng, 40) + "\n", "pptx");
  const char* kinds[] = {"pdf", "docx", "html", "csv", "xlsx", "pptx", "eml", "png", "pdf", "html"};
  for (int i = 0; i < files; ++i) {
    const std::string kind = kinds[i % 10];
    const fs::path file = src / ("doc-" + std::to_string(i) + "." + kind);
    if (kind == "pdf") {
      std::vector<std::string> lines;
      for (int l = 0; l < 30; ++l) lines.push_back(sentence(rng, 8));
      write(file, tovik::testing::pdf_of_lines(lines));
    } else if (kind == "docx") {
      write(file, docx);
    } else if (kind == "pptx") {
      write(file, pptx);
    } else if (kind == "html") {
      write(file, "<html><body><h1>" + sentence(rng, 3) + "</h1><p>" + sentence(rng, 200) + "</p></body></html>");
    } else if (kind == "csv") {
      std::string csv = "name,value\n";
      for (int r = 0; r < 50; ++r) csv += rng.pick(kWords) + "," + std::to_string(r) + "\n";
      write(file, csv);
    } else if (kind == "xlsx") {
      write(file, tovik::testing::xlsx_workbook({{"Sheet1", {{"item", "amount"}, {rng.pick(kWords), "12"}}}}));
    } else if (kind == "eml") {
      write(file, tovik::testing::mail_with_attachment(sentence(rng, 4), sentence(rng, 100), "a.txt", "note"));
    } else if (!images.empty()) {
      fs::copy_file(images.front(), file);
    }
  }

  // The cores the converter may use: those this process is pinned to, not the machine's.
  const unsigned cores = tovik::util::process::usable_cores();
  auto start = Clock::now();
  const auto report = tovik::preingest::convert_directory(src, root / "staging" / "k-00000000", {.clean = true});
  const double ours = seconds_since(start);
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);

  // The same programs, one file after the other, from one shell loop.
  const std::string loop =
      "cd '" + src.string() +
      "' && for f in *.pdf; do pdftotext -layout -enc UTF-8 \"$PWD/$f\" - >/dev/null; done"
      " && for f in *.docx; do pandoc --sandbox -f docx -t gfm --wrap=none \"$PWD/$f\" >/dev/null; done"
      " && for f in *.html; do pandoc --sandbox -f html -t gfm --wrap=none \"$PWD/$f\" >/dev/null; done"
      " && for f in *.png; do OMP_THREAD_LIMIT=1 tesseract \"$PWD/$f\" stdout >/dev/null 2>&1; done";
  start = Clock::now();
  const auto direct_run = tovik::util::process::run({"/bin/sh", "-c", loop});
  const double direct = seconds_since(start);

  std::printf(
      "files=%zu ok=%zu ours_s=%.2f direct_s=%.2f ours_files_per_s=%.1f direct_files_per_s=%.1f cores=%u ratio=%.2f "
      "peak_mb=%.0f peak_child_mb=%.0f%s\n",
      report.total(), report.passed(), ours, direct, report.total() / ours, report.total() / direct, cores, ours / direct,
      self.ru_maxrss / 1024.0, children.ru_maxrss / 1024.0, direct_run.status == 0 ? "" : " (direct loop failed)");
  if (!keep) fs::remove_all(root);
  return 0;
}
