/*
 * Checks a store of text chunks and vectors kept in one SQLite file per folder: when its table
 * comes into being, how writes, replacements and deletes behave, what searches return, and how a
 * zone is exported and imported. Tests write through one store handle and then look from another
 * side, through a second handle, the database layer or plain SQL. Tables appear at the first write
 * that has rows, so a test that needs a table has to write before it inspects or damages it.
 * Faults are planted as SQL triggers, which refuse a single kind of statement while the rest keeps
 * working.
 */
#include "tovik/stores/lance_store.h"

#include "tovik/util/log.h"
#include "tovik/vecdb/errors.h"

#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tovik::stores {
namespace {

using core::Chunk;
using core::Dimension;
using core::Hit;
using core::Metadata;
using core::Vector;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::log::LogCapture;

// The fixed start of the warning; the text of the underlying error follows it, so tests compare
// the beginning only.
constexpr const char* kFtsFailed = "FTS index creation failed \u2014 hybrid search unavailable: ";
constexpr const char* kFtsMissing = "FTS index not found, falling back to vector-only search: ";

// The metadata defaults to an empty object and not to null, so a chunk without any is stored as
// "{}".
Chunk chunk(const std::string& id, const std::string& doc_id, const std::string& text, Metadata meta = Metadata::object()) {
  return Chunk{id, doc_id, text, std::move(meta)};
}

// Keeps the order of the hits, so a comparison with ElementsAre checks ranking or scan order as
// well as membership.
std::vector<std::string> ids_of(const std::vector<Hit>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.chunk_id);
  return ids;
}

// Runs SQL straight on the store's database file, to inspect it or to plant a fault.
void raw_sql(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "vectors.db").c_str(), &db), SQLITE_OK);
  // Waits up to ten seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The text is copied before sqlite3_free releases it. The result is asserted only after the
  // close, because a failing ASSERT returns from the function and would leave the connection open.
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Keeps warnings of the store's own logger, so records of other parts cannot change the counts the
// tests compare.
std::vector<std::string> warnings(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.level == util::log::Level::Warning && r.logger == "tovik.stores.lance_store") out.push_back(r.message);
  }
  return out;
}

class LanceStoreTest : public ::testing::Test {
 protected:
  // Opens a fresh connection at each call, so a test sees what is in the file and not what a store
  // handle remembers.
  vecdb::Database db() const { return vecdb::Database::connect(dir.path()); }

  testing::TempDir dir;
};

// ---- construction -----------------------------------------------------------

TEST_F(LanceStoreTest, ReadsCreateNoTableTheFirstWriteDoes) {
  const auto persist = dir / "a" / "b";
  // Counts how often the store asks for its width. The callable may be costly in real use, so the
  // tests expect no call where the width is known from elsewhere.
  int asked = 0;
  LanceStore store(persist, "001_prd_specs", Dimension([&] { ++asked; return 4; }));
  EXPECT_EQ(store.table_name(), "001_prd_specs_chunks");
  // Opening, counting, searching and deleting leave the store as it was.
  EXPECT_EQ(store.count_rows(), 0);
  EXPECT_TRUE(store.search(Vector{1, 0, 0, 0}, {.k = 3}).empty());
  // The count is that of the ids requested, so it is 1 although there is not even a table.
  EXPECT_EQ(store.delete_docs({"d"}), 1);
  EXPECT_TRUE(vecdb::Database::connect(persist).table_names().empty());
  EXPECT_EQ(asked, 0);

  store.upsert({chunk("d::chunk-0000", "d", "x")}, {Vector{1, 2, 3, 4}});
  EXPECT_EQ(vecdb::Database::connect(persist).open_table("001_prd_specs_chunks").dimension(), 4);
  EXPECT_EQ(asked, 0);  // the width of the vectors written

  // An existing table is opened as it is: no question, no width check.
  LanceStore again(persist, "001_prd_specs", Dimension([&] { ++asked; return 1; }));
  // The callable would answer 1, yet vectors of width 4 are accepted: the existing table decides.
  again.upsert({chunk("e::chunk-0000", "e", "y")}, {Vector{1, 2, 3, 4}});
  EXPECT_EQ(again.count_rows(), 2);
  EXPECT_EQ(asked, 0);
}

