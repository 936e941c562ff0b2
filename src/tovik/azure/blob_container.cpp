#include "tovik/azure/blob_container.h"

#include "tovik/azure/errors.h"
#include "tovik/azure/url.h"

namespace tovik::azure {

BlobContainer::BlobContainer(StorageClient client, std::string container)
    : client_(std::move(client)), container_(std::move(container)) {}

std::string BlobContainer::blob_path(std::string_view name) const {
  return "/" + percent_encode(container_) + "/" + percent_encode(name, /*keep_slash=*/true);
}

bool BlobContainer::create() {
  StorageCall call{.method = "PUT", .path = "/" + percent_encode(container_), .query = {{"restype", "container"}}};
  const auto response = client_.send(call);
  if (response.status == 201 || response.status == 409) return true;
  throw status_error("create container " + container_, response, client_.endpoint() + call.path);
}

std::optional<std::string> BlobContainer::get(std::string_view name) const {
  StorageCall call{.method = "GET", .path = blob_path(name)};
  auto response = client_.send(call);
  if (response.status == 200) return std::move(response.body);
  const std::string code = response.header("x-ms-error-code").value_or("");
  if (response.status == 404 && (code == "BlobNotFound" || code == "ContainerNotFound")) return std::nullopt;
  throw status_error("download of " + std::string(name), response, client_.endpoint() + call.path);
}

void BlobContainer::put(std::string_view name, std::string_view data) const {
  StorageCall call{.method = "PUT",
                   .path = blob_path(name),
                   .headers = {{"x-ms-blob-type", "BlockBlob"}, {"Content-Type", "application/octet-stream"}},
                   .body = std::string(data)};
  const auto response = client_.send(call);
  if (response.status != 201) throw status_error("upload of " + std::string(name), response, client_.endpoint() + call.path);
}

}  // namespace tovik::azure
