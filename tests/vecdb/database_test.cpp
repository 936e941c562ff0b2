/*
 * Exercises a vector database kept in a directory: named tables of fixed-width vectors with text,
 * queried by cosine distance or by a hybrid of vector and full-text ranks. Tests write through
 * merge_insert and the delete calls, then compare ids, distances and exact scores. Several open a
 * second connection on the same directory and query before and after the other side writes, to
 * prove that loaded data follows. The full-text index must be created before a hybrid query. Two
 * tests use TextIndex and its word splitter directly, without a database.
 */
#include "tovik/vecdb/database.h"
#include "tovik/util/sqlite.h"
#include "tovik/vecdb/errors.h"
#include "tovik/vecdb/text_index.h"

#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tovik::vecdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The parameter order differs from Row's own field order, which is id, doc_id, text, vector and
// then the JSON text. Rows built directly as Row{...} must follow that order. By default all rows
// share the doc_id "doc", so one delete can remove them together.
Row row(std::string id, std::string text, std::vector<float> vector, std::string doc_id = "doc") {
  return Row{std::move(id), std::move(doc_id), std::move(text), std::move(vector), "{}"};
}

std::vector<std::string> ids_of(const std::vector<Row>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// Keeps the order of the hits, so comparing ids also checks the ranking.
std::vector<std::string> ids_of(const std::vector<ScoredRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.row.id);
  return ids;
}

// Members are destroyed in reverse order of declaration, so db goes before dir; keep dir first.
// GoogleTest builds a new fixture for each test, so tables do not carry over.
class VecdbTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Database db = Database::connect(dir.path());
};

TEST_F(VecdbTest, CreateOpenDropAndNames) {
  db.create_table("b_chunks", 3);
  Table a = db.create_table("a_chunks", 2);
  a.merge_insert({row("x", "kept", {1, 0})});
  // The names come back sorted: b_chunks was created first.
  EXPECT_THAT(db.table_names(), ElementsAre("a_chunks", "b_chunks"));
  EXPECT_EQ(db.open_table("b_chunks").dimension(), 3);

  // Creating never replaces an existing table.
  EXPECT_THROW(db.create_table("a_chunks", 5), TableExists);
  // After the refused create, the row and the width of 2 must both be unchanged.
  EXPECT_EQ(db.open_table("a_chunks").count_rows(), 1);
  EXPECT_EQ(db.open_table("a_chunks").dimension(), 2);

  db.drop_table("a_chunks");
  EXPECT_THAT(db.table_names(), ElementsAre("b_chunks"));
  EXPECT_THROW(db.open_table("a_chunks"), TableNotFound);
  EXPECT_THROW(db.drop_table("a_chunks"), TableNotFound);
  EXPECT_THROW(a.count_rows(), TableNotFound);  // a handle of a dropped table
}

TEST_F(VecdbTest, RefusesBadNamesAndWidths) {
  // Covers empty text, a space, a quote with SQL behind it, a dot and a non-ASCII letter; each
  // must be refused before a table exists.
  for (const char* name : {"", "a b", "x\"; DROP TABLE vecdb_tables; --", "a.b", "ü"}) {
    EXPECT_THROW(db.create_table(name, 2), VectorDbError) << name;
  }
  EXPECT_THROW(db.create_table(std::string(129, 'a'), 2), VectorDbError);
  // 128 characters is the longest name accepted, and the line above tries one more.
  EXPECT_NO_THROW(db.create_table(std::string(128, 'a'), 2));
  EXPECT_THROW(db.create_table("zero", 0), VectorDbError);
}

TEST(VecdbFile, RefusesAFileOfAnotherLayout) {
  testing::TempDir dir;
  // The temporary Database ends with the statement, so the next line reopens the file from disk.
  Database::connect(dir.path()).create_table("t", 2);
  EXPECT_NO_THROW(Database::connect(dir.path()).open_table("t"));
  {
    // The inner block closes this raw connection before the file is opened again through Database.
    util::sqlite::Connection raw(dir / "vectors.db", {.busy_timeout_ms = 1000});
    raw.exec("PRAGMA user_version = 99");
  }
  EXPECT_THROW(Database::connect(dir.path()), VectorDbError);

  testing::TempDir other;
  {
    util::sqlite::Connection raw(other / "vectors.db", {.busy_timeout_ms = 1000});
    // A foreign table with no version set: connecting must refuse the file rather than add its own
    // tables beside it.
    raw.exec("CREATE TABLE unrelated (x)");
  }
  EXPECT_THROW(Database::connect(other.path()), VectorDbError);
}

