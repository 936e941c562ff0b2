#pragma once
// One gzip member in memory, compression level 9, no file name in the header.

#include <functional>
#include <string>
#include <string_view>

namespace tovik::snapshot {

// Feeds the text handed to `sink` into one gzip member; finish() returns it.
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(std::string_view data);
  std::string finish();

 private:
  void pump(int flush);
  struct State;
  State* state_;
  std::string out_;
};

// The content of a gzip stream. Throws PayloadError for data that is not
// gzip, is cut short, or has a bad checksum.
std::string gunzip(std::string_view data);

}  // namespace tovik::snapshot