TEST_F(LanceStoreTest, RacingFirstWritesAllEndInOneTable) {
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      try {
        // Each thread opens its own handle, so they compete for creating the table in the database
        // and not for a lock inside one object.
        LanceStore store(dir.path(), "race", 3);
        const std::string doc = "d" + std::to_string(i);
        store.upsert({chunk(doc + "::chunk-0000", doc, "x")}, {Vector{1, 2, 3}});
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_THAT(db().table_names(), ElementsAre("race_chunks"));
  // Eight rows show that no thread wrote into a table that another one then replaced.
  EXPECT_EQ(LanceStore(dir.path(), "race", open_only).count_rows(), 8);
}

TEST_F(LanceStoreTest, OpenOnlyNeverCreatesATableWithAGuessedWidth) {
  // Opened without any width, so there is nothing a table could be created from until vectors
  // arrive.
  LanceStore store(dir.path(), "001_dev_code", open_only);
  // A missing table reads as an empty zone and not as an error.
  EXPECT_EQ(store.export_zone(), core::ZoneBundle{});
  store.clear_zone();
  EXPECT_TRUE(store.list().empty());
  EXPECT_TRUE(store.search(Vector{1, 0}).empty());
  EXPECT_EQ(store.delete_docs({"d"}), 1);
  EXPECT_EQ(store.count_rows(), 0);
  EXPECT_TRUE(db().table_names().empty());

  // The first write creates the table with the width of its vectors.
  store.upsert({chunk("c1", "d", "x")}, {Vector{1, 2, 3}});
  EXPECT_EQ(db().open_table("001_dev_code_chunks").dimension(), 3);

  // An open-only handle on an existing table works like any other.
  LanceStore reader(dir.path(), "001_dev_code", open_only);
  EXPECT_EQ(reader.export_zone().ids, std::vector<std::string>{"c1"});
}

TEST_F(LanceStoreTest, OpenOnlyFindsATableCreatedLater) {
  // Opened before the table exists and used after another handle has made it, so a handle may not
  // remember that the table was missing.
  LanceStore exporter(dir.path(), "c", open_only);
  LanceStore writer(dir.path(), "c", 2);
  writer.upsert({chunk("c1", "d", "x")}, {Vector{1, 0}});
  EXPECT_EQ(exporter.count_rows(), 1);
}

// ---- upsert -------------------------------------------------------------------

TEST_F(LanceStoreTest, UpsertChecksLengthsFirstAndSkipsEmptyWrites) {
  LanceStore store(dir.path(), "c", 2);
  try {
    // One vector and no chunk: the lengths are compared before the check for an empty write, or
    // this call would pass as nothing to do.
    store.upsert({}, {Vector{1, 0}});
    FAIL() << "expected invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "chunks and embeddings length mismatch");
  }
  store.upsert({}, {});
  EXPECT_TRUE(db().table_names().empty());  // no database call at all
}

TEST_F(LanceStoreTest, UpsertStoresRowsAndBuildsTheIndex) {
  LanceStore store(dir.path(), "c", 2);
  Metadata meta = Metadata::object();
  // "z" goes in before "a" and a letter outside ASCII is used, so that sorting the keys or writing
  // raw UTF-8 would be noticed in the stored text.
  meta["z"] = "é";
  meta["a"] = 1.0;
  store.upsert({chunk("d::chunk-0000", "d", "one", meta), chunk("d::chunk-0001", "d", "two")},
               {Vector{1, 0}, Vector{0, 1}});
  auto table = db().open_table("c_chunks");
  EXPECT_TRUE(table.has_fts_index());
  const auto rows = table.scan();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].metadata, R"({"z": "\u00e9", "a": 1.0})");  // key order kept, ASCII only
  EXPECT_EQ(rows[1].metadata, "{}");

  // Replacing a chunk replaces every column; the row count stays.
  store.upsert({chunk("d::chunk-0000", "e", "uno")}, {Vector{0.5f, 0.5f}});
  const auto replaced = table.scan();
  ASSERT_EQ(replaced.size(), 2u);
  // The second write gave no metadata, and the old keys are gone: replacing does not merge.
  EXPECT_EQ(replaced[0], (vecdb::Row{"d::chunk-0000", "e", "uno", {0.5f, 0.5f}, "{}"}));
}

TEST_F(LanceStoreTest, WrongWidthUpsertWritesNothing) {
  LanceStore store(dir.path(), "c", 2);
  store.upsert({chunk("keep", "d", "x")}, {Vector{1, 0}});
  // The first vector has the right width and the second does not. "a" must not be stored either,
  // so the widths are settled before any row stays.
  EXPECT_THROW(store.upsert({chunk("a", "d", "x"), chunk("b", "d", "x")}, {Vector{1, 0}, Vector{1, 0, 0}}),
               vecdb::WidthMismatch);
  EXPECT_THAT(ids_of(store.list()), ElementsAre("keep"));
}

