// The index files beside the database: a fresh process maps them, and a file
// that is damaged, foreign or stale never changes an answer. The oracle of
// every case is the same store opened with no index files at all (rebuilt
// from the rows).

#include "tovik/vecdb/database.h"
#include "tovik/util/sqlite.h"
#include "tovik/vecdb/index_file.h"

#include "support/build_paths.h"
#include "support/piped_child.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tovik::vecdb {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 8;
const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "cache", "retry", "timeout", "schema",
                              "token", "queue", "worker", "backup", "restore", "ingest", "vector", "zebra"};

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kWidth);
  for (auto& x : v) x = normal(rng);
  return v;
}

std::string random_text(std::mt19937& rng, int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    const auto at = std::min<std::size_t>(rng() % std::size(kWords), rng() % std::size(kWords));  // some words rarer
    text += (i ? " " : "") + std::string(kWords[at]);
  }
  return text;
}

std::vector<Row> random_rows(std::mt19937& rng, const std::string& prefix, int count) {
  std::vector<Row> rows;
  for (int i = 0; i < count; ++i) {
    const std::string doc = prefix + std::to_string(i);
    rows.push_back({doc + "::0", doc, random_text(rng, 3 + static_cast<int>(rng() % 12)), random_vector(rng), "{}"});
  }
  return rows;
}

Table filled_table(const Database& db, const std::string& name, unsigned seed, int count = 300) {
  std::mt19937 rng(seed);
  Table table = db.create_table(name, kWidth);
  table.merge_insert(random_rows(rng, name + "-", count));
  table.create_fts_index();
  return table;
}

// Later writes: some rows replaced, some removed, some added.
void change_rows(Table& table, unsigned seed) {
  std::mt19937 rng(seed);
  auto replaced = random_rows(rng, table.name() + "-", 40);
  table.merge_insert(replaced);
  const std::vector<std::string> gone{table.name() + "-41", table.name() + "-42", table.name() + "-100"};
  table.delete_by_doc_ids(gone);
  table.merge_insert(random_rows(rng, table.name() + "-new-", 25));
}

struct Answer {
  std::vector<std::string> ids;
  std::vector<double> scores;
  bool operator==(const Answer&) const = default;
};

// Vector and hybrid answers of `t` to a fixed set of queries.
std::vector<Answer> answers_of(const Table& t) {
  std::mt19937 rng(7);
  std::vector<Answer> out;
  for (int q = 0; q < 12; ++q) {
    const auto vector = random_vector(rng);
    const auto text = random_text(rng, 1 + q % 4);
    for (const auto& hits : {t.vector_query(vector, 10), t.hybrid_query(vector, text, 10)}) {
      Answer answer;
      for (const auto& hit : hits) {
        answer.ids.push_back(hit.row.id);
        answer.scores.push_back(hit.distance ? *hit.distance : *hit.relevance_score);
      }
      out.push_back(std::move(answer));
    }
  }
  return out;
}

// The answers of a fresh connection (as a new process would open it).
std::vector<Answer> answers(const fs::path& dir, const std::string& table) {
  return answers_of(Database::connect(dir).open_table(table));
}

std::vector<fs::path> index_files(const fs::path& dir, const std::string& table) {
  return {dir / ("vectors.db." + table + ".matrix"), dir / ("vectors.db." + table + ".postings")};
}

// The answers of the rows alone: every index file removed first.
std::vector<Answer> rebuilt_answers(const fs::path& dir, const std::string& table) {
  for (const auto& file : index_files(dir, table)) fs::remove(file);
  return answers(dir, table);
}

void flip_byte(const fs::path& file, std::uintmax_t at) {
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  io.seekg(static_cast<std::streamoff>(at));
  const char c = static_cast<char>(io.get());
  io.seekp(static_cast<std::streamoff>(at));
  io.put(static_cast<char>(c ^ 0x5a));
}

void copy_files(const fs::path& from_dir, const std::string& from_table, const fs::path& to_dir,
                const std::string& to_table) {
  const auto from = index_files(from_dir, from_table), to = index_files(to_dir, to_table);
  for (std::size_t i = 0; i < from.size(); ++i) fs::copy_file(from[i], to[i], fs::copy_options::overwrite_existing);
}

