#include "tovik/util/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "support/corpus_files.h"
#include "support/temp_dir.h"
#include "tovik/util/env.h"

namespace ufs = tovik::util::fs;
namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using tovik::testing::TempDir;

namespace {

unsigned file_mode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> entries_of(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The relative paths a walk found, in its order.
std::vector<std::string> relatives_of(const std::vector<ufs::WalkedFile>& files) {
  std::vector<std::string> relatives;
  for (const auto& file : files) relatives.push_back(file.relative);
  return relatives;
}

TEST(AtomicWrite, ReplacesContentAndKeepsOrSetsTheMode) {
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  struct Case {
    const char* name;
    std::optional<unsigned> existing_mode;  // nullopt: no target yet
    std::optional<unsigned> option_mode;
    bool fixed_temp;
    unsigned expected_mode;
  };
  const std::vector<Case> cases = {
      {"new file, caller's mode", std::nullopt, 0600u, false, 0600u},
      {"new file, umask default", std::nullopt, std::nullopt, false, 0666u & ~umask_now},
      {"existing file keeps its mode", 0640u, 0600u, false, 0640u},
      {"fixed temp name, existing mode kept", 0604u, std::nullopt, true, 0604u},
      {"fixed temp name, new file", std::nullopt, 0600u, true, 0600u},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const stdfs::path target = dir / "state.json";
    if (c.existing_mode) {
      ufs::atomic_write(target, "old");
      stdfs::permissions(target, static_cast<stdfs::perms>(*c.existing_mode));
    }
    ufs::atomic_write(target, "{\"version\": 1}", {.new_file_mode = c.option_mode, .fixed_temp_name = c.fixed_temp});
    EXPECT_EQ(ufs::read_file(target), "{\"version\": 1}") << c.name;
    EXPECT_EQ(file_mode(target), c.expected_mode) << c.name;
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("state.json")) << c.name;  // no temp file left behind
  }
}

TEST(AtomicWrite, FixedTempNameNeverFollowsAPlantedLink) {
  TempDir dir;
  const stdfs::path target = dir / "projects.json";
  ufs::atomic_write(dir / "victim", "keep me");
  stdfs::create_symlink(dir / "victim", dir / "projects.json.tmp");
  ufs::atomic_write(target, "new", {.fixed_temp_name = true});
  EXPECT_EQ(ufs::read_file(target), "new");
  EXPECT_EQ(ufs::read_file(dir / "victim"), "keep me");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "projects.json.tmp")));
}

