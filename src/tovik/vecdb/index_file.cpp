/*
 * Writes and maps index files laid out as a fixed 512-byte header, a payload of padded sections
 * and a trailer. The writer computes the header from the announced section sizes, streams the
 * sections while summing them, and puts the payload checksum in the trailer. Mapped::open tests
 * the header first, then the section bounds, and last the payload checksum, and hands out spans
 * into the mapping only if all hold. Both sides must cut the payload into the same checksum
 * blocks, or no file would verify.
 */
#include "tovik/vecdb/index_file.h"

#include "tovik/util/fs.h"
#include "tovik/util/parallel.h"
#include "tovik/vecdb/errors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tovik::vecdb::index_file {

namespace {

constexpr char kMagic[8] = {'T', 'V', 'K', 'I', 'N', 'D', 'E', 'X'};
constexpr std::uint32_t kFormat = 1;
// A machine of the other byte order would read this as 0x04030201 and refuse the file.
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr std::size_t kAlign = 64;
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kWriteBlock = 1 << 20;

// Copied to and from the file as raw bytes, so the order and size of the fields are the file
// format. A change here needs a new kFormat, or old files would be read with the wrong layout.
struct Header {
  char magic[8];
  std::uint32_t format;
  std::uint32_t byte_order;
  std::uint32_t kind;
  std::uint32_t reserved;
  char db_id[40];
  char table[136];
  std::int64_t version;
  std::int64_t base_version;
  std::int64_t max_rid;
  std::uint64_t counts[kMaxSections];
  std::uint64_t section_offset[kMaxSections];  // from the start of the payload
  std::uint64_t section_size[kMaxSections];
  std::uint64_t payload_size;
  std::uint64_t header_checksum;  // of every byte before this field
};
static_assert(sizeof(Header) <= kHeaderSize);

// After the payload, so that a file is written in one pass.
struct Trailer {
  std::uint64_t payload_checksum;
  char magic[8];
  std::byte padding[16];
};
static_assert(sizeof(Trailer) == 32);

// Rounds up to a multiple of 64: 0 stays 0, 1 becomes 64, 65 becomes 128.
std::size_t padded(std::size_t size) { return (size + kAlign - 1) / kAlign * kAlign; }

// A 64-bit checksum over 32-byte blocks in four independent lanes, so it
// runs at memory speed. Input comes in pieces of any size; the total must be
// a multiple of 32 bytes.
class Checksum {
 public:
  void add(std::span<const std::byte> bytes) {
    length_ += bytes.size();
    // Completes a block left over from the previous call before taking new ones. After 20 bytes,
    // another 20 give 12 to finish the block and leave 8 pending, so the result does not depend on
    // how the input was cut.
    if (pending_ > 0) {
      const std::size_t take = std::min(bytes.size(), 32 - pending_);
      std::memcpy(buffer_ + pending_, bytes.data(), take);
      pending_ += take;
      bytes = bytes.subspan(take);
      if (pending_ < 32) return;
      block(buffer_);
      pending_ = 0;
    }
    std::size_t at = 0;
    for (; at + 32 <= bytes.size(); at += 32) block(bytes.data() + at);
    pending_ = bytes.size() - at;
    // An empty section may come with no storage at all: memcpy must not see its null pointer.
    if (pending_ > 0) std::memcpy(buffer_, bytes.data() + at, pending_);
  }
  // Mixes the length and the four lanes into one number. Pending bytes are not included, which is
  // why the total must be a multiple of 32.
  std::uint64_t value() const {
    std::uint64_t h = length_ * kP5;
    for (const std::uint64_t lane : lanes_) h = (h ^ round(0, lane)) * kP1 + kP4;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    return h;
  }

