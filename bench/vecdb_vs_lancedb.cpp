// Builds the same vector table in our store and in LanceDB (under Node) from
// the same generated 384-dimension vectors and texts, and compares ingest
// time (merge-insert in windows of 512, plus the full-text index), then, in
// a fresh process per side on the reopened store, the time from process
// start to the first hybrid answer (cold start), hybrid query latency
// (vector + text, limit 20, reciprocal-rank fusion) over the same queries,
// and the peak resident memory of that query process (and its private part,
// mapped files shared through the page cache left out). One line per size:
//   rows=<n> ingest_ratio=<ours/lancedb> hybrid_p50_ratio=<...> hybrid_p95_ratio=<...>
//   cold_ratio=<...> rss_ratio=<...> ...
// A ratio below 1 means we are faster (or smaller). Rows are generated
// straight to files and both sides read them window by window, so a million
// rows fit in memory.
//
// Usage: bench_vecdb_vs_lancedb [--sizes 10000,100000] [--queries 200] [--node-modules DIR]
//   DIR defaults to <deps dir>/node/node_modules (scripts/setup installs @lancedb/lancedb there).

#include "tovik/infer/deps_dir.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/json.h"
#include "tovik/util/process.h"
#include "usage.h"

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

// Also passed to the Node script and to our store. One stored vector takes 384 * 4 = 1536 bytes in
// the .f32 files.
constexpr std::size_t kDimension = 384;
// Rows in one upsert or merge-insert on both sides. 10000 rows make 19 full windows and a last one
// of 272.
constexpr std::size_t kWindow = 512;
constexpr int kLimit = 20;
// Untimed queries run after the cold one. Both sides index that many queries directly, which is
// why main refuses a smaller query count.
constexpr int kWarmupQueries = 5;

// The LanceDB side: the calls the store makes, on the same data, timed the same way.
// The full-text index is built once after all windows (the cheapest schedule for it).
constexpr const char* kNodeSide = R"JS(
const fs = require('node:fs');
const readline = require('node:readline');
const { createRequire } = require('node:module');
const [mode, modules, dataDir, rowsArg, dimArg, windowArg, limitArg, warmupArg] = process.argv.slice(2);
const need = createRequire(modules + '/');
const lancedb = need('@lancedb/lancedb');
const arrow = need('apache-arrow');
const rows = Number(rowsArg), dim = Number(dimArg), window = Number(windowArg), limit = Number(limitArg);
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
// Lines of a text file one at a time, never the whole file as one string.
const lineReader = (name) => readline.createInterface({ input: fs.createReadStream(dataDir + '/' + name), crlfDelay: Infinity })[Symbol.asyncIterator]();
const floatsAt = (fd, index, count) => {
  const bytes = Buffer.alloc(count * 4);
  fs.readSync(fd, bytes, 0, bytes.length, index * 4);
  return new Float32Array(bytes.buffer, bytes.byteOffset, count);
};
async function ingest() {
  const schema = new arrow.Schema([
    new arrow.Field('id', new arrow.Utf8(), true),
    new arrow.Field('doc_id', new arrow.Utf8(), true),
    new arrow.Field('text', new arrow.Utf8(), true),
    new arrow.Field('vector', new arrow.FixedSizeList(dim, new arrow.Field('item', new arrow.Float32(), true)), true),
    new arrow.Field('metadata', new arrow.Utf8(), true),
  ]);
  const db = await lancedb.connect(dataDir + '/lancedb');
  const table = await db.createEmptyTable('bench_chunks', schema, { mode: 'create' });
  const texts = lineReader('texts.txt'), metas = lineReader('metadata.txt');
  const vectorFd = fs.openSync(dataDir + '/vectors.f32', 'r');
  let ingest = 0;
  for (let start = 0; start < rows; start += window) {
    const end = Math.min(rows, start + window);
    const vectors = floatsAt(vectorFd, start * dim, (end - start) * dim);
    const batch = [];
    for (let i = start; i < end; i++) {
      const text = (await texts.next()).value, meta = (await metas.next()).value;
      batch.push({ id: `doc-${i}::chunk-0000`, doc_id: `doc-${i}`, text,
                   vector: Array.from(vectors.subarray((i - start) * dim, (i - start + 1) * dim)), metadata: meta });
    }
    const begin = process.hrtime.bigint();
    await table.mergeInsert('id').whenMatchedUpdateAll().whenNotMatchedInsertAll().execute(batch);
    ingest += seconds(begin);
  }
  const begin = process.hrtime.bigint();
  await table.createIndex('text', { config: lancedb.Index.fts({ stem: false, removeStopWords: false }), replace: true });
  ingest += seconds(begin);
  fs.closeSync(vectorFd);
  console.log(JSON.stringify({ ingest_s: ingest, rows: await table.countRows() }));
}
async function query() {
  // A fresh process on the reopened store: the first answer is timed from process start.
  const queryTexts = fs.readFileSync(dataDir + '/queries.txt', 'utf8').split('\n');
  const queryFd = fs.openSync(dataDir + '/queries.f32', 'r');
  const queryVectors = floatsAt(queryFd, 0, queryTexts.length * dim);
  const db = await lancedb.connect(dataDir + '/lancedb');
  const table = await db.openTable('bench_chunks');
  const rrf = await lancedb.rerankers.RRFReranker.create();
  const run = (i) => table.query()
      .nearestTo(Array.from(queryVectors.subarray(i * dim, (i + 1) * dim)))
      .fullTextSearch(queryTexts[i])
      .rerank(rrf)
      .limit(limit)
      .toArray();
  await run(0);
  const cold = performance.now() / 1000;
  for (let i = 0; i < Number(warmupArg); i++) await run(i);
  const times = [], ids = [];
  for (let i = 0; i < queryTexts.length; i++) {
    const start = process.hrtime.bigint();
    const hits = await run(i);
    times.push(seconds(start) * 1000);
    ids.push(hits.map((h) => h.id));
  }
  // VmHWM: this program's own peak (maxRSS would count the parent's memory it was forked from).
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const mib = (key) => Number(new RegExp(key + ':\\s+(\\d+)').exec(status)[1]) / 1024;
  console.log(JSON.stringify({ cold_s: cold, peak_rss_mib: mib('VmHWM'), private_mib: mib('RssAnon'), times_ms: times, ids }));
}
(mode === 'ingest' ? ingest() : query()).catch((e) => { console.error(String(e && e.stack || e)); process.exit(1); });
)JS";

