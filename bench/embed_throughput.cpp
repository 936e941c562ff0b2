// Embeds the same texts with our ONNX embedder and with onnxruntime-node on
// the same generated MiniLM-shaped model (12 layers, hidden 384, 12 heads,
// inputs cut at 128 tokens), tokenisation and mean pooling included on both
// sides, and prints our throughput over Node's:
//   vectors_match=<true|false> texts_per_s_ratio=<ours/node>
//
// The Node side tokenises with transformers.js reading the same tokenizer.json
// and runs the model with onnxruntime-node; both use batches of 64 texts.
// The model, tokenizer and texts are generated afresh in a temporary folder.
//
// Usage: bench_embed_throughput [--texts N] [--runs N]

#include "tovik/embedders/fastembed_embedder.h"
#include "tovik/infer/deps_dir.h"
#include "tovik/util/env.h"
#include "tovik/util/process.h"

#include "splitmix_rng.h"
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
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tovik::bench::Rng;

// Generates a tokenizer, a model and texts, embeds the texts in this process and then in a Node
// child, and compares speed and vectors. The two sides share files in a temporary folder, and the
// batch size and token limit reach Node as arguments, so both do the same work. The sides run one
// after the other and do not compete for cores. Node returns one JSON line with its best time and
// two vectors, which are checked against ours. The exit status depends on the vectors matching,
// not on the ratio.
constexpr int kBatch = 64;
// Used in three places that have to agree: the tokenizer's truncation, the model's maximum length
// and the cut in the Node script. It includes the [CLS] and [SEP] tokens.
constexpr int kMaxLength = 128;
// Also the model's folder below the models directory; the slash makes it two levels deep.
constexpr const char* kModelId = "bench/minilm-shaped";

// Node's half of the comparison. A row over the limit keeps its first 127 ids and gets [SEP] as
// the 128th, so the end marker survives the cut. Rows are padded to the longest in their batch,
// and the mask and the mean cover just the real tokens. The mean is then scaled to length 1.
// Standard output carries nothing but the final JSON, since the parent parses all of it; errors go
// to standard error with status 1.
constexpr const char* kNodeSide = R"JS(
const fs = require('node:fs');
const Module = require('node:module');
// transformers.js brings an older onnxruntime-node of its own; two runtimes
// cannot share one process, so it gets the same one the benchmark runs.
const shared = { 'onnxruntime-node': require.resolve('onnxruntime-node'),
                 'onnxruntime-common': require.resolve('onnxruntime-common') };
const resolve = Module._resolveFilename;
Module._resolveFilename = function (request, ...rest) {
  return shared[request] ?? resolve.call(this, request, ...rest);
};
const ort = require('onnxruntime-node');
const { PreTrainedTokenizer } = require('@huggingface/transformers');
const [folder, textsFile, runs, batch, maxLength] = process.argv.slice(2);
const texts = JSON.parse(fs.readFileSync(textsFile, 'utf8'));
const tokenizer = new PreTrainedTokenizer(JSON.parse(fs.readFileSync(folder + '/tokenizer.json', 'utf8')), {});
const sep = tokenizer.model.tokens_to_ids.get('[SEP]');
const pad = tokenizer.model.tokens_to_ids.get('[PAD]');

async function embedAll(session) {
  const vectors = [];
  for (let start = 0; start < texts.length; start += Number(batch)) {
    let rows = texts.slice(start, start + Number(batch)).map(t => tokenizer.encode(t));
    rows = rows.map(ids => ids.length > Number(maxLength) ? ids.slice(0, Number(maxLength) - 1).concat([sep]) : ids);
    const width = Math.max(...rows.map(r => r.length));
    const ids = new BigInt64Array(rows.length * width).fill(BigInt(pad));
    const mask = new BigInt64Array(rows.length * width);
    const types = new BigInt64Array(rows.length * width);
    rows.forEach((r, i) => r.forEach((id, j) => { ids[i * width + j] = BigInt(id); mask[i * width + j] = 1n; }));
    const shape = [rows.length, width];
    const out = await session.run({
      input_ids: new ort.Tensor('int64', ids, shape),
      attention_mask: new ort.Tensor('int64', mask, shape),
      token_type_ids: new ort.Tensor('int64', types, shape),
    });
    const hidden = out.last_hidden_state;
    const dim = hidden.dims[2];
    rows.forEach((r, i) => {
      const v = new Float64Array(dim);
      for (let j = 0; j < r.length; j++) for (let d = 0; d < dim; d++) v[d] += hidden.data[(i * width + j) * dim + d];
      let norm = 0;
      for (let d = 0; d < dim; d++) { v[d] /= r.length; norm += v[d] * v[d]; }
      norm = Math.sqrt(norm);
      vectors.push(Array.from(v, x => x / norm));
    });
  }
  return vectors;
}

