#include "tovik/mcp/stdio_transport.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "tovik/mcp/call_turn.h"
#include "tovik/mcp/ordered_calls.h"

namespace tovik::mcp {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

// The bytes of the input as they come, and how many have reached the server.
class Input : public CallTurns::ByteStream {
 public:
  std::mutex& mutex() override { return mutex_; }
  // Appends the next bytes to `into`, waiting for them; false once the input has ended.
  virtual bool read(std::string& into) = 0;

 protected:
  std::mutex mutex_;
  std::array<char, kReadBlock> block_{};
  std::uint64_t taken_ = 0;  // read from the input so far
};

class DescriptorInput final : public Input {
 public:
  explicit DescriptorInput(int fd) : fd_(fd) {}

  bool read(std::string& into) override {
    for (;;) {
      // Waits without the lock; only this thread reads, so what is ready stays ready.
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // With the lock, so that arrived() never misses bytes on their way from the input to `into`.
      std::lock_guard lock(mutex_);
      const ssize_t got = ::read(fd_, block_.data(), block_.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return false;
      into.append(block_.data(), static_cast<std::size_t>(got));
      taken_ += static_cast<std::uint64_t>(got);
      return true;
    }
  }

  std::uint64_t arrived() override {
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
    return taken_ + static_cast<std::uint64_t>(waiting);
  }

 private:
  const int fd_;
};

class StreamInput final : public Input {
 public:
  explicit StreamInput(std::istream& in) : in_(in.rdbuf()) {}

  bool read(std::string& into) override {
    std::lock_guard lock(mutex_);
    if (in_ == nullptr) return false;
    const std::streamsize got = in_->sgetn(block_.data(), static_cast<std::streamsize>(block_.size()));
    if (got <= 0) return false;
    into.append(block_.data(), static_cast<std::size_t>(got));
    taken_ += static_cast<std::uint64_t>(got);
    return true;
  }

  std::uint64_t arrived() override {
    const std::streamsize waiting = in_ == nullptr ? 0 : in_->in_avail();
    return taken_ + static_cast<std::uint64_t>(waiting > 0 ? waiting : 0);
  }

 private:
  std::streambuf* const in_;
};

// One line of the input: where it began in the input, and its text unless it was too long.
struct Line {
  std::uint64_t start = 0;
  std::string text{};
  bool too_long = false;
};

// Cuts the input into lines without ever holding more than one line's limit of a line's bytes.
class Lines {
 public:
  Lines(Input& input, std::size_t limit) : input_(input), limit_(limit) {}

  // The next line, the last one without its line break; none once the input has ended.
  std::optional<Line> next() {
    for (;;) {
      const std::size_t end = buffer_.find('\n', searched_);
      if (end != std::string::npos) return take(end, end + 1);
      searched_ = buffer_.size();
      if (!too_long_ && buffer_.size() - head_ > limit_) {
        too_long_ = true;
        too_long_start_ = start_ + head_;
      }
      // An overlong line's bytes are dropped as they come.
      if (too_long_) drop(buffer_.size());
      if (!input_.read(buffer_)) {
        if (too_long_ || head_ < buffer_.size()) return take(buffer_.size(), buffer_.size());
        return std::nullopt;
      }
    }
  }

 private:
  // The line up to `end`, the input then going on from `next`.
  Line take(std::size_t end, std::size_t next) {
    Line line{.start = too_long_ ? too_long_start_ : start_ + head_, .too_long = too_long_ || end - head_ > limit_};
    if (!line.too_long) line.text.assign(buffer_, head_, end - head_);
    too_long_ = false;
    head_ = next;
    searched_ = next;
    // Taken lines leave the buffer now and then, not one by one.
    if (head_ >= kReadBlock) drop(head_);
    return line;
  }

  void drop(std::size_t bytes) {
    buffer_.erase(0, bytes);
    start_ += bytes;
    head_ -= std::min(head_, bytes);
    searched_ -= std::min(searched_, bytes);
  }

  Input& input_;
  const std::size_t limit_;
  std::string buffer_;
  std::uint64_t start_ = 0;   // where buffer_ begins in the input
  std::size_t head_ = 0;      // where the next line begins in buffer_
  std::size_t searched_ = 0;  // buffer_ holds no line break before this
  bool too_long_ = false;
  std::uint64_t too_long_start_ = 0;
};

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

void serve(const Server& server, Input& input, std::ostream& out, const StdioOptions& options) {
  const auto session = std::make_shared<Session>();
  const RequestContext context{.transport = TransportKind::Stdio, .session_serial = session->serial()};
  std::mutex out_mutex;
  const auto send = [&](const Json& message) {
    const std::string text = to_wire(message);
    std::lock_guard lock(out_mutex);
    out << text << '\n';
    out.flush();
  };
  // A hold behind a scope change takes in what reached the server until the client could read its
  // answer: the answer is written but for its last byte, the hold ends, then that byte and the
  // line's end go. Later, it could take in a line sent by a client that acts on the JSON as soon as
  // it is whole, before the line's end.
  const Deliver deliver = [&](Delivery delivery) {
    if (!delivery.reply) return;
    const std::string text = to_wire(*delivery.reply);
    std::lock_guard lock(out_mutex);
    out.write(text.data(), static_cast<std::streamsize>(text.size() - 1));
    out.flush();
    delivery.until_written.reset();
    out << text.back() << '\n';
    out.flush();
  };
  OrderedCalls calls(options.workers, options.workers * 4);
  CallTurns turns(server, calls, &input);
  Lines lines(input, options.max_message_bytes);
  while (auto line = lines.next()) {
    if (line->too_long) {
      send(make_error(nullptr, kInvalidRequest,
                      "Invalid Request: message longer than " + std::to_string(options.max_message_bytes) + " bytes"));
      continue;
    }
    std::string_view text = line->text;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (is_blank(text)) continue;
    ParsedMessage parsed = parse_message(text);
    if (!parsed.message) {
      send(parsed.error_reply);
      continue;
    }
    // The one client waits for room rather than being refused: reading pauses meanwhile.
    turns.take(std::move(*parsed.message), session, context, turns.arrive(*session, {}, line->start), {},
               CallTurns::Room::Wait, deliver);
  }
  // Before `turns` goes: the calls still running answer through it.
  calls.wait_idle();
}

}  // namespace

void serve_stdio(const Server& server, int input, std::ostream& out, const StdioOptions& options) {
  DescriptorInput from(input);
  serve(server, from, out, options);
}

void serve_stdio(const Server& server, std::istream& in, std::ostream& out, const StdioOptions& options) {
  StreamInput from(in);
  serve(server, from, out, options);
}

}  // namespace tovik::mcp