// Text with the word frequencies of natural language: a Zipf law over a
// vocabulary of common English words followed by many rarer made-up words.
class TextSource {
 public:
  // Builds a vocabulary of 20000 words and the running sum of their Zipf weights. The generator is
  // held by reference and shared with the caller, so building the vocabulary also shifts every
  // number the caller draws afterwards.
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
    // Starts with the common words, so a made-up word that equals one of them, or an earlier
    // made-up one, is dropped and another is drawn.
    std::set<std::string> seen(words_.begin(), words_.end());
    while (words_.size() < 20000) {
      std::string word;
      // Two to four syllables of onset and vowel, then one coda that may be empty: "b"+"a",
      // "st"+"ou" and "n" give "bastoun".
      for (std::size_t s = 0, n = 2 + rng_() % 3; s < n; ++s) {
        word += onsets[rng_() % std::size(onsets)];
        word += vowels[rng_() % std::size(vowels)];
      }
      word += codas[rng_() % std::size(codas)];
      if (seen.insert(word).second) words_.push_back(word);
    }
    double total = 0;
    for (std::size_t rank = 1; rank <= words_.size(); ++rank) {
      // A word's weight is 1 / rank^1.05, so the first has 1.0 and the second about 0.483, and the
      // running sums start 1.0, 1.483. Position in words_ is therefore what decides how frequent a
      // word is.
      total += 1.0 / std::pow(static_cast<double>(rank), 1.05);
      cumulative_.push_back(total);
    }
  }

  // Returns count words drawn by their Zipf weight, or an empty string for zero. The text never
  // contains a newline, which the dataset files need because they hold one text per line.
  std::string words(std::size_t count) {
    std::string text;
    std::uniform_real_distribution<double> uniform(0.0, cumulative_.back());
    for (std::size_t i = 0; i < count; ++i) {
      // Inverts the cumulative sums: a draw of 1.2 lies above 1.0 and below 1.483, so it selects
      // index 1, "be". Draws stay below the last sum, so the search always finds an entry.
      const auto at = std::lower_bound(cumulative_.begin(), cumulative_.end(), uniform(rng_)) - cumulative_.begin();
      // About one gap in twelve ends a sentence; the others are plain spaces.
      if (i) text += (rng_() % 12 == 0) ? ". " : " ";
      text += words_[static_cast<std::size_t>(at)];
    }
    return text;
  }

 private:
  // Not owned; the generator must outlive this object.
  std::mt19937_64& rng_;
  std::vector<std::string> words_;
  // Parallel to words_ and strictly increasing, as the binary search in words() requires.
  std::vector<double> cumulative_;
};

