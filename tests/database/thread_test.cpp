// A connection belongs to the thread that opened it.
#include <thread>

#include "tests/database/db_fixture.hpp"

namespace {

struct ThreadTest : dbtest::DbTest {};

TEST_F(ThreadTest, AnotherThreadMayNotUseOrCloseAConnection) {
  core::database::Connection conn = core::database::get_db();
  conn.execute("CREATE TABLE t (a)");
  // Leaves a transaction open on purpose: the commit and close tried by the other thread must not
  // end it.
  conn.execute("INSERT INTO t VALUES (1)");
  std::vector<std::string> errors;
  std::thread other([&] {
    for (auto use : std::vector<std::function<void()>>{
             [&] { conn.execute("SELECT 1"); }, [&] { conn.commit(); }, [&] { conn.close(); },
             [&] { (void)conn.in_transaction(); }}) {
      try {
        use();
        // Keeps one entry for each use, so a call that wrongly succeeds shows up in the comparison
        // of four messages.
        errors.push_back("no error");
      } catch (const core::DbError& e) {
        errors.push_back(e.what());
      }
    }
    // Each thread opens its own.
    core::database::Connection own = core::database::get_db();
    own.execute("SELECT 1");
  });
  // Only the other thread writes to errors, and joining it first makes the vector readable here
  // without a lock.
  other.join();
  EXPECT_EQ(errors, std::vector<std::string>(4, "SQLite objects created in a thread can only be used in that same "
                                                "thread."));
  // Still open and usable here, its transaction intact.
  EXPECT_TRUE(conn.in_transaction());
  conn.commit();
  EXPECT_EQ(dbtest::Peer(db_path()).one("SELECT count(*) FROM t"), "1");
}

}  // namespace