(async () => {
  const session = await ort.InferenceSession.create(folder + '/model.onnx', { graphOptimizationLevel: 'all' });
  await embedAll(session);  // warm-up
  let best = Infinity, vectors = null;
  for (let i = 0; i < Number(runs); i++) {
    const start = process.hrtime.bigint();
    vectors = await embedAll(session);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  console.log(JSON.stringify({ seconds: best, first: vectors[0], last: vectors[vectors.length - 1] }));
})().catch(e => { console.error(e.message); process.exit(1); });
)JS";

// Each of these is a whole entry in the vocabulary, so it becomes one token. Entries here and in
// the next list must start with a lower-case ASCII letter, because make_texts capitalises by
// subtracting 32.
const std::vector<std::string> kWords = {"the",
                                         "of",
                                         "and",
                                         "to",
                                         "in",
                                         "a",
                                         "is",
                                         "that",
                                         "for",
                                         "it",
                                         "with",
                                         "was",
                                         "on",
                                         "be",
                                         "by",
                                         "this",
                                         "are",
                                         "from",
                                         "or",
                                         "have",
                                         "an",
                                         "they",
                                         "which",
                                         "one",
                                         "were",
                                         "all",
                                         "we",
                                         "when",
                                         "there",
                                         "can",
                                         "system",
                                         "memory",
                                         "service",
                                         "project",
                                         "agent",
                                         "query",
                                         "index",
                                         "vector",
                                         "document",
                                         "chunk",
                                         "token",
                                         "embedding",
                                         "retrieval",
                                         "specification",
                                         "requirement",
                                         "architecture",
                                         "decision",
                                         "record",
                                         "deployment",
                                         "pipeline",
                                         "configuration",
                                         "environment",
                                         "collection",
                                         "repository",
                                         "function",
                                         "interface",
                                         "component",
                                         "behaviour",
                                         "failure",
                                         "recovery",
                                         "throughput",
                                         "latency",
                                         "snapshot",
                                         "workflow",
                                         "scheduler",
                                         "boundary",
                                         "contract",
                                         "release",
                                         "migration",
                                         "schema",
                                         "partition"};

// Words the vocabulary lacks, so they are cut into "##" pieces.
const std::vector<std::string> kRareWords = {"reindexing",    "unshardable", "tokenizers",  "overprovisioned",
                                             "microservices", "rebalancing", "idempotency", "deduplicated"};