// Records kept beside the file name a table's version: a file made anew in its place, with the same
// writes, must not reach the versions of the one it replaced.
TEST(VecdbFile, AFileMadeAnewDoesNotRepeatTheVersionsOfTheOneBefore) {
  testing::TempDir dir;
  // The temporary Database is gone after the first statement, so the Table has to work without it.
  // On return t is destroyed as well, before the files are removed.
  const auto same_writes = [&] {
    Table t = Database::connect(dir.path()).create_table("t", 2);
    t.merge_insert({row("a", "first", {1, 0})});
    return t.version();
  };
  const std::int64_t before = same_writes();
  // The -wal and -shm companions go too, so nothing of the old database can be picked up by the
  // new file. Removing a file that does not exist is not an error here.
  for (const char* name : {"vectors.db", "vectors.db-wal", "vectors.db-shm"}) std::filesystem::remove(dir / name);
  // Both runs do identical writes, so a version that merely counted writes from a fixed start
  // would come out equal.
  EXPECT_NE(same_writes(), before);
}

TEST_F(VecdbTest, MergeInsertReplacesMatchedRowsAndKeepsOthers) {
  Table t = db.create_table("t", 2);
  t.merge_insert({row("a", "first", {1, 0}, "d1"), row("b", "second", {0, 1}, "d1")});
  // The first row matches an existing id, the second is new; one call handles both, and "b", which
  // it does not mention, stays.
  t.merge_insert({Row{"a", "d2", "replaced", {0.5f, 0.5f}, R"({"k": 1})"}, row("c", "third", {1, 1})});

  const auto rows = t.scan();
  EXPECT_THAT(ids_of(rows), ElementsAre("a", "b", "c"));  // a replaced row keeps its place
  // The whole row is replaced, including its doc_id and JSON text, with nothing merged from the
  // old one.
  EXPECT_EQ(rows[0], (Row{"a", "d2", "replaced", {0.5f, 0.5f}, R"({"k": 1})"}));
  EXPECT_EQ(rows[1].text, "second");
  EXPECT_EQ(t.count_rows(), 3);

  // The last row of a repeated id wins.
  t.merge_insert({row("d", "one", {1, 0}), row("d", "two", {0, 1})});
  EXPECT_EQ(t.scan().back().text, "two");
  EXPECT_EQ(t.count_rows(), 4);
}

TEST_F(VecdbTest, WrongWidthWritesNothing) {
  Table t = db.create_table("t", 3);
  t.merge_insert({row("keep", "x", {1, 2, 3})});
  // The bad row sits between two good ones, so writing rows as they are checked would leave "a"
  // behind. The call must take all rows or none.
  EXPECT_THROW(t.merge_insert({row("a", "x", {1, 2, 3}), row("bad", "x", {1, 2}), row("c", "x", {1, 2, 3})}),
               WidthMismatch);
  EXPECT_THAT(ids_of(t.scan()), ElementsAre("keep"));
  EXPECT_THROW(t.vector_query(std::vector<float>{1, 2}, 5), WidthMismatch);
}

TEST_F(VecdbTest, VectorQueryRanksByCosineWithTiesInScanOrder) {
  Table t = db.create_table("t", 2);
  t.merge_insert({row("far", "", {-1, 0}), row("tie1", "", {0, 2}), row("near", "", {3, 0.1f}),
                  row("tie2", "", {0, 5}), row("zero", "", {0, 0})});
  // Length does not matter, only direction: (0, 2) and (0, 5) are both at distance 1, and so is
  // the zero vector. These three come back in the order they were inserted.
  const auto hits = t.vector_query(std::vector<float>{1, 0}, 10);
  EXPECT_THAT(ids_of(hits), ElementsAre("near", "tie1", "tie2", "zero", "far"));
  // The cosine of (3, 0.1) with (1, 0) is 3 / sqrt(9 + 0.01), and the distance is one minus that.
  EXPECT_NEAR(*hits[0].distance, 1.0 - 3 / std::sqrt(9.01), 1e-6);
  EXPECT_NEAR(*hits[1].distance, 1.0, 1e-6);
  EXPECT_NEAR(*hits[3].distance, 1.0, 1e-6);  // a zero vector is unrelated to everything
  EXPECT_NEAR(*hits[4].distance, 2.0, 1e-6);
  // A pure vector query sets the distance and leaves the relevance score empty; a hybrid query
  // does the reverse.
  EXPECT_FALSE(hits[0].relevance_score);
  EXPECT_EQ(hits[0].row.vector, (std::vector<float>{3, 0.1f}));  // the stored vector, not a normalised copy

  // A limit that cuts through a tie keeps the row scanned first.
  EXPECT_THAT(ids_of(t.vector_query(std::vector<float>{1, 0}, 2)), ElementsAre("near", "tie1"));
  EXPECT_TRUE(t.vector_query(std::vector<float>{1, 0}, 0).empty());
}