// Independent normal components scaled to length 1 give a direction uniformly distributed over the
// sphere, so the stored vectors have no preferred region.
Vector random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  Vector v(kDimension);
  // Summed in double so that adding 384 float squares loses little precision.
  double squares = 0;
  for (auto& x : v) {
    x = normal(rng);
    squares += static_cast<double>(x) * x;
  }
  const auto scale = static_cast<float>(1.0 / std::sqrt(squares));
  for (auto& x : v) x *= scale;
  return v;
}

// Writes bare floats in the machine's byte order with no header, so row i starts at byte i * 1536.
// The Node side computes its read offsets from this layout.
void write_vector(std::ofstream& out, const Vector& v) {
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// Writes `rows` rows (vectors.f32, texts.txt, metadata.txt) and `queries`
// queries (queries.f32, queries.txt) to `dir`, one row at a time.
void make_dataset(const fs::path& dir, std::size_t rows, std::size_t queries) {
  // The row count is part of the seed: a given size always gets the same data for the same query
  // count, while different sizes get unrelated data.
  std::mt19937_64 rng(20250611 + rows);
  TextSource source(rng);
  std::ofstream vectors(dir / "vectors.f32", std::ios::binary), texts(dir / "texts.txt", std::ios::binary),
      metadata(dir / "metadata.txt", std::ios::binary);
  // Queries lie near stored rows, as a question about stored material would;
  // the rows they start from are drawn first and kept as they pass.
  std::vector<std::size_t> near(queries);
  // Two queries may draw the same row; the scan below then gives each its own copy of the vector.
  for (auto& row : near) row = rng() % rows;
  std::vector<Vector> query_vectors(queries);
  for (std::size_t i = 0; i < rows; ++i) {
    const Vector v = random_unit(rng);
    write_vector(vectors, v);
    // Only vectors that a query starts from are kept, so memory grows with the number of queries
    // and not with the number of rows.
    for (std::size_t q = 0; q < queries; ++q) {
      if (near[q] == i) query_vectors[q] = v;
    }
    // The newline goes before each row but the first, so line i belongs to row i and the file ends
    // without an empty line. Texts have 100 to 399 words.
    texts << (i ? "\n" : "") << source.words(100 + rng() % 300);
    nlohmann::ordered_json meta = {{"chunk_index", 0}, {"source", "docs/doc-" + std::to_string(i) + ".md"}};
    metadata << (i ? "\n" : "") << tovik::util::json::dumps(meta);
  }
  // With 384 components a deviation of 0.02 moves the unit vector by about 0.02 * sqrt(384) =
  // 0.39, leaving a cosine near 0.93 to its source row: close, but not an exact match.
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::ofstream query_file(dir / "queries.f32", std::ios::binary), query_texts(dir / "queries.txt", std::ios::binary);
  for (std::size_t q = 0; q < queries; ++q) {
    for (auto& x : query_vectors[q]) x += noise(rng);
    write_vector(query_file, query_vectors[q]);
    // Here the missing final newline matters: Node splits this file on newlines and takes the
    // number of pieces as the number of queries, so a trailing one would add a query without a
    // vector.
    query_texts << (q ? "\n" : "") << source.words(6 + rng() % 10);  // a question plus keywords
  }
}

// Results of one side. ingest_s comes from the loading phase and the rest from the separate query
// process; times_ms[q] and ids[q] both belong to query q, with ids in the order the hits were
// returned.
struct Figures {
  double ingest_s = 0;
  double cold_s = 0;
  double peak_rss_mib = 0;
  double private_mib = 0;
  std::vector<double> times_ms;
  std::vector<std::vector<std::string>> ids;
};

// Both query processes print the same keys, so one reader serves both. A missing key or wrong type
// throws, which ends the benchmark through the handler in main.
void read_query_side(const nlohmann::json& reply, Figures& figures) {
  figures.cold_s = reply.at("cold_s").get<double>();
  figures.peak_rss_mib = reply.at("peak_rss_mib").get<double>();
  figures.private_mib = reply.at("private_mib").get<double>();
  figures.times_ms = reply.at("times_ms").get<std::vector<double>>();
  figures.ids = reply.at("ids").get<std::vector<std::vector<std::string>>>();
}

// Runs a command and parses its entire standard output as one JSON document, so a child must print
// nothing else there. A non-zero status or unparsable output throws.
nlohmann::json run_child(const std::vector<std::string>& args, const std::string& what) {
  const auto result = tovik::util::process::run(args, {.stderr_mode = tovik::util::process::Output::PassOn});
  if (result.status != 0) {
    throw std::runtime_error(what + " failed (status " + std::to_string(result.status) + ") " + result.error);
  }
  return nlohmann::json::parse(result.out);
}

// Nearest-rank percentile: the result is always a measured value, never an interpolation. For 200
// values and p = 0.95 the rank is 190, so index 189 of the sorted list is returned. The list is
// taken by value because it is sorted here, and it must not be empty.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  // Raising the rank to at least 1 keeps the subtraction from wrapping when p is 0.
  return values[std::max<std::size_t>(rank, 1) - 1];
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  // A last line without a newline is still returned, so the count matches the number of queries
  // written.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Loads the rows in this process, then starts this same executable again for the queries, so
// caches and memory left over from loading do not affect the query figures.
Figures run_ours(const fs::path& data_dir, const fs::path& store_dir, const std::string& self, std::size_t rows) {
  Figures figures;
  {
    // The store lives only inside this block; it is destroyed before the child process opens the
    // same directory.
    tovik::stores::LanceStore store(store_dir, "bench", static_cast<int>(kDimension));
    std::ifstream vectors(data_dir / "vectors.f32", std::ios::binary), texts(data_dir / "texts.txt", std::ios::binary),
        metadata(data_dir / "metadata.txt", std::ios::binary);
    for (std::size_t start = 0; start < rows; start += kWindow) {
      std::vector<Chunk> chunks;
      std::vector<Vector> window;
      // The minimum shortens the last window when the row count is not a multiple of 512.
      for (std::size_t i = start; i < std::min(rows, start + kWindow); ++i) {
        const std::string doc = "doc-" + std::to_string(i);
        std::string text, meta;
        // The three files are read strictly in sequence, one line or vector for each row, so every
        // iteration must consume exactly one entry of each to keep text, metadata and vector
        // together.
        std::getline(texts, text);
        std::getline(metadata, meta);
        // The id has the same form as in the Node script, for example doc-7::chunk-0000. The
        // overlap figure compares these strings, so both sides must build them alike.
        chunks.push_back(Chunk{doc + "::chunk-0000", doc, std::move(text), tovik::util::json::loads_ordered(meta)});
        Vector v(kDimension);
        vectors.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(kDimension * sizeof(float)));
        window.push_back(std::move(v));
      }
      // Only the upsert is timed; reading the files and parsing the metadata stay outside, as in
      // the Node loop.
      const auto begin = std::chrono::steady_clock::now();
      store.upsert(chunks, window);
      figures.ingest_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    // Each id is unique, so after merging by id the table must hold exactly one row for each
    // generated one.
    if (store.count_rows() != static_cast<std::int64_t>(rows)) throw std::runtime_error("row count differs");
  }
  // Main recognises the child by exactly these three arguments, with the store directory before
  // the data directory.
  read_query_side(run_child({self, "--query-side", store_dir.string(), data_dir.string()}, "our query side"), figures);
  return figures;
}

// A figure of /proc/self/status in MiB: VmHWM, the peak resident memory of
// this program (getrusage would also count the parent it was forked from),
// or RssAnon, its private memory now (mapped files shared through the page
// cache left out).
double status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon makes the key match a whole field name. The kernel reports kB and stod stops at
    // the unit, so "VmHWM: 204800 kB" yields 200.
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  // A field that is absent is reported as 0 and not as an error.
  return 0;
}

