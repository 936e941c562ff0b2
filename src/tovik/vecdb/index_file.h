#pragma once
// Derived indexes of a table kept as files beside the database, so that a
// process maps them (sharing the page cache with every other process)
// instead of rebuilding them from the rows. A file names the database it was
// derived from, the table and the table version it reflects, and carries a
// checksum of its content: a reader checks all of it before trusting a byte,
// and anything that does not match reads as "no file".

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::vecdb::index_file {

enum class Kind : std::uint32_t { Matrix = 1, Postings = 2 };

inline constexpr std::size_t kMaxSections = 8;

// What a file reflects: the rows of `table` in database `db_id` as of
// `version` (with `base_version`), row ids up to `max_rid`.
struct Stamp {
  std::string db_id;
  std::string table;
  std::int64_t version = 0;
  std::int64_t base_version = 0;
  std::int64_t max_rid = 0;
};

// The file of `kind` for `table` beside the database file `db_file`.
std::filesystem::path path_for(const std::filesystem::path& db_file, std::string_view table, Kind kind);

// Receives the bytes of a section piece by piece.
using ByteSink = std::function<void(std::span<const std::byte>)>;

// One section of a file: its size in bytes and what produces exactly them.
struct Section {
  std::uint64_t size = 0;
  std::function<void(const ByteSink&)> produce;
};

// Writes the sections (each 64-byte aligned) with `counts` (their meaning is
// the kind's) atomically: readers and crashes see the old file or the new one.
// Throws util::fs::FsError when it cannot be written, VectorDbError when a
// section produced another size than it announced.
void write(const std::filesystem::path& path, Kind kind, const Stamp& stamp,
           const std::array<std::uint64_t, kMaxSections>& counts, std::span<const Section> sections);

// A section of the bytes of `values`.
template <class T>
Section section_of(std::span<const T> values) {
  return {values.size_bytes(), [values](const ByteSink& sink) { sink(std::as_bytes(values)); }};
}

// A verified, read-only mapping of one file.
class Mapped {
 public:
  // The file at `path` when it is complete, of `kind`, derived from `db_id`'s
  // `table`, and its checksum holds; nullopt otherwise (missing, truncated,
  // foreign, damaged). Never throws for a bad file.
  static std::optional<Mapped> open(const std::filesystem::path& path, Kind kind, std::string_view db_id,
                                    std::string_view table);
  Mapped(Mapped&& other) noexcept;
  Mapped& operator=(Mapped&& other) noexcept;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped();

  const Stamp& stamp() const { return stamp_; }
  std::uint64_t count(std::size_t i) const { return counts_[i]; }
  template <class T>
  std::span<const T> section(std::size_t i) const {
    const auto bytes = sections_[i];
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
  }

 private:
  Mapped() = default;
  void* base_ = nullptr;
  std::size_t size_ = 0;
  Stamp stamp_;
  std::array<std::uint64_t, kMaxSections> counts_{};
  std::array<std::span<const std::byte>, kMaxSections> sections_{};
};

// Identifies the file now at `path` (device, inode, size, change time), so a
// process notices when it was replaced; nullopt when there is none.
std::optional<std::array<std::int64_t, 4>> identity(const std::filesystem::path& path);

}  // namespace tovik::vecdb::index_file
