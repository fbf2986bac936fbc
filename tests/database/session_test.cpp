// get_db's settings, db_session's scope and db_write_retry against real locks.
#include <unistd.h>

#include <chrono>

#include "tests/database/db_fixture.hpp"

using core::DbError;
using core::database::Connection;
using core::database::db_session;
using core::database::db_write_retry;
using core::database::get_db;

namespace {

struct SessionTest : dbtest::DbTest {
  std::string settings(Connection& conn) {
    std::string s;
    for (const char* p : {"journal_mode", "mmap_size", "foreign_keys", "busy_timeout", "cache_size", "temp_store"}) {
      auto rows = conn.execute(std::string("PRAGMA ") + p);
      if (!s.empty()) s += ' ';
      s += rows.empty() ? "-" : rows[0][0].type() == core::database::Value::Type::Text
                                     ? rows[0][0].text()
                                     : std::to_string(rows[0][0].integer());
    }
    return s;
  }
};

// Needs the process-wide flag still unset on entry, because only the first successful get_db()
// switches the journal mode and maps memory.
TEST_F(SessionTest, FirstConnectionOfTheProcessSwitchesToWalAndMapsMemory) {
  ASSERT_FALSE(std::filesystem::exists(db_path()));
  EXPECT_FALSE(core::database::_db_persistent_set());
  Connection first = get_db();
  EXPECT_TRUE(std::filesystem::is_regular_file(db_path()));
  EXPECT_TRUE(core::database::_db_persistent_set());
  // In list order: WAL journal, a 256 MiB map (268435456 bytes), foreign keys on, a 15000 ms busy
  // timeout, a cache of 8000 KiB (SQLite reads a negative size as KiB) and temporary tables in
  // memory.
  EXPECT_EQ(settings(first), "wal 268435456 1 15000 -8000 2");
  EXPECT_FALSE(first.in_transaction());
  // Later connections keep the journal mode from the file but get no memory map.
  Connection second = get_db();
  EXPECT_EQ(settings(second), "wal 0 1 15000 -8000 2");

  // A new file opened later by the same process is not switched to WAL.
  first.close();
  second.close();
  // Both connections must be closed before this. The WAL side files go with the database, so the
  // third connection starts from nothing on disk.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
  Connection third = get_db();
  // "delete" is SQLite's default mode: the flag set by the first connection outlives the file it
  // was set for.
  EXPECT_EQ(third.execute("PRAGMA journal_mode")[0][0].text(), "delete");
}

TEST_F(SessionTest, FailedFirstConnectionPragmaIsRunAgainNextTime) {
  // SQLite opens files lazily, so this content without a database header is refused only when the
  // first statement reads it.
  qmtest::write_file(db_path(), std::string(4096, 'x'));
  try {
    get_db();
    ADD_FAILURE();
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), "file is not a database");
  }
  // The flag must stay unset after the failure, otherwise the next connection would skip the
  // switch and the "wal" check below would fail.
  EXPECT_FALSE(core::database::_db_persistent_set());
  std::filesystem::remove(db_path());
  Connection conn = get_db();
  EXPECT_TRUE(core::database::_db_persistent_set());
  EXPECT_EQ(conn.execute("PRAGMA journal_mode")[0][0].text(), "wal");
}

