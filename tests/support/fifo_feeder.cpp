#include "support/fifo_feeder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tovik::testing {

FifoFeeder::FifoFeeder(const std::filesystem::path& path, std::string content) : content_(std::move(content)) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make the FIFO " + path.string() + ": " + std::strerror(errno));
  }
  anchor_ = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (anchor_ < 0) throw std::runtime_error("cannot open the FIFO " + path.string() + ": " + std::strerror(errno));
  feeder_ = std::thread([this] { feed(); });
}

FifoFeeder::~FifoFeeder() {
  stopping_ = true;
  // A reader of our own lets the feeder's open return, whatever it waits for.
  const int reader = ::open(fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  feeder_.join();
  if (reader >= 0) ::close(reader);
  ::close(anchor_);
}

std::string FifoFeeder::fifo() const { return "/proc/self/fd/" + std::to_string(anchor_); }

bool FifoFeeder::write_content(int fd) const {
  std::size_t written = 0;
  while (written < content_.size()) {
    const ssize_t n = ::write(fd, content_.data() + written, content_.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the reader left (EPIPE)
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void FifoFeeder::feed() {
  // A reader that opened and left at once must not end the test with SIGPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const std::string fifo_path = fifo();
  while (!stopping_) {
    const int fd = ::open(fifo_path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The FIFO closes (the reader's end of file) only once the copy was read: that is a read. A
    // reader that left at once (EPIPE), or without reading, read nothing.
    if (!stopping_ && write_content(fd)) {
      int unread = 0;
      while (!stopping_ && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!stopping_ && unread == 0) ++reads_;
    }
    ::close(fd);
  }
}

}  // namespace tovik::testing