TEST_F(LanceStoreTest, ATableWithoutRowsTakesTheWidthOfItsFirstVectors) {
  LanceStore store(dir.path(), "c", 2);  // created for a model that never wrote
  // The handle was opened for width 2, but a table without rows holds nothing that would conflict,
  // so 3 is taken over.
  store.upsert({chunk("a", "d", "x")}, {Vector{1, 0, 0}});
  EXPECT_EQ(db().open_table("c_chunks").dimension(), 3);
  EXPECT_THAT(ids_of(store.list()), ElementsAre("a"));
  store.delete_docs({"d"});  // emptied again: the next model may differ too
  store.upsert({chunk("b", "e", "y")}, {Vector{0, 1}});
  EXPECT_EQ(db().open_table("c_chunks").dimension(), 2);
  // Now the table holds a row of width 2, and the same width 3 that was accepted above is refused.
  EXPECT_THROW(store.upsert({chunk("c", "e", "z")}, {Vector{1, 0, 0}}), vecdb::WidthMismatch);
  EXPECT_THAT(ids_of(store.list()), ElementsAre("b"));
  // Reads of another width: nothing from a table without rows, an error from one with rows.
  EXPECT_THROW(store.search(Vector{1, 0, 0}), vecdb::WidthMismatch);
  LanceStore empty(dir.path(), "e", 2);
  // Has no table at all, so there is no width the query could disagree with.
  EXPECT_TRUE(empty.search(Vector{1, 0, 0}).empty());
  EXPECT_TRUE(empty.hybrid_search(Vector{1, 0, 0}, "x").empty());
}

// A re-written document goes in one write: its old chunks and its new ones never both miss, and
// a failed write leaves the old version whole. Every write, from any handle, moves the version.
TEST_F(LanceStoreTest, ReplaceSwapsWholeDocumentsInOneWrite) {
  LanceStore store(dir.path(), "c", 2);
  // A second handle on the same table, used to see whether writes made by the first are noticed
  // elsewhere.
  LanceStore other(dir.path(), "c", 2);
  store.upsert({chunk("d::0", "d", "old 0"), chunk("d::1", "d", "old 1"), chunk("d::2", "d", "old 2"),
                chunk("e::0", "e", "keep")},
               {Vector{1, 0}, Vector{1, 0}, Vector{1, 0}, Vector{0, 1}});
  const auto before = other.version();
  ASSERT_TRUE(before);

  // The second vector is too wide, so the call fails after it was told to replace "d". The checks
  // below find the three old chunks and their old text.
  EXPECT_THROW(store.replace_documents({"d"}, {chunk("d::0", "d", "new 0"), chunk("d::1", "d", "new 1")},
                                       {Vector{1, 0}, Vector{1, 0, 0}}),
               vecdb::WidthMismatch);
  EXPECT_THAT(ids_of(store.list()), ElementsAre("d::0", "d::1", "d::2", "e::0"));
  EXPECT_EQ(store.list()[0].text, "old 0");

  store.replace_documents({"d"}, {chunk("d::0", "d", "new 0")}, {Vector{1, 0}});
  // Chunks 1 and 2 are gone although the call did not name them: the whole document is replaced.
  // The new row stands after "e::0", at the end of the scan order.
  EXPECT_THAT(ids_of(store.list()), ElementsAre("e::0", "d::0"));
  EXPECT_EQ(store.list()[1].text, "new 0");
  EXPECT_NE(other.version(), before) << "a write through another handle";
  // An empty id is refused here as it is in delete_docs.
  EXPECT_THROW(store.replace_documents({""}, {}, {}), std::invalid_argument);
  // Replacing a document with no chunks amounts to deleting it.
  store.replace_documents({"d"}, {}, {});
  EXPECT_THAT(ids_of(store.list()), ElementsAre("e::0"));
  // Without a table there is no version, told by an empty optional.
  EXPECT_FALSE(LanceStore(dir.path(), "missing", open_only).version());
}