TEST(AtomicWrite, ProcessKilledMidWriteLeavesTheOldFile) {
  TempDir dir;
  const stdfs::path target = dir / "embeddings.json";
  ufs::atomic_write(target, "old content");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ufs::atomic_write_with(target, [&](const ufs::ChunkSink& sink) {
      sink(std::string(1 << 20, 'x'));  // half of the new content is on disk
      (void)!::write(ready[1], "!", 1);
      ::pause();  // killed here, before the rename
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ufs::read_file(target), "old content");
  // The temp file it left names its writer, so a cleaner can tell it from a live writer's.
  const auto names = entries_of(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(ufs::temp_file_writer(names[1]), child) << names[1];
  for (const char* other : {"embeddings.json", "a.tmp", "a.tmp.abcdefgh", "a.tmp.12-abc", "a.tmp.x2-abcdefgh", ".tmp.1-abcdefgh"}) {
    EXPECT_EQ(ufs::temp_file_writer(other), std::nullopt) << other;
  }
}

TEST(AtomicWrite, ThrowingProducerLeavesTheOldFileAndNoTemp) {
  TempDir dir;
  const stdfs::path target = dir / "sources.json";
  ufs::atomic_write(target, "old");
  EXPECT_THROW(ufs::atomic_write_with(target,
                                     [](const ufs::ChunkSink& sink) {
                                       sink("partial");
                                       throw std::domain_error("producer failed");
                                     }),
               std::domain_error);
  EXPECT_EQ(ufs::read_file(target), "old");
  EXPECT_THAT(entries_of(dir.path()), ElementsAre("sources.json"));
}

TEST(AtomicWrite, FailureNamesTheTarget) {
  TempDir dir;
  const stdfs::path target = dir / "missing-folder" / "x.json";
  try {
    ufs::atomic_write(target, "x");
    ADD_FAILURE() << "no error";
  } catch (const ufs::FsError& e) {
    EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
    EXPECT_EQ(e.path(), target);
  }
}

TEST(WriteFile, CreatesOrTruncatesInPlaceAndNamesAMissingFolder) {
  TempDir dir;
  ufs::write_file(dir / "r.json", "long first content");
  ufs::write_file(dir / "r.json", "short");
  EXPECT_EQ(ufs::read_file(dir / "r.json"), "short");
  EXPECT_THROW(ufs::write_file(dir / "missing" / "r.json", "x"), ufs::FsError);
  EXPECT_TRUE(ufs::is_within(dir.path(), dir / "a" / "b"));
  EXPECT_FALSE(ufs::is_within(dir / "a", dir / "ab"));
}

TEST(ReadFile, ErrorsNameThePathAndTellNotFound) {
  TempDir dir;
  ufs::atomic_write(dir / "a.txt", std::string("bin\0ary", 7));
  EXPECT_EQ(ufs::read_file(dir / "a.txt"), std::string("bin\0ary", 7));
  try {
    ufs::read_file(dir / "nope.txt");
    ADD_FAILURE() << "no error";
  } catch (const ufs::FsError& e) {
    EXPECT_TRUE(e.not_found());
    EXPECT_EQ(std::string(e.what()), "cannot read '" + (dir / "nope.txt").string() + "': No such file or directory");
  }
  try {
    ufs::read_file(dir.path());
    ADD_FAILURE() << "no error";
  } catch (const ufs::FsError& e) {
    EXPECT_FALSE(e.not_found());
  }
}

TEST(ReadFile, WholeFilesAndPrefixesOfEverySize) {
  TempDir dir;
  std::string large(3 * 65536 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, large.size()}) {
    const std::string text = large.substr(0, size);
    ufs::atomic_write(dir / "f", text);
    EXPECT_EQ(ufs::read_file(dir / "f"), text) << size;
    for (const std::size_t bound : {std::size_t{0}, std::size_t{5}, std::size_t{70000}, large.size() + 1}) {
      EXPECT_EQ(ufs::read_file_prefix(dir / "f", bound), text.substr(0, bound)) << size << " " << bound;
    }
  }
  // What is not a regular file has no length to size from; it is read to its end all the same.
  EXPECT_EQ(ufs::read_file_prefix("/dev/zero", 100000), std::string(100000, '\0'));
}

// A read given the identity a walk found reads that file only: the same file rewritten in place is
// read, one renamed over it (or a folder above it exchanged) is not, and its name is shown.
TEST(ReadFile, OnlyTheWalkedFileIsReadInItsPlace) {
  TempDir dir;
  const stdfs::path folder = stdfs::canonical(dir.path());
  tovik::testing::write_file(folder / "a/f.py", "mine\n");
  tovik::testing::write_file(folder / "b/f.py", "theirs\n");
  const ufs::OpenFolder opened = ufs::OpenFolder::open_without_links(folder);
  const auto walked = ufs::walk(opened.through(), {.with_status = true});
  ASSERT_EQ(walked.size(), 2u);
  ASSERT_TRUE(walked[0].status);
  const ufs::FileIdentity mine = ufs::FileIdentity::of(*walked[0].status);
  tovik::testing::write_file(folder / "a/f.py", "mine, edited\n");
  EXPECT_EQ(ufs::read_file(walked[0].path, mine), "mine, edited\n");
  ASSERT_EQ(::renameat2(AT_FDCWD, (folder / "a").c_str(), AT_FDCWD, (folder / "b").c_str(), RENAME_EXCHANGE), 0);
  EXPECT_EQ(ufs::read_file(walked[0].path), "theirs\n");  // by its name alone, what lies there now
  try {
    ufs::read_file(walked[0].path, mine);
    ADD_FAILURE() << "read the file exchanged in";
  } catch (const ufs::FileReplaced& e) {
    EXPECT_EQ(std::string(e.what()),
              "not read '" + (folder / "a/f.py").string() + "': it was replaced after its folder was walked");
  }
}

// A folder read through its descriptor is shown by its name; nothing else changes.
TEST(ShownPath, NamesAFolderReachedThroughItsDescriptor) {
  TempDir dir;
  const stdfs::path folder = stdfs::canonical(dir.path()) / "bound";
  stdfs::create_directories(folder);
  const ufs::OpenFolder opened = ufs::OpenFolder::open_without_links(folder);
  const stdfs::path through = opened.through();
  const std::pair<stdfs::path, stdfs::path> cases[] = {
      {through, folder},
      {through / "src" / "app.py", folder / "src" / "app.py"},
      {folder / "src", folder / "src"},
      {"relative/fd/3", "relative/fd/3"},
      {"/proc/self/fd/x", "/proc/self/fd/x"},
      {"/proc/self/fd", "/proc/self/fd"},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(ufs::shown_path(given), shown) << given;
}

// A folder opened beneath a held one is the folder at that path with no link on the way, never one
// a link (on the path or at its end) or ".." leads to.
TEST(OpenFolder, BeneathFollowsNoLinkAndNeverLeavesTheRoot) {
  TempDir dir;
  const stdfs::path base = stdfs::canonical(dir.path());
  stdfs::create_directories(base / "root" / "team" / "handbook");
  stdfs::create_directories(base / "outside" / "handbook");
  stdfs::create_directory_symlink(base / "outside", base / "root" / "away");
  stdfs::create_directory_symlink("team", base / "root" / "near");
  const ufs::OpenFolder root = ufs::OpenFolder::open_without_links(base / "root");
  const auto inode = [](const stdfs::path& path) {
    struct ::stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
  };
  EXPECT_EQ(ufs::OpenFolder::beneath(root.fd(), "").status().st_ino, inode(base / "root"));
  EXPECT_EQ(ufs::OpenFolder::beneath(root.fd(), "team/handbook").status().st_ino, inode(base / "root/team/handbook"));
  const std::pair<const char*, int> refused[] = {
      {"away/handbook", ELOOP}, {"near/handbook", ELOOP}, {"away", ELOOP}, {"../outside", EXDEV}};
  for (const auto& [below, code] : refused) {
    try {
      (void)ufs::OpenFolder::beneath(root.fd(), below);
      ADD_FAILURE() << below << " was opened";
    } catch (const ufs::FsError& e) {
      EXPECT_EQ(e.code().value(), code) << below << ": " << e.what();
    }
  }
}

TEST(FileLock, TwoProcessesIncrementingACounterLoseNothing) {
  TempDir dir;
  const stdfs::path counter = dir / "counter";
  ufs::atomic_write(counter, "0");
  constexpr int kPerProcess = 100;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kPerProcess; ++i) {
        ufs::FileLock lock(counter);
        const int value = std::stoi(ufs::read_file(counter));
        ufs::atomic_write(counter, std::to_string(value + 1));
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ufs::read_file(counter), std::to_string(2 * kPerProcess));
}

TEST(FileLock, TimeOutTryLockAndRelease) {
  TempDir dir;
  const stdfs::path target = dir / "projects.json";
  std::optional<ufs::FileLock> held(ufs::FileLock{target});
  EXPECT_EQ(held->lock_path(), dir / "projects.json.lock");
  EXPECT_FALSE(ufs::FileLock::try_lock(target).has_value());
  EXPECT_THROW(ufs::FileLock(target, std::chrono::milliseconds(50)), ufs::LockTimeout);

  ufs::FileLock moved = std::move(*held);  // a moved lock is still held
  held.reset();
  EXPECT_FALSE(ufs::FileLock::try_lock(target).has_value());
  { ufs::FileLock gone = std::move(moved); }
  EXPECT_TRUE(ufs::FileLock::try_lock(target).has_value());
  EXPECT_NO_THROW(ufs::FileLock(target, std::chrono::milliseconds(50)));
  EXPECT_THROW(ufs::FileLock(dir / "no-folder" / "x"), ufs::FsError);
}

TEST(Walk, NeverLeavesTheRootAndSortsItsResults) {
  TempDir dir;
  const stdfs::path root = dir / "root";
  const stdfs::path outside = dir / "outside";
  stdfs::create_directories(root / "sub" / "deeper");
  stdfs::create_directories(root / "node_modules");
  stdfs::create_directories(outside);
  for (const auto& file : {root / "b.txt", root / "a-c.txt", root / "sub" / "x.py", root / "sub" / "deeper" / "y.md",
                           root / "node_modules" / "z.js", outside / "secret.txt"}) {
    ufs::atomic_write(file, "content");
  }
  stdfs::create_symlink(root / "sub" / "x.py", root / "link-in");                 // file inside: taken
  stdfs::create_symlink("../../root/b.txt", root / "sub" / "link-up-and-back");   // relative, still inside: taken
  stdfs::create_symlink(outside / "secret.txt", root / "link-out");              // file outside: skipped
  stdfs::create_symlink("../../outside/secret.txt", root / "sub" / "rel-out");   // relative escape: skipped
  stdfs::create_directory_symlink(root / "sub", root / "dir-link-in");          // directories: never entered
  stdfs::create_directory_symlink(outside, root / "dir-link-out");
  stdfs::create_symlink(root / "nowhere", root / "broken");                     // broken: skipped
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);                         // special file: skipped

  std::vector<std::string> found;
  for (const auto& entry : ufs::walk(root, {.skip_dir = [](const stdfs::path& rel) { return rel == "node_modules"; }})) {
    EXPECT_EQ(entry.path, root / entry.relative);
    found.push_back(entry.relative);
  }
  EXPECT_THAT(found, ElementsAre("a-c.txt", "b.txt", "link-in", "sub/deeper/y.md", "sub/link-up-and-back", "sub/x.py"));
  // What a reader would miss is named: the special file and the link out, not the link within.
  std::vector<std::pair<std::string, ufs::PassedOver>> passed;
  ufs::walk(root, {.on_passed_over = [&](const stdfs::path& rel, ufs::PassedOver kind) { passed.emplace_back(rel, kind); }});
  std::sort(passed.begin(), passed.end());
  EXPECT_THAT(passed, ElementsAre(std::pair<std::string, ufs::PassedOver>{"dir-link-out", ufs::PassedOver::FolderLinkOutside},
                                  std::pair<std::string, ufs::PassedOver>{"fifo", ufs::PassedOver::Fifo}));

  EXPECT_EQ(ufs::walk(root).size(), 7u);  // without the filter node_modules/z.js is found
  EXPECT_THROW(ufs::walk(dir / "missing"), ufs::FsError);
  EXPECT_THROW(ufs::walk(root / "b.txt"), ufs::FsError);

  // Removed whole, links and all, without following one: what they point to stays.
  std::error_code ec;
  stdfs::create_directory_symlink(root, dir / "link-to-root");
  ufs::remove_tree(dir / "link-to-root", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "link-to-root")));
  EXPECT_EQ(ufs::read_file(root / "b.txt"), "content") << "a link to a folder is removed, not what it names";
  ufs::remove_tree(root, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root)));
  EXPECT_EQ(ufs::read_file(outside / "secret.txt"), "content");
  ufs::remove_tree(dir / "missing", ec);
  EXPECT_FALSE(ec);
}