TEST(VecdbIndexFiles, QueriesLeaveFilesThatAFreshProcessMaps) {
  testing::TempDir dir;
  {
    const Database db = Database::connect(dir.path());
    Table t = filled_table(db, "t", 1);
    change_rows(t, 2);
  }
  for (const auto& file : index_files(dir.path(), "t")) EXPECT_TRUE(fs::exists(file)) << file;
  const auto with_files = answers(dir.path(), "t");

  // A text changed behind the database's back (no new version) is not seen:
  // the fresh connection answered from the files, not from the rows.
  {
    util::sqlite::Connection raw(dir / "vectors.db", {.busy_timeout_ms = 1000});
    raw.exec("UPDATE \"rows.t\" SET text = 'unheardof' WHERE id = 't-200::0'");
  }
  EXPECT_EQ(answers(dir.path(), "t"), with_files);
  auto text_counted = [&] {
    const auto hits = Database::connect(dir.path()).open_table("t").hybrid_query(std::vector<float>(kWidth, 1.0f), "unheardof", 400);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (*hits[i].relevance_score != 1.0 / (kRrfK + static_cast<double>(i + 1))) return true;
    }
    return false;
  };
  EXPECT_FALSE(text_counted());
  for (const auto& file : index_files(dir.path(), "t")) fs::remove(file);
  EXPECT_TRUE(text_counted());  // rebuilt from the rows
}

// The version the table is at, and the one each of its index files reflects (-1: none usable).
std::vector<std::int64_t> versions(const fs::path& dir) {
  util::sqlite::Connection raw(dir / "vectors.db", {.busy_timeout_ms = 1000});
  auto table = raw.prepare("SELECT version FROM vecdb_tables WHERE name = 't'");
  table.step();
  std::vector<std::int64_t> out{table.int64(0)};
  auto id = raw.prepare("SELECT value FROM vecdb_meta WHERE key = 'db_id'");
  id.step();
  const std::string db_id(id.text(0));
  const auto files = index_files(dir, "t");
  const index_file::Kind kinds[] = {index_file::Kind::Matrix, index_file::Kind::Postings};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto mapped = index_file::Mapped::open(files[i], kinds[i], db_id, "t");
    out.push_back(mapped ? mapped->stamp().version : -1);
  }
  return out;
}

TEST(VecdbIndexFiles, AWriterLeavingBringsTheFilesUpToItsWrites) {
  testing::TempDir dir;
  std::mt19937 rng(21);
  {
    const Database db = Database::connect(dir.path());
    Table t = filled_table(db, "t", 20, 20'000);
    t.merge_insert(random_rows(rng, "more-", 4500));  // too few to rewrite files of 20 000 rows at once
    const auto open = versions(dir.path());
    EXPECT_LT(open[1], open[0]);
    EXPECT_LT(open[2], open[0]);
  }
  const auto closed = versions(dir.path());
  EXPECT_EQ(closed[1], closed[0]);
  EXPECT_EQ(closed[2], closed[0]);
  EXPECT_EQ(answers(dir.path(), "t"), rebuilt_answers(dir.path(), "t"));
}

TEST(VecdbIndexFiles, ADamagedForeignOrStaleFileNeverChangesAnAnswer) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, Table& t)> fault;
  };
  const Case cases[] = {
      {"matrix truncated", [](const fs::path& dir, Table&) {
         const auto file = index_files(dir, "t")[0];
         fs::resize_file(file, fs::file_size(file) / 2);
       }},
      {"postings cut to their header", [](const fs::path& dir, Table&) { fs::resize_file(index_files(dir, "t")[1], 600); }},
      {"both files empty", [](const fs::path& dir, Table&) {
         for (const auto& file : index_files(dir, "t")) fs::resize_file(file, 0);
       }},
      {"a byte of the matrix flipped", [](const fs::path& dir, Table&) {
         const auto file = index_files(dir, "t")[0];
         flip_byte(file, fs::file_size(file) / 2);
       }},
      {"a byte of the postings header flipped", [](const fs::path& dir, Table&) { flip_byte(index_files(dir, "t")[1], 300); }},
      {"files of another table", [](const fs::path& dir, Table&) { copy_files(dir, "u", dir, "t"); }},
      {"files of another database with the same history", [](const fs::path& dir, Table&) {
         testing::TempDir other;
         {
           const Database db = Database::connect(other.path());
           filled_table(db, "u", 99);  // same writes, other rows
           Table t = filled_table(db, "t", 98);
           (void)t.vector_query(std::vector<float>(kWidth, 1.0f), 1);
         }
         copy_files(other.path(), "t", dir, "t");
       }},
      {"files older than the database (a writer killed before updating them)", [](const fs::path& dir, Table& t) {
         testing::TempDir saved;
         copy_files(dir, "t", saved.path(), "t");
         change_rows(t, 3);
         copy_files(saved.path(), "t", dir, "t");
       }},
      {"files older than a delete-all", [](const fs::path& dir, Table& t) {
         testing::TempDir saved;
         copy_files(dir, "t", saved.path(), "t");
         t.delete_all();
         std::mt19937 rng(4);
         t.merge_insert(random_rows(rng, "t-", 50));  // the same ids as before, other rows
         copy_files(saved.path(), "t", dir, "t");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    {
      const Database db = Database::connect(dir.path());
      filled_table(db, "u", 5);
      Table t = filled_table(db, "t", 6);
      change_rows(t, 7);
      c.fault(dir.path(), t);
    }
    const auto got = answers(dir.path(), "t");
    const auto again = answers(dir.path(), "t");  // after the files were rebuilt or brought up to date
    const auto want = rebuilt_answers(dir.path(), "t");
    EXPECT_EQ(got, want);
    EXPECT_EQ(again, want);
  }
}

TEST(VecdbIndexFiles, AReaderOpenFromBeforeFollowsWritesOfAnotherProcess) {
  testing::TempDir dir;
  const Database db = Database::connect(dir.path());
  Table t = filled_table(db, "t", 11);
  const Table reader = Database::connect(dir.path()).open_table("t");
  (void)reader.hybrid_query(std::vector<float>(kWidth, 1.0f), "alpha", 3);  // maps the files
  for (unsigned round = 0; round < 3; ++round) {
    change_rows(t, 20 + round);
    std::mt19937 rng(30 + round);
    t.merge_insert(random_rows(rng, "bulk-" + std::to_string(round) + "-", 5000));  // enough for new files
    std::mt19937 queries(7);
    for (int q = 0; q < 5; ++q) {
      const auto vector = random_vector(queries);
      const auto text = random_text(queries, 2);
      const auto fresh = Database::connect(dir.path()).open_table("t");
      std::vector<std::string> a, b;
      for (const auto& hit : reader.hybrid_query(vector, text, 10)) a.push_back(hit.row.id);
      for (const auto& hit : fresh.hybrid_query(vector, text, 10)) b.push_back(hit.row.id);
      EXPECT_EQ(a, b) << "round " << round << " query " << q;
    }
  }
}

TEST(VecdbIndexFiles, QueriesOnOneStoreRunSideBySideWithTheSameAnswers) {
  testing::TempDir dir;
  const Database db = Database::connect(dir.path());
  Table t = filled_table(db, "t", 12);
  const auto serial = answers(dir.path(), "t");
  std::vector<std::vector<Answer>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = answers_of(t); });
  for (auto& thread : threads) thread.join();
  for (const auto& one : seen) EXPECT_EQ(one, serial);
}