// The fixed seed makes the first N texts the same on each run. Lengths vary from 8 words upwards,
// so batches need padding; punctuation and rare words add further tokens.
std::vector<std::string> make_texts(std::size_t count) {
  Rng rng(20251214);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    const std::size_t words = 8 + rng.below(110);
    for (std::size_t w = 0; w < words; ++w) {
      if (w > 0) text += rng.chance(8) ? ", " : " ";
      // A copy, so the capital letter set next does not change the word list.
      std::string word = rng.chance(6) ? rng.pick(kRareWords) : rng.pick(kWords);
      // In ASCII a capital is 32 below its small letter: 't' is 116 and 'T' is 84. The tokenizer
      // lower-cases its input, so the word still matches its vocabulary entry.
      if (rng.chance(5)) word[0] = static_cast<char>(word[0] - 32);
      text += word;
      if (rng.chance(7)) text += ".";
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// A BERT-style tokenizer.json over the corpus words, letters and "##" letters.
nlohmann::json make_tokenizer() {
  // A token's position is its id. The first five must stay in this order, because the added tokens
  // and the post-processor below refer to them by number.
  std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", ",", "."};
  std::set<std::string> seen(vocab.begin(), vocab.end());
  // Skips repeats such as "a", which is both a letter and a word, and "token", which is both a
  // word and a piece. A repeat would leave a gap in the ids, and the entry count passed to the
  // model generator would then be too small for the highest id.
  auto add = [&](const std::string& token) {
    if (seen.insert(token).second) vocab.push_back(token);
  };
  // With each letter present both as a word start and as a continuation, an unlisted lower-case
  // word can be spelled out instead of becoming [UNK].
  for (char c = 'a'; c <= 'z'; ++c) {
    add(std::string(1, c));
    add("##" + std::string(1, c));
  }
  for (const auto& w : kWords) add(w);
  // WordPiece takes the longest matching piece from the left: "reindexing" becomes re, ##index,
  // ##ing, and "deduplicated" becomes de, ##dup, ##lic, ##at, ##ed.
  for (const char* piece : {"re",    "##index", "##ing",       "un",    "##shard", "##able",    "token",    "##izer",
                            "##s",   "over",    "##provision", "##ed",  "micro",   "##service", "##balanc", "idem",
                            "##pot", "##ency",  "de",          "##dup", "##lic",   "##at"}) {
    add(piece);
  }
  nlohmann::json ids = nlohmann::json::object();
  for (std::size_t i = 0; i < vocab.size(); ++i) ids[vocab[i]] = i;
  auto special = [](int id, const char* content) {
    return nlohmann::json{{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
                          {"rstrip", false}, {"normalized", false}, {"special", true}};
  };
  // Lists made up entirely of string-and-value pairs become JSON objects, while {"[SEP]", 3} stays
  // a two-element array, the form BertProcessing expects. The numbers 3 and 2 there are the
  // vocabulary positions of [SEP] and [CLS].
  return {
      {"version", "1.0"},
      {"truncation", {{"direction", "Right"}, {"max_length", kMaxLength}, {"strategy", "LongestFirst"}, {"stride", 0}}},
      {"padding", nullptr},
      {"added_tokens",
       {special(0, "[PAD]"), special(1, "[UNK]"), special(2, "[CLS]"), special(3, "[SEP]"), special(4, "[MASK]")}},
      {"normalizer",
       {{"type", "BertNormalizer"},
        {"clean_text", true},
        {"handle_chinese_chars", true},
        {"strip_accents", nullptr},
        {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
      {"decoder", nullptr},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100},
        {"vocab", ids}}},
  };
}

// Compares in double precision and returns the largest gap in a single component. Vectors of
// different length give infinity, which fails the tolerance test in main without a separate check.
double max_difference(const std::vector<float>& a, const nlohmann::json& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i].get<double>()));
  return worst;
}

