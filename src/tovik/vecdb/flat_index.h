#pragma once
// Exact nearest-neighbour search by cosine distance over an in-memory,
// row-major float32 matrix of unit-length copies of the stored vectors.

#include <cstddef>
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
  std::size_t size() const { return dimension_ ? data_.size() / dimension_ : 0; }
  void reserve(std::size_t rows) { data_.reserve(rows * dimension_); }

  // Appends a row; `vector` must have `dimension()` values.
  void append(std::span<const float> vector);
  // Replaces row `row` (< size()).
  void assign(std::size_t row, std::span<const float> vector);

  // The `limit` rows nearest to `query` (dimension() values), nearest first,
  // equal distances in row order.
  std::vector<Neighbor> nearest(std::span<const float> query, std::size_t limit) const;

 private:
  std::size_t dimension_;
  std::vector<float> data_;
};

}  // namespace tovik::vecdb