TEST_F(LanceStoreTest, FailedIndexBuildIsLoggedAndTheRowsStay) {
  LanceStore store(dir.path(), "c", 2);
  // Refuses the update that records the full-text index, while inserting rows is left alone. The
  // write therefore succeeds and only the index build fails.
  raw_sql(dir.path(),
          "CREATE TRIGGER no_index BEFORE UPDATE OF fts ON vecdb_tables BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  LogCapture capture;
  store.upsert({chunk("a", "d", "alpha")}, {Vector{1, 0}});
  ASSERT_EQ(warnings(capture).size(), 1u);
  EXPECT_THAT(warnings(capture)[0], ::testing::StartsWith(kFtsFailed));
  EXPECT_EQ(store.count_rows(), 1);

  // Hybrid search then answers from the vector side, scored 1 - distance, warning each call.
  capture.clear();
  // Two calls, because the warning must come each time and not just at the first.
  for (int call = 0; call < 2; ++call) {
    const auto hits = store.hybrid_search(Vector{1, 0}, "alpha");
    ASSERT_EQ(hits.size(), 1u);
    // The query equals the stored vector, so the distance is 0 and the score 1 - 0 = 1.
    EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
  }
  ASSERT_EQ(warnings(capture).size(), 2u);
  EXPECT_THAT(warnings(capture)[0], ::testing::StartsWith(kFtsMissing));
  EXPECT_THAT(warnings(capture)[0], HasSubstr("INVERTED index"));
}

// ---- delete_docs --------------------------------------------------------------

TEST_F(LanceStoreTest, DeleteDocsRefusesOnlyWhatCannotBeAnId) {
  LanceStore store(dir.path(), "c", 2);
  // The limit is 256 characters, not bytes: 255 letters and one é are 257 bytes and still pass.
  // Control characters are refused, including DEL and U+0085, while quotes, punctuation and other
  // scripts are ordinary ids.
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(256, 'a'), true},
      {std::string(255, 'a') + "\xc3\xa9", true},  // 256 characters, 257 bytes
      {std::string(257, 'a'), false},
      {"", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085, a C1 control
      {"it's a doc", true},
      {"specs/a:b,c(d)\"e\".md", true},
      {"naïve/документ.md", true},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(store.delete_docs({c.id}), 1) << c.id;
    } else {
      EXPECT_THROW(store.delete_docs({c.id}), std::invalid_argument) << c.id;
    }
  }
  try {
    // The bad id comes second, and the message names it and not the first. The tab is written as
    // \t, which keeps the message on one line.
    store.delete_docs({"ok", "a\tb"});
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "invalid doc_id in delete_docs: 'a\\tb'");
  }
}

TEST_F(LanceStoreTest, DeleteDocsDeletesEveryBatchAndCountsRequests) {
  LanceStore store(dir.path(), "c", 2);
  std::vector<Chunk> chunks;
  std::vector<Vector> vectors;
  std::vector<std::string> doc_ids;
  for (int i = 0; i < 450; ++i) {
    // The apostrophe in each id would break a statement that pasted ids between quotes without
    // escaping them.
    doc_ids.push_back("doc'" + std::to_string(i));
    chunks.push_back(chunk(doc_ids.back() + "::chunk-0000", doc_ids.back(), "t"));
    vectors.push_back(Vector{1, 0});
  }
  chunks.push_back(chunk("keep::chunk-0000", "keep", "t"));
  vectors.push_back(Vector{1, 0});
  store.upsert(chunks, vectors);

  EXPECT_EQ(store.delete_docs(doc_ids), 450);  // three statements: 200, 200, 50
  EXPECT_THAT(ids_of(store.list()), ElementsAre("keep::chunk-0000"));
  // A repeated id counts twice, unlike in delete_stored_docs, which counts documents that had
  // rows.
  EXPECT_EQ(store.delete_docs({"gone", "gone"}), 2);  // requested, not found
  EXPECT_EQ(store.delete_docs({}), 0);

  // One bad id among good ones: nothing is deleted.
  EXPECT_THROW(store.delete_docs({"keep", ""}), std::invalid_argument);
  EXPECT_EQ(store.count_rows(), 1);
}

TEST_F(LanceStoreTest, DeleteStoredDocsCountsTheDocumentsThatHadRows) {
  LanceStore store(dir.path(), "c", 2);
  store.upsert({chunk("a::chunk-0000", "a", "t"), chunk("a::chunk-0001", "a", "t"), chunk("b::chunk-0000", "b", "t")},
               {Vector{1, 0}, Vector{1, 0}, Vector{0, 1}});
  // Three ids are given: "a" counts once although it has two chunks and is named twice, and the
  // unknown one counts for nothing.
  EXPECT_EQ(store.delete_stored_docs({"a", "never-stored", "a"}), 1);
  EXPECT_EQ(store.delete_stored_docs({"a"}), 0);
  EXPECT_EQ(store.count_rows(), 1);
  LanceStore missing(dir.path(), "none", open_only);
  EXPECT_EQ(missing.delete_stored_docs({"a"}), 0);
}

// ---- clear_zone ---------------------------------------------------------------

