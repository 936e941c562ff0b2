#pragma once
// One gzip member, compression level 9, no file name in the header; and the
// way back, line by line, with bounds on what it may unpack to.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovik::snapshot {

// Feeds the text handed to write() into one gzip member. Without a sink the
// member is kept and finish() returns it; with one, compressed bytes go to the
// sink as they come and finish() returns nothing.
class GzipWriter {
 public:
  explicit GzipWriter(std::function<void(std::string_view)> sink = {});
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(std::string_view data);
  std::string finish();

 private:
  void pump(int flush);
  struct State;
  State* state_;
  std::function<void(std::string_view)> sink_;
  std::string out_;
};

// The content of a gzip stream held in memory. Throws PayloadError for data
// that is not gzip, is cut short, or has a bad checksum.
std::string gunzip(std::string_view data);

// The lines of one gzip stream, read one at a time from a file or from memory.
// Throws PayloadError for data that is not gzip, is cut short or corrupt, a
// line longer than `max_line` bytes, and content past `max_output` bytes.
class GzipLineReader {
 public:
  static GzipLineReader from_file(const std::filesystem::path& file, std::uint64_t max_output, std::size_t max_line);
  // `data` must outlive the reader.
  static GzipLineReader from_memory(std::string_view data, std::uint64_t max_output, std::size_t max_line);
  ~GzipLineReader();
  GzipLineReader(GzipLineReader&&) noexcept;
  GzipLineReader(const GzipLineReader&) = delete;
  GzipLineReader& operator=(const GzipLineReader&) = delete;

  // The next line, without its line feed; a last line without one counts too.
  // False at the end of the stream.
  bool next(std::string& line);

 private:
  struct State;
  explicit GzipLineReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovik::snapshot
