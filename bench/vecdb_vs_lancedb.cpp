// Builds the same vector table in our store and in LanceDB (under Node) from
// the same generated 384-dimension vectors and texts, and compares ingest
// time (merge-insert in windows of 512, plus the full-text index) and hybrid
// query latency (vector + text, limit 20, reciprocal-rank fusion) over the
// same queries. One line per size:
//   rows=<n> ingest_ratio=<ours/lancedb> hybrid_p50_ratio=<...> hybrid_p95_ratio=<...> ...
// A ratio below 1 means we are faster.
//
// Usage: bench_vecdb_vs_lancedb [--sizes 10000,100000] [--queries 200] [--node-modules DIR]
//   DIR defaults to <deps dir>/node/node_modules (scripts/setup installs @lancedb/lancedb there).

#include "tovik/infer/deps_dir.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/json.h"
#include "tovik/util/process.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tovik::core::Chunk;
using tovik::core::Vector;

constexpr std::size_t kDimension = 384;
constexpr std::size_t kWindow = 512;
constexpr int kLimit = 20;
constexpr int kWarmupQueries = 5;

// The LanceDB side: the calls the store makes, on the same data, timed the same way.
// The full-text index is built once after all windows (the cheapest schedule for it).
constexpr const char* kNodeSide = R"JS(
const { readFileSync } = require('node:fs');
const { createRequire } = require('node:module');
const [modules, dataDir, rowsArg, dimArg, windowArg, limitArg, warmupArg] = process.argv.slice(2);
const need = createRequire(modules + '/');
const lancedb = need('@lancedb/lancedb');
const arrow = need('apache-arrow');
const rows = Number(rowsArg), dim = Number(dimArg), window = Number(windowArg), limit = Number(limitArg);
const floats = (name) => { const b = readFileSync(dataDir + '/' + name); return new Float32Array(b.buffer, b.byteOffset, b.length / 4); };
const lines = (name) => readFileSync(dataDir + '/' + name, 'utf8').split('\n');
const vectors = floats('vectors.f32'), texts = lines('texts.txt'), metas = lines('metadata.txt');
const queryVectors = floats('queries.f32'), queryTexts = lines('queries.txt');
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
(async () => {
  const schema = new arrow.Schema([
    new arrow.Field('id', new arrow.Utf8(), true),
    new arrow.Field('doc_id', new arrow.Utf8(), true),
    new arrow.Field('text', new arrow.Utf8(), true),
    new arrow.Field('vector', new arrow.FixedSizeList(dim, new arrow.Field('item', new arrow.Float32(), true)), true),
    new arrow.Field('metadata', new arrow.Utf8(), true),
  ]);
  const db = await lancedb.connect(dataDir + '/lancedb');
  const table = await db.createEmptyTable('bench_chunks', schema, { mode: 'create' });
  const batches = [];
  for (let start = 0; start < rows; start += window) {
    const batch = [];
    for (let i = start; i < Math.min(rows, start + window); i++) {
      batch.push({ id: `doc-${i}::chunk-0000`, doc_id: `doc-${i}`, text: texts[i],
                   vector: Array.from(vectors.subarray(i * dim, (i + 1) * dim)), metadata: metas[i] });
    }
    batches.push(batch);
  }
  const ingestStart = process.hrtime.bigint();
  for (const batch of batches) {
    await table.mergeInsert('id').whenMatchedUpdateAll().whenNotMatchedInsertAll().execute(batch);
  }
  await table.createIndex('text', { config: lancedb.Index.fts({ stem: false, removeStopWords: false }), replace: true });
  const ingest = seconds(ingestStart);
  const count = await table.countRows();
  const rrf = await lancedb.rerankers.RRFReranker.create();
  const query = (i) => table.query()
      .nearestTo(Array.from(queryVectors.subarray(i * dim, (i + 1) * dim)))
      .fullTextSearch(queryTexts[i])
      .rerank(rrf)
      .limit(limit)
      .toArray();
  for (let i = 0; i < Number(warmupArg); i++) await query(i);
  const times = [], ids = [];
  for (let i = 0; i < queryTexts.length; i++) {
    const start = process.hrtime.bigint();
    const hits = await query(i);
    times.push(seconds(start) * 1000);
    ids.push(hits.map((h) => h.id));
  }
  console.log(JSON.stringify({ ingest_s: ingest, rows: count, times_ms: times, ids }));
})().catch((e) => { console.error(String(e && e.stack || e)); process.exit(1); });
)JS";