TEST_F(LanceStoreTest, ClearKeepsTheTableAndItsWidth) {
  LanceStore store(dir.path(), "c", 3);
  store.upsert({chunk("a", "d", "x")}, {Vector{1, 0, 0}});
  store.clear_zone();
  EXPECT_EQ(store.count_rows(), 0);
  // The table stays in place, so the width is still known although there are no rows left to read
  // it from.
  EXPECT_EQ(db().open_table("c_chunks").dimension(), 3);
  store.upsert({chunk("b", "d", "x")}, {Vector{0, 1, 0}});
  EXPECT_EQ(store.count_rows(), 1);
}

TEST_F(LanceStoreTest, ClearFallsBackToAnEmptyTableOfTheSameWidth) {
  {
    LanceStore creator(dir.path(), "c", 3);
    // The creator goes out of scope before the next handle opens, so the width 3 is known from the
    // file alone.
    creator.upsert({chunk("a", "d", "x")}, {Vector{1, 0, 0}});
  }
  int asked = 0;
  LanceStore store(dir.path(), "c", Dimension([&] { ++asked; return 1; }));  // a placeholder width
  // Makes each row delete in this table fail. The table's name contains a dot, so it has to stand
  // in double quotes to be read as one name.
  raw_sql(dir.path(), "CREATE TRIGGER block BEFORE DELETE ON \"rows.c_chunks\" BEGIN SELECT RAISE(ABORT, 'no'); END;");
  // Proves that the trigger works, so the success of clear_zone below must come from another way
  // than deleting rows.
  EXPECT_THROW(db().open_table("c_chunks").delete_all(), vecdb::VectorDbError);

  store.clear_zone();
  EXPECT_EQ(store.count_rows(), 0);
  EXPECT_EQ(db().open_table("c_chunks").dimension(), 3);  // not the placeholder
  // The width for the new table was read from the old one, so the callable was not asked.
  EXPECT_EQ(asked, 0);
  store.upsert({chunk("b", "d", "x")}, {Vector{0, 1, 0}});  // the trigger went with the old table
  EXPECT_EQ(store.count_rows(), 1);
}

// ---- reads --------------------------------------------------------------------

class LanceStoreReadTest : public LanceStoreTest {
 protected:
  // 30 chunks; chunk i is the i-th nearest to the query (1, 0) and has tag i % 10.
  void SetUp() override {
    std::vector<Chunk> chunks;
    std::vector<Vector> vectors;
    for (int i = 0; i < 30; ++i) {
      Metadata meta = Metadata::object();
      meta["tag"] = i % 10;
      meta["n"] = i;
      chunks.push_back(chunk("c" + std::to_string(i), "doc" + std::to_string(i / 10), "word" + std::to_string(i), meta));
      // The second part grows with i, which turns the vector away from (1, 0): chunk 0 matches
      // exactly and each later one is a little farther.
      vectors.push_back(Vector{1.0f, 0.05f * static_cast<float>(i)});
    }
    store.upsert(chunks, vectors);
  }

  // Built from dir of the base class, which exists by then, since base members are constructed
  // first. SetUp runs later and fills it.
  LanceStore store{dir.path(), "c", 2};
};

TEST_F(LanceStoreReadTest, FetchSizeDependsOnWhetherAFilterIsGiven) {
  const Vector q{1, 0};
  EXPECT_THAT(ids_of(store.search(q, {.k = 3})), ElementsAre("c0", "c1", "c2"));
  // An empty filter object gives the same result as no filter.
  EXPECT_THAT(ids_of(store.search(q, {.k = 3, .where = Metadata::object()})), ElementsAre("c0", "c1", "c2"));

  Metadata only_25 = Metadata::object();
  only_25["n"] = 25;
  // k = 5 looks at 20 candidates, k = 10 at 40: the 26th row is found only by the latter.
  EXPECT_TRUE(store.search(q, {.k = 5, .where = only_25}).empty());
  // Four candidates are fetched per result wanted, and the filter is applied afterwards. With n =
  // 25 the match is at place 26: beyond 4 x 5 = 20 but within 4 x 10 = 40.
  EXPECT_THAT(ids_of(store.search(q, {.k = 10, .where = only_25})), ElementsAre("c25"));
  // "nothing" matches no text, so the hits come from the vector side and the same candidate limit
  // shows.
  EXPECT_TRUE(store.hybrid_search(q, "nothing", {.k = 5, .where = only_25}).empty());
  EXPECT_THAT(ids_of(store.hybrid_search(q, "nothing", {.k = 10, .where = only_25})), ElementsAre("c25"));

  Metadata tag_1 = Metadata::object();
  tag_1["tag"] = 1;
  // Tag 1 belongs to c1, c11 and c21. The last is at place 22, beyond the 20 candidates, so two
  // hits come back although five were asked for.
  EXPECT_THAT(ids_of(store.search(q, {.k = 5, .where = tag_1})), ElementsAre("c1", "c11"));  // of the first 20
  // For search a k of 0 means no results, while a limit of 0 in list means no limit.
  EXPECT_TRUE(store.search(q, {.k = 0}).empty());
}

