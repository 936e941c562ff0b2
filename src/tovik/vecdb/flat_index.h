#pragma once
// Exact nearest-neighbour search by cosine distance over an in-memory,
// row-major float32 matrix of unit-length copies of the stored vectors.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovik::vecdb {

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
