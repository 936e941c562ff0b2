// Backs up and restores one vector zone of generated rows through the storage
// emulator, and does the same work the plain way in the same run: gzip -9 of
// the zone's JSON-lines payload plus an HTTP PUT with curl, then a GET with
// curl plus gunzip. Our backup and our restore each run in a process of their
// own, whose peak memory (maximum resident set) is measured. Prints
//   rows=<n> backup_ratio=<ours/plain> restore_ratio=<ours/plain>
//   backup_peak_mib=<m> restore_peak_mib=<m>
// with the seconds of each side. Goals: a backup ratio of at most 1.5, and a
// restore ratio of at most 0.75 (ours downloads, unpacks, reads and writes side
// by side, where the plain way unpacks after its download); both peaks under
// 1 GiB at 1 000 000 rows. Timings on a busy machine vary by a second or two:
// compare runs made one after the other, and say the machine's load.
//
// Usage: bench_snapshot_roundtrip [--rows N] [--dim D]   (defaults 100000, 384)
// The emulator keeps its blobs on disk; a million rows need about 25 GB free.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "splitmix_rng.h"
#include "usage.h"
#include "support/azurite.h"
#include "support/temp_dir.h"
#include "tovik/azure/shared_key.h"
#include "tovik/azure/url.h"
#include "tovik/config/registry.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/base64.h"
#include "tovik/util/env.h"
#include "tovik/util/process.h"
#include "tovik/vecdb/database.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovik::util::env::ScopedVar;

const std::vector<std::string> kWords = {"login", "token", "session", "invoice", "rounding", "payment", "retry",
                                         "cache", "timeout", "refund", "tax",      "order",   "cart",  "user"};