TEST(DataFolder, BeginningWithFileStillOpensThePlainFile) {
  qmtest::TempDir tmp;
  // The data folder below is a relative path, so the working directory decides where it lands.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  ::setenv("QUILLMESH_DATA_DIR", "file:data", 1);
  {
    qmtest::CaptureFd quiet(2);
    core::config::initialize();
  }
  ASSERT_EQ(core::config::DB_PATH().string(), "file:data/db/stl_index.db");
  get_db().execute("CREATE TABLE t (a)");
  // The peer goes in by a path that starts with the temporary folder, so "file:" is an ordinary
  // folder name here and cannot be taken for a URI.
  EXPECT_EQ(dbtest::Peer(tmp / "file:data" / "db" / "stl_index.db").one("PRAGMA journal_mode"), "wal");
  // Read as a URI, "file:data/db/stl_index.db" would have meant a folder named data.
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

TEST_F(SessionTest, SessionClosesWithoutCommitting) {
  { dbtest::Peer(db_path()).exec("CREATE TABLE t (a)"); }
  // Row 1 is never committed and is lost when the session closes. Row 2 commits itself and row 3
  // is dropped by the exception, so the table ends with 2 alone.
  db_session([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
  int got = db_session([](Connection& c) {
    c.execute("INSERT INTO t VALUES (2)");
    c.commit();
    return 42;
  });
  EXPECT_EQ(got, 42);
  EXPECT_THROW(db_session([](Connection& c) {
                 c.execute("INSERT INTO t VALUES (3)");
                 throw core::ValueError("boom");
               }),
               core::ValueError);
  dbtest::Peer peer(db_path());
  EXPECT_EQ(peer.rows("SELECT a FROM t"), (std::vector<std::string>{"2"}));
  // Every connection was closed: a peer can take the write lock at once.
  EXPECT_EQ(peer.exec("BEGIN EXCLUSIVE; COMMIT;"), "");
}

struct RetryTest : SessionTest {
  std::unique_ptr<dbtest::Peer> blocker;
  void SetUp() override {
    SessionTest::SetUp();
    // Goes through get_db() before the blocker exists, so the file is already in WAL mode and the
    // table is there when the lock is taken.
    get_db().execute("CREATE TABLE t (a)");
    blocker = std::make_unique<dbtest::Peer>(db_path());
  }
  // BEGIN IMMEDIATE takes the write lock without writing anything. In WAL mode others can still
  // read, so it is the INSERT in write() that fails.
  void hold_write_lock() { ASSERT_EQ(blocker->exec("BEGIN IMMEDIATE"), ""); }
  void release_write_lock() { ASSERT_EQ(blocker->exec("COMMIT"), ""); }
  // A write that fails at once while the lock is held, instead of after 15 s.
  static void write(Connection& c, int value) {
    // Replaces the 15000 ms that get_db() sets, so it has to run before the INSERT.
    c.execute("PRAGMA busy_timeout=0");
    c.execute("INSERT INTO t VALUES (?)", {value});
    c.commit();
  }
};

TEST_F(RetryTest, TwoLockedAttemptsThenSuccess) {
  hold_write_lock();
  int calls = 0;
  qmtest::CaptureFd err(2);
  const auto start = std::chrono::steady_clock::now();
  int result = db_write_retry(
      [&](Connection& c) {
        ++calls;
        // The lock goes just before the third write, so attempts 1 and 2 fail and the third
        // returns 3 * 10 = 30.
        if (calls == 3) release_write_lock();
        write(c, calls);
        return calls * 10;
      },
      3, 0.1);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result, 30);
  EXPECT_EQ(qmtest::lines_of(err.take()), (std::vector<std::string>{"  ⚠ DB locked (attempt 1/3), retrying...",
                                                                   "  ⚠ DB locked (attempt 2/3), retrying..."}));
  EXPECT_GE(waited, 0.1 + 0.2);  // pauses grow with the attempt number
  // Each attempt writes its own number, so a lone 3 shows that the failed attempts left no row.
  EXPECT_EQ(dbtest::Peer(db_path()).rows("SELECT a FROM t"), (std::vector<std::string>{"3"}));
}

TEST_F(RetryTest, LastLockedErrorReachesTheCaller) {
  hold_write_lock();
  // The limit counts attempts, not extra tries: 3 gives three calls and two messages, 1 gives one
  // call and none, as the last failure is thrown instead of announced.
  for (int max_retries : {3, 1}) {
    int calls = 0;
    qmtest::CaptureFd err(2);
    try {
      db_write_retry([&](Connection& c) { ++calls, write(c, 1); }, max_retries, 0.01);
      ADD_FAILURE();
    } catch (const DbError& e) {
      EXPECT_EQ(std::string(e.what()), "database is locked");
    }
    EXPECT_EQ(calls, max_retries);
    EXPECT_EQ(qmtest::lines_of(err.take()).size(), static_cast<std::size_t>(max_retries - 1));
  }
}

TEST_F(RetryTest, OtherErrorsAreNotRetried) {
  // Missing table, existing table, broken constraint and an exception from outside the database:
  // none is a lock error, so fn must run once and print nothing.
  const std::vector<std::function<void(Connection&)>> failures = {
      [](Connection& c) { c.execute("INSERT INTO nosuch VALUES (1)"); },          // operational, other text
      [](Connection& c) { c.execute("CREATE TABLE t (a)"); },                     // operational, other text
      [](Connection& c) { c.execute("CREATE TABLE n (a NOT NULL)"), c.execute("INSERT INTO n VALUES (NULL)"); },
      [](Connection&) { throw core::ValueError("not a database error"); },
  };
  for (const auto& fail : failures) {
    int calls = 0;
    qmtest::CaptureFd err(2);
    EXPECT_THROW(db_write_retry([&](Connection& c) { ++calls, fail(c); }), core::Error);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(err.take(), "");
  }
  int calls = 0;
  // A limit of 0 is refused before fn is called.
  EXPECT_THROW(db_write_retry([&](Connection&) { ++calls; }, 0), core::ValueError);
  EXPECT_EQ(calls, 0);
  // A connection that cannot be opened: fn never runs.
  blocker.reset();
  std::filesystem::remove(db_path());
  // A folder at the database path makes opening fail. The blocker was closed first, so nothing
  // holds the old file.
  std::filesystem::create_directory(db_path());
  EXPECT_THROW(db_write_retry([&](Connection&) { ++calls; }), DbError);
  EXPECT_EQ(calls, 0);
}

}  // namespace
