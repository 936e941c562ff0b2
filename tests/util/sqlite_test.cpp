/*
 * Covers a SQLite wrapper against real files in temporary folders: binding and reading values,
 * cached statements, transactions, error details and concurrent opening. The fixture gives each
 * case a fresh WAL database with one table, and several cases open a second connection to the same
 * file to see what another user of it would. Busy timeouts of zero turn lock conflicts into
 * immediate errors; only the race between processes at the end allows waiting.
 */
#include "tovik/util/sqlite.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/at_once.h"
#include "support/temp_dir.h"

namespace {

namespace sqlite = tovik::util::sqlite;
using sqlite::Connection;
using sqlite::Transaction;
using tovik::testing::TempDir;

// Counts through a fresh statement on the given connection, so the result is what that connection
// can see at that moment, including inside its open transaction.
std::int64_t count_rows(Connection& db) {
  auto count = db.prepare("SELECT count(*) FROM t");
  count.step();
  return count.int64(0);
}

class SqliteLayer : public ::testing::Test {
 protected:
  // x is UNIQUE so that the error table can provoke a constraint failure; the untyped columns let
  // y hold text, integers and blobs alike.
  void SetUp() override { db.exec("CREATE TABLE t (x UNIQUE, y)"); }
  // Declared before db, because db's path is built from it and members are destroyed in reverse
  // order: the connection closes before the folder object goes.
  TempDir dir;
  Connection db{dir / "db.sqlite", {.busy_timeout_ms = 0, .wal = true}};
};

TEST_F(SqliteLayer, PositionalAndNamedBindsRoundTrip) {
  // The explicit length keeps the bytes after the embedded NUL; building from the bare literal
  // would stop at "nul".
  const std::string text("nul\0inside é", 14);
  const std::byte bytes[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};
  db.prepare("INSERT INTO t VALUES (?, ?)").bind(1, text).bind(2, std::numeric_limits<std::int64_t>::min()).run();
  db.prepare("INSERT INTO t VALUES (:x, :y)").bind(":x", "named").bind_blob(":y", bytes).run();
  db.prepare("INSERT INTO t VALUES (?1, ?2)").bind(1, "empty blob").bind_blob(2, {}).run();

  // Ordering by rowid returns the rows in the order they were inserted, which the checks below
  // rely on.
  auto rows = db.prepare("SELECT x, y, typeof(y) FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.text(0), text);
  EXPECT_EQ(rows.int64(1), std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.text(0), "named");
  ASSERT_EQ(rows.blob(1).size(), 3u);
  EXPECT_EQ(rows.blob(1)[1], std::byte{0xff});
  ASSERT_TRUE(rows.step());
  EXPECT_FALSE(rows.is_null(1));  // an empty blob is a blob, not NULL
  EXPECT_EQ(rows.text(2), "blob");
  EXPECT_FALSE(rows.step());

  try {
    db.prepare("SELECT :known").bind(":unknown", "v");
    ADD_FAILURE() << "bound a parameter the statement lacks";
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.call(), "bind");
    EXPECT_STREQ(e.what(), "no such parameter: :unknown");
  }
}

TEST_F(SqliteLayer, CachedStatementIsReusedAndResetWhenItsLeaseEnds) {
  db.exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  const std::string sql = "SELECT x FROM t WHERE y >= ?1 ORDER BY x";
  // Kept only to compare addresses: the second lease must yield the same Statement object.
  sqlite::Statement* first = nullptr;
  {
    auto lease = db.cached(sql);
    first = &*lease;
    lease->bind(1, "a");
    ASSERT_TRUE(lease->step());
    EXPECT_EQ(lease->int64(0), 1);
  }  // left half-read
  auto again = db.cached(sql);
  EXPECT_EQ(&*again, first);
  EXPECT_FALSE(again->step());  // its binding went with the reset: "y >= NULL" matches nothing
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
  // come before the bind.
  again->reset();
  again->bind(1, "a");
  ASSERT_TRUE(again->step());
  EXPECT_EQ(again->int64(0), 1);  // from the first row again, not the second
}

TEST_F(SqliteLayer, WriteTransactionRollsBackOnAnExceptionAndFreesTheFile) {
  try {
    // The exception leaves this scope before any commit, so the destructor of tx has to roll the
    // insert back.
    Transaction tx(db, Transaction::Kind::Write);
    db.exec("INSERT INTO t VALUES (1, 'lost')");
    throw std::runtime_error("failure half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count_rows(db), 0);

  // No lock is left behind: another connection writes at once, without waiting.
  Connection other(dir / "db.sqlite", {.busy_timeout_ms = 0});
  {
    Transaction tx(other, Transaction::Kind::Write);
    other.exec("INSERT INTO t VALUES (2, 'kept')");
    // Without this the destructor would undo the insert and the final count would be 0 instead of
    // 1.
    tx.commit();
  }
  EXPECT_EQ(count_rows(db), 1);
}

TEST_F(SqliteLayer, ReadTransactionSeesOneSnapshotAndWriteTransactionHoldsTheLock) {
  Connection other(dir / "db.sqlite", {.busy_timeout_ms = 0});
  {
    Transaction read(db, Transaction::Kind::Read);
    EXPECT_EQ(count_rows(db), 0);
    // WAL lets this connection commit while db is still reading; the count in the open transaction
    // stays 0 and becomes 1 only once it has ended.
    other.exec("INSERT INTO t VALUES (1, 'meanwhile')");
    EXPECT_EQ(count_rows(db), 0);
    read.commit();
  }
  EXPECT_EQ(count_rows(db), 1);

  Transaction write(db, Transaction::Kind::Write);
  try {
    // The constructor itself must throw, which shows that a write transaction takes its lock on
    // creation and not at its first write.
    Transaction second(other, Transaction::Kind::Write);
    ADD_FAILURE() << "two write transactions at once";
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.code(), sqlite::BUSY);
    EXPECT_EQ(e.call(), "exec");
  }
}

TEST_F(SqliteLayer, ErrorsCarrySqlitesCodeCallAndMessage) {
  db.exec("INSERT INTO t VALUES (1, 'a')");
  TempDir elsewhere;
  // Each fail action must throw, and code, call and message are all compared, so one failure
  // reported under the wrong call is noticed too.
  struct Case {
    const char* name;
    std::function<void()> fail;
    int code;
    const char* call;
    const char* message;
  };
  const Case cases[] = {
      {"constraint", [&] { db.prepare("INSERT INTO t VALUES (1, 'b')").run(); }, sqlite::CONSTRAINT, "step",
       "UNIQUE constraint failed: t.x"},
      {"syntax", [&] { db.prepare("SELEC 1"); }, 1, "prepare", "near \"SELEC\": syntax error"},
      {"exec", [&] { db.exec("DROP TABLE missing"); }, 1, "exec", "no such table: missing"},
      {"read-only", [&] {
         Connection reader(dir / "db.sqlite", {.access = sqlite::Access::ReadOnly});
         reader.exec("DELETE FROM t");
       },
       sqlite::READONLY, "exec", "attempt to write a readonly database"},
      {"missing file", [&] { Connection(elsewhere / "none.sqlite", {.access = sqlite::Access::ReadWrite}); }, 14,
       "open", "unable to open database file"},
      // Setting the file up is part of opening it: a file that cannot take WAL could not be opened.
      {"set-up", [&] {
         // This temporary connection closes at the end of the statement, leaving an existing file
         // that is not in WAL mode for the read-only open to fail on.
         Connection(elsewhere / "plain.sqlite").exec("CREATE TABLE p (x)");
         Connection(elsewhere / "plain.sqlite", {.access = sqlite::Access::ReadOnly, .wal = true});
       },
       sqlite::READONLY, "open", "attempt to write a readonly database"},
  };
  for (const auto& c : cases) {
    try {
      c.fail();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const sqlite::Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_EQ(e.call(), c.call) << c.name;
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  EXPECT_EQ(count_rows(db), 1);  // the failed statement left the table and the connection usable
}

// Processes that open a new file at the same moment all switch it to WAL:
// the one that loses the race for the switch waits instead of failing.
TEST(SqliteLayerRace, OpenersOfOneNewFileInSeveralProcessesAllGetAWalFile) {
  TempDir dir;
  // Repeated over 50 new files with 8 openers each, since a single round could miss the clash.
  for (int f = 0; f < 50; ++f) {
    const std::string file = (dir / ("race-" + std::to_string(f) + ".sqlite")).string();
    const int failures = tovik::testing::failures_at_once(8, [&] {
      Connection db(file, {.busy_timeout_ms = 5000, .pragmas = "PRAGMA page_size=16384", .wal = true});
      db.exec("CREATE TABLE IF NOT EXISTS t (x)");
    });
    EXPECT_EQ(failures, 0) << file;
    // Opened without asking for WAL, so the mode reported is the one stored in the file by the
    // racing openers.
    Connection check(file, {.access = sqlite::Access::ReadOnly});
    auto mode = check.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text(0), "wal") << file;
  }
}

}  // namespace