TEST_F(VecdbTest, FullTextIndexIsMissingUntilBuiltThenFollowsEveryWrite) {
  Table t = db.create_table("t", 2);
  t.merge_insert({row("a", "alpha words", {1, 0}, "d1")});
  EXPECT_FALSE(t.has_fts_index());
  // Written as try and catch, not EXPECT_THROW, because the message text is checked too.
  try {
    t.hybrid_query(std::vector<float>{1, 0}, "alpha", 5);
    FAIL() << "expected FtsIndexMissing";
  } catch (const FtsIndexMissing& error) {
    EXPECT_THAT(error.what(), HasSubstr("INVERTED index"));
  }

  t.create_fts_index();
  EXPECT_TRUE(t.has_fts_index());
  EXPECT_THROW(t.create_fts_index(/*replace=*/false), VectorDbError);
  EXPECT_NO_THROW(t.create_fts_index(/*replace=*/true));

  // Written after the build: new rows, replaced text and deletions all show.
  // With the query vector (1, 0) the vector side ranks a, then b.
  t.merge_insert({row("b", "beta words", {0, 1}, "d2"), row("a", "gamma", {1, 0}, "d1")});
  auto hybrid = [&](const char* text) { return t.hybrid_query(std::vector<float>{1, 0}, text, 2); };
  // b is second by vector and first by text, 1/62 + 1/61, and so passes a, which has 1/61 from the
  // vector side alone.
  EXPECT_THAT(ids_of(hybrid("beta")), ElementsAre("b", "a"));
  // a is first on both sides, hence twice 1/61.
  EXPECT_DOUBLE_EQ(*hybrid("gamma")[0].relevance_score, 2.0 / 61);
  EXPECT_DOUBLE_EQ(*hybrid("alpha")[0].relevance_score, 1.0 / 61);  // the replaced text is gone
  t.delete_by_doc_ids(std::vector<std::string>{"d2"});
  // The deleted row must leave both rankings; a still comes from the vector side.
  EXPECT_THAT(ids_of(hybrid("beta")), ElementsAre("a"));
}

TEST_F(VecdbTest, HybridFusesRanksWithK60) {
  Table t = db.create_table("t", 2);
  // Vector ranking for query (1, 0): A, B, C. Text ranking for "kiwi": C (twice), then A.
  t.merge_insert({row("A", "kiwi and other fruit of many sorts here", {1, 0}),
                  row("B", "nothing relevant", {1, 0.5f}), row("C", "kiwi kiwi", {0.2f, 1}),
                  row("D", "unrelated", {-1, 0})});
  t.create_fts_index();
  // Each side adds 1 / (60 + rank), with ranks starting at 1. A is first by vector and second by
  // text, C is third and first, and B is second by vector only. A wins narrowly, about 0.03252 to
  // 0.03227.
  const auto hits = t.hybrid_query(std::vector<float>{1, 0}, "kiwi", 3);
  ASSERT_THAT(ids_of(hits), ElementsAre("A", "C", "B"));
  EXPECT_DOUBLE_EQ(*hits[0].relevance_score, 1.0 / 61 + 1.0 / 62);
  EXPECT_DOUBLE_EQ(*hits[1].relevance_score, 1.0 / 63 + 1.0 / 61);
  EXPECT_DOUBLE_EQ(*hits[2].relevance_score, 1.0 / 62);
  EXPECT_FALSE(hits[0].distance);

  // No word in the text: the vector side alone.
  EXPECT_THAT(ids_of(t.hybrid_query(std::vector<float>{1, 0}, " ?! ", 2)), ElementsAre("A", "B"));
}

