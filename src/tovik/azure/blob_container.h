#pragma once
// One blob container: create it, download a blob whole or streamed, upload
// one whole or in blocks, read a blob's properties, copy a blob server-side,
// list its blobs, delete one, lease a blob to one writer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/azure/storage_client.h"

namespace tovik::azure {

// A listing asks for pages of at most this many blobs. Each entry holds a name (at most 1024
// characters, escaped) and its properties, within LISTING_ENTRY_BYTES; with the page's own markup
// a page answer is within MAX_LISTING_PAGE_BYTES, and a longer one is refused as no page.
inline constexpr std::size_t LISTING_PAGE_BLOBS = 500;
inline constexpr std::size_t LISTING_ENTRY_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_LISTING_PAGE_BYTES = LISTING_PAGE_BLOBS * LISTING_ENTRY_BYTES + 64 * 1024;

// User-defined metadata of a blob: lower-case names (letters, digits, "_") to values.
using BlobMetadata = std::map<std::string, std::string>;

struct BlobProperties {
  std::uint64_t size = 0;
  BlobMetadata metadata{};
  std::string etag{};  // of the version described
};

// A blob's content with the ETag the service gave this version of it.
struct TaggedBlob {
  std::string data;
  std::string etag;
};

// What a write requires of the blob it replaces: nothing, that it is still
// the version an ETag names, or that no blob of that name exists; and, with
// a lease id, that this writer holds the blob's lease (a leased blob takes
// writes only from its holder).
struct WriteCondition {
  enum class Kind { Always, Unchanged, Absent };
  Kind kind = Kind::Always;
  std::string etag{};
  std::string lease_id{};

  static WriteCondition unchanged(std::string etag) { return {Kind::Unchanged, std::move(etag)}; }
  static WriteCondition absent() { return {Kind::Absent, {}}; }
  // The version `properties` describe when there is one, else no blob at all.
  static WriteCondition as_found(const std::optional<BlobProperties>& properties) {
    return properties ? unchanged(properties->etag) : absent();
  }
  WriteCondition under_lease(std::string id) const {
    WriteCondition leased = *this;
    leased.lease_id = std::move(id);
    return leased;
  }
};

// One blob of a listing.
struct BlobItem {
  std::string name;
  std::chrono::system_clock::time_point last_modified{};
  std::uint64_t size = 0;
};

// How a file is uploaded: in one request up to `single_put_limit` bytes, else
// in blocks of `block_size` bytes (larger when the file needs more than the
// service's 50 000 blocks), `in_flight` at a time, each block tried again as a
// read is (util/peer_calls).
struct UploadOptions {
  std::uint64_t single_put_limit = 4u << 20;
  std::uint64_t block_size = 4u << 20;
  int in_flight = 4;
};

class BlobContainer {
 public:
  BlobContainer(StorageClient client, std::string container);

  // Creates the container; true when created or already there. Throws
  // AzureError for any other answer or when none arrives.
  bool create();
  // The blob's whole content, at most `max_bytes` of it (kept in memory: a longer one, or one
  // announced longer, fails with AzureAnswerTooLarge, the rest unread); nullopt only when the
  // service says the blob or the container does not exist. Any other failure throws AzureError.
  std::optional<std::string> get(std::string_view name, std::size_t max_bytes = MAX_ANSWER_BYTES) const;
  // The same with the version's ETag, for a later conditional write.
  std::optional<TaggedBlob> get_tagged(std::string_view name, std::size_t max_bytes = MAX_ANSWER_BYTES) const;
  // Streams the blob's content to `sink` piece by piece, at most `max_bytes` of it (where it goes
  // has room for no more): a blob announced larger fails before a byte is handed on, one that
  // turns out larger once that much was (AzureAnswerTooLarge). False (nothing handed on) when the
  // blob or the container does not exist. Other failures throw AzureError, possibly after part of
  // the content was handed on.
  bool get_to(std::string_view name, const std::function<void(std::string_view)>& sink,
              std::uint64_t max_bytes) const;
  // Size, metadata and ETag; nullopt when the blob or the container does not exist.
  std::optional<BlobProperties> properties(std::string_view name) const;
  // Uploads `data` as the blob's entire content, replacing it. Throws AzureError;
  // BlobConditionFailed when the blob is not the version `condition` requires,
  // BlobLeaseRefused when its lease is not the one named (nothing written either way).
  void put(std::string_view name, std::string_view data, const BlobMetadata& metadata = {},
           const WriteCondition& condition = {}) const;
  // Uploads the file as the blob's entire content, replacing it only once the
  // whole file arrived (blocks are committed by one final request, which
  // `condition` guards as put's). Throws as put does, or util::fs::FsError when
  // the file cannot be read.
  void put_file(std::string_view name, const std::filesystem::path& file, const BlobMetadata& metadata = {},
                const UploadOptions& options = {}, const WriteCondition& condition = {}) const;
  // Makes `target` a copy of `source` (content and metadata) inside the
  // service, waiting until the copy is complete: only while `target` meets
  // `condition` and, when `source_etag` is given, `source` is still that
  // version. Throws as put does.
  void copy(std::string_view source, std::string_view target, const WriteCondition& condition = {},
            const std::string& source_etag = {}) const;

  // Leases the blob, which must exist, for `duration` (15 to 60 seconds): until
  // it ends, only writes naming the lease id it returns change the blob.
  // Throws BlobLeaseRefused while another writer holds a lease on it, AzureError otherwise.
  std::string acquire_lease(std::string_view name, std::chrono::seconds duration) const;
  // Starts the lease's duration again. Throws BlobLeaseRefused when `lease_id`
  // no longer holds it (it ended, and maybe another writer took it), AzureError otherwise.
  void renew_lease(std::string_view name, const std::string& lease_id) const;
  // Ends the lease at once. Throws as renew_lease does.
  void release_lease(std::string_view name, const std::string& lease_id) const;

  // Every blob whose name starts with `prefix`, in name order, read page by
  // page; empty when the container does not exist. Throws AzureError;
  // AzureAnswerTooLarge for a page answer longer than MAX_LISTING_PAGE_BYTES, or once its pages
  // pass MAX_ANSWER_BYTES together.
  std::vector<BlobItem> list(std::string_view prefix = {}) const;

  // Deletes the blob; false when it does not exist. Throws AzureError;
  // BlobConditionFailed when the blob does not meet `condition` (nothing deleted).
  bool remove(std::string_view name, const WriteCondition& condition = {}) const;

  const std::string& name() const { return container_; }

 private:
  std::string blob_path(std::string_view name) const;
  // One call of the lease API: `action` with `headers`; the answer, or the error it throws.
  util::http::Response lease_call(std::string_view name, std::string_view action, util::http::Headers headers,
                                  int expected) const;
  std::string url_of(std::string_view name) const { return client_.endpoint() + blob_path(name); }

  StorageClient client_;
  std::string container_;
};

}  // namespace tovik::azure
