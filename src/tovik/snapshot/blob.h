#pragma once
// The snapshot container, reached through the connection string or, failing
// that, the account URL with the default credential chain.

#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/azure/blob_container.h"
#include "tovik/azure/blob_lease.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/limits.h"

namespace tovik::snapshot {

class Blob {
 public:
  // Makes the client and creates the container, ignoring every error of the
  // creation. Throws std::invalid_argument when neither a connection string
  // nor an account URL is set, and AzureConfigError for a malformed one.
  explicit Blob(const SnapshotConfig& cfg);

  // The bytes of a record read whole (a manifest, a reservation, a lease's record): at most
  // MAX_RECORD_BYTES, a longer answer fails (azure::AzureAnswerTooLarge) with the rest unread;
  // nullopt only when the blob or container does not exist. Any other failure throws: a failed
  // download is never "no snapshot".
  std::optional<std::string> get(std::string_view name) const { return container_.get(name, MAX_RECORD_BYTES); }
  // The same with the version's ETag.
  std::optional<azure::TaggedBlob> get_tagged(std::string_view name) const {
    return container_.get_tagged(name, MAX_RECORD_BYTES);
  }
  // Uploads `data` as the blob's whole content, replacing it. Throws on failure;
  // azure::BlobConditionFailed when the blob does not meet `condition`.
  void put(std::string_view name, std::string_view data, const azure::BlobMetadata& metadata = {},
           const azure::WriteCondition& condition = {}) const {
    container_.put(name, data, metadata, condition);
  }
  // Streams the blob to `sink`, at most `max_bytes` of it; false when it does not exist. Throws on
  // any other failure (azure::AzureAnswerTooLarge for a blob larger than the bound).
  bool get_to(std::string_view name, const std::function<void(std::string_view)>& sink,
              std::uint64_t max_bytes) const {
    return container_.get_to(name, sink, max_bytes);
  }
  std::optional<azure::BlobProperties> properties(std::string_view name) const { return container_.properties(name); }
  // Uploads a file, in blocks when it is large; the blob changes only once all
  // of it arrived, and only while it meets `condition`.
  void put_file(std::string_view name, const std::filesystem::path& file, const azure::BlobMetadata& metadata,
                const azure::WriteCondition& condition = {}) const {
    container_.put_file(name, file, metadata, {}, condition);
  }
  // Makes `target` a copy of `source` inside the service (see azure::BlobContainer::copy).
  void copy(std::string_view source, std::string_view target, const azure::WriteCondition& condition = {},
            const std::string& source_etag = {}) const {
    container_.copy(source, target, condition, source_etag);
  }
  // Every blob of the container, in name order. Throws on failure.
  std::vector<azure::BlobItem> list() const { return container_.list(); }
  // Deletes the blob; false when it does not exist. Throws on failure;
  // azure::BlobConditionFailed when the blob does not meet `condition`.
  bool remove(std::string_view name, const azure::WriteCondition& condition = {}) const {
    return container_.remove(name, condition);
  }

  const azure::BlobContainer& container() const { return container_; }
  // SnapshotConfig::lease_duration and lease_patience.
  const azure::LeaseTiming& lease_timing() const { return lease_timing_; }
  // How its calls may end early; other clients made for the same run take them too.
  const azure::ClientOptions& calls() const { return calls_; }

 private:
  azure::BlobContainer container_;
  azure::LeaseTiming lease_timing_;
  azure::ClientOptions calls_;
};

// A blob read while it downloads: a thread of its own takes it from the
// service, hashing it on the way, at most a few pieces ahead of the reader.
class BlobStream {
 public:
  // At most `max_bytes` of it are read (see Blob::get_to).
  BlobStream(const Blob& blob, std::string name, std::uint64_t max_bytes);
  // Ends the download if it is still running and waits for its thread.
  ~BlobStream();
  BlobStream(const BlobStream&) = delete;
  BlobStream& operator=(const BlobStream&) = delete;

  // Up to `size` bytes of the blob; 0 at its end (or when it does not exist).
  // Throws the download's error.
  std::size_t read(char* buffer, std::size_t size);

  struct Digest {
    std::uint64_t bytes = 0;
    std::string sha;
  };
  // Reads what is left and waits for the download's end: the size and SHA-256
  // of the whole blob. Throws the download's error.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovik::snapshot
