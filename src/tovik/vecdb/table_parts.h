#pragma once
// The searchable forms of one table: a base mapped from an index file (the
// table as of the file's version, rows in row-id order) and, held privately,
// the rows written since. A row replaced or removed after the base was made
// is left out of the base and, when it still exists, held with the newer
// rows. Searches see the base and the newer rows as one table: results equal
// those of a form built from scratch from the same rows.

#include "tovik/vecdb/flat_index.h"
#include "tovik/vecdb/index_file.h"
#include "tovik/vecdb/text_index.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovik::vecdb::detail {

// What a part holds: rows up to `max_rid` as of `version`.
struct LoadState {
  std::int64_t version = -1;
  std::int64_t base_version = -1;
  std::int64_t max_rid = 0;
};

// Which rows of a base are left out, and how many.
struct RemovedRows {
  std::vector<std::uint8_t> flags;
  std::size_t count = 0;
  void reset(std::size_t rows) {
    flags.assign(rows, 0);
    count = 0;
  }
  void mark(std::size_t row) {
    if (!flags[row]) {
      flags[row] = 1;
      ++count;
    }
  }
};

class VectorPart {
 public:
  LoadState state;

  // Empties the part for rows of `dimension` values.
  void reset(std::size_t dimension);
  // Takes `file` (a matrix file) as the base; the newer rows are dropped.
  // False when the file's parts do not fit together.
  bool adopt(index_file::Mapped file);
  // The version of the base's file, or -1 without one.
  std::int64_t base_file_version() const { return file_ ? file_->stamp().version : -1; }

  // Adds row `rid` (larger than every row id held).
  void append(std::int64_t rid, std::span<const float> vector);
  // Row `rid` was replaced by `now`, or removed (`now` empty).
  void change(std::int64_t rid, std::optional<std::span<const float>> now);

  // Rows held privately, and base rows left out: what a new file would save.
  std::size_t private_rows() const { return delta_.size() + removed_.count; }
  std::size_t base_rows() const { return base_rowids_.size(); }

  // The `limit` nearest rows, keyed by row id.
  std::vector<NearestRows::Hit> nearest(std::span<const float> query, std::size_t limit) const;

  // Writes the part's rows as a matrix file stamped `stamp` at `path`.
  void write(const std::filesystem::path& path, const index_file::Stamp& stamp) const;

 private:
  std::size_t dimension_ = 0;
  std::optional<index_file::Mapped> file_;
  std::span<const std::int64_t> base_rowids_;
  std::span<const float> base_matrix_;
  RemovedRows removed_;
  FlatIndex delta_{0};
  std::vector<std::int64_t> delta_rowids_;
  std::unordered_map<std::int64_t, std::size_t> delta_row_of_;
};

class TextPart {
 public:
  LoadState state;

  void reset();
  // Takes `file` (a postings file) as the base; the newer rows are dropped.
  // False when the file's parts do not fit together.
  bool adopt(index_file::Mapped file);
  std::int64_t base_file_version() const { return file_ ? file_->stamp().version : -1; }

  void append(std::int64_t rid, std::string_view text);
  void change(std::int64_t rid, std::optional<std::string_view> now);

  std::size_t private_rows() const { return delta_.size() + removed_.count; }
  std::size_t base_rows() const { return base_.rowids.size(); }

  // The `limit` best rows for `query` by BM25, keyed by row id.
  std::vector<KeyedMatch> best(std::string_view query, std::size_t limit) const;

  void write(const std::filesystem::path& path, const index_file::Stamp& stamp) const;

 private:
  struct Base {
    std::span<const std::int64_t> rowids;
    std::span<const std::uint32_t> lengths;
    std::span<const TermSlot> slots;
    std::span<const std::uint32_t> term_starts;
    std::span<const std::uint64_t> offsets;
    std::span<const Posting> postings;
    std::string_view arena;
    std::uint64_t total_length = 0;
    std::span<const Posting> postings_of(std::string_view word, std::uint64_t hash) const;
  };
  std::uint64_t base_live_length() const;

  std::optional<index_file::Mapped> file_;
  Base base_;
  RemovedRows removed_;
  std::uint64_t removed_length_ = 0;
  TextIndex delta_;
  std::vector<std::int64_t> delta_rowids_;
  std::unordered_map<std::int64_t, std::size_t> delta_row_of_;
};

}  // namespace tovik::vecdb::detail
