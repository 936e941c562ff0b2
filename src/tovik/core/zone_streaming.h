#pragma once
// Optional capability of a vector store: a whole collection moved row by row,
// so that neither side of a snapshot holds it in memory.

#include <functional>
#include <string>
#include <vector>

#include "tovik/core/protocols.h"

namespace tovik::core {

// One row of a zone: a chunk's id, vector, text and metadata (which carries "doc_id").
struct ZoneRow {
  std::string id;
  Vector embedding;
  std::string document;
  Metadata metadata;
};

class SupportsZoneStreaming {
 public:
  virtual ~SupportsZoneStreaming() = default;
  // Hands every row to `sink` in export order, all read in one consistent view.
  virtual void export_rows(const std::function<void(ZoneRow&)>& sink) = 0;
  // Replaces every row with the rows `next` fills in, batch after batch, until it returns false.
  // They are written beside the collection and take its place in one step once all are written:
  // until then, and for good when `next` or a write throws, readers see the collection as it
  // was. Every vector has `width` values.
  virtual void replace_rows(int width, const std::function<bool(std::vector<ZoneRow>&)>& next) = 0;
};

}  // namespace tovik::core