// Text with the word frequencies of natural language: a Zipf law over a
// vocabulary of common English words followed by many rarer made-up words.
class TextSource {
 public:
  explicit TextSource(std::mt19937_64& rng) : rng_(rng) {
    // Frequent English words first (in rough frequency order), then the domain's own.
    const char* common[] = {
        "the", "be", "to", "of", "and", "a", "in", "that", "have", "it", "for", "not", "on", "with", "he",
        "as", "you", "do", "at", "this", "but", "his", "by", "from", "they", "we", "say", "her", "she", "or",
        "an", "will", "my", "one", "all", "would", "there", "their", "what", "so", "up", "out", "if", "about",
        "who", "get", "which", "go", "me", "when", "make", "can", "like", "time", "no", "just", "him", "know",
        "take", "people", "into", "year", "your", "good", "some", "could", "them", "see", "other", "than",
        "then", "now", "look", "only", "come", "its", "over", "think", "also", "back", "after", "use", "two",
        "how", "our", "work", "first", "well", "way", "even", "new", "want", "because", "any", "these",
        "give", "day", "most", "us", "service", "request", "error", "timeout", "retry", "cache", "session",
        "server", "client", "storage", "backup", "restore", "bug", "fix", "root", "cause", "symptom", "test",
        "build", "deploy", "queue", "worker", "latency", "schema", "table", "column", "row", "vector",
        "embedding", "chunk", "ingest", "spec", "story", "epic", "decision", "record", "owner", "tenant",
        "grant", "token", "key", "secret", "config", "setting", "module", "class", "method", "endpoint"};
    for (const char* word : common) words_.emplace_back(word);
    const char* onsets[] = {"b", "c", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z", "br", "st", "tr", "pl", "gr"};
    const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "ea"};
    const char* codas[] = {"", "n", "r", "s", "t", "l", "x", "nd"};
    std::set<std::string> seen(words_.begin(), words_.end());
    while (words_.size() < 20000) {
      std::string word;
      for (std::size_t s = 0, n = 2 + rng_() % 3; s < n; ++s) {
        word += onsets[rng_() % std::size(onsets)];
        word += vowels[rng_() % std::size(vowels)];
      }
      word += codas[rng_() % std::size(codas)];
      if (seen.insert(word).second) words_.push_back(word);
    }
    double total = 0;
    for (std::size_t rank = 1; rank <= words_.size(); ++rank) {
      total += 1.0 / std::pow(static_cast<double>(rank), 1.05);
      cumulative_.push_back(total);
    }
  }

  std::string words(std::size_t count) {
    std::string text;
    std::uniform_real_distribution<double> uniform(0.0, cumulative_.back());
    for (std::size_t i = 0; i < count; ++i) {
      const auto at = std::lower_bound(cumulative_.begin(), cumulative_.end(), uniform(rng_)) - cumulative_.begin();
      if (i) text += (rng_() % 12 == 0) ? ". " : " ";
      text += words_[static_cast<std::size_t>(at)];
    }
    return text;
  }

 private:
  std::mt19937_64& rng_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

struct Dataset {
  std::vector<Vector> vectors;
  std::vector<std::string> texts;
  std::vector<std::string> metadata;  // JSON text of each row's metadata
  std::vector<Vector> query_vectors;
  std::vector<std::string> query_texts;
};

Vector random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  Vector v(kDimension);
  double squares = 0;
  for (auto& x : v) {
    x = normal(rng);
    squares += static_cast<double>(x) * x;
  }
  const auto scale = static_cast<float>(1.0 / std::sqrt(squares));
  for (auto& x : v) x *= scale;
  return v;
}

