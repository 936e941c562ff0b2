#include "tovik/util/folder_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tovik/util/fs.h"

namespace {

namespace fs = std::filesystem;
using tovik::testing::TempDir;
using tovik::util::fs::FolderIdentity;
using tovik::util::fs::folder_identity;

// A folder deleted and another made at once, which the file system may give the freed inode
// number (ext4 mostly does): never the same folder, whatever its number.
TEST(FolderIdentity, AFolderMadeUnderAFreedInodeNumberIsAnotherFolder) {
  TempDir dir;
  int reused = 0;
  for (int i = 0; i < 20; ++i) {
    const fs::path gone = dir.path() / ("dd" + std::to_string(i));
    fs::create_directory(gone);
    const auto before = folder_identity(gone);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->same_folder(*folder_identity(gone)));
    fs::remove(gone);
    const fs::path made = dir.path() / ("new" + std::to_string(i));
    fs::create_directory(made);
    const auto after = folder_identity(made);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->same_folder(*before)) << before->text() << " " << after->text();
    if (after->same_inode(*before)) ++reused;
  }
  // Said, not required: whether the number came back is the file system's choice.
  std::cout << reused << " of 20 new folders took the freed inode number\n";
}

TEST(FolderIdentity, ItsTextReadsBackAndPartsNotKeptAreNotCompared) {
  TempDir dir;
  const auto here = folder_identity(dir.path());
  ASSERT_TRUE(here);
  EXPECT_EQ(FolderIdentity::parse(here->text())->text(), here->text());
  EXPECT_TRUE(FolderIdentity::parse(here->text())->same_folder(*here));
  for (const std::string bad : {"", "1:2", "1:2:3", "a:2:-:-", "1:2:-:-:5", "1:2:x:-", "1:2:-:7y"}) {
    EXPECT_FALSE(FolderIdentity::parse(bad)) << bad;
  }
  const FolderIdentity full = *FolderIdentity::parse("8:42:1700000000000000001:77");
  EXPECT_TRUE(FolderIdentity::parse("8:42:-:-")->same_folder(full));
  EXPECT_TRUE(FolderIdentity::parse("8:42:1700000000000000001:-")->same_folder(full));
  EXPECT_FALSE(FolderIdentity::parse("8:42:1700000000000000002:77")->same_folder(full));
  EXPECT_FALSE(FolderIdentity::parse("8:42:1700000000000000001:78")->same_folder(full));
  EXPECT_FALSE(FolderIdentity::parse("9:42:1700000000000000001:77")->same_folder(full));
  EXPECT_FALSE(folder_identity(dir.path() / "missing"));
  tovik::util::fs::write_file(dir.path() / "file", "x");
  EXPECT_FALSE(folder_identity(dir.path() / "file"));
}

// A folder reached through a bind mount of another folder is named where a mount of more of its
// file system shows it; a folder of a file system mounted whole has no other name.
TEST(FolderIdentity, AFolderBoundElsewhereIsNamedWhereItLies) {
  using tovik::util::fs::Mount;
  using tovik::util::fs::other_names;
  const std::vector<Mount> mounts = {
      {"8:1", "/", "/"},
      {"0:5", "/", "/tmp"},
      {"8:1", "/srv/pp", "/srv/dd/m"},
      {"8:1", "/srv/pp/app", "/mnt"},
  };
  EXPECT_EQ(other_names("/srv/dd/m", mounts), std::vector<fs::path>{"/srv/pp"});
  EXPECT_EQ(other_names("/srv/dd/m/app/x", mounts), std::vector<fs::path>({"/srv/pp/app/x"}));
  EXPECT_EQ(other_names("/mnt/x", mounts), std::vector<fs::path>({"/srv/pp/app/x", "/srv/dd/m/app/x"}));
  EXPECT_TRUE(other_names("/srv/pp", mounts).empty());
  EXPECT_TRUE(other_names("/tmp/a", mounts).empty());
  EXPECT_TRUE(other_names("/srv/dd", mounts).empty());
}

}  // namespace