TEST(TextIndexWords, SplitsOnEverythingButLettersAndDigitsAndFoldsCase) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  // Query operators such as NEAR and OR come out as ordinary lowercase words. Underscores and dots
  // separate, so 3.14 is two words, and an ill-formed byte separates like punctuation. Text made
  // of symbols alone gives no words.
  const Case cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {R"(say "hi" NEAR(a b))", {"say", "hi", "near", "a", "b"}},
      {"text:secret* OR ^x -y", {"text", "secret", "or", "x", "y"}},
      {"Café — NAÏVE straße", {"café", "naïve", "straße"}},
      {"v2_final.md 3.14", {"v2", "final", "md", "3", "14"}},
      {"*\"():^-", {}},
      {"bad\xff" "byte", {"bad", "byte"}},
      {"检索 данные", {"检索", "данные"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    // The callback receives a view, so each word is copied into a string to outlive the call.
    for_each_word(c.text, [&](std::string_view w) { words.emplace_back(w); });
    EXPECT_EQ(words, c.words) << c.text;
  }
}

TEST(TextIndexRanking, Bm25PrefersMoreAndRarerWords) {
  TextIndex index;
  index.add("common words common words");                 // 0
  index.add("common rare");                               // 1
  index.add("common rare rare");                          // 2
  index.add("nothing to see");                            // 3
  index.add("COMMON");                                    // 4
  // Row numbers follow the order of add(), from 0. "rare" occurs in two of the five texts and
  // "common" in four, so rows 2 and 1 lead, and 2 is ahead for holding "rare" twice. Row 4 beats
  // row 0 although it has the word once, because its text is one word long. Row 3 matches nothing
  // and is left out.
  const auto best = index.best("rare common", 10);
  std::vector<std::size_t> rows;
  for (const auto& m : best) rows.push_back(m.row);
  EXPECT_THAT(rows, ElementsAre(2, 1, 4, 0));
  EXPECT_GT(best[0].score, best[1].score);
  EXPECT_TRUE(index.best("absent", 10).empty());
  EXPECT_EQ(index.best("common", 2).size(), 2u);
}

TEST_F(VecdbTest, HostileFullTextQueriesNeitherFailNorChangeMeaning) {
  Table t = db.create_table("t", 2);
  // Six fillers own the vector side, so the text side decides which r-rows come back.
  std::vector<Row> rows;
  // The fillers point exactly along the query vector and take vector ranks 1 to 6, scoring 1/61 to
  // 1/66. An r-row without a text match ranks seventh at best, 1/67, and falls outside the limit
  // of 6. With up to three text matches, the last scores at least 1/63 and pushes out the weaker
  // fillers.
  for (int i = 0; i < 6; ++i) rows.push_back(row("f" + std::to_string(i), "filler", {0, -1}));
  for (auto r : {row("r1", "the secret plan", {1, 0}), row("r2", "near the river", {0, 1}),
                 row("r3", "text about a plan", {1, 1}), row("r4", "nothing here", {-1, 0})}) {
    rows.push_back(r);
  }
  t.merge_insert(rows);
  t.create_fts_index();
  const struct {
    const char* text;
    std::vector<std::string> matched;  // every word counts, none is an operator
  } cases[] = {
      {R"("secret plan)", {"r1", "r3"}},
      {"NEAR(secret river)", {"r1", "r2"}},
      {"plan*", {"r1", "r3"}},
      {"text:river", {"r2", "r3"}},
      {"secret AND NOT plan", {"r1", "r3"}},
      {"{text}: river", {"r2", "r3"}},
      {"-river ^plan", {"r1", "r2", "r3"}},
      {"\"\"\"", {}},
      {"'); DROP TABLE \"rows.t\"; --", {}},
  };
  for (const auto& c : cases) {
    std::vector<ScoredRow> hits;
    // The limit must equal the number of fillers; a larger one would let unmatched r-rows in.
    ASSERT_NO_THROW(hits = t.hybrid_query(std::vector<float>{0, -1}, c.text, 6)) << c.text;
    std::vector<std::string> matched;
    for (const auto& hit : hits) {
      if (hit.row.id[0] == 'r') matched.push_back(hit.row.id);
    }
    // Sorted because this test asks which rows match, not how they rank.
    std::sort(matched.begin(), matched.end());
    EXPECT_EQ(matched, c.matched) << c.text;
  }
  // Six fillers and four r-rows: none of the queries changed the table.
  EXPECT_EQ(t.count_rows(), 10);
}