// The query side of our store in a fresh process: prints the JSON the parent reads.
int query_side(const fs::path& store_dir, const fs::path& data_dir, std::chrono::steady_clock::time_point started) {
  // The number of lines sets the number of queries; the vector file is then read to match, one
  // vector for each line.
  const auto texts = read_lines(data_dir / "queries.txt");
  std::vector<Vector> queries(texts.size(), Vector(kDimension));
  {
    std::ifstream in(data_dir / "queries.f32", std::ios::binary);
    for (auto& v : queries) in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(kDimension * sizeof(float)));
  }
  // Opening the store happens after the start time was taken, so its cost is part of the cold
  // figure, as is reading the query files.
  tovik::stores::LanceStore store(store_dir, "bench", static_cast<int>(kDimension));
  (void)store.hybrid_search(queries[0], texts[0], {.k = kLimit});
  // Must be taken straight after the first search, before the warm-up, or it would no longer
  // describe the first answer.
  const double cold_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Results are discarded; these searches only settle caches so that the latencies below describe
  // a warm process.
  for (int i = 0; i < kWarmupQueries; ++i) store.hybrid_search(queries[static_cast<std::size_t>(i)], texts[static_cast<std::size_t>(i)], {.k = kLimit});
  nlohmann::json reply = {{"cold_s", cold_s}};
  std::vector<double> times;
  std::vector<std::vector<std::string>> ids;
  // All queries are run again, including the warm-up ones. Collecting the ids happens after the
  // clock is read, so it does not count as latency.
  for (std::size_t q = 0; q < texts.size(); ++q) {
    const auto begin = std::chrono::steady_clock::now();
    const auto hits = store.hybrid_search(queries[q], texts[q], {.k = kLimit});
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    std::vector<std::string> one;
    for (const auto& h : hits) one.push_back(h.chunk_id);
    ids.push_back(std::move(one));
  }
  // Read after the last query, so the peak covers opening the store and every search.
  reply["peak_rss_mib"] = status_mib("VmHWM");
  reply["private_mib"] = status_mib("RssAnon");
  reply["times_ms"] = times;
  reply["ids"] = ids;
  // The single line on standard output, which the parent parses as a whole.
  std::cout << reply.dump() << "\n";
  return 0;
}

