/*
 * Builds the container client from the settings and turns blob storage's push-style download into
 * a stream the caller pulls from. BlobStream's constructor starts a producer that runs
 * Blob::get_to, hashes and counts each piece and pushes it into a bounded queue, which read()
 * empties on the caller's side. The hash and the count belong to the producer until the queue has
 * ended, so finish() reads to the end before it takes the digest.
 */
#include "tovik/snapshot/blob.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tovik/azure/connection_string.h"
#include "tovik/azure/credential.h"
#include "tovik/util/hash.h"
#include "tovik/util/log.h"
#include "tovik/util/produced_ahead.h"

namespace tovik::snapshot {
namespace {

azure::BlobContainer make_container(const SnapshotConfig& cfg) {
  // A connection string wins over an account URL when both are set; an empty one counts as unset.
  if (cfg.connection_string && !cfg.connection_string->empty()) {
    return azure::BlobContainer(azure::StorageClient(azure::parse_connection_string(*cfg.connection_string),
                                                     azure::Service::Blob, nullptr, cfg.calls),
                                cfg.container);
  }
  if (cfg.account_url && !cfg.account_url->empty()) {
    return azure::BlobContainer(
        azure::StorageClient(azure::account_from_url(*cfg.account_url, azure::Service::Blob), azure::Service::Blob,
                             std::make_shared<azure::DefaultAzureCredential>(), cfg.calls),
        cfg.container);
  }
  throw std::invalid_argument(
      "Snapshots enabled but neither TOVIK_SNAPSHOT_CONNECTION_STRING nor TOVIK_SNAPSHOT_ACCOUNT_URL is set.");
}

}  // namespace

Blob::Blob(const SnapshotConfig& cfg)
    : container_(make_container(cfg)), lease_timing_{cfg.lease_duration, cfg.lease_patience}, calls_(cfg.calls) {
  try {
    container_.create();
  } catch (const std::exception& e) {
    // Exists already, or this identity may not create containers: the reads and writes tell.
    util::log::get_logger("tovik.snapshot").debug("container creation skipped: %s", e.what());
  }
}

namespace {

// Pieces the download may run ahead of its reader (curl hands on pieces of up to 16 KiB).
constexpr std::size_t kPiecesAhead = 64;

// Thrown into the download when its reader has gone.
struct ReaderGone {};

}  // namespace

struct BlobStream::State {
  // Written by the download's thread only; read once the download ended.
  util::hash::Sha256 sha;
  std::uint64_t bytes = 0;
  std::optional<Digest> digest;
  std::string piece;
  std::size_t offset = 0;  // into `piece`
  // Declared last so that it is destroyed first: the producer writes to `sha` and `bytes` and has
  // to be gone before they are.
  std::optional<util::ProducedAhead<std::string>> pieces;
};

BlobStream::BlobStream(const Blob& blob, std::string name, std::uint64_t max_bytes) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // `name` moves into the producer, which outlives this constructor; `blob` is held by reference
  // and must outlive the stream.
  s.pieces.emplace(kPiecesAhead, [&s, &blob, name = std::move(name), max_bytes](const auto& push) {
    try {
      blob.get_to(
          name,
          [&s, &push](std::string_view piece) {
            s.sha.update(piece);
            s.bytes += piece.size();
            // The sink returns nothing, so throwing is how it stops get_to once push reports that
            // the reader left.
            if (!push(std::string(piece))) throw ReaderGone{};
          },
          max_bytes);
    } catch (const ReaderGone&) {
    }
  });
}

BlobStream::~BlobStream() = default;

std::size_t BlobStream::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (s.offset == s.piece.size()) {
    if (!s.pieces->next(s.piece)) return 0;
    s.offset = 0;
  }
  // A call serves one piece at most, so a short count is not the end: a 16384-byte piece read
  // through a 10000-byte buffer gives 10000, then 6384.
  const std::size_t n = std::min(size, s.piece.size() - s.offset);
  std::memcpy(buffer, s.piece.data() + s.offset, n);
  s.offset += n;
  return n;
}

BlobStream::Digest BlobStream::finish() {
  char sink[1 << 16];
  while (read(sink, sizeof sink) > 0) {
  }
  // Kept after the first call, so the hash is finished once and later calls return the same
  // digest.
  if (!state_->digest) state_->digest = Digest{state_->bytes, state_->sha.hex()};
  return *state_->digest;
}

}  // namespace tovik::snapshot
