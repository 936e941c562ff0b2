#pragma once
// Exact nearest-neighbour search by cosine distance over an in-memory,
// row-major float32 matrix of unit-length copies of the stored vectors.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tovik::vecdb {

// The `limit` rows nearest to a query over one or more blocks of unit-length
// rows, each row keyed by a number that orders equal distances (smaller
// first), so blocks may be scanned in any order with one result.
class NearestRows {
 public:
  struct Hit {
    std::int64_t key;
    double distance;  // 1 - cosine similarity; 1 for a zero vector
  };
  NearestRows(std::span<const float> query, std::size_t limit);
  // Scans `rows` rows of `dimension` floats at `data`; row i has key
  // `keys[i]` and is skipped when `removed` is non-empty and removed[i] != 0.
  void scan(const float* data, std::size_t rows, std::span<const std::int64_t> keys,
            std::span<const std::uint8_t> removed);
  // Nearest first, equal distances in key order.
  std::vector<Hit> take();

 private:
  std::vector<float> unit_;
  std::size_t limit_;
  std::vector<std::pair<float, std::int64_t>> heap_;
};

// Writes the unit-length copy of `vector` to `out` (zeros for a zero vector).
void write_unit(std::span<const float> vector, float* out);

class FlatIndex {
 public:
  struct Neighbor {
    std::size_t row;
    double distance;  // 1 - cosine similarity; 1 for a zero vector
  };

  explicit FlatIndex(std::size_t dimension) : dimension_(dimension) {}

  std::size_t dimension() const { return dimension_; }
  // Rows held, removed ones included.
  std::size_t size() const { return removed_.size(); }
  std::size_t removed() const { return removed_count_; }
  void reserve(std::size_t rows) {
    data_.reserve(rows * dimension_);
    removed_.reserve(rows);
  }

  // Appends a row; `vector` must have `dimension()` values.
  void append(std::span<const float> vector);
  // Replaces the vector of row `row` (< size()).
  void assign(std::size_t row, std::span<const float> vector);
  // Leaves row `row` out of every later search; row numbers stay.
  void remove(std::size_t row);

  const float* data() const { return data_.data(); }
  std::span<const std::uint8_t> removed_flags() const { return removed_; }

  // The `limit` rows nearest to `query` (dimension() values), nearest first,
  // equal distances in row order.
  std::vector<Neighbor> nearest(std::span<const float> query, std::size_t limit) const;

 private:
  std::size_t dimension_;
  std::vector<float> data_;
  std::vector<std::uint8_t> removed_;  // one flag per row
  std::size_t removed_count_ = 0;
};

}  // namespace tovik::vecdb
