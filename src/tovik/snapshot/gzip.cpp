#include "tovik/snapshot/gzip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "tovik/snapshot/errors.h"

namespace tovik::snapshot {

struct GzipWriter::State {
  z_stream stream{};
  gz_header header{};
};

GzipWriter::GzipWriter(std::function<void(std::string_view)> sink) : state_(new State), sink_(std::move(sink)) {
  // windowBits 15 + 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&state_->stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete state_;
    throw std::runtime_error("gzip: cannot initialise the compressor");
  }
  state_->header.time = static_cast<uLong>(std::time(nullptr));
  state_->header.os = 255;
  deflateSetHeader(&state_->stream, &state_->header);
}

GzipWriter::~GzipWriter() {
  deflateEnd(&state_->stream);
  delete state_;
}

void GzipWriter::pump(int flush) {
  char buffer[1 << 16];
  do {
    state_->stream.next_out = reinterpret_cast<Bytef*>(buffer);
    state_->stream.avail_out = sizeof buffer;
    const int rc = deflate(&state_->stream, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: compression failed");
    const std::string_view produced(buffer, sizeof buffer - state_->stream.avail_out);
    if (sink_) {
      if (!produced.empty()) sink_(produced);
    } else {
      out_.append(produced);
    }
  } while (state_->stream.avail_out == 0);
}

void GzipWriter::write(std::string_view data) {
  while (!data.empty()) {
    const std::size_t piece = std::min<std::size_t>(data.size(), 1u << 30);
    state_->stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    state_->stream.avail_in = static_cast<uInt>(piece);
    pump(Z_NO_FLUSH);
    data.remove_prefix(piece);
  }
}

std::string GzipWriter::finish() {
  state_->stream.next_in = nullptr;
  state_->stream.avail_in = 0;
  pump(Z_FINISH);
  return std::move(out_);
}

namespace {

constexpr std::size_t kChunk = 1u << 20;

// One gzip stream inflated piece by piece from a file or from memory.
struct Inflater {
  z_stream stream{};
  bool initialised = false;
  int fd = -1;                  // reading a file, or
  std::string_view memory;      // reading memory
  bool input_done = false;
  bool checked_magic = false;
  bool finished = false;
  std::string input;
  std::string output = std::string(kChunk, '\0');
  std::size_t position = 0;  // of the next unread byte of `output`
  std::size_t length = 0;    // bytes of `output` filled
  std::uint64_t produced = 0;
  std::uint64_t max_output = 0;
  std::size_t max_line = 0;

  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (initialised) inflateEnd(&stream);
    if (fd >= 0) ::close(fd);
  }

  void init() {
    if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("gzip: cannot initialise the decompressor");
    initialised = true;
  }

  // More compressed bytes into the stream's input; false at the end of the input.
  bool feed() {
    if (input_done) return false;
    if (fd < 0) {
      input.assign(memory);
      input_done = true;
    } else {
      input.resize(kChunk);
      ssize_t n = 0;
      do {
        n = ::read(fd, input.data(), input.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) throw PayloadError(std::string("cannot read the payload: ") + std::strerror(errno));
      input.resize(static_cast<std::size_t>(n));
      if (n == 0) input_done = true;
    }
    if (!checked_magic && !input.empty()) {
      if (input.size() < 2 || static_cast<unsigned char>(input[0]) != 0x1f ||
          static_cast<unsigned char>(input[1]) != 0x8b) {
        throw PayloadError("payload is not gzip data");
      }
      checked_magic = true;
    }
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    return !input.empty();
  }

  // Inflates the next piece of output into `output`; false at the end of the stream.
  bool refill() {
    if (finished) return false;
    while (true) {
      if (stream.avail_in == 0 && !feed()) {
        throw PayloadError(checked_magic ? "gzip payload is cut short" : "payload is not gzip data");
      }
      stream.next_out = reinterpret_cast<Bytef*>(output.data());
      stream.avail_out = static_cast<uInt>(output.size());
      const int rc = inflate(&stream, Z_NO_FLUSH);
      position = 0;
      length = output.size() - stream.avail_out;
      const bool stuck = rc == Z_BUF_ERROR && stream.avail_in > 0 && length == 0;
      if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) || stuck) throw PayloadError("gzip payload is corrupt");
      produced += length;
      if (produced > max_output) {
        throw PayloadError("payload unpacks to more than " + std::to_string(max_output >> 20) +
                           " MiB, far more than its size allows");
      }
      if (rc == Z_STREAM_END) finished = true;
      if (length > 0 || finished) return length > 0;
    }
  }
};

}  // namespace

struct GzipLineReader::State : Inflater {};

GzipLineReader::GzipLineReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

GzipLineReader GzipLineReader::from_file(const std::filesystem::path& file, std::uint64_t max_output,
                                         std::size_t max_line) {
  auto state = std::make_unique<State>();
  state->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (state->fd < 0) throw PayloadError("cannot open the payload " + file.string() + ": " + std::strerror(errno));
  state->max_output = max_output;
  state->max_line = max_line;
  state->init();
  return GzipLineReader(std::move(state));
}

GzipLineReader GzipLineReader::from_memory(std::string_view data, std::uint64_t max_output, std::size_t max_line) {
  auto state = std::make_unique<State>();
  state->memory = data;
  state->max_output = max_output;
  state->max_line = max_line;
  state->init();
  return GzipLineReader(std::move(state));
}

GzipLineReader::GzipLineReader(GzipLineReader&&) noexcept = default;
GzipLineReader::~GzipLineReader() = default;

bool GzipLineReader::next(std::string& line) {
  State& s = *state_;
  line.clear();
  bool any = false;
  while (true) {
    if (s.position < s.length) {
      any = true;
      const char* start = s.output.data() + s.position;
      const auto* feed = static_cast<const char*>(std::memchr(start, '\n', s.length - s.position));
      const std::size_t take = feed ? static_cast<std::size_t>(feed - start) : s.length - s.position;
      if (line.size() + take > s.max_line) {
        throw PayloadError("a line is longer than " + std::to_string(s.max_line >> 20) + " MiB");
      }
      line.append(start, take);
      s.position += take;
      if (feed) {
        ++s.position;
        return true;
      }
    }
    if (!s.refill()) return any && !line.empty();
  }
}

std::string gunzip(std::string_view data) {
  Inflater inflater;
  inflater.memory = data;
  inflater.max_output = UINT64_MAX;
  inflater.init();
  std::string out;
  while (inflater.refill()) out.append(inflater.output, 0, inflater.length);
  return out;
}

}  // namespace tovik::snapshot