Dataset make_dataset(std::size_t rows, std::size_t queries) {
  std::mt19937_64 rng(20250611 + rows);
  TextSource source(rng);
  Dataset data;
  for (std::size_t i = 0; i < rows; ++i) {
    data.vectors.push_back(random_unit(rng));
    data.texts.push_back(source.words(100 + rng() % 300));
    nlohmann::ordered_json meta = {{"chunk_index", 0}, {"source", "docs/doc-" + std::to_string(i) + ".md"}};
    data.metadata.push_back(tovik::util::json::dumps(meta));
  }
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (std::size_t q = 0; q < queries; ++q) {
    // Near a stored row, as a question about stored material would be.
    Vector v = data.vectors[rng() % rows];
    for (auto& x : v) x += noise(rng);
    data.query_vectors.push_back(v);
    data.query_texts.push_back(source.words(6 + rng() % 10));  // a question plus keywords
  }
  return data;
}

void write_floats(const fs::path& path, const std::vector<Vector>& vectors) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& v : vectors) out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < lines.size(); ++i) out << (i ? "\n" : "") << lines[i];
}

struct Figures {
  double ingest_s = 0;
  std::vector<double> times_ms;
  std::vector<std::vector<std::string>> ids;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

Figures run_ours(const Dataset& data, const fs::path& dir) {
  tovik::stores::LanceStore store(dir, "bench", static_cast<int>(kDimension));
  std::vector<std::vector<Chunk>> chunk_windows;
  std::vector<std::vector<Vector>> vector_windows;
  for (std::size_t start = 0; start < data.texts.size(); start += kWindow) {
    std::vector<Chunk> chunks;
    std::vector<Vector> vectors;
    for (std::size_t i = start; i < std::min(data.texts.size(), start + kWindow); ++i) {
      const std::string doc = "doc-" + std::to_string(i);
      chunks.push_back(Chunk{doc + "::chunk-0000", doc, data.texts[i],
                             tovik::util::json::loads_ordered(data.metadata[i])});
      vectors.push_back(data.vectors[i]);
    }
    chunk_windows.push_back(std::move(chunks));
    vector_windows.push_back(std::move(vectors));
  }
  Figures figures;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t w = 0; w < chunk_windows.size(); ++w) store.upsert(chunk_windows[w], vector_windows[w]);
  figures.ingest_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (store.count_rows() != static_cast<std::int64_t>(data.texts.size())) throw std::runtime_error("row count differs");

  for (int i = 0; i < kWarmupQueries; ++i) store.hybrid_search(data.query_vectors[static_cast<std::size_t>(i)], data.query_texts[static_cast<std::size_t>(i)], {.k = kLimit});
  for (std::size_t q = 0; q < data.query_texts.size(); ++q) {
    const auto begin = std::chrono::steady_clock::now();
    const auto hits = store.hybrid_search(data.query_vectors[q], data.query_texts[q], {.k = kLimit});
    figures.times_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h.chunk_id);
    figures.ids.push_back(std::move(ids));
  }
  return figures;
}

Figures run_lancedb(const fs::path& dir, const fs::path& modules, std::size_t rows) {
  const auto result = tovik::util::process::run(
      {"node", (dir / "lancedb_side.cjs").string(), modules.string(), dir.string(), std::to_string(rows),
       std::to_string(kDimension), std::to_string(kWindow), std::to_string(kLimit), std::to_string(kWarmupQueries)},
      {.stderr_mode = tovik::util::process::Output::Inherit});
  if (result.status != 0) {
    throw std::runtime_error("the LanceDB side failed (status " + std::to_string(result.status) + ") " + result.error);
  }
  const auto reply = nlohmann::json::parse(result.out);
  if (reply.at("rows").get<std::size_t>() != rows) throw std::runtime_error("LanceDB row count differs");
  Figures figures;
  figures.ingest_s = reply.at("ingest_s").get<double>();
  figures.times_ms = reply.at("times_ms").get<std::vector<double>>();
  figures.ids = reply.at("ids").get<std::vector<std::vector<std::string>>>();
  return figures;
}