TEST_F(VecdbTest, DeletesByBoundDocIdsAndDeleteAllKeepTheTable) {
  Table t = db.create_table("t", 2);
  t.merge_insert({row("1", "x", {1, 0}, "it's"), row("2", "x", {1, 0}, "a/1"), row("3", "x", {1, 0}, "keep"),
                  row("4", "x", {1, 0}, "') OR 1=1 --")});
  t.create_fts_index();
  // Four ids are given and three exist, so the result counts deleted rows, not ids. If the last id
  // were pasted into the SQL text instead of bound, its OR 1=1 could remove "keep" as well.
  EXPECT_EQ(t.delete_by_doc_ids(std::vector<std::string>{"it's", "a/1", "missing", "') OR 1=1 --"}), 3);
  EXPECT_THAT(ids_of(t.scan()), ElementsAre("3"));
  EXPECT_EQ(t.delete_all(), 1);
  EXPECT_EQ(t.count_rows(), 0);
  EXPECT_EQ(t.dimension(), 2);
  // Emptying the table keeps its width and its index, so a hybrid query returns no rows rather
  // than throwing FtsIndexMissing.
  EXPECT_TRUE(t.has_fts_index());
  EXPECT_TRUE(t.hybrid_query(std::vector<float>{1, 0}, "x", 5).empty());
}

TEST_F(VecdbTest, AnotherConnectionSeesCommittedWritesOnItsNextQuery) {
  Database other = Database::connect(dir.path());
  Table writer = db.create_table("t", 2);
  writer.merge_insert({row("a", "x", {1, 0})});
  Table reader = other.open_table("t");
  // This first query matters: it makes the reader load its data, so the later ones can show
  // whether it notices the writer's changes.
  EXPECT_THAT(ids_of(reader.vector_query(std::vector<float>{0, 1}, 5)), ElementsAre("a"));  // matrix now loaded

  writer.merge_insert({row("b", "x", {0, 1})});
  EXPECT_THAT(ids_of(reader.vector_query(std::vector<float>{0, 1}, 5)), ElementsAre("b", "a"));
  // "doc" is the default doc_id of row(), so this removes both rows.
  writer.delete_by_doc_ids(std::vector<std::string>{"doc"});
  EXPECT_TRUE(reader.vector_query(std::vector<float>{0, 1}, 5).empty());

  // Dropped and re-created with another width: the reader follows, no stale matrix.
  db.drop_table("t");
  Table wider = db.create_table("t", 3);
  wider.merge_insert({row("c", "x", {0, 0, 1})});
  // The reader was opened while the table had width 2; the same handle now has to accept a query
  // of width 3.
  EXPECT_THAT(ids_of(reader.vector_query(std::vector<float>{0, 0, 1}, 5)), ElementsAre("c"));
}

