#include "tovik/snapshot/gzip.h"

#include <zlib.h>

#include <ctime>

#include "tovik/snapshot/errors.h"

namespace tovik::snapshot {

struct GzipWriter::State {
  z_stream stream{};
  gz_header header{};
};

GzipWriter::GzipWriter() : state_(new State) {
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
    out_.append(buffer, sizeof buffer - state_->stream.avail_out);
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

// Inflates `data`, handing the output to `sink` piece by piece.
void inflate_all(std::string_view data, const std::function<void(std::string_view)>& sink) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b) {
    throw PayloadError("payload is not gzip data");
  }
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("gzip: cannot initialise the decompressor");
  std::string buffer(1 << 20, '\0');
  int rc = Z_OK;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  try {
    while (rc != Z_STREAM_END) {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&stream, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        throw PayloadError(rc == Z_BUF_ERROR ? "gzip payload is cut short" : "gzip payload is corrupt");
      }
      sink(std::string_view(buffer.data(), buffer.size() - stream.avail_out));
    }
  } catch (...) {
    inflateEnd(&stream);
    throw;
  }
  inflateEnd(&stream);
}

}  // namespace

std::string gunzip(std::string_view data) {
  std::string out;
  inflate_all(data, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

void gunzip_lines(std::string_view data, const std::function<void(std::string_view)>& on_line) {
  std::string pending;
  inflate_all(data, [&](std::string_view piece) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = piece.find('\n', start);
      if (end == std::string_view::npos) break;
      if (pending.empty()) {
        on_line(piece.substr(start, end - start));
      } else {
        pending.append(piece.substr(start, end - start));
        on_line(pending);
        pending.clear();
      }
      start = end + 1;
    }
    pending.append(piece.substr(start));
  });
  if (!pending.empty()) on_line(pending);
}

}  // namespace tovik::snapshot
