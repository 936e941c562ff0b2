#pragma once
// The payload of a vector zone: one gzip member of JSON lines, one line per
// row, {"id": ..., "e": [...], "d": ..., "m": {...}}, ASCII only. Both ways
// go row by row, so a zone never has to fit in memory.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tovik/core/protocols.h"
#include "tovik/core/zone_streaming.h"
#include "tovik/snapshot/gzip.h"
#include "tovik/util/hash.h"

namespace tovik::snapshot {

// Writes rows as payload lines into one gzip member handed to `sink`.
class VectorPayloadEncoder {
 public:
  explicit VectorPayloadEncoder(std::function<void(std::string_view)> sink);
  // Throws PayloadError for a vector value that is not finite.
  void add(const core::ZoneRow& row);
  // Ends the member; returns the SHA-256 of the lines, which says what the
  // payload holds whatever time its gzip header carries.
  std::string finish();

 private:
  GzipWriter gzip_;
  util::hash::Sha256 content_;
  std::string line_;
};

// The whole payload of a bundle in memory. Throws PayloadError when the
// bundle's lists differ in length or a vector holds a value that is not finite.
std::string encode_vector_payload(const core::ZoneBundle& bundle);

// Reads payload lines back as rows, checking each before it is handed on.
class VectorPayloadReader {
 public:
  // With `parsers` above 1, that many threads of its own parse the lines, a bounded number ahead of
  // the reader (reading floats is most of a restore's work); rows and errors still come in order.
  explicit VectorPayloadReader(LineSource& lines, unsigned parsers = 1);
  // Ends the parsers, after the line each may be waiting for.
  ~VectorPayloadReader();
  VectorPayloadReader(const VectorPayloadReader&) = delete;
  VectorPayloadReader& operator=(const VectorPayloadReader&) = delete;
  // The next row; false at the end. Throws PayloadError naming the line for a
  // blank line, a line that is not a JSON object or lacks "id", "e", "d" or
  // "m" (extra keys are ignored), values of the wrong type, an empty vector or
  // one whose width differs from the first row's, a "doc_id" in "m" that an
  // ingest would refuse, and a chunk id with control characters.
  bool next(core::ZoneRow& row);
  // The width of the rows read so far (0 before the first).
  std::size_t width() const { return width_; }

 private:
  struct Ahead;
  LineSource& lines_;
  std::string line_;
  std::size_t rows_ = 0;
  std::size_t width_ = 0;
  std::unique_ptr<Ahead> ahead_;
};

// Every row of a payload held in memory. Throws PayloadError as the reader
// does, and for an empty payload or one that is not gzip or cut short.
core::ZoneBundle decode_vector_payload(std::string_view raw);

}  // namespace tovik::snapshot