// A fenced folder is not entered wherever the walk meets it, by the identity of the folder opened
// (here found under another name than the one its identity was read by), and is named as passed
// over; the folders beside it, and above it, are walked. Through a held folder and by a name alike.
TEST(Walk, FencedFoldersAreNotEntered) {
  TempDir dir;
  const stdfs::path folder = stdfs::canonical(dir.path());
  tovik::testing::write_file(folder / "tree/own.py", "own\n");
  tovik::testing::write_file(folder / "tree/a/mine.py", "mine\n");
  tovik::testing::write_file(folder / "other/theirs.py", "theirs\n");
  const auto fenced = ufs::folder_identity(folder / "other");
  ASSERT_TRUE(fenced);
  stdfs::rename(folder / "other", folder / "tree/a/moved");
  const ufs::OpenFolder opened = ufs::OpenFolder::open_without_links(folder / "tree");
  for (const stdfs::path& root : {opened.through(), folder / "tree"}) {
    std::vector<std::string> passed;
    const auto files = ufs::walk_files(root, {.on_passed_over =
                                                  [&](const stdfs::path& relative, ufs::PassedOver kind) {
                                                    if (kind == ufs::PassedOver::FencedFolder) {
                                                      passed.push_back(relative.generic_string());
                                                    }
                                                  },
                                              .with_status = true,
                                              .fenced = {*fenced}});
    EXPECT_EQ(relatives_of(files), (std::vector<std::string>{"a/mine.py", "own.py"})) << root;
    EXPECT_EQ(passed, std::vector<std::string>{"a/moved"}) << root;
  }
}

