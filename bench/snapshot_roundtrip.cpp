// Backs up and restores one vector zone of generated rows through the storage
// emulator, and does the same work the plain way in the same run: gzip -9 of
// the zone's JSON-lines payload plus an HTTP PUT with curl, then a GET with
// curl plus gunzip. Prints
//   rows=<n> backup_ratio=<ours/plain> restore_ratio=<ours/plain>
// with the seconds of each side. Goal: both ratios at most 1.5.
//
// Usage: bench_snapshot_roundtrip [--rows N] [--dim D]   (defaults 100000, 384)

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "splitmix_rng.h"
#include "support/azurite.h"
#include "support/temp_dir.h"
#include "tovik/azure/shared_key.h"
#include "tovik/azure/url.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/snapshot/gzip.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/zones.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/base64.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovik::util::env::ScopedVar;

const std::vector<std::string> kWords = {"login", "token", "session", "invoice", "rounding", "payment", "retry",
                                         "cache", "timeout", "refund", "tax",      "order",   "cart",  "user"};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void fill(const fs::path& persist, std::size_t rows, int dim) {
  auto registry = tovik::config::open_registry(persist);
  registry.ensure("bench");
  registry.add_environment("bench", "dev");
  registry.save();
  tovik::stores::LanceStore store(persist, "001_dev_specs", dim);
  tovik::bench::Rng rng(42);
  const std::size_t batch = 5000;
  for (std::size_t start = 0; start < rows; start += batch) {
    std::vector<tovik::core::Chunk> chunks;
    std::vector<tovik::core::Vector> vectors;
    for (std::size_t i = start; i < std::min(rows, start + batch); ++i) {
      std::string text;
      for (int w = 0; w < 30; ++w) text += rng.pick(kWords) + " ";
      const std::string doc = "DOC-" + std::to_string(i / 4);
      chunks.push_back({doc + "::chunk-" + std::to_string(i % 4), doc, text, {{"chunk_index", i % 4}}});
      tovik::core::Vector v(static_cast<std::size_t>(dim));
      double norm = 0;
      for (auto& x : v) {
        x = static_cast<float>(static_cast<double>(rng.next() % 2000001) / 1000000.0 - 1.0);
        norm += static_cast<double>(x) * x;
      }
      for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
      vectors.push_back(std::move(v));
    }
    store.upsert(chunks, vectors);
  }
}

// An account SAS for the blob service (read, write, create) valid until 2099.
std::string account_sas(const std::string& account, const std::string& key) {
  const std::string permissions = "rwc", expiry = "2099-01-01T00:00:00Z", version = "2019-12-12";
  const std::string to_sign =
      account + "\n" + permissions + "\nb\nsco\n\n" + expiry + "\n\nhttps,http\n" + version + "\n";
  return "sv=" + version + "&ss=b&srt=sco&sp=" + permissions + "&se=" + tovik::azure::percent_encode(expiry) +
         "&spr=https,http&sig=" + tovik::azure::percent_encode(tovik::azure::hmac_sha256_base64(key, to_sign));
}

int run(const std::vector<std::string>& argv) {
  const auto result = tovik::util::process::run(argv, {.stdout_mode = tovik::util::process::Output::Discard,
                                                       .stderr_mode = tovik::util::process::Output::Capture});
  if (result.status != 0) std::cerr << argv.front() << " failed: " << result.err << "\n";
  return result.status;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 100000;
  int dim = 384;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rows") rows = std::stoul(argv[i + 1]);
    if (flag == "--dim") dim = std::stoi(argv[i + 1]);
  }
  tovik::testing::Azurite azurite;
  tovik::testing::TempDir dir;
  ScopedVar home("TOVIK_HOME", (dir / "home").string());
  ScopedVar persist_var("TOVIK_PERSIST_DIR", std::nullopt);
  ScopedVar project("TOVIK_PROJECT", "bench");
  ScopedVar environment("TOVIK_ENVIRONMENT", "dev");
  ScopedVar enabled("TOVIK_SNAPSHOT_ENABLED", "1");
  ScopedVar connection("TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string());
  ScopedVar log_level("TOVIK_LOG_LEVEL", std::nullopt);
  const fs::path persist = dir / "home" / "data";
  fill(persist, rows, dim);
  const tovik::config::Settings settings = tovik::config::load_settings();

  // Ours: export, encode, compress, upload (first version of the zone).
  auto start = Clock::now();
  if (!tovik::snapshot::backup({.zones = {"meta", "specs"}})) return 1;
  const double ours_backup = seconds_since(start);

  // Plain: the very same JSON lines through gzip -9 and curl.
  const std::string jsonl = tovik::snapshot::gunzip(tovik::snapshot::dump_vector(settings, "specs"));
  tovik::util::fs::atomic_write(dir / "zone.jsonl", jsonl);
  const std::string url = azurite.blob_endpoint() + "/tovik-snapshots/plain/zone.jsonl.gz?" +
                          account_sas(azurite.account(), tovik::util::base64::decode(azurite.key()).value());
  const std::string gz = (dir / "zone.jsonl.gz").string();
  start = Clock::now();
  if (run({"sh", "-c", "gzip -9 -c '" + (dir / "zone.jsonl").string() + "' > '" + gz + "'"}) != 0) return 1;
  if (run({"curl", "-sf", "-X", "PUT", "-H", "x-ms-blob-type: BlockBlob", "-H", "x-ms-version: 2019-12-12", "-T", gz,
           url}) != 0) {
    return 1;
  }
  const double plain_backup = seconds_since(start);

  // Restore into an empty store.
  fs::remove_all(persist);
  start = Clock::now();
  if (!tovik::snapshot::restore({.zones = {"meta", "specs"}})) return 1;
  const double ours_restore = seconds_since(start);
  start = Clock::now();
  const std::string got = (dir / "got.jsonl.gz").string();
  if (run({"curl", "-sf", "-H", "x-ms-version: 2019-12-12", "-o", got, url}) != 0) return 1;
  if (run({"sh", "-c", "gunzip -c '" + got + "' > '" + (dir / "got.jsonl").string() + "'"}) != 0) return 1;
  const double plain_restore = seconds_since(start);

  std::printf("rows=%zu backup_ratio=%.2f restore_ratio=%.2f\n", rows, ours_backup / plain_backup,
              ours_restore / plain_restore);
  std::printf("ours_backup_s=%.2f plain_backup_s=%.2f ours_restore_s=%.2f plain_restore_s=%.2f payload_bytes=%zu\n",
              ours_backup, plain_backup, ours_restore, plain_restore, jsonl.size());
  return 0;
}
