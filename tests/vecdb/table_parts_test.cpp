// A large mapped matrix is scanned in slices on several threads: the answer,
// ties included, is the one scan of the whole table gives.

#include "tovik/vecdb/flat_index.h"
#include "tovik/vecdb/table_parts.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tovik::vecdb::detail {
namespace {

TEST(VecdbVectorPart, SlicedScanOfAMappedBaseEqualsOneScan) {
  constexpr std::size_t kWidth = 4;
  constexpr std::size_t kRows = 300'000;  // more than one slice
  std::mt19937 rng(3);
  // Few distinct vectors, so many rows tie and the tie order decides.
  std::vector<std::vector<float>> shapes(50, std::vector<float>(kWidth));
  for (auto& shape : shapes) {
    for (auto& x : shape) x = static_cast<float>(static_cast<int>(rng() % 7) - 3);
  }
  VectorPart part;
  part.reset(kWidth);
  FlatIndex whole(kWidth);
  for (std::size_t row = 0; row < kRows; ++row) {
    const auto& v = shapes[rng() % shapes.size()];
    part.append(static_cast<std::int64_t>(row + 1), v);
    whole.append(v);
  }
  testing::TempDir dir;
  const auto file = dir / "t.matrix";
  part.write(file, {"db", "t", 5, 1, static_cast<std::int64_t>(kRows)});
  auto mapped = index_file::Mapped::open(file, index_file::Kind::Matrix, "db", "t");
  ASSERT_TRUE(mapped);
  ASSERT_TRUE(part.adopt(std::move(*mapped)));
  ASSERT_EQ(part.base_rows(), kRows);
  // Rows changed after the file was made: one gone, one replaced (now held privately).
  part.change(7, std::nullopt);
  whole.remove(6);
  part.change(kRows - 3, shapes[0]);
  whole.assign(kRows - 4, shapes[0]);

  for (const auto& query : {shapes[0], shapes[1], std::vector<float>{1, 0, 0, 0}}) {
    for (const std::size_t limit : {1u, 20u, 500u}) {
      std::vector<std::pair<std::int64_t, double>> expected, got;
      for (const auto& n : whole.nearest(query, limit)) expected.emplace_back(static_cast<std::int64_t>(n.row + 1), n.distance);
      for (const auto& hit : part.nearest(query, limit)) got.emplace_back(hit.key, hit.distance);
      EXPECT_EQ(got, expected) << "limit " << limit;
    }
  }
}

}  // namespace
}  // namespace tovik::vecdb::detail
