/*
 * Packs text into one gzip member and turns gzip data back into lines. Text handed to a writer
 * goes through pump(), which drains deflate into the sink or a kept string; finish() has to come
 * last, as it closes the member. Reading runs the other way: a source fills the inflater's input,
 * refill() replaces its output window, and next() cuts lines out of that window. LinesAhead puts a
 * producer between a line source and its reader and passes the lines over in batches.
 */
#include "tovik/snapshot/gzip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include "tovik/snapshot/errors.h"
#include "tovik/util/produced_ahead.h"

namespace tovik::snapshot {

struct GzipWriter::State {
  z_stream stream{};
  gz_header header{};
};

GzipWriter::GzipWriter(std::function<void(std::string_view)> sink) : state_(new State), sink_(std::move(sink)) {
  // windowBits 15 + 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&state_->stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    // A constructor that throws gets no destructor call, so the state has to be freed here.
    delete state_;
    throw std::runtime_error("gzip: cannot initialise the compressor");
  }
  // The current time goes into the header, so the same text packed at two different seconds gives
  // different bytes; compare contents, not archives.
  state_->header.time = static_cast<uLong>(std::time(nullptr));
  state_->header.os = 255;
  // zlib keeps the pointer and reads the header only when deflate writes it, which is why the
  // header lives in State beside the stream and not on the stack.
  deflateSetHeader(&state_->stream, &state_->header);
}

GzipWriter::~GzipWriter() {
  deflateEnd(&state_->stream);
  delete state_;
}

// Calls deflate until it leaves room in the buffer, the sign that it has taken the whole input and
// has no output waiting. With 150,000 bytes to hand out, the rounds give 65,536, 65,536 and
// 18,928, and the last one ends the loop.
void GzipWriter::pump(int flush) {
  char buffer[1 << 16];
  do {
    state_->stream.next_out = reinterpret_cast<Bytef*>(buffer);
    state_->stream.avail_out = sizeof buffer;
    const int rc = deflate(&state_->stream, flush);
    // Z_BUF_ERROR is let through on purpose: after a round that filled the buffer exactly, the
    // next one may have nothing left to do.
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
    // avail_in is narrower than size_t on 64-bit platforms, so larger input goes in slices of at
    // most 1 GiB: 2.5 GiB becomes 1, 1 and 0.5.
    const std::size_t piece = std::min<std::size_t>(data.size(), 1u << 30);
    state_->stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    state_->stream.avail_in = static_cast<uInt>(piece);
    pump(Z_NO_FLUSH);
    data.remove_prefix(piece);
  }
}

// Z_FINISH flushes what deflate still holds and adds the checksum trailer, so nothing can be
// written afterwards.
std::string GzipWriter::finish() {
  state_->stream.next_in = nullptr;
  state_->stream.avail_in = 0;
  pump(Z_FINISH);
  return std::move(out_);
}

namespace {

constexpr std::size_t kChunk = 1u << 20;

// One gzip stream inflated piece by piece from what `source` reads.
struct Inflater {
  z_stream stream{};
  bool initialised = false;
  GzipLineReader::Source source;
  int fd = -1;  // closed with the inflater when reading a file
  bool input_done = false;
  bool checked_magic = false;
  bool finished = false;
  std::string input;
  std::string output = std::string(kChunk, '\0');
  std::size_t position = 0;  // of the next unread byte of `output`
  std::size_t length = 0;    // bytes of `output` filled
  // Counts over the whole stream, not per window, since it is what refill() holds against
  // max_output.
  std::uint64_t produced = 0;
  std::uint64_t max_output = 0;
  std::size_t max_line = 0;

  Inflater() = default;
  // zlib's internal state points back at its z_stream, so an inflater must stay at one address.
  // Readers move by passing on the pointer to it.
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
    // Grown to full size to give the source room, then cut to what it really delivered.
    input.resize(kChunk);
    input.resize(source(input.data(), input.size()));
    if (input.empty()) input_done = true;
    if (!checked_magic && !input.empty()) {
      // Only the first piece is checked, so a source has to deliver at least two bytes in its
      // first read.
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
      // Running out of input before Z_STREAM_END means a truncated stream. Input that was empty
      // from the start never reached the magic check and is reported as not gzip.
      if (stream.avail_in == 0 && !feed()) {
        throw PayloadError(checked_magic ? "gzip payload is cut short" : "payload is not gzip data");
      }
      stream.next_out = reinterpret_cast<Bytef*>(output.data());
      stream.avail_out = static_cast<uInt>(output.size());
      // zlib compares the trailer's checksum and length before it answers Z_STREAM_END, so a
      // mismatch arrives here as an error code.
      const int rc = inflate(&stream, Z_NO_FLUSH);
      position = 0;
      length = output.size() - stream.avail_out;
      // Z_BUF_ERROR only says that no progress was made. With the input used up, the next feed()
      // cures it; with input left and an empty window, the loop would spin forever.
      const bool stuck = rc == Z_BUF_ERROR && stream.avail_in > 0 && length == 0;
      if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) || stuck) throw PayloadError("gzip payload is corrupt");
      produced += length;
      if (produced > max_output) {
        throw PayloadError("payload unpacks to more than " + std::to_string(max_output >> 20) +
                           " MiB, far more than its size allows");
      }
      if (rc == Z_STREAM_END) finished = true;
      // A round can eat input, such as the header, without yielding output. It must not return
      // false then, because callers take false for the end. Final bytes that arrive together with
      // the end still return true, and the next call returns false.
      if (length > 0 || finished) return length > 0;
    }
  }
};

}  // namespace