TEST(VecdbIndexFiles, WriterKilledDuringMergeOrFileUpdateLeavesConsistentAnswers) {
  // Kills land in the merge, between its commit and the file update, and in
  // the file update; whatever was left must answer like the rows alone.
  for (const int delay_ms : {0, 20, 60, 150, 400}) {
    SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
    testing::TempDir dir;
    {
      const Database db = Database::connect(dir.path());
      Table t = filled_table(db, "t", 13);
      change_rows(t, 14);
    }
    int out = -1;
    const pid_t pid = tovik::testing::spawn_piped(
        {tovik::testing::vecdb_writer_path().string(), "grow", dir.path().string(), "t", "20000"}, out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(tovik::testing::wait_for_line(out, "merging"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(out);
    const auto got = answers(dir.path(), "t");
    EXPECT_EQ(got, rebuilt_answers(dir.path(), "t"));
  }
}

TEST(VecdbIndexFiles, AReaderOpeningWhileAWriterRewritesTheFilesSeesBeforeOrAfter) {
  testing::TempDir dir;
  {
    const Database db = Database::connect(dir.path());
    filled_table(db, "t", 15);
  }
  const auto before = answers(dir.path(), "t");
  int out = -1;
  const pid_t pid =
      tovik::testing::spawn_piped({tovik::testing::vecdb_writer_path().string(), "grow", dir.path().string(), "t", "20000"}, out);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(tovik::testing::wait_for_line(out, "merging"));
  std::vector<std::vector<Answer>> seen;
  for (int status = 0; waitpid(pid, &status, WNOHANG) == 0;) seen.push_back(answers(dir.path(), "t"));
  close(out);
  seen.push_back(answers(dir.path(), "t"));
  const auto after = rebuilt_answers(dir.path(), "t");
  ASSERT_NE(before, after);
  // Each query runs in its own transaction: each sees the rows before the
  // merge or after it, and once after, never before again.
  for (const auto& one : seen) {
    bool merged = false;
    for (std::size_t q = 0; q < one.size(); ++q) {
      if (!merged && one[q] == before[q]) continue;
      merged = true;
      EXPECT_EQ(one[q], after[q]) << "query " << q;
    }
  }
}

}  // namespace
}  // namespace tovik::vecdb
