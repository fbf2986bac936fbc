// The connection class as its callers and a peer see it: values and rows, statement
// errors, the transaction convention, plain file names.
#include <unistd.h>

#include "tests/database/db_fixture.hpp"

using core::DbError;
using core::database::Blob;
using core::database::Connection;
using core::database::Value;

namespace {

// The path names a file that does not exist yet; opening a connection on it creates the database.
struct ConnectionTest : ::testing::Test {
  qmtest::TempDir tmp;
  std::filesystem::path path = tmp / "t.db";
};

TEST_F(ConnectionTest, RowsReadByPositionAndByName) {
  Connection conn = Connection::open(path, 5);
  // The last column repeats the first one's name in another case, and the empty blob sits beside a
  // NULL so that the two cannot be mixed up.
  auto rows = conn.execute("SELECT 1 AS Id, 2.5 AS ratio, 'x' AS name, x'00ff' AS data, NULL AS nada, x'' AS empty, "
                           "'ö' AS Grösse, 3 AS id");
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.size(), 8u);
  EXPECT_EQ(row[0].integer(), 1);
  EXPECT_EQ(row["ratio"].real(), 2.5);
  EXPECT_EQ(row["NAME"].text(), "x");
  EXPECT_EQ(row["data"].blob(), (Blob{{0x00, 0xff}}));
  EXPECT_TRUE(row["nada"].is_null());
  EXPECT_EQ(row["empty"].type(), Value::Type::Blob);
  EXPECT_TRUE(row["empty"].blob().bytes.empty());
  // The first of two columns named alike wins; only A-Z fold.
  EXPECT_EQ(row["id"].integer(), 1);
  EXPECT_EQ(row["ID"].integer(), 1);
  // ASCII letters match in either case and ö equals itself, so "GRöSSE" finds the column. "GRÖSSE"
  // does not, because Ö is not folded to ö.
  EXPECT_EQ(row["GRöSSE"].text(), "ö");
  EXPECT_THROW(row["GRÖSSE"], core::IndexError);
  EXPECT_THROW(row["nope"], core::IndexError);
  // Negative positions count from the end: of eight columns, -1 is the last and -8 the first, so
  // -9 and 8 are out of range.
  EXPECT_EQ(row[-1].integer(), 3);
  EXPECT_EQ(row[-8].integer(), 1);
  EXPECT_THROW(row[8], core::IndexError);
  EXPECT_THROW(row[-9], core::IndexError);
  // No conversion between storage classes.
  EXPECT_THROW(row[0].text(), core::TypeError);
  EXPECT_THROW(row[1].integer(), core::TypeError);
}

TEST_F(ConnectionTest, ParametersKeepTheirStorageClass) {
  {
    Connection conn = Connection::open(path, 5);
    // Column x has no declared type, so SQLite applies no affinity and stores each value in the
    // class it was bound with.
    conn.execute("CREATE TABLE v (n INTEGER, x)");
    // The text beside each value is what the peer reads as typeof and content. Null pointers and
    // empty optionals become NULL, while an empty string and an empty blob keep their own types.
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(), "null|NULL"},
        {Value(std::optional<int>()), "null|NULL"},
        {Value(static_cast<const char*>(nullptr)), "null|NULL"},
        {Value(true), "integer|1"},
        {Value(INT64_MIN), "integer|-9223372036854775808"},
        {Value(std::uint64_t{9223372036854775807ull}), "integer|9223372036854775807"},
        {Value(0.1), "real|0.1"},
        {Value(""), "text|"},
        {Value(std::string("a\0b", 3)), "text|a"},
        {Value("Gehäuse"), "text|Gehäuse"},
        {Value(Blob{}), "blob|"},
        {Value(Blob{{'h', 'i'}}), "blob|hi"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
      conn.execute("INSERT INTO v VALUES (?, ?)", {i, cases[i].first});
      auto back = conn.fetch_one("SELECT x FROM v WHERE n = ?", {i});
      ASSERT_TRUE(back);
      // Compares the value itself, including the three bytes of "a\0b", which the peer's text
      // shows only up to the zero byte.
      EXPECT_EQ((*back)[0], cases[i].first) << cases[i].second;
    }
    // The inserts opened a transaction, so the peer would find no rows without this commit.
    conn.commit();
    dbtest::Peer peer(path);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(peer.one("SELECT typeof(x), x FROM v WHERE n = " + std::to_string(i)), cases[i].second);
    }
  }
  // This is 2 to the power of 63, one more than SQLite's signed 64-bit integer can hold. It is
  // refused on construction instead of wrapping to a negative number.
  EXPECT_THROW(Value(std::uint64_t{9223372036854775808ull}), core::ValueError);
}

