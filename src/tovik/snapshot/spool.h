#pragma once
// Payloads on their way to or from blob storage. A payload of a large zone is
// larger than memory should hold, so it lives in a private file on the
// store's own disk (in ".snapshot-spool" of the persist folder), together with
// its size and digests, and the file goes when the object does.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tovik/util/hash.h"

namespace tovik::snapshot {

// A private file below "<persist>/.snapshot-spool", removed with the object.
class SpoolFile {
 public:
  SpoolFile(const std::filesystem::path& persist_dir, std::string_view tag);
  ~SpoolFile();
  SpoolFile(SpoolFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  SpoolFile& operator=(SpoolFile&&) = delete;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One zone payload in a spool file.
struct Payload {
  std::shared_ptr<SpoolFile> file;
  std::uint64_t bytes = 0;
  std::string sha;      // SHA-256 of the payload's bytes
  std::string content;  // SHA-256 of what the payload holds, time stamps left out
  bool empty() const { return bytes == 0; }
  // The payload's bytes whole (small payloads and tests).
  std::string read() const;
};

// Writes a payload into a spool file, hashing it on the way.
class PayloadWriter {
 public:
  PayloadWriter(const std::filesystem::path& persist_dir, std::string_view tag);
  ~PayloadWriter();
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;

  void write(std::string_view bytes);
  // Flushes and closes the file; `content` is the digest of what it holds
  // (empty: the digest of the bytes themselves).
  Payload finish(std::string content = {});

 private:
  void drain(std::string_view data);

  std::shared_ptr<SpoolFile> file_;
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
  util::hash::Sha256 sha_;
  std::string buffer_;
};

// A payload given whole (tests, small callers), spooled like any other.
Payload payload_of(const std::filesystem::path& persist_dir, std::string_view bytes, std::string content = {});

}  // namespace tovik::snapshot