TEST_F(VecdbTest, LoadedIndexesFollowReplacedRemovedAndAddedRows) {
  Database other = Database::connect(dir.path());
  Table writer = db.create_table("t", 2);
  writer.merge_insert({row("a", "apple pie", {1, 0}, "da"), row("b", "banana split", {0.9f, 0.1f}, "db"),
                       row("c", "cherry tart", {0.8f, 0.2f}, "dc"), row("d", "date loaf", {0, 1}, "dd")});
  writer.create_fts_index();
  Table reader = other.open_table("t");
  const std::vector<float> east{1, 0};
  // Both this query and the hybrid one below run before the changes, so that the vector data and
  // the text index are each loaded and could go stale.
  EXPECT_THAT(ids_of(reader.vector_query(east, 4)), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(ids_of(reader.hybrid_query(std::vector<float>{0.9f, 0.1f}, "banana", 1)), ElementsAre("b"));

  // One call replaces b, in vector and text, and adds e; the next line deletes c. The reader thus
  // has to follow all three kinds of change at once.
  writer.merge_insert({row("b", "zebra crossing", {-1, 0}, "db"), row("e", "elderberry wine", {1, 0.05f}, "de")});
  writer.delete_by_doc_ids(std::vector<std::string>{"dc"});

  // By cosine with (1, 0): a is 1, e about 0.999, d is 0 and b, now pointing the other way, is -1.
  EXPECT_THAT(ids_of(reader.vector_query(east, 5)), ElementsAre("a", "e", "d", "b"));
  const auto zebra = reader.hybrid_query(std::vector<float>{0, 1}, "zebra", 4);
  EXPECT_EQ(zebra[0].row.id, "b");  // best on the text side, and worst on the vector side
  // For the query (0, 1) the vector order is d, e, a, b. Both a and b have cosine 0, and b comes
  // last because it follows a in scan order. That gives it vector rank 4 and text rank 1.
  EXPECT_DOUBLE_EQ(*zebra[0].relevance_score, 1.0 / 61 + 1.0 / 64);
  const auto old_words = reader.hybrid_query(east, "banana cherry", 4);
  const auto no_words = reader.hybrid_query(east, "", 4);
  // An empty query uses the vector side alone, so equal ids and scores prove that the old words
  // add nothing. The assertion has to stop the test on a mismatch, because the loop indexes both
  // lists by the length of one.
  ASSERT_EQ(ids_of(old_words), ids_of(no_words));  // no row holds the old words any more
  for (std::size_t i = 0; i < old_words.size(); ++i) {
    EXPECT_DOUBLE_EQ(*old_words[i].relevance_score, *no_words[i].relevance_score);
  }
  EXPECT_EQ(reader.hybrid_query(std::vector<float>{0, 1}, "elderberry", 2)[0].row.id, "e");

  writer.delete_all();
  EXPECT_TRUE(reader.vector_query(east, 5).empty());
  EXPECT_TRUE(reader.hybrid_query(east, "apple", 5).empty());
}

// The same handle writes and queries here, so the data it loaded must take in its own changes, not
// just those of another connection.
TEST_F(VecdbTest, OwnWritesKeepALoadedMatrixCurrent) {
  Table t = db.create_table("t", 2);
  t.merge_insert({row("a", "x", {1, 0}), row("b", "x", {0, 1})});
  // Loads the matrix before the write below; without this query the test would see fresh data in
  // any case.
  EXPECT_THAT(ids_of(t.vector_query(std::vector<float>{1, 0}, 1)), ElementsAre("a"));
  t.merge_insert({row("a", "x", {-1, 0}), row("c", "x", {1, 0.1f})});  // one replaced, one new
  EXPECT_THAT(ids_of(t.vector_query(std::vector<float>{1, 0}, 3)), ElementsAre("c", "b", "a"));
}

}  // namespace
}  // namespace tovik::vecdb

namespace tovik::vecdb {
namespace {

// The unnamed namespace reopened here is the same one as above within this source file, so the
// fixture and helpers are still in scope.
TEST_F(VecdbTest, ReplaceTableSwapsInOneStepAndReadersFollow) {
  Database other = Database::connect(dir.path());
  Table old_table = db.create_table("live", 2);
  old_table.merge_insert({row("old", "old words", {1, 0})});
  old_table.create_fts_index();
  Table reader = other.open_table("live");
  EXPECT_THAT(ids_of(reader.vector_query(std::vector<float>{1, 0}, 5)), ElementsAre("old"));  // loaded

  // The replacement is filled and indexed under its own name first, so readers of "live" see the
  // old rows until the swap. It has a different width to show that the width moves too.
  Table fresh = db.create_table("live_next", 3);
  fresh.merge_insert({row("new", "new words", {0, 0, 1}, "d2")});
  fresh.create_fts_index();
  db.replace_table("live_next", "live");

  // The source name is gone afterwards: the table is moved, not copied.
  EXPECT_THAT(db.table_names(), ElementsAre("live"));
  EXPECT_EQ(db.open_table("live").dimension(), 3);
  EXPECT_TRUE(db.open_table("live").has_fts_index());
  // This handle was opened before the swap and had the old rows loaded, yet it must find the new
  // table under the same name.
  EXPECT_THAT(ids_of(reader.vector_query(std::vector<float>{0, 0, 1}, 5)), ElementsAre("new"));
  EXPECT_THAT(ids_of(reader.hybrid_query(std::vector<float>{0, 0, 1}, "new", 5)), ElementsAre("new"));
  EXPECT_EQ(reader.delete_by_doc_ids(std::vector<std::string>{"d2"}), 1);  // the doc_id index moved along

  // Into a name that is free, and from a source that is missing.
  db.create_table("lone", 2);
  db.replace_table("lone", "moved");
  EXPECT_THAT(db.table_names(), ElementsAre("live", "moved"));
  // "lone" was moved away just above, so the source is missing. The target must survive the failed
  // call, which the next line checks through its width.
  EXPECT_THROW(db.replace_table("lone", "live"), TableNotFound);
  EXPECT_EQ(db.open_table("live").dimension(), 3);
}

}  // namespace
}  // namespace tovik::vecdb
