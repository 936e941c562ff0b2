// TempDir::write: the bytes land as they are, below the folder only.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"
#include "tovik/util/fs.h"

namespace tovik::testing {
namespace {

TEST(TempDirWrite, WritesTheBytesAsTheyAreAndReplacesWhatWasThere) {
  TempDir dir;
  const std::string bytes("a\0b\r\nno newline at the end", 26);
  const auto file = dir.write("deep/er/file.bin", bytes);
  EXPECT_EQ(file, dir / "deep/er/file.bin");
  EXPECT_EQ(util::fs::read_file(file), bytes);
  // A path inside the folder works as well as a relative one; a shorter content truncates.
  dir.write(dir / "deep" / "er" / "file.bin", "x");
  EXPECT_EQ(util::fs::read_file(file), "x");
  dir.write("empty", "");
  EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);
}

TEST(TempDirWrite, RefusesAPathOutsideTheFolderAndAFailedWrite) {
  TempDir dir;
  TempDir other;
  for (const std::filesystem::path& outside : {std::filesystem::path("../escaped"), other / "file",
                                               std::filesystem::path("a/../../escaped")}) {
    EXPECT_THROW(dir.write(outside, "x"), std::invalid_argument) << outside;
  }
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escaped"));
  // A folder where the file should go: the write fails loudly rather than silently.
  std::filesystem::create_directories(dir / "taken");
  EXPECT_THROW(dir.write("taken", "x"), std::runtime_error);
}

}  // namespace
}  // namespace tovik::testing
