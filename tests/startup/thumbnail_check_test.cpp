// Clearing references to vanished thumbnails, and the change-log pruning before it, as
// a peer sees the rows afterwards.
#include <algorithm>

#include "tests/startup/startup_fixture.hpp"

namespace {

using core::startup::_run;
using core::startup::check_thumbnails;

// Records are inserted through the peer, and the check then runs on this process's own connection,
// which is the one the hook observes.
struct ThumbnailCheck : sttest::StartupTest {
  std::vector<std::string> statements;  // every statement after watch()

  // Call it after the records are set up. The hook holds this fixture, and TearDown removes it.
  void watch() {
    core::database::detail::set_statement_hook([this](std::string_view sql) { statements.emplace_back(sql); });
  }
  // n records named f<first>..; their thumbnails t<i>.png exist when `present`.
  void add_records(int first, int n, bool present) {
    // One statement inserts all n rows. For first 5 and n 2 it stores f5 with t5.png and f6 with
    // t6.png, names relative to the thumbnail folder.
    std::string sql = "INSERT INTO stl_files (filename, filepath, directory, thumbnail_path) VALUES ";
    for (int i = first; i < first + n; ++i) {
      const std::string name = "t" + std::to_string(i) + ".png";
      if (i > first) sql += ",";
      sql += "('f" + std::to_string(i) + "', '/lib/f" + std::to_string(i) + "', '/lib', '" + name + "')";
      if (present) qmtest::write_file(core::config::THUMB_DIR() / name, "png");
    }
    exec(sql);
  }
  // The second argument is pasted in as an SQL expression, so a text must bring its own quotes;
  // this also admits NULL and blobs.
  void add_record(const std::string& filepath, const std::string& thumbnail_sql) {
    exec("INSERT INTO stl_files (filename, filepath, directory, thumbnail_path) VALUES ('x', '" + filepath + "', '/lib', " +
         thumbnail_sql + ")");
  }
  // quote() keeps apart what plain output might not: NULL, '' for the empty text, and 't1.png'
  // with its quotes.
  std::string thumb_of(const std::string& filepath) {
    return peer->one("SELECT quote(thumbnail_path) FROM stl_files WHERE filepath = '" + filepath + "'");
  }
  // An empty text is not NULL, so it is counted as set.
  std::string count_set() { return peer->one("SELECT count(*) FROM stl_files WHERE thumbnail_path IS NOT NULL"); }
  std::vector<std::string> writes() const {
    std::vector<std::string> w;
    for (const auto& s : statements)
      if (s.rfind("SELECT", 0) != 0 && s.rfind("PRAGMA", 0) != 0) w.push_back(s);
    return w;
  }
};

// Counts matches that do not overlap. The text sought must not be empty, because the search would
// then never move on.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// NULL and the empty text both mean "no thumbnail": they are not counted, and the empty text is
// not turned into NULL.
TEST_F(ThumbnailCheck, NothingToLookAt) {
  add_record("/lib/null", "NULL");
  add_record("/lib/empty", "''");
  watch();
  EXPECT_EQ(stderr_lines(check_thumbnails), std::vector<std::string>{"  Thumbnail-Check: alle 0 Thumbnails OK"});
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_EQ(thumb_of("/lib/null"), "NULL");
  EXPECT_EQ(thumb_of("/lib/empty"), "''");
}

// Relative paths start at the thumbnail folder, subfolders included; an absolute path is used as
// it is, and a link counts if its target exists. Three records and these three make six.
TEST_F(ThumbnailCheck, AllPresentWritesNothing) {
  add_records(0, 3, true);
  std::filesystem::create_directories(core::config::THUMB_DIR() / "sub");
  qmtest::write_file(core::config::THUMB_DIR() / "sub/s.png", "png");
  add_record("/lib/sub", "'sub/s.png'");
  qmtest::write_file(tmp / "abs.png", "png");
  add_record("/lib/abs", "'" + (tmp / "abs.png").string() + "'");
  std::filesystem::create_symlink(core::config::THUMB_DIR() / "t0.png", core::config::THUMB_DIR() / "link.png");
  add_record("/lib/link", "'link.png'");
  watch();
  EXPECT_EQ(stderr_lines(check_thumbnails), std::vector<std::string>{"  Thumbnail-Check: alle 6 Thumbnails OK"});
  // Not even a transaction is begun when nothing is missing.
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_EQ(count_set(), "6");
}

// Missing are 120 + 130 records, the absolute path and the dangling link, 252 in all. The ten
// present ones lie between the two groups, so the ids to clear are not one unbroken run.
TEST_F(ThumbnailCheck, MissingOnesAreClearedInBatchesOfAHundredWithOneCommit) {
  add_records(0, 120, false);
  add_records(120, 10, true);
  add_records(130, 130, false);
  add_record("/lib/empty", "''");
  add_record("/lib/absent-abs", "'" + (tmp / "gone.png").string() + "'");
  std::filesystem::create_symlink(tmp / "nowhere.png", core::config::THUMB_DIR() / "dangling.png");
  add_record("/lib/dangling", "'dangling.png'");
  watch();
  EXPECT_EQ(stderr_lines(check_thumbnails),
            std::vector<std::string>{
                "  Thumbnail-Check: 252 fehlende Thumbnails erkannt — werden beim Scan regeneriert"});
  const auto w = writes();
  // One BEGIN, three updates and one COMMIT: the batches share a transaction.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0], "BEGIN");
  std::vector<std::size_t> ids_per_batch;
  for (int i = 1; i <= 3; ++i) {
    const std::string head = "UPDATE stl_files SET thumbnail_path = NULL WHERE id IN (";
    ASSERT_EQ(w[i].rfind(head, 0), 0u) << w[i];
    // Cuts out what stands between the head and the first closing bracket, the id placeholders.
    // Their number is the batch size, and anything bound later in the statement is not counted.
    const std::string ids = w[i].substr(head.size(), w[i].find(')') - head.size());
    ids_per_batch.push_back(count_of(ids, "?"));
    EXPECT_EQ(ids.find(' '), std::string::npos);
  }
  // 252 splits into two full batches and a rest of 52.
  EXPECT_EQ(ids_per_batch, (std::vector<std::size_t>{100, 100, 52}));
  EXPECT_EQ(w[4], "COMMIT");
  EXPECT_EQ(count_set(), "11");  // the ten present ones and the empty text
  // The first present record and both ends of the missing range are looked at, where a slip in the
  // batching would show.
  EXPECT_EQ(thumb_of("/lib/f120"), "'t120.png'");
  EXPECT_EQ(thumb_of("/lib/f0"), "NULL");
  EXPECT_EQ(thumb_of("/lib/f259"), "NULL");
  EXPECT_EQ(thumb_of("/lib/empty"), "''");
  EXPECT_EQ(thumb_of("/lib/dangling"), "NULL");
  // Only references went: no file was made or removed.
  EXPECT_TRUE(std::filesystem::exists(core::config::THUMB_DIR() / "t125.png"));
  EXPECT_TRUE(std::filesystem::is_symlink(core::config::THUMB_DIR() / "dangling.png"));
}

// A reference is cleared only if it still holds the path that was read. f7 falls into the first
// batch and f140 into the second, so both batches must keep to this.
TEST_F(ThumbnailCheck, ThumbnailStoredBetweenReadAndClearingIsKept) {
  add_records(0, 150, false);
  // Another process renders f7 and f140 anew while the check is under way; f9 gets
  // a path that is missing too, which the check did not see.
  bool done = false;
  core::database::detail::set_statement_hook([&](std::string_view sql) {
    // Acts once, before the first update. At that moment the check has begun its transaction but
    // does not hold the write lock yet, so the peer can still write; later it would be blocked.
    if (done || sql.rfind("UPDATE", 0) != 0) return;
    done = true;
    ASSERT_EQ(peer->exec("UPDATE stl_files SET thumbnail_path = 'neu.png' WHERE filepath IN ('/lib/f7', '/lib/f140');"
                         "UPDATE stl_files SET thumbnail_path = 'anders.png' WHERE filepath = '/lib/f9'"),
              "");
  });
  // The number comes from the reading, so it stays 150 although three references are kept.
  EXPECT_EQ(stderr_lines(check_thumbnails),
            std::vector<std::string>{
                "  Thumbnail-Check: 150 fehlende Thumbnails erkannt — werden beim Scan regeneriert"});
  EXPECT_EQ(thumb_of("/lib/f7"), "'neu.png'");
  EXPECT_EQ(thumb_of("/lib/f140"), "'neu.png'");
  EXPECT_EQ(thumb_of("/lib/f9"), "'anders.png'");
  // f7, f140 and f9 remain; the other 147 are cleared.
  EXPECT_EQ(count_set(), "3");
}

TEST_F(ThumbnailCheck, FailingBatchLeavesEveryReference) {
  // 250 records make batches of 100, 100 and 50, so the third update is the last one.
  add_records(0, 250, false);
  int updates = 0;
  core::database::detail::set_statement_hook([&](std::string_view sql) {
    // What a connection reports once another process held the write lock beyond its
    // busy time-out of 15 s.
    if (sql.rfind("UPDATE", 0) == 0 && ++updates == 3) throw core::DbError(5, "database is locked");
  });
  EXPECT_EQ(stderr_lines(check_thumbnails),
            std::vector<std::string>{"  Thumbnail-Check fehlgeschlagen: database is locked"});
  // The 200 references cleared by the first two batches come back, because nothing was committed.
  EXPECT_EQ(count_set(), "250");
  EXPECT_EQ(peer->exec("BEGIN EXCLUSIVE; COMMIT;"), "");  // the connection is closed
}

// A name that is too long is neither present nor missing. The error ends the whole check before
// anything is cleared, so the two missing ones keep their references too.
TEST_F(ThumbnailCheck, ErrorWhileTestingAPathIsReported) {
  add_records(0, 2, false);
  add_record("/lib/long", "'" + std::string(300, 'l') + ".png'");
  EXPECT_EQ(stderr_lines(check_thumbnails),
            std::vector<std::string>{"  Thumbnail-Check fehlgeschlagen: [Errno 36] File name too long: '" +
                                     (core::config::THUMB_DIR() / (std::string(300, 'l') + ".png")).string() + "'"});
  EXPECT_EQ(count_set(), "3");
}

// A value that cannot be joined to a path stops the check in the same way, and the missing record
// beside it stays untouched.
TEST_F(ThumbnailCheck, StoredValueThatIsNoTextIsReported) {
  add_records(0, 1, false);
  // The column's text affinity turns numbers into text; only a blob stays other.
  add_record("/lib/blob", "X'742E706E67'");
  EXPECT_EQ(stderr_lines(check_thumbnails),
            std::vector<std::string>{"  Thumbnail-Check fehlgeschlagen: Can't mix strings and bytes in path components"});
  EXPECT_EQ(count_set(), "2");
}

// The age limit lies between six and eight days: the entry of eight days goes, that of six stays.
// Pruning prints nothing of its own.
TEST_F(ThumbnailCheck, RunPrunesTheChangeLogAndThenChecks) {
  exec("INSERT INTO file_change_log (file_id, action, changed_at) VALUES "
       "(1, 'old', datetime('now', '-8 days')), (2, 'recent', datetime('now', '-6 days')), (3, 'new', datetime('now'))");
  add_records(0, 1, false);
  EXPECT_EQ(stderr_lines(_run),
            (std::vector<std::string>{
                "  Thumbnail-Check läuft im Hintergrund...",
                "  Thumbnail-Check: 1 fehlende Thumbnails erkannt — werden beim Scan regeneriert"}));
  // Committed: another connection sees the deletion.
  EXPECT_EQ(rows("SELECT action FROM file_change_log ORDER BY file_id"),
            (std::vector<std::string>{"recent", "new"}));
}

// Both steps share one error report in _run, so a failing deletion also prevents the check. The
// line carries the prefix of _run, not that of the check.
TEST_F(ThumbnailCheck, FailedPruneSkipsTheCheck) {
  exec("INSERT INTO file_change_log (file_id, action, changed_at) VALUES (1, 'old', datetime('now', '-8 days'))");
  add_records(0, 1, false);
  // Records like watch() and also makes the deletion fail; the statement is noted before the
  // throw.
  auto hook = [this](std::string_view sql) {
    statements.emplace_back(sql);
    if (sql.rfind("DELETE FROM file_change_log", 0) == 0) throw core::DbError(5, "database is locked");
  };
  core::database::detail::set_statement_hook(hook);
  EXPECT_EQ(stderr_lines(_run), std::vector<std::string>{"  Hintergrund-Startup-Check Fehler: database is locked"});
  // No statement names the table of the records, so the check had not even started reading.
  EXPECT_EQ(std::count_if(statements.begin(), statements.end(),
                          [](const std::string& s) { return s.find("stl_files") != std::string::npos; }),
            0);
  EXPECT_EQ(rows("SELECT action FROM file_change_log"), std::vector<std::string>{"old"});
  // The thumbnail is missing, yet its reference is still there because the check was skipped.
  EXPECT_EQ(count_set(), "1");
}

// check_thumbnails reports its own failure. In _run the pruning needs the database first, so the
// error appears under the other prefix, and the line announcing the check is never printed.
TEST_F(ThumbnailCheck, UnopenableDatabaseIsReportedByTheCheckAlone) {
  peer.reset();
  std::filesystem::remove(core::config::DB_PATH());
  std::filesystem::create_directory(core::config::DB_PATH());
  EXPECT_EQ(stderr_lines(check_thumbnails),
            std::vector<std::string>{"  Thumbnail-Check fehlgeschlagen: unable to open database file"});
  EXPECT_EQ(stderr_lines(_run),
            std::vector<std::string>{"  Hintergrund-Startup-Check Fehler: unable to open database file"});
}

}  // namespace
