// Counts the cl100k_base tokens of the same ~20 MB of generated prose and code
// with our encoder and with the gpt-tokenizer package under Node, one thread
// each, and prints whether the counts agree and our throughput over theirs:
//   tokens_equal=<true|false> speed_ratio=<ours/js>
//
// Usage: bench_tokenizer_vs_js [--mb N] [--js-package DIR]
//   DIR defaults to <deps dir>/node/node_modules/gpt-tokenizer.

#include "tovik/infer/cl100k.h"
#include "tovik/infer/deps_dir.h"

#include "tovik/util/process.h"
#include "splitmix_rng.h"
#include "usage.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tovik::infer::Cl100kEncoding;

// Used both for our timing loop in main and as the third argument of the Node script, so the two
// minima are taken over equally many runs.
constexpr int kTimedRuns = 3;
// The script splits the corpus file on the same character. The generators below emit no control
// characters except newline and tab, so the pieces Node counts are exactly the documents we count.
constexpr char kDocumentSeparator = '\x1e';

// The Node side: the same documents, the same count, best of the same number of runs.
constexpr const char* kJsCounter = R"JS(
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
const [pkg, corpus, runs] = process.argv.slice(2);
const { countTokens } = await import(pathToFileURL(pkg + '/esm/encoding/cl100k_base.js').href);
const documents = readFileSync(corpus, 'utf8').split('\x1e');
const countAll = () => documents.reduce((sum, d) => sum + countTokens(d), 0);
countAll();
let best = Infinity, tokens = 0;
for (let i = 0; i < Number(runs); i++) {
  const start = process.hrtime.bigint();
  tokens = countAll();
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
}
console.log(`${tokens} ${best}`);
)JS";

using tovik::bench::Rng;

// Plain ASCII words come first, then names with capitals, digits or a hyphen, then accented Latin
// and other scripts, so multi-byte UTF-8 is part of the load. Picks are by index, so adding,
// removing or reordering entries changes the whole corpus for the fixed seed.
const std::vector<std::string> kWords = {
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "with", "was", "on", "be", "by",
    "this", "are", "from", "or", "have", "an", "they", "which", "one", "you", "were", "all", "we", "when",
    "there", "can", "been", "has", "more", "if", "will", "would", "about", "into", "than", "them", "these",
    "system", "memory", "service", "project", "agent", "query", "index", "vector", "document", "chunk",
    "token", "embedding", "retrieval", "specification", "requirement", "architecture", "decision", "record",
    "deployment", "pipeline", "configuration", "environment", "collection", "repository", "function",
    "interface", "component", "behaviour", "failure", "recovery", "throughput", "latency", "snapshot",
    "workflow", "scheduler", "boundary", "contract", "release", "migration", "schema", "partition",
    "consistency", "transaction", "incremental", "manifest", "ingestion", "reranker", "translation",
    "organisational", "knowledge", "developer", "reviewer", "customer", "invoice", "payment", "account",
    "authentication", "authorization", "grant", "tenant", "quickly", "carefully", "rarely", "never",
    "always", "because", "however", "therefore", "although", "while", "before", "after", "during",
    "Kubernetes", "PostgreSQL", "OAuth", "JSON", "HTTP", "API", "SDK", "CLI", "UTF-8", "v2", "RFC",
    "déjà", "naïve", "façade", "über", "straße", "Größe", "niño", "año", "café", "résumé", "coöperate",
    "данные", "память", "поиск", "система", "数据", "检索", "向量", "記憶", "検索", "データ", "데이터",
    "검색", "ανάκτηση", "μνήμη", "בדיקה", "بيانات", "ข้อมูล", "dữ", "liệu", "çalışma", "żółw"};

// Several entries are more than one code point, such as the flag and the joined figure, so they
// exercise longer byte sequences than a single character does.
const std::vector<std::string> kEmoji = {"🚀", "✅", "⚠️", "🔥", "📦", "🇩🇪", "👩‍💻", "😊"};

