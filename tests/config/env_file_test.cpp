/*
 * Checks how dotenv files are read and edited. An edit through commit_change replaces the first
 * line that starts with the key and an equals sign, or appends one, and puts a stamped comment
 * with the old value above it. The tests write a file, edit it and compare the whole text, with
 * the time replaced by a fixed mark. The readers read_env, find_value and read_assignments are
 * checked alone and against the editor's result.
 */
#include "tovik/config/env_file.h"

#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/util/regex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace fs = std::filesystem;
namespace config = tovik::config;
using Lines = std::vector<std::string>;
using tovik::testing::TempDir;

namespace {

using tovik::util::fs::read_file;
// The file's text with every audit stamp replaced by "<T>".
std::string read_stamped(const fs::path& path) {
  // The pattern is built once and reused by every call. It spells out the full UTC form, so a
  // stamp written in another form stays in the text and fails the comparison.
  static const tovik::util::regex::Regex stamp("# changed via MCP at \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ");
  return stamp.replace(read_file(path), "# changed via MCP at <T> ");
}

unsigned mode_of(const fs::path& path) {
  // The struct starts zeroed, so a failed stat gives mode 0, which no test expects. The mask drops
  // the file type and leaves the nine permission bits.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(ConfigEnvFile, ReadSplitsAtEveryLineBoundary) {
  TempDir tmp;
  EXPECT_TRUE(config::read_env(tmp / "missing").empty());
  EXPECT_TRUE(config::read_env(tmp.path()).empty());  // a folder
  // CR LF is one break, while a lone CR and U+2028 each break a line too; the final LF adds no
  // empty fifth line. The literal is split before D because D is a hex digit and would be taken
  // into the escape.
  tmp.write("a.env", "A=1\r\nB=2\rC=3\xe2\x80\xa8" "D=4\n");
  EXPECT_EQ(config::read_env(tmp / "a.env"), (Lines{"A=1", "B=2", "C=3", "D=4"}));
  tmp.write("empty.env", "");
  EXPECT_TRUE(config::read_env(tmp / "empty.env").empty());
  // The byte 0xFF occurs in no valid UTF-8, so the file is refused as a whole rather than read in
  // part.
  tmp.write("bad.env", "A=\xff\n");
  EXPECT_THROW(config::read_env(tmp / "bad.env"), config::DotenvError);
}

TEST(ConfigEnvFile, FindValueReadsTheFirstTrimmedAssignment) {
  // Traced for TOVIK_TOP_K: the comment line is passed over, the indented line is trimmed and
  // gives 5, and the later 6 is not reached. TOVIK_TOP_KK is no match, because the equals sign
  // must follow the key directly.
  const Lines lines = {"# TOVIK_TOP_K=1", "  TOVIK_TOP_K=5  ", "TOVIK_TOP_K=6", "TOVIK_TOP_KK=7", "tovik_x=1"};
  EXPECT_EQ(config::find_value(lines, "TOVIK_TOP_K"), std::optional<std::string>("5"));
  EXPECT_EQ(config::find_value(lines, "TOVIK_TOP_KK"), std::optional<std::string>("7"));
  EXPECT_EQ(config::find_value(lines, "tovik_x"), std::nullopt);  // not a key of the pattern
  EXPECT_EQ(config::find_value({"TOVIK_TOP_K = 5"}, "TOVIK_TOP_K"), std::nullopt);
  // Only the first equals sign divides key from value, and quotes stay part of the value.
  EXPECT_EQ(config::find_value({"TOVIK_A=x=y \"q\""}, "TOVIK_A"), std::optional<std::string>("x=y \"q\""));
}

TEST(ConfigEnvFile, CommitChangeCases) {
  // The field previous is what commit_change returns: nothing when no line matched, but an empty
  // string when the key was there with an empty value. The comment keeps the same difference, with
  // '<unset>' against nothing after 'was: '.
  struct Case {
    std::string name;
    std::string before;  // "<none>": no file
    std::string key, value;
    std::string after;
    std::optional<std::string> previous;
  };
  // An appended key gets an empty line before it, unless the file is new or empty or its last line
  // is already blank, as with the two spaces in 'blank last line'. The CR LF row shows that the
  // whole file is written back with LF and a final break, not only the changed line.
  const Case cases[] = {
      {"worked example", "# settings\nTOVIK_TOP_K=5\nTOVIK_STORE=lance\n", "TOVIK_TOP_K", "8",
       "# settings\n# changed via MCP at <T> (was: 5)\nTOVIK_TOP_K=8\nTOVIK_STORE=lance\n", "5"},
      {"append after separator", "TOVIK_STORE=lance\n", "TOVIK_PROJECT", "demo",
       "TOVIK_STORE=lance\n\n# changed via MCP at <T> (was: <unset>)\nTOVIK_PROJECT=demo\n", std::nullopt},
      {"new file", "<none>", "TOVIK_PROJECT", "demo", "# changed via MCP at <T> (was: <unset>)\nTOVIK_PROJECT=demo\n",
       std::nullopt},
      {"duplicate key: first wins", "TOVIK_TOP_K=1\nTOVIK_TOP_K=2\n", "TOVIK_TOP_K", "3",
       "# changed via MCP at <T> (was: 1)\nTOVIK_TOP_K=3\nTOVIK_TOP_K=2\n", "1"},
      {"indented line is not matched", "  TOVIK_TOP_K=5\n", "TOVIK_TOP_K", "8",
       "  TOVIK_TOP_K=5\n\n# changed via MCP at <T> (was: <unset>)\nTOVIK_TOP_K=8\n", std::nullopt},
      {"spaces around =", "TOVIK_TOP_K = 5\n", "TOVIK_TOP_K", "8",
       "TOVIK_TOP_K = 5\n\n# changed via MCP at <T> (was: <unset>)\nTOVIK_TOP_K=8\n", std::nullopt},
      {"longer key untouched", "TOVIK_TOP_KK=5\n", "TOVIK_TOP_K", "8",
       "TOVIK_TOP_KK=5\n\n# changed via MCP at <T> (was: <unset>)\nTOVIK_TOP_K=8\n", std::nullopt},
      {"same value", "TOVIK_TOP_K=8\n", "TOVIK_TOP_K", "8", "# changed via MCP at <T> (was: 8)\nTOVIK_TOP_K=8\n", "8"},
      {"empty previous", "TOVIK_PROJECT=\n", "TOVIK_PROJECT", "p", "# changed via MCP at <T> (was: )\nTOVIK_PROJECT=p\n",
       ""},
      {"quotes kept", "TOVIK_PROJECT=\"p\"\n", "TOVIK_PROJECT", "q",
       "# changed via MCP at <T> (was: \"p\")\nTOVIK_PROJECT=q\n", "\"p\""},
      {"value with =", "", "TOVIK_X", "a=b", "# changed via MCP at <T> (was: <unset>)\nTOVIK_X=a=b\n", std::nullopt},
      {"CRLF and no final break", "A=1\r\nTOVIK_X=2", "TOVIK_X", "3", "A=1\n# changed via MCP at <T> (was: 2)\nTOVIK_X=3\n",
       "2"},
      {"blank last line", "A=1\n  \n", "TOVIK_X", "3", "A=1\n  \n# changed via MCP at <T> (was: <unset>)\nTOVIK_X=3\n",
       std::nullopt},
      {"BOM stays", "\xef\xbb\xbfTOVIK_X=1\n", "TOVIK_X", "2",
       "\xef\xbb\xbfTOVIK_X=1\n\n# changed via MCP at <T> (was: <unset>)\nTOVIK_X=2\n", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    // The folders are made only for rows that have a file, so in the 'new file' row commit_change
    // has to create sub/dir itself.
    const fs::path file = tmp / "sub/dir/.env";
    if (c.before != "<none>") {
      fs::create_directories(file.parent_path());
      tmp.write(file, c.before);
    }
    EXPECT_EQ(config::commit_change(file, c.key, c.value), c.previous) << c.name;
    EXPECT_EQ(read_stamped(file), c.after) << c.name;
  }
}

TEST(ConfigEnvFile, RepeatedChangesPileUpComments) {
  TempDir tmp;
  const fs::path file = tmp / ".env";
  config::commit_change(file, "TOVIK_TOP_K", "4");
  // The second call replaces only the line with the value 4. The comment above it is not
  // recognised as belonging to it and stays, so each change leaves one more comment.
  config::commit_change(file, "TOVIK_TOP_K", "5");
  EXPECT_EQ(read_stamped(file),
            "# changed via MCP at <T> (was: <unset>)\n# changed via MCP at <T> (was: 4)\nTOVIK_TOP_K=5\n");
}

TEST(ConfigEnvFile, RefusedChangesLeaveTheFileAlone) {
  TempDir tmp;
  const fs::path file = tmp / ".env";
  tmp.write(file, "A=1\n");
  // Each value but the last holds a line break of some kind, so the text after it would be read
  // back as a line of its own and could set another key. The last one is not valid UTF-8.
  for (const std::string value : {"a\nb", "a\rb", "a\x0b" "b", "a\xc2\x85" "b", "a\xe2\x80\xa9" "b", "\xff"}) {
    EXPECT_THROW(config::commit_change(file, "TOVIK_X", value), config::InvalidDotenvChange);
  }
  // A key is refused when it is empty, in lower case, starts with a digit, or holds a space, an
  // equals sign or a line break.
  for (const std::string key : {"", "tovik_x", "1A", "A B", "A=B", "A\nB"}) {
    EXPECT_THROW(config::commit_change(file, key, "v"), config::InvalidDotenvChange) << key;
  }
  EXPECT_EQ(read_file(file), "A=1\n");
}

// A FIFO where a dotenv file should be is no missing file: the readers and the editor refuse it as
// one that cannot be read, at once rather than waiting for a writer, and leave it in place.
TEST(ConfigEnvFile, AFifoInPlaceOfTheFileIsRefusedAndKept) {
  TempDir tmp;
  const fs::path file = tmp / ".env";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_THROW(config::read_env(file), tovik::util::fs::FsError);
  EXPECT_THROW(config::read_assignments(file), tovik::util::fs::FsError);
  EXPECT_THROW(config::commit_change(file, "TOVIK_TOP_K", "4"), tovik::util::fs::FsError);
  struct stat info {};
  // lstat looks at the entry itself. An editor that had put a new file in its place would leave a
  // regular file here.
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(ConfigEnvFile, ModeIsKeptAndANewFileIsPrivate) {
  TempDir tmp;
  config::commit_change(tmp / ".env", "TOVIK_X", "1");
  // A dotenv file may hold secrets, so a new one is open to its owner alone. A mode chosen earlier
  // for an existing file, here 0640, survives the edit.
  EXPECT_EQ(mode_of(tmp / ".env"), 0600u);
  tmp.write("shared.env", "A=1\n");
  ::chmod((tmp / "shared.env").c_str(), 0640);
  config::commit_change(tmp / "shared.env", "TOVIK_X", "1");
  EXPECT_EQ(mode_of(tmp / "shared.env"), 0640u);
}

TEST(ConfigEnvFile, ConcurrentChangesAreSerialised) {
  TempDir tmp;
  const fs::path file = tmp / ".env";
  // Each thread changes a key of its own in the one file. If the steps of reading, changing and
  // writing back could overlap, one thread would write back a text that lacks another's lines.
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) config::commit_change(file, "TOVIK_K" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  const Lines lines = config::read_env(file);
  for (int t = 0; t < kThreads; ++t) {
    // The loop runs from 0 to 14, so 14 is the last value of each thread.
    EXPECT_EQ(config::find_value(lines, "TOVIK_K" + std::to_string(t)), std::optional<std::string>("14"));
  }
  // The values alone would not show a lost edit that a later one made good. Each edit adds one
  // comment, so 4 threads with 15 edits must leave 60.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("# changed"); }),
            kThreads * kEach);
}

TEST(ConfigEnvFile, ReaderAndEditorAgreeOnTheLineThatCounts) {
  TempDir tmp;
  const fs::path file = tmp / ".env";
  tmp.write(file, "TOVIK_TOP_K=1\nTOVIK_TOP_K=2\n  TOVIK_CHUNK_SIZE=3\n");
  config::commit_change(file, "TOVIK_TOP_K", "9");
  config::commit_change(file, "TOVIK_CHUNK_SIZE", "7");
  std::map<std::string, std::string> read_back;
  // A later entry of the same name overwrites an earlier one here. The 9 therefore survives only
  // if the old second line with 2 does not come after it in the reader's list.
  for (const auto& a : config::read_assignments(file)) read_back[a.name] = a.value;
  EXPECT_EQ(read_back["TOVIK_TOP_K"], "9");
  EXPECT_EQ(read_back["TOVIK_CHUNK_SIZE"], "7");
}

}  // namespace
