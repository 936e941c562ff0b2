#pragma once
// The snapshot container, reached through the connection string or, failing
// that, the account URL with the default credential chain.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tovik/azure/blob_container.h"
#include "tovik/snapshot/config.h"

namespace tovik::snapshot {

class Blob {
 public:
  // Makes the client and creates the container, ignoring every error of the
  // creation. Throws std::invalid_argument when neither a connection string
  // nor an account URL is set, and AzureConfigError for a malformed one.
  explicit Blob(const SnapshotConfig& cfg);

  // The blob's bytes; nullopt only when the blob or container does not exist.
  // Any other failure throws: a failed download is never "no snapshot".
  std::optional<std::string> get(std::string_view name) const { return container_.get(name); }
  // Uploads `data` as the blob's whole content, replacing it. Throws on failure.
  void put(std::string_view name, std::string_view data, const azure::BlobMetadata& metadata = {}) const {
    container_.put(name, data, metadata);
  }
  // Streams the blob to `sink`; false when it does not exist. Throws on any other failure.
  bool get_to(std::string_view name, const std::function<void(std::string_view)>& sink) const {
    return container_.get_to(name, sink);
  }
  std::optional<azure::BlobProperties> properties(std::string_view name) const { return container_.properties(name); }
  // Uploads a file, in blocks when it is large; the blob changes only once all of it arrived.
  void put_file(std::string_view name, const std::filesystem::path& file, const azure::BlobMetadata& metadata) const {
    container_.put_file(name, file, metadata);
  }
  // Makes `target` a copy of `source` inside the service.
  void copy(std::string_view source, std::string_view target) const { container_.copy(source, target); }

 private:
  azure::BlobContainer container_;
};

}  // namespace tovik::snapshot