// Runs the Node script twice, once to load and once to query, so LanceDB also answers from a fresh
// process on a reopened table.
Figures run_lancedb(const fs::path& dir, const fs::path& modules, std::size_t rows) {
  // The order must match the script's destructuring of process.argv: mode, modules, data
  // directory, rows, dimension, window, limit, warm-up.
  std::vector<std::string> args = {"node", (dir / "lancedb_side.cjs").string(), "ingest", modules.string(), dir.string(),
                                   std::to_string(rows), std::to_string(kDimension), std::to_string(kWindow),
                                   std::to_string(kLimit), std::to_string(kWarmupQueries)};
  const auto reply = run_child(args, "the LanceDB side");
  if (reply.at("rows").get<std::size_t>() != rows) throw std::runtime_error("LanceDB row count differs");
  Figures figures;
  figures.ingest_s = reply.at("ingest_s").get<double>();
  // Index 2 is the mode, after "node" and the script path; everything else stays the same for the
  // second run.
  args[2] = "query";
  read_query_side(run_child(args, "the LanceDB query side"), figures);
  return figures;
}

// Mean share of our top results that LanceDB also returned: a check that both did the same work.
double overlap(const Figures& ours, const Figures& theirs) {
  double sum = 0;
  // Queries are paired by position, so both sides must have answered the same list in the same
  // order.
  for (std::size_t q = 0; q < ours.ids.size(); ++q) {
    const std::set<std::string> other(theirs.ids[q].begin(), theirs.ids[q].end());
    std::size_t shared = 0;
    // Counts membership only, so a different ranking of the same ids does not lower the figure: 18
    // shared of 20 gives 0.9.
    for (const auto& id : ours.ids[q]) shared += other.count(id);
    // A query for which we return nothing counts as full agreement, which also avoids dividing by
    // zero.
    sum += ours.ids[q].empty() ? 1.0 : static_cast<double>(shared) / static_cast<double>(ours.ids[q].size());
  }
  return ours.ids.empty() ? 0.0 : sum / static_cast<double>(ours.ids.size());
}

}  // namespace