 private:
  static constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL, kP2 = 0xC2B2AE3D27D4EB4FULL,
                                 kP4 = 0x85EBCA77C2B2AE63ULL, kP5 = 0x27D4EB2F165667C5ULL;
  void block(const std::byte* p) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      // Copied rather than cast, since p may not be aligned for a 64-bit read.
      std::memcpy(&word, p + lane * 8, 8);
      lanes_[lane] = round(lanes_[lane], word);
    }
  }
  static std::uint64_t round(std::uint64_t acc, std::uint64_t word) {
    acc += word * kP2;
    acc = (acc << 31) | (acc >> 33);
    return acc * kP1;
  }
  std::uint64_t lanes_[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  std::uint64_t length_ = 0;
  std::byte buffer_[32] = {};
  std::size_t pending_ = 0;
};

// The payload's checksum: one Checksum per kChecksumBlock bytes, then one
// over those, so a reader checks the blocks on several threads at once.
constexpr std::size_t kChecksumBlock = std::size_t{32} << 20;

class BlockedChecksum {
 public:
  void add(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      // Pieces are split at 32 MiB boundaries of the payload, whatever their own size, to match
      // the blocks file_checksum reads.
      const std::size_t take = std::min(bytes.size(), kChecksumBlock - in_block_);
      block_.add(bytes.first(take));
      in_block_ += take;
      bytes = bytes.subspan(take);
      if (in_block_ == kChecksumBlock) finish_block();
    }
  }
  std::uint64_t value() {
    // Closes a last, shorter block. Its length is still a multiple of 32 because write pads each
    // section to 64 bytes.
    if (in_block_ > 0) finish_block();
    return combine(blocks_);
  }
  static std::uint64_t combine(std::vector<std::uint64_t> blocks) {
    // Four 8-byte sums make one 32-byte block, so the list is filled with zeros to a multiple of
    // four: 5 sums become 8.
    blocks.resize((blocks.size() + 3) / 4 * 4, 0);
    Checksum sum;
    sum.add(std::as_bytes(std::span<const std::uint64_t>(blocks)));
    return sum.value();
  }

 private:
  void finish_block() {
    blocks_.push_back(block_.value());
    block_ = Checksum();
    in_block_ = 0;
  }
  Checksum block_;
  std::size_t in_block_ = 0;
  std::vector<std::uint64_t> blocks_;
};

// The checksum of `size` bytes of `fd` from `offset`, read (not mapped, so the
// pages do not count as this process's memory) on several threads.
std::optional<std::uint64_t> file_checksum(int fd, std::uint64_t offset, std::uint64_t size) {
  // Rounds up: a payload of 70 MiB gives blocks of 32, 32 and 6 MiB.
  const std::size_t blocks = static_cast<std::size_t>((size + kChecksumBlock - 1) / kChecksumBlock);
  std::vector<std::uint64_t> sums(blocks);
  struct ReadFailed {};
  try {
    util::parallel::for_each_index(blocks, util::parallel::half_the_cores(), [&](std::size_t b) {
      std::vector<std::byte> buffer(std::size_t{1} << 20);
      Checksum sum;
      const std::uint64_t begin = b * kChecksumBlock, end = std::min<std::uint64_t>(size, begin + kChecksumBlock);
      for (std::uint64_t at = begin; at < end;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        // pread takes its own offset, so the threads can share fd without disturbing a common file
        // position.
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + at));
        // A return of 0 means the file ended before the announced size, which counts as a failure;
        // only an interrupted read is tried again.
        if (got <= 0) {
          if (got < 0 && errno == EINTR) continue;
          throw ReadFailed{};
        }
        sum.add({buffer.data(), static_cast<std::size_t>(got)});
        at += static_cast<std::uint64_t>(got);
      }
      // Each block has its own slot, so no lock is needed and the order of the sums is fixed.
      sums[b] = sum.value();
    });
  } catch (const ReadFailed&) {
    return std::nullopt;
  }
  return BlockedChecksum::combine(std::move(sums));
}

