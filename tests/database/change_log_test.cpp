// Recording and pruning the file-change log, seen through a peer's connection.
#include "tests/database/db_fixture.hpp"

using core::database::Connection;
using core::database::get_db;
using core::database::log_file_changes;
using core::database::prune_file_change_log;
using core::database::Value;

namespace {

// Creates the schema before each test and captures stderr meanwhile to keep the test output quiet.
struct ChangeLogTest : dbtest::DbTest {
  void SetUp() override {
    DbTest::SetUp();
    qmtest::CaptureFd quiet(2);
    core::database::init_db();
  }
  std::vector<std::string> log_rows() {
    // A separate connection is opened for each call, so it sees committed rows only. Ordering by
    // id gives the order of insertion.
    return dbtest::Peer(db_path()).rows("SELECT file_id, action FROM file_change_log ORDER BY id");
  }
};

TEST_F(ChangeLogTest, RecordsOneRowPerIdInOneTransaction) {
  {
    Connection conn = get_db();
    // Null ids are skipped and duplicates kept. Text is trimmed and read as an integer, and 2.9 is
    // cut to 2, so seven entries give six rows.
    log_file_changes(conn, {3, nullptr, 7, "12", " -4 ", 2.9, 3}, "modified");
    EXPECT_TRUE(conn.in_transaction());
    // Until the caller commits, a peer sees nothing.
    EXPECT_TRUE(log_rows().empty());
    conn.commit();
    log_file_changes(conn, {5}, "discarded with the close");
  }
  EXPECT_EQ(log_rows(), (std::vector<std::string>{"3|modified", "7|modified", "12|modified", "-4|modified",
                                                  "2|modified", "3|modified"}));
  // The stamp must be recent and begin as YYYY-MM-DD followed by a space; the database compares it
  // with its own clock.
  auto stamp = dbtest::Peer(db_path()).one("SELECT changed_at >= datetime('now', '-1 minutes') AND "
                                           "changed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] *' "
                                           "FROM file_change_log LIMIT 1");
  EXPECT_EQ(stamp, "1");
}

TEST_F(ChangeLogTest, NothingIsWrittenForNoIdsOrABadOne) {
  Connection conn = get_db();
  log_file_changes(conn, {}, "added");
  log_file_changes(conn, {nullptr, nullptr}, "added");
  // Lists that hold no usable id must not even begin a transaction, which would hold a lock for
  // nothing.
  EXPECT_FALSE(conn.in_transaction());
  // Every entry is converted before anything is written.
  EXPECT_THROW(log_file_changes(conn, {1, "2.5"}, "added"), core::ValueError);
  EXPECT_THROW(log_file_changes(conn, {1, "x"}, "added"), core::ValueError);
  EXPECT_THROW(log_file_changes(conn, {1, std::nan("")}, "added"), core::ValueError);
  EXPECT_FALSE(conn.in_transaction());
  // A null action breaks the column's NOT NULL at the first row.
  EXPECT_THROW(log_file_changes(conn, {1, 2}, nullptr), core::DbError);
  // Committing here would publish any row that a failed call had left pending.
  conn.commit();
  EXPECT_TRUE(log_rows().empty());
}

TEST_F(ChangeLogTest, PruneKeepsTheLastDays) {
  // Two rows lie 60 seconds either side of the seven-day limit, so a slow run does not change the
  // result.
  const std::string seed =
      "DELETE FROM file_change_log;"
      "INSERT INTO file_change_log (file_id, action, changed_at) VALUES"
      " (1, '30d', datetime('now', '-30 days')),"
      " (2, '7d+1m', datetime('now', '-7 days', '-60 seconds')),"
      " (3, '7d-1m', datetime('now', '-7 days', '+60 seconds')),"
      " (4, '3d', datetime('now', '-3 days')),"
      " (5, '1d', datetime('now', '-1 days')),"
      " (6, '1m', datetime('now', '-60 seconds')),"
      " (7, 'future', datetime('now', '+60 seconds')),"
      " (8, 'null', NULL);";
  struct Case {
    Value max_age_days;
    std::string kept;
  };
  // Ages are cut to whole days: 2.9 acts as 2 and removes the row of three days ago. Zero puts the
  // limit at the present moment, and a negative age removes nothing. The row without a time stays
  // in each case, since a comparison with NULL is not true.
  const std::vector<Case> cases = {
      {7, "7d-1m 3d 1d 1m future null"},
      {2.9, "1d 1m future null"},
      {"2", "1d 1m future null"},
      {0, "future null"},
      {-3, "30d 7d+1m 7d-1m 3d 1d 1m future null"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(dbtest::Peer(db_path()).exec(seed), "");
    {
      Connection conn = get_db();
      prune_file_change_log(conn, c.max_age_days);
      conn.commit();
    }
    auto kept = dbtest::Peer(db_path()).one("SELECT group_concat(action, ' ') FROM (SELECT action FROM "
                                            "file_change_log ORDER BY id)");
    EXPECT_EQ(kept, c.kept);
  }
  {
    Connection conn = get_db();
    prune_file_change_log(conn);
    EXPECT_TRUE(conn.in_transaction());
  }  // closed without commit: the pruning is undone
  // The last case kept all eight seeded rows, so the same count here shows that the uncommitted
  // pruning was undone.
  EXPECT_EQ(log_rows().size(), 8u);
  Connection conn = get_db();
  // Null has the wrong type, while "seven" has an accepted type but no usable value, hence two
  // different exceptions.
  EXPECT_THROW(prune_file_change_log(conn, nullptr), core::TypeError);
  EXPECT_THROW(prune_file_change_log(conn, "seven"), core::ValueError);
}

}  // namespace