// A folder above one the walk is about to list, exchanged after the walk listed it (held at that
// point through the walk's seam): the folder the path leads to now lies in another folder than the
// one listed, so it is not listed but named as unlisted, and none of its files is walked.
TEST(Walk, AFolderAboveExchangedAfterItWasListedIsNotFollowed) {
  TempDir dir;
  const stdfs::path folder = stdfs::canonical(dir.path());
  tovik::testing::write_file(folder / "tree/own.py", "own\n");
  tovik::testing::write_file(folder / "tree/inner/app/mine.py", "mine\n");
  tovik::testing::write_file(folder / "other/app/theirs.py", "theirs\n");
  const stdfs::path pause = folder / "pause";
  stdfs::create_directories(pause);
  const tovik::util::env::ScopedVar seam("TOVIK_TEST_READ_PAUSE", "inner/app=" + pause.string());
  const ufs::OpenFolder opened = ufs::OpenFolder::open_without_links(folder / "tree");
  std::vector<std::string> unlisted;
  auto walking = std::async(std::launch::async, [&] {
    return ufs::walk_files(opened.through(), {.on_unreadable_dir = [&](const stdfs::path& relative,
                                                                       const std::error_code&) {
                                                unlisted.push_back(relative.generic_string());
                                              }});
  });
  for (int waited = 0; waited < 6000 && !stdfs::exists(pause / "reached"); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stdfs::exists(pause / "reached"));
  ASSERT_EQ(::renameat2(AT_FDCWD, (folder / "tree/inner").c_str(), AT_FDCWD, (folder / "other").c_str(),
                        RENAME_EXCHANGE),
            0);
  tovik::testing::write_file(pause / "go", "");
  EXPECT_EQ(relatives_of(walking.get()), std::vector<std::string>{"own.py"});
  EXPECT_EQ(unlisted, std::vector<std::string>{"inner/app"});
}

