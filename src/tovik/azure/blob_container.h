#pragma once
// One blob container: create it, download a blob whole, upload one whole.

#include <optional>
#include <string>
#include <string_view>

#include "tovik/azure/storage_client.h"

namespace tovik::azure {

class BlobContainer {
 public:
  BlobContainer(StorageClient client, std::string container);

  // Creates the container; true when created or already there. Throws
  // AzureError for any other answer or when none arrives.
  bool create();
  // The blob's whole content; nullopt only when the service says the blob or
  // the container does not exist. Any other failure throws AzureError.
  std::optional<std::string> get(std::string_view name) const;
  // Uploads `data` as the blob's entire content, replacing it. Throws AzureError.
  void put(std::string_view name, std::string_view data) const;

  const std::string& name() const { return container_; }

 private:
  std::string blob_path(std::string_view name) const;

  StorageClient client_;
  std::string container_;
};

}  // namespace tovik::azure