TEST_F(LanceStoreReadTest, FilterSeesTheHitsOwnIds) {
  // The metadata claims other ids than the row has. The filter below must match the row's own, so
  // these are the ones laid over the metadata.
  store.upsert({chunk("odd", "real-doc", "x", Metadata{{"doc_id", "other"}, {"id", "fake"}})}, {Vector{1, 0}});
  Metadata where = Metadata::object();
  where["doc_id"] = "real-doc";
  where["id"] = "odd";
  EXPECT_THAT(ids_of(store.search(Vector{1, 0}, {.k = 5, .where = where})), ElementsAre("odd"));
  EXPECT_THAT(ids_of(store.list({.where = where})), ElementsAre("odd"));
  Metadata by_chunk_id = Metadata::object();
  by_chunk_id["chunk_id"] = "odd";  // not a key of the view
  EXPECT_TRUE(store.list({.where = by_chunk_id}).empty());
  Metadata in_docs = Metadata::object();
  in_docs["doc_id"] = Metadata{{"$in", Metadata::array({"doc2", "real-doc"})}};
  // doc2 holds the ten chunks c20 to c29, and "odd" is the eleventh.
  EXPECT_EQ(store.list({.where = in_docs}).size(), 11u);
}

TEST_F(LanceStoreTest, APlainTableKeepsItsNameFiltersOnMetadataOnlyAndBuildsNoFullTextIndex) {
  LanceStore store(dir.path(), plain_table("001_dev_specs"), 2);
  // The second row carries in its metadata the doc_id that the first row has as its own, so the
  // result tells which of the two the filter reads.
  store.upsert({chunk("n1", "real-doc", "x", Metadata{{"tag", "a"}}),
                chunk("n2", "other", "y", Metadata{{"doc_id", "real-doc"}})},
               {Vector{1, 0}, Vector{0, 1}});
  // The name has no "_chunks" at its end, unlike the tables of the other stores.
  EXPECT_EQ(db().table_names(), std::vector<std::string>{"001_dev_specs"});
  EXPECT_FALSE(db().open_table("001_dev_specs").has_fts_index());
  // "doc_id" and "id" read the stored metadata, never the row's own ids.
  EXPECT_THAT(ids_of(store.search(Vector{1, 0}, {.k = 5, .where = Metadata{{"doc_id", "real-doc"}}})),
              ElementsAre("n2"));
  EXPECT_TRUE(store.search(Vector{1, 0}, {.k = 5, .where = Metadata{{"id", "n1"}}}).empty());
  EXPECT_THAT(ids_of(store.search(Vector{1, 0}, {.k = 5, .where = Metadata{{"tag", "a"}}})), ElementsAre("n1"));
}

TEST_F(LanceStoreReadTest, ScoresFollowTheOperation) {
  const auto vector_hits = store.search(Vector{1, 0}, {.k = 2});
  EXPECT_DOUBLE_EQ(vector_hits[0].score, 1.0);
  // The cosine of the angle between (1, 0) and (1, 0.05): 1 / sqrt(1.0025), about 0.99875. The
  // tolerance allows for float storage.
  EXPECT_NEAR(vector_hits[1].score, 1.0 / std::sqrt(1.0 + 0.05 * 0.05), 1e-6);
  EXPECT_EQ(vector_hits[0].metadata, (Metadata{{"tag", 0}, {"n", 0}}));
  EXPECT_EQ(vector_hits[0].doc_id, "doc0");
  EXPECT_EQ(vector_hits[0].text, "word0");

  // "word7" is the text side's only match; c0 leads the vector side.
  const auto hybrid = store.hybrid_search(Vector{1, 0}, "word7", {.k = 3});
  // Each side gives 1 / (60 + place). c0 is first by vector and c7 first by text, so both get
  // 1/61; c1 is second by vector and gets 1/62. Had the vector side counted c7 at its eighth place
  // as well, its score would be higher.
  ASSERT_THAT(ids_of(hybrid), ElementsAre("c0", "c7", "c1"));
  EXPECT_DOUBLE_EQ(hybrid[0].score, 1.0 / 61);
  EXPECT_DOUBLE_EQ(hybrid[1].score, 1.0 / 61);  // outside the vector side's top 3
  EXPECT_DOUBLE_EQ(hybrid[2].score, 1.0 / 62);

  // A listing ranks nothing, so its scores stay 0.
  for (const auto& hit : store.list({.limit = 3})) EXPECT_EQ(hit.score, 0.0);
}