int fail(const std::string& message) {
  std::cerr << "bench_embed_throughput: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (tovik::bench::asked_for_help(argc, argv, "bench_embed_throughput [--texts N] [--runs N]")) return 0;
  std::size_t count = 2000;
  int runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--texts") {
      count = static_cast<std::size_t>(std::stoul(argv[i + 1]));
    } else if (opt == "--runs") {
      // At least one run is needed: with none, the best time would stay infinite and there would
      // be no vectors to compare.
      runs = std::max(1, std::stoi(argv[i + 1]));
    } else {
      std::cerr << "usage: bench_embed_throughput [--texts N] [--runs N]\n";
      return 2;
    }
  }
  // argc includes the program name, so complete option pairs make it odd. With "--texts 500
  // --runs" it is 4: the loop above stops before the lone option, and this check catches it.
  if (argc % 2 == 0) {
    std::cerr << "usage: bench_embed_throughput [--texts N] [--runs N]\n";
    return 2;
  }
  // Looks for the Node packages before the model is generated, so an incomplete setup fails at
  // once.
  const fs::path modules = tovik::infer::deps_dir() / "node" / "node_modules";
  for (const char* package : {"onnxruntime-node", "@huggingface/transformers"}) {
    if (!fs::exists(modules / package))
      return fail(std::string(package) + " not found under " + modules.string() + " (run scripts/setup)");
  }

  const fs::path work = fs::temp_directory_path() / ("tovik-bench-embed-" + std::to_string(getpid()));
  const fs::path folder = work / "models" / kModelId;
  fs::create_directories(folder);
  // Removes the folder on each return from here on, including the early failures. The error_code
  // overload is used so that a failed removal does not throw from the destructor.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{work};

  const nlohmann::json tokenizer = make_tokenizer();
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before another process opens it. The texts and the script are written the same way.
  std::ofstream(folder / "tokenizer.json") << tokenizer.dump();
  std::cerr << "generating the model...\n";
  // The vocabulary size is taken from the tokenizer just built, so the embedding table has a row
  // for each id it can produce. No trained weights are needed, since both sides are compared on
  // the same model.
  const auto made = tovik::util::process::run(
      {"/usr/bin/python3", (fs::path(TOVIK_SOURCE_DIR) / "scripts" / "make_onnx_models.py").string(),
       "bert", (folder / "model.onnx").string(), "--vocab", std::to_string(tokenizer["model"]["vocab"].size()),
       "--layers", "12", "--hidden", "384", "--heads", "12", "--max-len", std::to_string(kMaxLength)});
  if (made.status != 0) return fail("cannot generate the model: " + made.err);

  const std::vector<std::string> texts = make_texts(count);
  std::ofstream(work / "texts.json") << nlohmann::json(texts).dump();
  std::ofstream(work / "node_side.cjs") << kNodeSide;

  // Set before the embedder is created, so that the model id leads to the generated folder. The
  // Node side gets that folder as an argument instead.
  tovik::util::env::set("TOVIK_MODELS_DIR", (work / "models").string());
  tovik::embedders::FastEmbedEmbedder embedder(kModelId, {.batch_size = kBatch});
  std::vector<std::vector<float>> vectors;
  double ours = INFINITY;
  try {
    // An untimed warm-up over at most two batches (128 texts), or over all of them if there are
    // fewer.
    embedder.embed(
        std::vector<std::string>(texts.begin(), texts.begin() + std::min<std::size_t>(texts.size(), 2 * kBatch)));
    std::cerr << "timing ours...\n";
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      // Each run replaces the vectors, so the comparison uses those of the last run while the time
      // kept is that of the fastest.
      vectors = embedder.embed(texts);
      ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  std::cerr << "timing onnxruntime-node...\n";
  // The script lies in the temporary folder, away from the packages, so NODE_PATH tells require()
  // where to find them. The arguments follow the order in which the script unpacks them.
  const auto node = tovik::util::process::run(
      {"node", (work / "node_side.cjs").string(), folder.string(), (work / "texts.json").string(), std::to_string(runs),
       std::to_string(kBatch), std::to_string(kMaxLength)},
      {.env = {{"NODE_PATH", modules.string()}}});
  if (node.status != 0) return fail("the Node side failed (status " + std::to_string(node.status) + "): " + node.err);
  nlohmann::json theirs;
  try {
    theirs = nlohmann::json::parse(node.out);
  } catch (const std::exception&) {
    return fail("unexpected Node output: " + node.out);
  }
  const double node_seconds = theirs["seconds"].get<double>();
  // The first and last texts stand for the rest. With 2000 texts they come from a full batch and
  // from the final short one, which holds 2000 - 31*64 = 16 rows, so an error in padding or order
  // at the end would show.
  const double difference =
      std::max(max_difference(vectors.front(), theirs["first"]), max_difference(vectors.back(), theirs["last"]));
  // Allows for rounding differences between two builds of the runtime; exact equality is not
  // expected of floating-point sums.
  const bool match = difference < 1e-4;

  std::printf("texts: %zu, batch %d, at most %d tokens, model: 12 layers, hidden 384\n", texts.size(), kBatch,
              kMaxLength);
  std::printf("ours: %.2f s (%.1f texts/s)\n", ours, static_cast<double>(texts.size()) / ours);
  std::printf("node: %.2f s (%.1f texts/s)\n", node_seconds, static_cast<double>(texts.size()) / node_seconds);
  std::printf("largest vector difference: %.2e\n", difference);
  // Both sides embed the same number of texts, so the throughput ratio is the inverse ratio of the
  // times: 10 s for Node and 8 s for ours gives 1.25.
  std::printf("vectors_match=%s texts_per_s_ratio=%.2f\n", match ? "true" : "false", node_seconds / ours);
  return match ? 0 : 1;
}