// Joins 4 to 21 picked words and adds punctuation, code quotes, contractions and numbers with
// small percentages. Every draw advances the shared generator, so adding or moving one changes all
// text produced after it.
std::string sentence(Rng& rng) {
  std::string s;
  const std::size_t n = 4 + rng.below(18);
  for (std::size_t i = 0; i < n; ++i) {
    std::string w = rng.pick(kWords);
    // Only ASCII lower case is raised, by the fixed distance of 32 ('t' 116 becomes 'T' 84); a
    // word starting with a multi-byte character stays as it is. This must precede the backtick
    // step, after which w[0] may no longer be a letter.
    if (i == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
    if (i > 0) s += ' ';
    if (rng.chance(3)) w = "`" + w + "`";
    if (rng.chance(3)) w += std::vector<std::string>{"'s", "'ll", "'re", "n't", "'d"}[rng.below(5)];
    s += w;
    // The braces build all five suffixes before one is chosen, so the number in parentheses is
    // drawn even when a comma is appended.
    if (rng.chance(6)) s += std::vector<std::string>{",", ";", ":", " —", " (" + std::to_string(rng.below(2000)) + ")"}[rng.below(5)];
    if (rng.chance(2)) s += " " + std::to_string(rng.below(100000)) + (rng.chance(50) ? "%" : " ms");
  }
  // The full stop fills three of the seven slots, which makes it the commonest ending; one slot in
  // seven adds an emoji after the stop.
  s += std::vector<std::string>{".", ".", ".", "?", "!", "…", ". " + rng.pick(kEmoji)}[rng.below(7)];
  return s;
}

// Starts with a title and appends Markdown blocks until the size is reached. The size is tested
// only between blocks, so a document ends on a whole block and can exceed the target in bytes.
std::string prose_document(Rng& rng, std::size_t target) {
  std::string doc = "# " + sentence(rng) + "\n\n";
  while (doc.size() < target) {
    switch (rng.below(10)) {
      case 0:
        doc += "## " + sentence(rng) + "\n\n";
        break;
      case 1:
        // The count is drawn once in the loop header, giving 2 to 6 list items.
        for (std::size_t i = 0, n = 2 + rng.below(5); i < n; ++i) doc += "- " + sentence(rng) + "\n";
        doc += "\n";
        break;
      case 2:
        doc += "| key | value |\n|---|---|\n| " + rng.pick(kWords) + " | " + std::to_string(rng.below(1u << 20)) +
               " |\n\n";
        break;
      // Seven of the ten values land here, so ordinary paragraphs dominate.
      default:
        for (std::size_t i = 0, n = 1 + rng.below(6); i < n; ++i) doc += sentence(rng) + " ";
        // At least one sentence was appended, so the last character is the space after it; it
        // becomes the line end, and the next newline makes the blank line between paragraphs.
        doc.back() = '\n';
        doc += "\n";
    }
  }
  return doc;
}

// Joins one to three words in camel or snake case, so "query" and "index" give queryIndex or
// query_index. The style is drawn once for each identifier, so one document mixes both.
std::string identifier(Rng& rng) {
  std::string id;
  const bool camel = rng.chance(50);
  for (std::size_t i = 0, n = 1 + rng.below(3); i < n; ++i) {
    std::string w = rng.pick(kWords);
    // Words that begin with a multi-byte character or contain a hyphen, such as "UTF-8", become
    // "item". Only the first byte is tested, so "café" stays. The cast matters because char may be
    // signed, and then no byte would compare as 0x80 or above.
    if (static_cast<unsigned char>(w[0]) >= 0x80 || w.find_first_of("-`") != std::string::npos) w = "item";
    if (i > 0) {
      if (camel && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
      if (!camel) id += '_';
    }
    id += w;
  }
  return id;
}

// Appends whole functions in one language style until the target is reached. The text only has to
// look like source to the tokenizers; names such as total in it are never declared.
std::string code_document(Rng& rng, std::size_t target) {
  std::string doc;
  const int style = static_cast<int>(rng.below(3));  // C++-like, Python-like, JavaScript-like
  while (doc.size() < target) {
    const std::string name = identifier(rng);
    const std::string arg = identifier(rng);
    if (style == 1) {
      doc += "def " + name + "(self, " + arg + ", limit=" + std::to_string(rng.below(512)) + "):\n";
      doc += "    \"\"\"" + sentence(rng) + "\"\"\"\n";
      for (std::size_t i = 0, n = 2 + rng.below(8); i < n; ++i) {
        // Indents by 4, 8 or 12 spaces at random, which gives the encoders whitespace runs of
        // different lengths.
        doc += std::string(4 + 4 * rng.below(3), ' ');
        doc += rng.chance(30) ? "if " + arg + "[" + std::to_string(i) + "] >= 0x" + std::to_string(rng.below(0xFFFF)) + ":\n"
                              : identifier(rng) + " = self." + identifier(rng) + "(" + arg + ", \"" + rng.pick(kWords) + "\")\n";
      }
      doc += "    return " + arg + "\n\n";
    } else {
      doc += (style == 0 ? "static int " : "export function ") + name + "(" + (style == 0 ? "const std::string& " : "") +
             arg + ") {\n";
      if (rng.chance(40)) doc += "  // " + sentence(rng) + "\n";
      for (std::size_t i = 0, n = 2 + rng.below(8); i < n; ++i) {
        // One line in five is indented with a tab, the rest with 2, 4 or 6 spaces.
        doc += rng.chance(20) ? "\t" : std::string(2 + 2 * rng.below(3), ' ');
        switch (rng.below(4)) {
          case 0:
            doc += "for (int i = 0; i < " + arg + ".size(); ++i) { total += i * " + std::to_string(rng.below(97)) + "; }\n";
            break;
          case 1:
            doc += (style == 0 ? "auto " : "const ") + identifier(rng) + " = " + identifier(rng) + "->" + identifier(rng) +
                   "(\"" + sentence(rng) + "\");\n";
            break;
          case 2:
            doc += "if (" + arg + " != nullptr && " + identifier(rng) + "[" + std::to_string(rng.below(64)) +
                   "] == '" + static_cast<char>('a' + rng.below(26)) + "') return -1;\n";
            break;
          default:
            // Values run up to 1073741823, so long digit runs occur here, unlike the short numbers
            // in the other statements.
            doc += identifier(rng) + " += " + std::to_string(rng.below(1u << 30)) + "; /* " + rng.pick(kWords) + " */\n";
        }
      }
      doc += "  return 0;\n}\n\n";
    }
  }
  return doc;
}

// One generator with a fixed seed feeds all documents, so a given size yields the same corpus on
// each run, and a smaller corpus is a prefix of a larger one. The total passes the requested size
// by at most part of the last document.
std::vector<std::string> make_corpus(std::size_t bytes) {
  Rng rng(20240611);
  std::vector<std::string> docs;
  std::size_t total = 0;
  while (total < bytes) {
    // Targets range from 1000 to 20999 bytes.
    const std::size_t target = 1000 + rng.below(20000);
    docs.push_back(rng.chance(50) ? prose_document(rng, target) : code_document(rng, target));
    total += docs.back().size();
  }
  return docs;
}

}  // namespace

// Checks the prerequisites, writes the corpus and script to a temporary directory, times our
// encoder, then runs Node. Exit status is 0 for equal counts, 1 for a mismatch or failure and 2
// for an unknown option.
int main(int argc, char** argv) {
  if (tovik::bench::asked_for_help(argc, argv, "bench_tokenizer_vs_js [--mb N] [--js-package DIR]")) return 0;
  std::size_t megabytes = 20;
  fs::path js_package = tovik::infer::deps_dir() / "node" / "node_modules" / "gpt-tokenizer";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--mb") {
      megabytes = static_cast<std::size_t>(std::stoul(argv[i + 1]));
    } else if (opt == "--js-package") {
      js_package = argv[i + 1];
    } else {
      std::cerr << "usage: bench_tokenizer_vs_js [--mb N] [--js-package DIR]\n";
      return 2;
    }
  }

  std::shared_ptr<const Cl100kEncoding> encoding;
  try {
    encoding = Cl100kEncoding::shared();
  } catch (const std::exception& e) {
    std::cerr << "bench_tokenizer_vs_js: " << e.what() << "\n";
    return 1;
  }
  // Tested before the corpus is generated, so a missing package is reported without that wait.
  if (!fs::exists(js_package / "package.json")) {
    std::cerr << "bench_tokenizer_vs_js: gpt-tokenizer not found at " << js_package << " (run scripts/setup)\n";
    return 1;
  }

  // The shift turns mebibytes into bytes: 20 becomes 20971520.
  const std::vector<std::string> docs = make_corpus(megabytes << 20);
  std::size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();

  // The process id keeps simultaneous runs in separate directories.
  const fs::path dir = fs::temp_directory_path() / ("tovik-bench-tok-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    // The enclosing block closes the stream, which flushes the corpus to disk before Node opens
    // it. Binary mode keeps the bytes identical to those we count.
    std::ofstream corpus(dir / "corpus.txt", std::ios::binary);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (i > 0) corpus << kDocumentSeparator;
      corpus << docs[i];
    }
    std::ofstream(dir / "count.mjs") << kJsCounter;
  }

  auto count_all = [&] {
    std::size_t tokens = 0;
    for (const auto& d : docs) tokens += encoding->count_tokens(d);
    return tokens;
  };
  count_all();  // warm-up, as the Node side does
  // Larger than any real run, so the first measurement always replaces it.
  double ours_seconds = 1e300;
  std::size_t ours_tokens = 0;
  for (int run = 0; run < kTimedRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    ours_tokens = count_all();
    ours_seconds = std::min(ours_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  // The arguments follow the order the script destructures: package, corpus, runs. Node starts
  // only after our timing has ended, so the sides do not compete for the processor.
  const auto js = tovik::util::process::run({"node", (dir / "count.mjs").string(), js_package.string(),
                                             (dir / "corpus.txt").string(), std::to_string(kTimedRuns)});
  // Removed before the status is examined, so the failure returns below leave no files behind.
  fs::remove_all(dir);
  if (js.status != 0) {
    std::cerr << "bench_tokenizer_vs_js: the Node counter failed (status " << js.status << "): " << js.error
              << js.err << "\n";
    return 1;
  }
  std::size_t js_tokens = 0;
  double js_seconds = 0;
  // The script prints the count and the seconds separated by a space. If either cannot be read,
  // js_seconds stays 0 and the check below rejects the output.
  std::istringstream(js.out) >> js_tokens >> js_seconds;
  if (js_seconds <= 0) {
    std::cerr << "bench_tokenizer_vs_js: unexpected Node output: " << js.out << "\n";
    return 1;
  }

  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("corpus: %.1f MB in %zu documents\n", mb, docs.size());
  std::printf("ours: %zu tokens in %.3f s (%.1f MB/s)\n", ours_tokens, ours_seconds, mb / ours_seconds);
  std::printf("js:   %zu tokens in %.3f s (%.1f MB/s)\n", js_tokens, js_seconds, mb / js_seconds);
  // Their time over ours: 3.0 s against 1.5 s prints 2.00, so above 1 means we are faster.
  std::printf("tokens_equal=%s speed_ratio=%.2f\n", ours_tokens == js_tokens ? "true" : "false",
              js_seconds / ours_seconds);
  return ours_tokens == js_tokens ? 0 : 1;
}