TEST_F(LanceStoreReadTest, HybridPassesOtherErrorsOnAndFreesTheLock) {
  // A wrong width is the caller's error and must come out, unlike a missing text index, which
  // makes the search fall back to vectors.
  EXPECT_THROW(store.hybrid_search(Vector{1, 0, 0}, "word1"), vecdb::WidthMismatch);
  EXPECT_EQ(store.hybrid_search(Vector{1, 0}, "word1", {.k = 1}).size(), 1u);
  // Uses another thread because a lock left behind by the failed call might still let its own
  // thread in, if it were recursive.
  std::thread other([&] { EXPECT_EQ(store.list().size(), 30u); });
  other.join();
}

TEST_F(LanceStoreReadTest, ListKeepsScanOrderFiltersThenLimits) {
  EXPECT_EQ(store.list().size(), 30u);
  EXPECT_EQ(store.list({.limit = 0}).size(), 30u);
  EXPECT_THAT(ids_of(store.list({.limit = 2})), ElementsAre("c0", "c1"));
  Metadata tag_3 = Metadata::object();
  tag_3["tag"] = 3;
  EXPECT_THAT(ids_of(store.list({.where = tag_3})), ElementsAre("c3", "c13", "c23"));
  // The filter runs before the limit: the first two rows are c0 and c1, and neither has tag 3.
  EXPECT_THAT(ids_of(store.list({.where = tag_3, .limit = 2})), ElementsAre("c3", "c13"));
  Metadata not_doc0 = Metadata::object();
  not_doc0["doc_id"] = Metadata{{"$ne", "doc0"}};
  // Ten of the 30 chunks belong to doc0, which leaves 20.
  EXPECT_EQ(store.list({.where = not_doc0}).size(), 20u);
}

TEST(LanceStoreToHits, MissingScoresAndEmptyMetadata) {
  vecdb::Row row{"id", "doc", "text", {}, ""};
  // The two optional numbers are distance and relevance. The first row has neither, the second has
  // both, so each score key can be tried on a missing and a present value.
  const std::vector<vecdb::ScoredRow> rows{{row, std::nullopt, std::nullopt}, {row, 0.25, 0.5}};
  const auto vector_hits = detail::to_hits(rows, detail::ScoreKey::distance, true);
  // A missing distance counts as 0, which gives 1 - 0 = 1. The second row gives 1 - 0.25 = 0.75.
  EXPECT_DOUBLE_EQ(vector_hits[0].score, 1.0);
  EXPECT_DOUBLE_EQ(vector_hits[1].score, 0.75);
  EXPECT_EQ(vector_hits[0].metadata, Metadata::object());
  const auto fused = detail::to_hits(rows, detail::ScoreKey::relevance_score, false);
  // Relevance is used as it is, so a missing one gives 0 and not 1.
  EXPECT_DOUBLE_EQ(fused[0].score, 0.0);
  EXPECT_DOUBLE_EQ(fused[1].score, 0.5);

  // Valid JSON but not an object: it reads as empty metadata, as the empty text does above.
  row.metadata = "null";
  EXPECT_EQ(detail::to_hits({{row, 0.0, std::nullopt}}, detail::ScoreKey::distance, true)[0].metadata,
            Metadata::object());
  // Text that is not JSON raises an error instead of being passed off as empty metadata.
  row.metadata = "{broken";
  EXPECT_ANY_THROW(detail::to_hits({{row, 0.0, std::nullopt}}, detail::ScoreKey::distance, true));
}

// ---- zones --------------------------------------------------------------------