TEST_F(ConnectionTest, StatementErrorsCarrySqlitesCodeAndMessage) {
  Connection conn = Connection::open(path, 5);
  conn.execute("CREATE TABLE t (a NOT NULL)");
  struct Case {
    std::string sql;
    core::database::Params params;
    int code;
    // Separates a missing table or an unopenable file, which count as operational, from constraint
    // failures and wrong use of the interface.
    bool operational;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM nosuch", {}, SQLITE_ERROR, true, "no such table: nosuch"},
      {"INSERT INTO t VALUES (NULL)", {}, SQLITE_CONSTRAINT, false, "NOT NULL constraint failed: t.a"},
      {"INSERT INTO t VALUES (?)", {}, SQLITE_MISUSE, false,
       "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 supplied."},
      {"SELECT 1; SELECT 2", {}, SQLITE_MISUSE, false, "You can only execute one statement at a time."},
  };
  for (const auto& c : cases) {
    try {
      conn.execute(c.sql, c.params);
      // Needed because a statement that succeeds would otherwise pass through the loop unnoticed.
      ADD_FAILURE() << c.sql << " did not fail";
    } catch (const DbError& e) {
      EXPECT_EQ(e.code(), c.code) << c.sql;
      EXPECT_EQ(e.operational(), c.operational) << c.sql;
      EXPECT_EQ(std::string(e.what()), c.message) << c.sql;
    }
  }
  // A refused binding opens no transaction; trailing comments are no second statement.
  conn.rollback();
  // The NULL insert in the loop got as far as running and may have opened a transaction. The
  // rollback before this line ends it, so the next check speaks for the refused binding alone.
  EXPECT_THROW(conn.execute("INSERT INTO t VALUES (?)"), DbError);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.execute("SELECT 1; -- done\n /* really */").size(), 1u);
  // A statement made of a comment alone gives no rows and no error.
  EXPECT_TRUE(conn.execute("-- nothing to run").empty());

  conn.close();
  // Closing twice is allowed, but using the connection afterwards is an error.
  conn.close();
  try {
    conn.execute("SELECT 1");
    ADD_FAILURE();
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot operate on a closed database.");
  }
}

// Statement sequences on a connection, then its close, and what a peer finds after.
TEST_F(ConnectionTest, TransactionConvention) {
  struct Case {
    // Each step is SQL for execute, unless it is "commit" or "rollback" or begins with "many:" or
    // "script:".
    std::vector<std::string> steps;
    bool open_after;
    std::string survives;  // t's values | whether table u exists
    bool fails = false;
  };
  // Table t starts with the value 0. An INSERT of 1 without commit leaves "0|0", because closing
  // discards it; with commit it leaves "0,1|0". The WITH form inserts outside a transaction, so
  // its 7 survives without a commit. In the failing script, 3 stays because each statement commits
  // by itself, the unknown table stops the run, and 4 is not inserted.
  const std::vector<Case> cases = {
      {{"INSERT INTO t VALUES (1)"}, true, "0|0"},
      {{"INSERT INTO t VALUES (1)", "commit"}, false, "0,1|0"},
      {{"  -- why\n/* note */ insert into t values (1)"}, true, "0|0"},
      {{"Replace INTO t VALUES (1)"}, true, "0|0"},
      {{"UPDATE t SET a = 5"}, true, "0|0"},
      {{"DELETE FROM t"}, true, "0|0"},
      {{"DELETE FROM t", "commit"}, false, "|0"},
      {{"many:INSERT INTO t VALUES (?)"}, true, "0|0"},
      {{"many:INSERT INTO t VALUES (?)", "commit"}, false, "0,1,2|0"},
      {{"INSERT INTO t VALUES (1)", "rollback"}, false, "0|0"},
      {{"INSERT INTO t VALUES (1)", "commit", "INSERT INTO t VALUES (2)"}, true, "0,1|0"},
      {{"commit", "rollback", "SELECT * FROM t"}, false, "0|0"},
      // Only those four first words open a transaction.
      {{"CREATE TABLE u (x)"}, false, "0|1"},
      {{"WITH s AS (SELECT 7) INSERT INTO t SELECT * FROM s"}, false, "0,7|0"},
      {{"PRAGMA user_version = 3", "SELECT a FROM t"}, false, "0|0"},
      // A schema statement joins an open transaction.
      {{"INSERT INTO t VALUES (1)", "CREATE TABLE u (x)"}, true, "0|0"},
      // A script commits first, then runs in autocommit mode.
      {{"INSERT INTO t VALUES (1)", "script:INSERT INTO t VALUES (2); CREATE TABLE u (x);"}, false, "0,1,2|1"},
      {{"script:INSERT INTO t VALUES (3); INSERT INTO nosuch VALUES (1); INSERT INTO t VALUES (4)"}, false, "0,3|0",
       true},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    // A file per case keeps rows and tables of one case out of the next.
    const auto file = tmp / ("case" + std::to_string(n) + ".db");
    {
      dbtest::Peer seed(file);
      ASSERT_EQ(seed.exec("CREATE TABLE t (a); INSERT INTO t VALUES (0);"), "");
    }
    bool failed = false;
    {
      // The inner block closes the connection before the peer looks, so whatever was uncommitted
      // is gone by then.
      Connection conn = Connection::open(file, 5);
      try {
        for (const std::string& step : c.steps) {
          if (step == "commit") conn.commit();
          else if (step == "rollback") conn.rollback();
          else if (step.rfind("script:", 0) == 0) conn.executescript(step.substr(7));
          else if (step.rfind("many:", 0) == 0) conn.executemany(step.substr(5), {{1}, {2}});
          else conn.execute(step);
        }
      } catch (const DbError&) {
        failed = true;
      }
      // Must be asked while the connection is still open, and is checked even after a failed step.
      EXPECT_EQ(conn.in_transaction(), c.open_after) << "case " << n;
    }
    EXPECT_EQ(failed, c.fails) << "case " << n;
    dbtest::Peer peer(file);
    // For an empty table group_concat gives NULL, which would turn the whole concatenation into
    // NULL. With coalesce the result is "|0".
    EXPECT_EQ(peer.one("SELECT coalesce((SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)), '') || '|' || "
                       "(SELECT count(*) FROM sqlite_master WHERE name = 'u')"),
              c.survives)
        << "case " << n;
  }
}

