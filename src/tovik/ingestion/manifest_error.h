#pragma once

#include <stdexcept>

namespace tovik::ingestion::manifest {

// Manifest text that is no JSON at all (torn, not UTF-8, a byte-order mark).
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tovik::ingestion::manifest
