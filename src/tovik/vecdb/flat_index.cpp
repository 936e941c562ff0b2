/*
 * Ranks rows by cosine distance with a full scan. Vectors are scaled to unit length on the way in,
 * so the distance is just 1 minus a dot product. FlatIndex keeps the scaled rows in one flat array
 * with a removal flag beside each. NearestRows keeps the best rows found so far in a bounded heap
 * across scan calls, and take sorts and empties it. FlatIndex::nearest joins the two, using row
 * numbers as keys.
 */
#include "tovik/vecdb/flat_index.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>

namespace tovik::vecdb {

namespace {

using DotFn = float (*)(const float*, const float*, std::size_t);

// Eight independent sums so the compiler may keep them in vector lanes
// without reordering a single floating-point reduction.
float dot_portable(const float* a, const float* b, std::size_t n) {
  float sums[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t lane = 0; lane < 8; ++lane) sums[lane] += a[i + lane] * b[i + lane];
  }
  float total = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
}

// The attribute allows AVX2 and FMA instructions in this function alone, so it may be called only
// after pick_dot has found both on the CPU.
__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  // With n = 100, the main loop covers 96 values, this one none, and the scalar loop the last 4.
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  // Folds eight lanes to four, then two, then one.
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  half = _mm_add_ss(half, _mm_movehdup_ps(half));
  float total = _mm_cvtss_f32(half);
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
}

DotFn pick_dot() {
  __builtin_cpu_init();
  return (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) ? dot_avx2 : dot_portable;
}

float dot(const float* a, const float* b, std::size_t n) {
  static const DotFn chosen = pick_dot();
  return chosen(a, b, n);
}

// The factor that scales `vector` to unit length; 0 for a zero vector.
float unit_scale(std::span<const float> vector) {
  // Summed in double because a float square overflows early: 1e30 squared is past the float range
  // but fits here.
  double squares = 0.0;
  for (float v : vector) squares += static_cast<double>(v) * v;
  const double norm = std::sqrt(squares);
  return norm > 0.0 ? static_cast<float>(1.0 / norm) : 0.0f;
}

}  // namespace

void write_unit(std::span<const float> vector, float* out) {
  const float scale = unit_scale(vector);
  for (std::size_t i = 0; i < vector.size(); ++i) out[i] = vector[i] * scale;
}

void FlatIndex::append(std::span<const float> vector) {
  const float scale = unit_scale(vector);
  const std::size_t offset = data_.size();
  data_.insert(data_.end(), vector.begin(), vector.end());  // no zero fill first
  // Only the new tail is scaled; earlier rows are already unit length.
  for (std::size_t i = offset; i < data_.size(); ++i) data_[i] *= scale;
  removed_.push_back(0);
}

void FlatIndex::assign(std::size_t row, std::span<const float> vector) {
  // Overwrites the row in place, and a removed row becomes searchable again.
  write_unit(vector, data_.data() + row * dimension_);
  if (removed_[row]) {
    removed_[row] = 0;
    --removed_count_;
  }
}

void FlatIndex::remove(std::size_t row) {
  if (!removed_[row]) {
    removed_[row] = 1;
    ++removed_count_;
  }
}

NearestRows::NearestRows(std::span<const float> query, std::size_t limit) : unit_(query.size()), limit_(limit) {
  write_unit(query, unit_.data());
  heap_.reserve(limit + 1);
}

void NearestRows::scan(const float* data, std::size_t rows, std::span<const std::int64_t> keys,
                       std::span<const std::uint8_t> removed) {
  // Without this, a limit of 0 would reach heap_.front() on an empty heap.
  if (limit_ == 0) return;
  // Max-heap on (distance, key): the top is the worst of the best so far.
  const std::size_t dimension = unit_.size();
  const float* row_data = data;
  for (std::size_t row = 0; row < rows; ++row, row_data += dimension) {
    if (!removed.empty() && removed[row]) continue;
    float distance = 1.0f - dot(unit_.data(), row_data, dimension);
    if (std::isnan(distance)) distance = std::numeric_limits<float>::infinity();  // keeps the order strict
    const std::pair<float, std::int64_t> entry{distance, keys[row]};
    if (heap_.size() < limit_) {
      heap_.push_back(entry);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (entry < heap_.front()) {
      // pop_heap moves the worst entry to the back, where the new one replaces it. With limit 2
      // and distances 0.1 and 0.4 held, a row at 0.3 evicts 0.4. At equal distance the smaller key
      // wins.
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = entry;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
}

std::vector<NearestRows::Hit> NearestRows::take() {
  // Relies on the heap order scan leaves behind; the result ascends by distance, then key.
  std::sort_heap(heap_.begin(), heap_.end());
  std::vector<Hit> out;
  out.reserve(heap_.size());
  for (const auto& [distance, key] : heap_) out.push_back({key, static_cast<double>(distance)});
  heap_.clear();
  return out;
}

std::vector<FlatIndex::Neighbor> FlatIndex::nearest(std::span<const float> query, std::size_t limit) const {
  // The limit is clamped because the constructor reserves limit + 1 entries up front. Removed rows
  // still count in size(), so fewer hits than the limit may come back.
  NearestRows search(query, std::min(limit, size()));
  std::vector<std::int64_t> keys(size());
  for (std::size_t row = 0; row < keys.size(); ++row) keys[row] = static_cast<std::int64_t>(row);
  search.scan(data_.data(), size(), keys, removed_);
  std::vector<Neighbor> out;
  for (const auto& hit : search.take()) out.push_back({static_cast<std::size_t>(hit.key), hit.distance});
  return out;
}

}  // namespace tovik::vecdb