struct GzipLineReader::State : Inflater {};

GzipLineReader::GzipLineReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

GzipLineReader GzipLineReader::from_source(Source source, std::uint64_t max_output, std::size_t max_line) {
  auto state = std::make_unique<State>();
  state->source = std::move(source);
  state->max_output = max_output;
  state->max_line = max_line;
  state->init();
  return GzipLineReader(std::move(state));
}

GzipLineReader GzipLineReader::from_file(const std::filesystem::path& file, std::uint64_t max_output,
                                         std::size_t max_line) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PayloadError("cannot open the payload " + file.string() + ": " + std::strerror(errno));
  GzipLineReader reader = from_source(
      [fd](char* buffer, std::size_t size) {
        ssize_t n = 0;
        do {
          n = ::read(fd, buffer, size);
        } while (n < 0 && errno == EINTR);
        // Returning 0 here would pass for the end of the data, so a failed read has to throw.
        if (n < 0) throw PayloadError(std::string("cannot read the payload: ") + std::strerror(errno));
        return static_cast<std::size_t>(n);
      },
      max_output, max_line);
  // The lambda only borrows the descriptor; from here on the inflater closes it.
  reader.state_->fd = fd;
  return reader;
}

GzipLineReader GzipLineReader::from_memory(std::string_view data, std::uint64_t max_output, std::size_t max_line) {
  return from_source(
      [data](char* buffer, std::size_t size) mutable {
        const std::size_t n = std::min(size, data.size());
        std::memcpy(buffer, data.data(), n);
        data.remove_prefix(n);
        return n;
      },
      max_output, max_line);
}

GzipLineReader::GzipLineReader(GzipLineReader&&) noexcept = default;
GzipLineReader::~GzipLineReader() = default;

// A line may span several windows: if one ends in "ab" and the next starts with "c\nd", the first
// pass appends "ab", the refill brings the rest, and "abc" is returned with the position on "d".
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
      // Checked before appending, so `line` never grows past the limit even when no line feed ever
      // comes.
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

namespace {

// Lines handed over at once, and how many such batches may wait.
constexpr std::size_t kBatchBytes = 1u << 20;
constexpr std::size_t kBatchesAhead = 4;

}  // namespace

struct LinesAhead::State {
  std::vector<std::string> current;
  std::size_t position = 0;  // in `current`
  std::optional<util::ProducedAhead<std::vector<std::string>>> batches;
};

LinesAhead::LinesAhead(LineSource& source) : state_(std::make_unique<State>()) {
  // `source` is captured by reference: it must outlive this object, and nobody else may read from
  // it meanwhile.
  state_->batches.emplace(kBatchesAhead, [&source](const auto& push) {
    std::vector<std::string> batch;
    std::size_t bytes = 0;
    std::string line;
    while (source.next(line)) {
      bytes += line.size();
      batch.push_back(std::move(line));
      if (bytes >= kBatchBytes) {
        // A refused push ends the reading early; the remaining lines are dropped.
        if (!push(std::move(batch))) return;
        batch.clear();
        bytes = 0;
      }
    }
    if (!batch.empty()) push(std::move(batch));
  });
}

LinesAhead::~LinesAhead() = default;

bool LinesAhead::next(std::string& line) {
  State& s = *state_;
  if (s.position == s.current.size()) {
    do {
      if (!s.batches->next(s.current)) return false;
    } while (s.current.empty());
    s.position = 0;
  }
  // Lines are moved out, so each slot of the batch can be handed over only once.
  line = std::move(s.current[s.position++]);
  return true;
}

// Uses the inflater's windows directly instead of next(), so line feeds stay in the result, and
// sets both limits to their maximum.
std::string gunzip(std::string_view data) {
  GzipLineReader reader = GzipLineReader::from_memory(data, UINT64_MAX, SIZE_MAX);
  std::string out;
  while (reader.state_->refill()) out.append(reader.state_->output, 0, reader.state_->length);
  return out;
}

}  // namespace tovik::snapshot