std::uint64_t header_checksum(const Header& header) {
  // The bytes are zero-filled up to the padded size, as Checksum needs whole 32-byte blocks.
  std::byte bytes[padded(offsetof(Header, header_checksum))] = {};
  std::memcpy(bytes, &header, offsetof(Header, header_checksum));
  Checksum sum;
  sum.add(std::span<const std::byte>(bytes, sizeof bytes));
  return sum.value();
}

// Keeps at least one zero at the end, so the 136-byte table field holds up to 135 bytes. A longer
// name is cut and then fails the comparison in open, which reads as no file.
void copy_text(char* out, std::size_t capacity, std::string_view text) {
  std::memset(out, 0, capacity);
  std::memcpy(out, text.data(), std::min(text.size(), capacity - 1));
}

std::string_view read_text(const char* in, std::size_t capacity) {
  return {in, static_cast<std::size_t>(std::find(in, in + capacity, '\0') - in)};
}

}  // namespace

std::filesystem::path path_for(const std::filesystem::path& db_file, std::string_view table, Kind kind) {
  std::filesystem::path path = db_file;
  // += on a path adds no separator: "data.db" and table "notes" give "data.db.notes.matrix".
  path += "." + std::string(table) + (kind == Kind::Matrix ? ".matrix" : ".postings");
  return path;
}

void write(const std::filesystem::path& path, Kind kind, const Stamp& stamp,
           const std::array<std::uint64_t, kMaxSections>& counts, std::span<const Section> sections) {
  if (sections.size() > kMaxSections) throw VectorDbError("too many sections for an index file");
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.format = kFormat;
  header.byte_order = kByteOrder;
  header.kind = static_cast<std::uint32_t>(kind);
  copy_text(header.db_id, sizeof header.db_id, stamp.db_id);
  copy_text(header.table, sizeof header.table, stamp.table);
  header.version = stamp.version;
  header.base_version = stamp.base_version;
  header.max_rid = stamp.max_rid;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < kMaxSections; ++i) {
    header.counts[i] = counts[i];
    // Counts are stored for all slots, while slots without a section keep offset and size 0.
    if (i >= sections.size()) continue;
    header.section_offset[i] = offset;
    header.section_size[i] = sections[i].size;
    // Sections of 100 and 10 bytes get offsets 0 and 128, and the payload is 192 bytes.
    offset += padded(sections[i].size);
  }
  header.payload_size = offset;
  // Has to come after every other field is set, since it covers all of them.
  header.header_checksum = header_checksum(header);

  util::fs::atomic_write_with(path, [&](const util::fs::ChunkSink& sink) {
    // Sections come in many small pieces: write them in large blocks.
    std::string buffer;
    buffer.reserve(kWriteBlock);
    auto out = [&](std::string_view bytes) {
      // The buffer is emptied before a large piece goes straight to the sink, which keeps the
      // bytes in order.
      if (buffer.size() + bytes.size() > kWriteBlock) {
        sink(buffer);
        buffer.clear();
      }
      if (bytes.size() >= kWriteBlock) {
        sink(bytes);
      } else {
        buffer.append(bytes);
      }
    };
    std::byte head[kHeaderSize] = {};
    std::memcpy(head, &header, sizeof header);
    out(std::string_view(reinterpret_cast<const char*>(head), sizeof head));
    BlockedChecksum sum;
    static const std::byte zeros[kAlign] = {};
    for (const Section& section : sections) {
      std::uint64_t written = 0;
      section.produce([&](std::span<const std::byte> bytes) {
        written += bytes.size();
        sum.add(bytes);
        out(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      });
      // The header is already out with offsets taken from the announced sizes, so a different
      // length would shift every later section.
      if (written != section.size) throw VectorDbError("an index file section came out at another size");
      const std::span<const std::byte> pad(zeros, padded(section.size) - section.size);
      // The padding is part of the payload and must be summed too, because the reader's checksum
      // runs over it.
      sum.add(pad);
      out(std::string_view(reinterpret_cast<const char*>(pad.data()), pad.size()));
    }
    Trailer trailer{};
    trailer.payload_checksum = sum.value();
    std::memcpy(trailer.magic, kMagic, sizeof kMagic);
    out(std::string_view(reinterpret_cast<const char*>(&trailer), sizeof trailer));
    sink(buffer);
  });
}