TEST_F(ConnectionTest, OpensTheGivenFileWithTheGivenPragmas) {
  // The form of a connection with its own settings: 10 s busy time-out, WAL, no
  // foreign keys.
  Connection conn = Connection::open(path, 10.0, {"PRAGMA journal_mode=WAL"});
  // The time-out is passed in seconds and reaches SQLite in milliseconds, so 10.0 becomes 10000.
  EXPECT_EQ(conn.execute("PRAGMA busy_timeout")[0][0].integer(), 10000);
  EXPECT_EQ(conn.execute("PRAGMA foreign_keys")[0][0].integer(), 0);
  EXPECT_EQ(conn.execute("PRAGMA journal_mode")[0][0].text(), "wal");

  try {
    // SQLite creates a missing file but not a missing folder, so this open fails.
    Connection::open(tmp / "missing" / "x.db", 5);
    ADD_FAILURE();
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
    EXPECT_TRUE(e.operational());
    EXPECT_EQ(std::string(e.what()), "unable to open database file");
  }
  qmtest::write_file(tmp / "junk.db", std::string(4096, 'x'));
  try {
    Connection::open(tmp / "junk.db", 5, {"PRAGMA journal_mode=WAL"});
    ADD_FAILURE();
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTADB);
    EXPECT_EQ(std::string(e.what()), "file is not a database");
  }
}

TEST_F(ConnectionTest, NamesBeginningWithFileAreNeverUris) {
  // The names are relative, so the working directory must be the temporary folder for the files to
  // land there.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // Read as URIs, these would mean x.db, a read-only y.db, and zA.db, since %41 encodes A. Each
  // must create a file with its literal name instead.
  for (std::string name : {"file:x.db", "file:y.db?mode=ro", "file:z%41.db"}) {
    Connection conn = Connection::open(name, 5);
    conn.execute("CREATE TABLE t (a)");
    conn.close();
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp / name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "x.db"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "y.db"));
}

TEST_F(ConnectionTest, RowsOneAtATimeAsExecuteWouldReturnThem) {
  Connection conn = Connection::open(path, 5);
  conn.execute("CREATE TABLE t (a, b)");
  conn.executemany("INSERT INTO t VALUES (?, ?)", {{1, "x"}, {2, nullptr}, {3, 2.5}});
  conn.commit();
  std::vector<std::string> seen;
  // The parameter 1 leaves out the first row. The second column is fetched as "b" although its
  // alias is "B", as with rows returned by execute.
  conn.execute_each("SELECT a, b AS B FROM t WHERE a > ?", {1}, [&](const core::database::Row& row) {
    seen.push_back(std::to_string(row["a"].integer()) + ":" + std::to_string(static_cast<int>(row["b"].type())));
  });
  // The number after the colon is the value's type: 0 for the null in row 2 and 2 for the real
  // number in row 3.
  EXPECT_EQ(seen, (std::vector<std::string>{"2:0", "3:2"}));
  // An error of the callback stops the statement and reaches the caller.
  int calls = 0;
  EXPECT_THROW(conn.execute_each("SELECT a FROM t", {},
                                 [&](const core::database::Row&) {
                                   if (++calls == 2) throw core::ValueError("stop");
                                 }),
               core::ValueError);
  // The table has three rows, so a count of 2 shows that no row was delivered after the exception.
  EXPECT_EQ(calls, 2);
  EXPECT_THROW(conn.execute_each("SELECT nope FROM t", {}, [](const core::database::Row&) {}), DbError);
  // The connection stays usable after both failures, and its rows are unchanged.
  EXPECT_EQ(conn.execute("SELECT count(*) FROM t")[0][0].integer(), 3);
}

}  // namespace
