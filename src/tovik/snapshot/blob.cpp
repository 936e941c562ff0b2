#include "tovik/snapshot/blob.h"

#include <memory>
#include <stdexcept>

#include "tovik/azure/connection_string.h"
#include "tovik/azure/credential.h"
#include "tovik/util/log.h"

namespace tovik::snapshot {
namespace {

azure::BlobContainer make_container(const SnapshotConfig& cfg) {
  if (cfg.connection_string && !cfg.connection_string->empty()) {
    return azure::BlobContainer(
        azure::StorageClient(azure::parse_connection_string(*cfg.connection_string), azure::Service::Blob),
        cfg.container);
  }
  if (cfg.account_url && !cfg.account_url->empty()) {
    return azure::BlobContainer(
        azure::StorageClient(azure::account_from_url(*cfg.account_url, azure::Service::Blob), azure::Service::Blob,
                             std::make_shared<azure::DefaultAzureCredential>()),
        cfg.container);
  }
  throw std::invalid_argument(
      "Snapshots enabled but neither TOVIK_SNAPSHOT_CONNECTION_STRING nor TOVIK_SNAPSHOT_ACCOUNT_URL is set.");
}

}  // namespace

Blob::Blob(const SnapshotConfig& cfg) : container_(make_container(cfg)) {
  try {
    container_.create();
  } catch (const std::exception& e) {
    // Exists already, or this identity may not create containers: the reads and writes tell.
    util::log::get_logger("tovik.snapshot").debug("container creation skipped: %s", e.what());
  }
}

}  // namespace tovik::snapshot