std::optional<Mapped> Mapped::open(const std::filesystem::path& path, Kind kind, std::string_view db_id,
                                   std::string_view table) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // The minimum size keeps the header and trailer reads inside the mapping and stops the payload
  // size computed below from wrapping below zero.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) < kHeaderSize + sizeof(Trailer)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    return std::nullopt;
  }
  // The descriptor is needed until file_checksum has run; the mapping itself outlives it.
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } close_on_exit{fd};
  // Owns the mapping from here on, so every early return below unmaps it.
  Mapped mapped;
  mapped.base_ = base;
  mapped.size_ = size;

  Header header;
  std::memcpy(&header, base, sizeof header);
  const bool header_ok = std::memcmp(header.magic, kMagic, sizeof kMagic) == 0 && header.format == kFormat &&
                         header.byte_order == kByteOrder && header.kind == static_cast<std::uint32_t>(kind) &&
                         header.header_checksum == header_checksum(header) &&
                         read_text(header.db_id, sizeof header.db_id) == db_id &&
                         read_text(header.table, sizeof header.table) == table &&
                         header.payload_size == size - kHeaderSize - sizeof(Trailer);
  if (!header_ok) return std::nullopt;  // the mapping goes with `mapped`
  const auto* payload = static_cast<const std::byte*>(base) + kHeaderSize;
  for (std::size_t i = 0; i < kMaxSections; ++i) {
    // Compared by subtraction, since offset plus size could overflow and pass the test.
    if (header.section_offset[i] > header.payload_size ||
        header.section_size[i] > header.payload_size - header.section_offset[i]) {
      return std::nullopt;
    }
    mapped.sections_[i] = {payload + header.section_offset[i], header.section_size[i]};
    mapped.counts_[i] = header.counts[i];
  }
  ::madvise(const_cast<std::byte*>(payload), header.payload_size, MADV_WILLNEED);
  Trailer trailer;
  std::memcpy(&trailer, payload + header.payload_size, sizeof trailer);
  // An empty optional is unequal to any number, so a failed read is rejected just like a wrong
  // checksum.
  if (std::memcmp(trailer.magic, kMagic, sizeof kMagic) != 0 ||
      file_checksum(fd, kHeaderSize, header.payload_size) != trailer.payload_checksum) {
    return std::nullopt;
  }
  mapped.stamp_ = Stamp{std::string(db_id), std::string(table), header.version, header.base_version, header.max_rid};
  return mapped;
}

// The section spans point into the mapping, whose address does not change, so copies of them stay
// valid. Clearing the other's base_ leaves a single owner to unmap it.
Mapped::Mapped(Mapped&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      stamp_(std::move(other.stamp_)),
      counts_(other.counts_),
      sections_(other.sections_) {}

Mapped& Mapped::operator=(Mapped&& other) noexcept {
  if (this != &other) {
    // Releases the mapping held so far; spans handed out from it are invalid afterwards.
    if (base_) ::munmap(base_, size_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    stamp_ = std::move(other.stamp_);
    counts_ = other.counts_;
    sections_ = other.sections_;
  }
  return *this;
}

Mapped::~Mapped() {
  if (base_) ::munmap(base_, size_);
}

std::optional<std::array<std::int64_t, 4>> identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The change time is folded into nanoseconds, so 2 s and 5 ns give 2000000005. It tells files
  // apart even when an inode number is used again.
  return std::array<std::int64_t, 4>{static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
                                     static_cast<std::int64_t>(info.st_size),
                                     static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 +
                                         info.st_ctim.tv_nsec};
}

}  // namespace tovik::vecdb::index_file