const std::vector<std::string> kZones = {"meta", "specs"};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows written straight into the table as an ingest leaves them (no searchable forms built here).
void fill(const fs::path& persist, std::size_t rows, int dim) {
  auto registry = tovik::config::open_registry(persist);
  registry.ensure("bench");
  registry.add_environment("bench", "dev");
  registry.save();
  const auto db = tovik::vecdb::Database::connect(persist);
  auto table = db.create_table("001_dev_specs_chunks", dim);
  tovik::bench::Rng rng(42);
  const std::size_t batch = 5000;
  for (std::size_t start = 0; start < rows; start += batch) {
    std::vector<tovik::vecdb::Row> chunk;
    for (std::size_t i = start; i < std::min(rows, start + batch); ++i) {
      std::string text;
      for (int w = 0; w < 30; ++w) text += rng.pick(kWords) + " ";
      const std::string doc = "DOC-" + std::to_string(i / 4);
      std::vector<float> v(static_cast<std::size_t>(dim));
      double norm = 0;
      for (auto& x : v) {
        x = static_cast<float>(static_cast<double>(rng.next() % 2000001) / 1000000.0 - 1.0);
        norm += static_cast<double>(x) * x;
      }
      for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
      chunk.push_back({doc + "::chunk-" + std::to_string(i % 4), doc, text, std::move(v),
                       "{\"chunk_index\": " + std::to_string(i % 4) + "}"});
    }
    table.load(chunk, /*full_text=*/true);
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

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs this program again for one phase, in the environment set up here; its time and peak memory.
Measured in_own_process(const std::string& phase) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::execl(self.c_str(), self.c_str(), "--phase", phase.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measured measured{seconds_since(start), static_cast<double>(usage.ru_maxrss) / 1024.0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "our " << phase << " failed\n";
    std::exit(1);
  }
  return measured;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
  if (tovik::bench::asked_for_help(argc, argv, "bench_snapshot_roundtrip [--rows N] [--dim D]")) return 0;
  std::size_t rows = 100000;
  int dim = 384;
  std::string phase;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rows") rows = std::stoul(argv[i + 1]);
    if (flag == "--dim") dim = std::stoi(argv[i + 1]);
    if (flag == "--phase") phase = argv[i + 1];
  }
  if (phase == "backup") return tovik::snapshot::backup({.zones = kZones}) ? 0 : 1;
  if (phase == "restore") return tovik::snapshot::restore({.zones = kZones}) ? 0 : 1;

  tovik::testing::Azurite azurite(tovik::testing::Azurite::Storage::Disk);
  tovik::testing::TempDir dir;
  ScopedVar home("TOVIK_HOME", (dir / "home").string());
  ScopedVar persist_var("TOVIK_PERSIST_DIR", std::nullopt);
  ScopedVar project("TOVIK_PROJECT", "bench");
  ScopedVar environment("TOVIK_ENVIRONMENT", "dev");
  ScopedVar enabled("TOVIK_SNAPSHOT_ENABLED", "1");
  ScopedVar connection("TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string());
  ScopedVar prefix("TOVIK_SNAPSHOT_PREFIX", std::nullopt);
  ScopedVar log_level("TOVIK_LOG_LEVEL", std::nullopt);
  const fs::path persist = dir / "home" / "data";
  fs::create_directories(persist);
  fill(persist, rows, dim);

  // Ours: export, encode, compress, upload (first version of the zone).
  const Measured ours_backup = in_own_process("backup");

  // Plain: the very same JSON lines through gzip -9 and curl.
  const std::string sas = account_sas(azurite.account(), tovik::util::base64::decode(azurite.key()).value());
  const std::string container = azurite.blob_endpoint() + "/tovik-snapshots/";
  const fs::path jsonl = dir / "zone.jsonl", gz = dir / "zone.jsonl.gz";
  if (run({"curl", "-sf", "-H", "x-ms-version: 2019-12-12", "-o", gz.string(),
           container + "bench/dev/zones/specs/current.jsonl.gz?" + sas}) != 0 ||
      run({"sh", "-c", "gunzip -c " + quoted(gz) + " > " + quoted(jsonl)}) != 0) {
    return 1;
  }
  const std::uintmax_t payload_bytes = fs::file_size(gz), jsonl_bytes = fs::file_size(jsonl);
  fs::remove(gz);
  const std::string plain_url = container + "plain/zone.jsonl.gz?" + sas;
  auto start = Clock::now();
  if (run({"sh", "-c", "gzip -9 -c " + quoted(jsonl) + " > " + quoted(gz)}) != 0) return 1;
  if (run({"curl", "-sf", "-X", "PUT", "-H", "x-ms-blob-type: BlockBlob", "-H", "x-ms-version: 2019-12-12", "-T",
           gz.string(), plain_url}) != 0) {
    return 1;
  }
  const double plain_backup = seconds_since(start);
  fs::remove(jsonl);
  fs::remove(gz);

  // Restore into an empty store.
  fs::remove_all(persist);
  const Measured ours_restore = in_own_process("restore");
  const auto restored = tovik::stores::LanceStore(persist, "001_dev_specs", tovik::stores::open_only).count_rows();
  if (static_cast<std::size_t>(restored) != rows) {
    std::cerr << "restored " << restored << " rows of " << rows << "\n";
    return 1;
  }
  const fs::path got = dir / "got.jsonl.gz";
  start = Clock::now();
  if (run({"curl", "-sf", "-H", "x-ms-version: 2019-12-12", "-o", got.string(), plain_url}) != 0) return 1;
  if (run({"sh", "-c", "gunzip -c " + quoted(got) + " > " + quoted(dir / "got.jsonl")}) != 0) return 1;
  const double plain_restore = seconds_since(start);

  std::printf("rows=%zu backup_ratio=%.2f restore_ratio=%.2f backup_peak_mib=%.0f restore_peak_mib=%.0f\n", rows,
              ours_backup.seconds / plain_backup, ours_restore.seconds / plain_restore, ours_backup.peak_mib,
              ours_restore.peak_mib);
  std::printf(
      "ours_backup_s=%.2f plain_backup_s=%.2f ours_restore_s=%.2f plain_restore_s=%.2f payload_bytes=%ju "
      "jsonl_bytes=%ju\n",
      ours_backup.seconds, plain_backup, ours_restore.seconds, plain_restore, payload_bytes, jsonl_bytes);
  return 0;
}
