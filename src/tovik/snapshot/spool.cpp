/*
 * Streams bytes through a 1 MiB buffer into a uniquely named file, hashing and counting them on
 * the way, then hands the result out as a Payload. Writer and payload share ownership of the file,
 * which is deleted when the last holder lets go. Calls go write, as often as needed, then finish
 * once; a writer destroyed without finish takes its file with it.
 */
#include "tovik/snapshot/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

constexpr std::size_t kWriteBuffer = 1u << 20;

[[noreturn]] void fail(const std::string& what, const stdfs::path& path) {
  throw util::fs::FsError(what + " " + path.string() + ": " + std::strerror(errno), path,
                          std::error_code(errno, std::generic_category()));
}

}  // namespace

SpoolFile::SpoolFile(const stdfs::path& persist_dir, std::string_view tag) {
  const stdfs::path dir = layout::snapshot_spool_dir(persist_dir);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Repeated on each attempt, so a retry after ENOENT has the folder again.
    stdfs::create_directories(dir);
    const stdfs::path candidate = dir / (std::string(tag) + "-" + std::to_string(random()));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      path_ = candidate;
      return;
    }
    // EEXIST: the name is taken; ENOENT: another spool file's owner just removed the empty folder.
    if (errno != EEXIST && errno != ENOENT) fail("cannot create", candidate);
  }
  throw util::fs::FsError("no free spool file name in " + dir.string(), dir);
}

SpoolFile::~SpoolFile() {
  // Empty after a move: the new owner removes the file.
  if (path_.empty()) return;
  std::error_code ignored;
  stdfs::remove(path_, ignored);
  // The folder goes with its last file (a folder still in use is not empty and stays).
  ::rmdir(path_.parent_path().c_str());
}

std::string Payload::read() const { return file ? util::fs::read_file(file->path()) : std::string(); }

PayloadWriter::PayloadWriter(const stdfs::path& persist_dir, std::string_view tag)
    : file_(std::make_shared<SpoolFile>(persist_dir, tag)) {
  fd_ = ::open(file_->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd_ < 0) fail("cannot open", file_->path());
  buffer_.reserve(kWriteBuffer);
}

PayloadWriter::~PayloadWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void PayloadWriter::drain(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", file_->path());
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PayloadWriter::write(std::string_view bytes) {
  sha_.update(bytes);
  bytes_ += bytes.size();
  // With 1,000,000 bytes buffered, 48,575 more are just appended; 48,576 would reach 1,048,576, so
  // the buffer is written first, to keep the order, and the new bytes follow directly.
  if (buffer_.size() + bytes.size() < kWriteBuffer) {
    buffer_.append(bytes);
    return;
  }
  drain(buffer_);
  buffer_.clear();
  drain(bytes);
}

Payload PayloadWriter::finish(std::string content) {
  drain(buffer_);
  buffer_.clear();
  // A delayed write error can surface here. Both paths clear fd_, or the destructor would close
  // the same number again, perhaps another file's by then.
  if (::close(fd_) != 0) {
    fd_ = -1;
    fail("cannot write", file_->path());
  }
  fd_ = -1;
  Payload payload;
  payload.file = file_;
  payload.bytes = bytes_;
  payload.sha = sha_.hex();
  payload.content = content.empty() ? payload.sha : std::move(content);
  return payload;
}

Payload payload_of(const stdfs::path& persist_dir, std::string_view bytes, std::string content) {
  PayloadWriter writer(persist_dir, "given");
  writer.write(bytes);
  // The payload's own reference keeps the file once the writer is gone.
  return writer.finish(std::move(content));
}

}  // namespace tovik::snapshot
