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

// Where lines come from, one at a time.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line without its line feed; false at the end.
  virtual bool next(std::string& line) = 0;
};

// The lines of one gzip stream, read one at a time from a file or from memory.
// Throws PayloadError for data that is not gzip, is cut short or corrupt, a
// line longer than `max_line` bytes, and content past `max_output` bytes.
class GzipLineReader : public LineSource {
 public:
  // Reads up to `size` bytes of the stream into the buffer; 0 at its end.
  using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

  static GzipLineReader from_source(Source source, std::uint64_t max_output, std::size_t max_line);
  static GzipLineReader from_file(const std::filesystem::path& file, std::uint64_t max_output, std::size_t max_line);
  // `data` must outlive the reader.
  static GzipLineReader from_memory(std::string_view data, std::uint64_t max_output, std::size_t max_line);
  ~GzipLineReader();
  GzipLineReader(GzipLineReader&&) noexcept;
  GzipLineReader(const GzipLineReader&) = delete;
  GzipLineReader& operator=(const GzipLineReader&) = delete;

  // The next line, without its line feed; a last line without one counts too.
  // False at the end of the stream.
  bool next(std::string& line) override;

 private:
  friend std::string gunzip(std::string_view data);
  struct State;
  explicit GzipLineReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The lines of another source, read by a thread of its own a bounded amount
// ahead (a few MiB), so that unpacking and what the caller does with the lines
// run side by side. The source's errors come out of next() in their turn.
class LinesAhead : public LineSource {
 public:
  explicit LinesAhead(LineSource& source);
  // Stops the thread (it may be blocked on a full queue) and waits for it.
  ~LinesAhead() override;
  LinesAhead(const LinesAhead&) = delete;
  LinesAhead& operator=(const LinesAhead&) = delete;

  bool next(std::string& line) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovik::snapshot