// A walk over many folders (listed on every usable core) finds each file once, in order, with
// the status a call of its own gives.
TEST(Walk, ManyFoldersWithStatuses) {
  TempDir dir;
  std::vector<std::string> expected;
  for (int folder = 0; folder < 60; ++folder) {
    for (int file = 0; file < 4; ++file) {
      const std::string relative = "f" + std::to_string(folder % 7) + "/g" + std::to_string(folder) + "/" +
                                   std::to_string(file) + ".md";
      stdfs::create_directories((dir / relative).parent_path());
      ufs::write_file(dir / relative, std::string(static_cast<std::size_t>(folder * 4 + file), 'x'));
      expected.push_back(relative);
    }
  }
  std::sort(expected.begin(), expected.end());
  const auto files = ufs::walk_files(dir.path(), {.with_status = true});
  std::vector<std::string> found;
  for (const auto& file : files) {
    found.push_back(file.relative);
    struct ::stat own {};
    ASSERT_EQ(::stat((dir / file.relative).c_str(), &own), 0);
    ASSERT_TRUE(file.status) << file.relative;
    EXPECT_EQ(file.status->st_ino, own.st_ino);
    EXPECT_EQ(file.status->st_size, own.st_size);
  }
  EXPECT_EQ(found, expected);
  for (const auto& entry : ufs::walk(dir.path())) EXPECT_FALSE(entry.status) << "not asked for";
}

}  // namespace