// Mean share of our top results that LanceDB also returned: a check that both did the same work.
double overlap(const Figures& ours, const Figures& theirs) {
  double sum = 0;
  for (std::size_t q = 0; q < ours.ids.size(); ++q) {
    const std::set<std::string> other(theirs.ids[q].begin(), theirs.ids[q].end());
    std::size_t shared = 0;
    for (const auto& id : ours.ids[q]) shared += other.count(id);
    sum += ours.ids[q].empty() ? 1.0 : static_cast<double>(shared) / static_cast<double>(ours.ids[q].size());
  }
  return ours.ids.empty() ? 0.0 : sum / static_cast<double>(ours.ids.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {10'000, 100'000};
  std::size_t queries = 200;
  fs::path modules = tovik::infer::deps_dir() / "node" / "node_modules";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--sizes") {
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoul(item));
    } else if (opt == "--queries") {
      queries = std::stoul(argv[i + 1]);
    } else if (opt == "--node-modules") {
      modules = argv[i + 1];
    } else {
      std::cerr << "usage: bench_vecdb_vs_lancedb [--sizes N,M] [--queries N] [--node-modules DIR]\n";
      return 2;
    }
  }
  if (argc % 2 == 0 || queries < static_cast<std::size_t>(kWarmupQueries)) {
    std::cerr << "usage: bench_vecdb_vs_lancedb [--sizes N,M] [--queries N>=5] [--node-modules DIR]\n";
    return 2;
  }
  if (!fs::exists(modules / "@lancedb" / "lancedb" / "package.json")) {
    std::cerr << "bench_vecdb_vs_lancedb: @lancedb/lancedb not found under " << modules << " (run scripts/setup)\n";
    return 1;
  }

  for (const std::size_t rows : sizes) {
    const fs::path dir = fs::temp_directory_path() / ("tovik-bench-vecdb-" + std::to_string(getpid()) + "-" + std::to_string(rows));
    fs::create_directories(dir);
    try {
      std::cerr << "rows=" << rows << ": generating data\n";
      const Dataset data = make_dataset(rows, queries);
      write_floats(dir / "vectors.f32", data.vectors);
      write_lines(dir / "texts.txt", data.texts);
      write_lines(dir / "metadata.txt", data.metadata);
      write_floats(dir / "queries.f32", data.query_vectors);
      write_lines(dir / "queries.txt", data.query_texts);
      std::ofstream(dir / "lancedb_side.cjs") << kNodeSide;

      std::cerr << "rows=" << rows << ": our store\n";
      const Figures ours = run_ours(data, dir / "ours");
      std::cerr << "rows=" << rows << ": LanceDB\n";
      const Figures theirs = run_lancedb(dir, modules, rows);
      fs::remove_all(dir);

      const double our_p50 = percentile(ours.times_ms, 0.50), their_p50 = percentile(theirs.times_ms, 0.50);
      const double our_p95 = percentile(ours.times_ms, 0.95), their_p95 = percentile(theirs.times_ms, 0.95);
      std::printf(
          "rows=%zu ingest_ratio=%.3f hybrid_p50_ratio=%.3f hybrid_p95_ratio=%.3f"
          " ours_ingest_s=%.2f lancedb_ingest_s=%.2f ours_p50_ms=%.2f lancedb_p50_ms=%.2f"
          " ours_p95_ms=%.2f lancedb_p95_ms=%.2f top20_overlap=%.2f\n",
          rows, ours.ingest_s / theirs.ingest_s, our_p50 / their_p50, our_p95 / their_p95, ours.ingest_s,
          theirs.ingest_s, our_p50, their_p50, our_p95, their_p95, overlap(ours, theirs));
      std::fflush(stdout);
    } catch (const std::exception& error) {
      fs::remove_all(dir);
      std::cerr << "bench_vecdb_vs_lancedb: " << error.what() << "\n";
      return 1;
    }
  }
  return 0;
}
