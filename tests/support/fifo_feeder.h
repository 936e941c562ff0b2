#pragma once
// A FIFO in the place of a file, for tests of readers that must refuse
// anything but a regular file. A thread writes `content` to each reader that
// opens the FIFO, so a reader that opens it anyway reads that content and goes
// on instead of waiting for a writer forever, and counts what was read. The
// feeder keeps to the FIFO itself: a file renamed over its path later is never
// written to.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace tovik::testing {

class FifoFeeder {
 public:
  // Makes the FIFO `path` (which must not exist) and starts feeding it.
  FifoFeeder(const std::filesystem::path& path, std::string content);
  // Stops feeding; what lies at the path stays.
  ~FifoFeeder();
  // How many times a reader read the content (once the reader that read it has returned).
  int reads() const { return reads_; }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

 private:
  void feed();
  // False when the reader left before it was written.
  bool write_content(int fd) const;
  // "/proc/self/fd/<anchor>": the FIFO itself, wherever its name went.
  std::string fifo() const;

  std::string content_;
  int anchor_ = -1;  // O_PATH descriptor of the FIFO
  std::atomic<bool> stopping_{false};
  std::atomic<int> reads_{0};
  std::thread feeder_;
};

}  // namespace tovik::testing
