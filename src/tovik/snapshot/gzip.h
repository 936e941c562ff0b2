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

// Decompresses `data` piecewise and hands each line to `on_line` without its
// line feed, as soon as it is complete; a last line without a line feed counts
// too. Throws PayloadError as gunzip does (lines before the fault were handed on).
void gunzip_lines(std::string_view data, const std::function<void(std::string_view)>& on_line);

}  // namespace tovik::snapshot