// Serves two roles: the benchmark itself, and the query child that run_ours starts from the same
// executable. For each size it generates data, measures our store, then LanceDB, and prints one
// line. Exit status is 1 for a failure and 2 for bad usage.
int main(int argc, char** argv) {
  if (tovik::bench::asked_for_help(argc, argv, "bench_vecdb_vs_lancedb [--sizes N,M] [--queries N] [--node-modules DIR]")) return 0;
  // Taken before any other work because the query child measures its cold start from here.
  const auto started = std::chrono::steady_clock::now();
  const std::string self = fs::read_symlink("/proc/self/exe").string();  // before a rebuild could replace it
  // Handled before the options are parsed, since the general parser would reject this flag as
  // unknown.
  if (argc == 4 && std::string(argv[1]) == "--query-side") {
    try {
      return query_side(argv[2], argv[3], started);
    } catch (const std::exception& error) {
      // Standard output is reserved for the JSON reply, so errors go to standard error; the status
      // of 1 makes run_child throw in the parent.
      std::cerr << "bench_vecdb_vs_lancedb: " << error.what() << "\n";
      return 1;
    }
  }
  std::vector<std::size_t> sizes = {10'000, 100'000};
  std::size_t queries = 200;
  fs::path modules = tovik::infer::deps_dir() / "node" / "node_modules";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--sizes") {
      // The first item given replaces the defaults instead of adding to them: "5000,20000" runs
      // exactly those two sizes.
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
  // The program name plus complete option pairs is always an odd count, so an even argc means an
  // option lacks its value.
  if (argc % 2 == 0 || queries < static_cast<std::size_t>(kWarmupQueries)) {
    std::cerr << "usage: bench_vecdb_vs_lancedb [--sizes N,M] [--queries N>=5] [--node-modules DIR]\n";
    return 2;
  }
  if (!fs::exists(modules / "@lancedb" / "lancedb" / "package.json")) {
    std::cerr << "bench_vecdb_vs_lancedb: @lancedb/lancedb not found under " << modules << " (run scripts/setup)\n";
    return 1;
  }

  for (const std::size_t rows : sizes) {
    // The process id and the row count keep concurrent runs and successive sizes apart.
    const fs::path dir = fs::temp_directory_path() / ("tovik-bench-vecdb-" + std::to_string(getpid()) + "-" + std::to_string(rows));
    fs::create_directories(dir);
    try {
      std::cerr << "rows=" << rows << ": generating data\n";
      make_dataset(dir, rows, queries);
      // The temporary stream is closed at the end of the statement, so the script is complete on
      // disk before Node loads it. The .cjs extension makes Node treat it as CommonJS, which its
      // require calls need.
      std::ofstream(dir / "lancedb_side.cjs") << kNodeSide;

      std::cerr << "rows=" << rows << ": our store\n";
      const Figures ours = run_ours(dir, dir / "ours", self, rows);
      std::cerr << "rows=" << rows << ": LanceDB\n";
      // Started only after our side has finished, so the two never compete for processor or disk.
      const Figures theirs = run_lancedb(dir, modules, rows);
      // All figures are in memory by now; removing the data here frees the disk space before the
      // next size is generated.
      fs::remove_all(dir);

      const double our_p50 = percentile(ours.times_ms, 0.50), their_p50 = percentile(theirs.times_ms, 0.50);
      const double our_p95 = percentile(ours.times_ms, 0.95), their_p95 = percentile(theirs.times_ms, 0.95);
      // The arguments follow the format string position by position: rows, the five ratios, then
      // pairs of our value and theirs. A new field must be added at the same place in both.
      std::printf(
          "rows=%zu ingest_ratio=%.3f hybrid_p50_ratio=%.3f hybrid_p95_ratio=%.3f cold_ratio=%.3f rss_ratio=%.3f"
          " ours_ingest_s=%.2f lancedb_ingest_s=%.2f ours_p50_ms=%.2f lancedb_p50_ms=%.2f"
          " ours_p95_ms=%.2f lancedb_p95_ms=%.2f ours_cold_s=%.3f lancedb_cold_s=%.3f"
          " ours_peak_rss_mib=%.0f lancedb_peak_rss_mib=%.0f ours_private_mib=%.0f lancedb_private_mib=%.0f"
          " top20_overlap=%.2f\n",
          rows, ours.ingest_s / theirs.ingest_s, our_p50 / their_p50, our_p95 / their_p95, ours.cold_s / theirs.cold_s,
          ours.peak_rss_mib / theirs.peak_rss_mib, ours.ingest_s, theirs.ingest_s, our_p50, their_p50, our_p95,
          their_p95, ours.cold_s, theirs.cold_s, ours.peak_rss_mib, theirs.peak_rss_mib, ours.private_mib,
          theirs.private_mib, overlap(ours, theirs));
      // Standard output is usually block-buffered when redirected, so flushing makes each finished
      // size visible while the next one is still running.
      std::fflush(stdout);
    } catch (const std::exception& error) {
      // A failure also removes the data, then ends the run without trying the remaining sizes;
      // lines already printed stay valid.
      fs::remove_all(dir);
      std::cerr << "bench_vecdb_vs_lancedb: " << error.what() << "\n";
      return 1;
    }
  }
  return 0;
}