TEST_F(LanceStoreTest, ZoneRoundTripReproducesEveryRow) {
  LanceStore store(dir.path(), "c", 2);
  EXPECT_EQ(store.export_zone(), core::ZoneBundle{});
  // The stored "doc_id" in the metadata differs from the row's own and stands between two other
  // keys, so both its value and its place can be checked in the export.
  store.upsert({chunk("a::chunk-0000", "a", "alpha", Metadata{{"z", 1}, {"doc_id", "stale"}, {"k", "v"}}),
                chunk("b::chunk-0000", "b", "beta", Metadata{{"k", "w"}})},
               {Vector{0.1f, 0.2f}, Vector{0.3f, 0.4f}});
  const core::ZoneBundle bundle = store.export_zone();
  EXPECT_EQ(bundle.ids, (std::vector<std::string>{"a::chunk-0000", "b::chunk-0000"}));
  EXPECT_EQ(bundle.embeddings, (std::vector<Vector>{{0.1f, 0.2f}, {0.3f, 0.4f}}));
  EXPECT_EQ(bundle.documents, (std::vector<std::string>{"alpha", "beta"}));
  // The row's doc_id overwrites a stored one in place, or comes last.
  EXPECT_EQ(bundle.metadatas[0].dump(), R"({"z":1,"doc_id":"a","k":"v"})");
  EXPECT_EQ(bundle.metadatas[1].dump(), R"({"k":"w","doc_id":"b"})");

  store.clear_zone();
  store.import_zone(bundle);
  const core::ZoneBundle again = store.export_zone();
  // Equal to the bundle taken before the clear, so ids, vectors, texts and metadata all came
  // through.
  EXPECT_EQ(again, bundle);
  EXPECT_EQ(again.metadatas[1].dump(), R"({"k":"w","doc_id":"b"})");
  const auto rows = db().open_table("c_chunks").scan();
  EXPECT_EQ(rows[0].metadata, R"({"z": 1, "k": "v"})");  // doc_id is a column, not metadata
  EXPECT_EQ(bundle.metadatas[0]["doc_id"], "a");       // the caller's bundle is untouched
  // The query vector is that of "b", so "a" can come first only through its text. The import must
  // therefore have built the text index again.
  EXPECT_EQ(store.hybrid_search(Vector{0.3f, 0.4f}, "alpha", {.k = 1})[0].chunk_id, "a::chunk-0000");
}

TEST_F(LanceStoreTest, ImportMergesAndKeepsOtherRows) {
  LanceStore store(dir.path(), "c", 2);
  store.upsert({chunk("keep", "k", "x"), chunk("replace", "r", "old")}, {Vector{1, 0}, Vector{1, 0}});
  core::ZoneBundle bundle;
  bundle.ids = {"replace", "new", "numeric"};
  bundle.embeddings = {Vector{0, 1}, Vector{0, 1}, Vector{0, 1}};
  bundle.documents = {"fresh", "n", "m"};
  // Three forms of the document id: a string, none at all, and a number. They become "r2", an
  // empty string and "7".
  bundle.metadatas = {Metadata{{"doc_id", "r2"}}, Metadata::object(), Metadata{{"doc_id", 7}}};
  store.import_zone(bundle);
  const auto hits = store.list();
  // The replaced row keeps its place after "keep", while the new rows follow in the order of the
  // bundle.
  ASSERT_THAT(ids_of(hits), ElementsAre("keep", "replace", "new", "numeric"));
  EXPECT_EQ(hits[1].doc_id, "r2");
  EXPECT_EQ(hits[1].text, "fresh");
  EXPECT_EQ(hits[2].doc_id, "");
  EXPECT_EQ(hits[3].doc_id, "7");
}

TEST_F(LanceStoreTest, ImportOfNothingOrOfUnevenListsWritesNothing) {
  LanceStore store(dir.path(), "c", 2);
  core::ZoneBundle no_ids;
  no_ids.embeddings = {Vector{1, 0}};
  no_ids.documents = {"x"};
  // The ids decide: without any there is nothing to import, even though a vector and a text are
  // present, and no error is raised.
  store.import_zone(no_ids);
  EXPECT_EQ(store.count_rows(), 0);
  EXPECT_TRUE(db().table_names().empty());

  core::ZoneBundle uneven;
  uneven.ids = {"a", "b"};
  uneven.embeddings = {Vector{1, 0}};
  uneven.documents = {"x", "y"};
  uneven.metadatas = {Metadata::object(), Metadata::object()};
  // Two ids but one vector. The lengths are compared before the table is created, as the last
  // check shows.
  EXPECT_THROW(store.import_zone(uneven), std::invalid_argument);
  uneven.embeddings.clear();
  // No vectors at all for two ids is still an error and not an empty import.
  EXPECT_THROW(store.import_zone(uneven), std::invalid_argument);
  EXPECT_TRUE(db().table_names().empty());
}

TEST_F(LanceStoreTest, StoresSatisfyTheProbedInterfaces) {
  std::shared_ptr<core::VectorStore> store = std::make_shared<LanceStore>(dir.path(), "c", 2);
  // Callers hold the base interface and find out by dynamic_cast what else a store can do, so
  // dropping one of these bases would still compile and turn the ability off without a word.
  EXPECT_NE(dynamic_cast<core::SupportsHybridSearch*>(store.get()), nullptr);
  EXPECT_NE(dynamic_cast<core::SupportsZoneSnapshot*>(store.get()), nullptr);
  EXPECT_NE(dynamic_cast<core::SupportsListing*>(store.get()), nullptr);
}

}  // namespace
}  // namespace tovik::stores
