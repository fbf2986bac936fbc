// Databases of versions 1.x and 2.1.x (stl_files without library_folders), built with
// SQL here, brought to the current schema.
#include <algorithm>

#include "tests/database/db_fixture.hpp"

namespace {

using Lines = std::vector<std::string>;

// Builds databases in the old layout with SQL, runs init_db on them and checks its stderr lines
// and the file it leaves. Each test writes through a Peer, starts the module through the fixture
// and reads back through a Peer, so the results come from the file itself. The tests cover a full
// migration, missing old columns, the cases where print history is not copied, and a failure at
// each statement of the migration. That last one uses a statement hook, which stays set until it
// is cleared.
const char* const kOldDatabase = R"(
CREATE TABLE stl_files (id INTEGER PRIMARY KEY AUTOINCREMENT, filepath TEXT UNIQUE NOT NULL,
  filename TEXT NOT NULL, directory TEXT NOT NULL, filesize INTEGER DEFAULT 0, hash TEXT, thumbnail TEXT,
  created_at TEXT, favorite INTEGER DEFAULT 0);
INSERT INTO stl_files (filepath, filename, directory, hash, thumbnail, created_at) VALUES
  ('/lib/a.stl', 'a.stl', '/lib', 'h1', 'a.png', '2020-01-01 10:00:00'),
  ('/lib/sub/b.stl', 'b.stl', '/lib/sub', NULL, NULL, '2020-01-02 10:00:00');
CREATE TABLE print_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_id INTEGER, printer TEXT, material TEXT,
  duration_min INTEGER, notes TEXT, printed_at TEXT);
INSERT INTO print_history (file_id, printer, material, duration_min, notes, printed_at) VALUES
  (2, 'X1', 'PETG', 30, '', '2020-02-02 08:00:00'),
  (99, 'MK3', 'PLA', 10, 'orphan', '2020-02-03 08:00:00'),
  (1, 'MK3', 'PLA', 10, 'no date', NULL),
  (1, 'MK3', 'PLA', 90, 'ok', '2020-02-01 08:00:00');
)";

// In the order in which the migration reports them, since the test compares the lines one by one;
// a column added to the migration needs its name at the same place here.
const Lines kMigratedFileColumns = {
    "library_folder", "file_hash",   "is_binary", "file_type",      "object_count",    "bbox_x",
    "bbox_y",         "bbox_z",      "center_x",  "center_y",       "center_z",        "tmf_title",
    "tmf_author",     "tmf_description", "tmf_objects", "tmf_profiles", "thumbnail_path", "rating",
    "color_label",    "file_created_at", "file_modified_at", "indexed_at"};

struct MigrationTest : dbtest::DbTest {
  void build(const std::string& sql) {
    dbtest::Peer peer(db_path());
    ASSERT_EQ(peer.exec(sql), "");
  }
  // Every table's declaration and rows, as a peer reads them.
  std::string dump() {
    dbtest::Peer peer(db_path());
    std::string out;
    // The '|' after each name is what the search for "library_folders|" further down relies on.
    // Indexes that SQLite makes for UNIQUE have no sql, so their whole line reads NULL.
    for (const auto& t : peer.rows("SELECT name || '|' || sql FROM sqlite_master ORDER BY name")) out += t + "\n";
    for (const auto& name : peer.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        // Ignored inserts of default categories move the id counter on at each start.
      if (name == "sqlite_sequence") continue;
      for (const auto& r : peer.rows("SELECT * FROM \"" + name + "\"")) out += name + ": " + r + "\n";
    }
    return out;
  }
};

TEST_F(MigrationTest, OldSchemaIsMigratedWithItsPrintHistory) {
  build(kOldDatabase);
  Lines expected = {"  ⚠ Old DB schema detected — migrating..."};
  for (const auto& c : kMigratedFileColumns) expected.push_back("    + Added column: stl_files." + c);
  for (const char* l : {"    + Migrated print_history → print_log", "  ✓ Migration complete", "  ✓ Database initialized",
                        "    + Added 'seen' column (existing files marked as seen)",
                        "    + Added 'position' column to library_folders", "    + Added 'geometry_parsed' column",
                        "    + Added 'mesh_errors' column", "    + Added 'voxel_grid' column",
                        "    + Added 'hidden' column", "    + Added 'last_viewed_at' column"})
    expected.push_back(l);
  Lines lines = init_db_lines();
  // The expected head is 1 line, 22 file columns and 10 more, 33 in all; 28 print_log columns and
  // 2 category lines follow, which makes 63. Stopping here when there are fewer keeps the iterator
  // and the index below in range.
  ASSERT_GE(lines.size(), expected.size() + 30);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  EXPECT_EQ(lines[expected.size()], "    + Added column: print_log.gcode_path");
  EXPECT_EQ(lines.back(), "    + Default keywords ensured for categories");
  EXPECT_EQ(lines.size(), expected.size() + 28 + 2);

  dbtest::Peer peer(db_path());
  EXPECT_EQ(peer.rows("SELECT id, file_hash, thumbnail_path, indexed_at, library_folder, seen, geometry_parsed "
                      "FROM stl_files ORDER BY id"),
            (Lines{"1|h1|a.png|2020-01-01 10:00:00|/lib|1|1", "2|NULL|NULL|2020-01-02 10:00:00|/lib/sub|1|1"}));
  // Only the rows print_log can hold: an existing file and a print time.
  EXPECT_EQ(peer.rows("SELECT id, file_id, printer, slicer, status, material, layer_height, infill, duration_min, "
                      "notes, printed_at FROM print_log ORDER BY id"),
            (Lines{"1|2|X1||printed|PETG|0.0|0|30||2020-02-02 08:00:00",
                   "2|1|MK3||printed|PLA|0.0|0|90|ok|2020-02-01 08:00:00"}));
  // The history is copied, not moved, so its 4 rows remain. File 99 does not exist and the third
  // row has no date, which leaves history rows 1 and 4 as log ids 1 and 2.
  EXPECT_EQ(peer.one("SELECT count(*) FROM print_history"), "4");
  EXPECT_EQ(peer.one("SELECT count(*) FROM library_folders"), "0");
  // A migrated database gets the indexes of the added columns at the next start.
  EXPECT_EQ(peer.one("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_files_seen', 'idx_files_hidden')"), "0");
  init_db_lines();
  EXPECT_EQ(peer.one("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_files_seen', 'idx_files_hidden')"), "2");
}

TEST_F(MigrationTest, OldColumnsAreProbedBeforeTheyAreRead) {
  // No directory, created_at, hash or thumbnail; a print history without notes.
  build("CREATE TABLE stl_files (id INTEGER PRIMARY KEY, filepath TEXT, filename TEXT);"
        "INSERT INTO stl_files VALUES (1, '/lib/a.stl', 'a.stl');"
        "CREATE TABLE print_history (file_id INTEGER, printed_at TEXT);"
        "INSERT INTO print_history VALUES (1, '2020-02-01 08:00:00');");
  init_db_lines();
  dbtest::Peer peer(db_path());
  // Without a directory library_folder is empty, and without created_at indexed_at is the time of
  // the migration, allowed here to be a minute old.
  EXPECT_EQ(peer.one("SELECT library_folder, file_hash, thumbnail_path, indexed_at >= datetime('now', '-1 minutes') "
                     "FROM stl_files"),
            "|NULL|NULL|1");
  EXPECT_EQ(peer.one("SELECT file_id, printer, material, duration_min, notes, printed_at FROM print_log"),
            "1|||0||2020-02-01 08:00:00");
}

TEST_F(MigrationTest, PrintHistoryIsCopiedOnlyIntoANewPrintLog) {
  const std::vector<std::string> variants = {
      // Both tables there: nothing is copied.
      "CREATE TABLE print_log (id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL, printed_at TEXT NOT NULL);",
      // library_folders there: not an old database, and print_log is created empty.
      "CREATE TABLE library_folders (id INTEGER PRIMARY KEY, dirpath TEXT, name TEXT, added_at TEXT);",
  };
  for (const auto& variant : variants) {
    // A -wal file left by the previous variant could be replayed into the new database, so all
    // three files go; remove accepts a missing one.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
    build(std::string(kOldDatabase) + variant);
    Lines lines = init_db_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "    + Migrated print_history → print_log"), 0) << variant;
    EXPECT_EQ(dbtest::Peer(db_path()).one("SELECT count(*) FROM print_log"), "0") << variant;
  }
}

// SQLite's own way of testing a migration: fail each statement up to the creation
// script in turn and check that nothing was lost: the database is untouched or
// completely migrated, and two more starts end where two undisturbed ones do.
TEST_F(MigrationTest, FailingAtAnyStatementLosesNothing) {
  const auto pristine = tmp / "pristine.db";
  {
    // WAL mode is stored in the file. The peer must close at the end of this block, because that
    // last close moves the log into pristine.db, the only file that gets copied.
    dbtest::Peer peer(pristine);
    ASSERT_EQ(peer.exec(std::string("PRAGMA journal_mode=WAL;") + kOldDatabase), "");
  }
  auto fresh_copy = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
    std::filesystem::copy_file(pristine, db_path());
  };
  fresh_copy();
  const std::string old_dump = dump();
  // Two starts, because the indexes on seen and hidden appear only at the second.
  init_db_lines();
  init_db_lines();
  const std::string reference = dump();
  ASSERT_NE(reference, old_dump);

  // Each round fails statement n of the migration; the first n beyond its last statement does not
  // fire and ends the loop.
  for (int n = 1;; ++n) {
    fresh_copy();
    int seen = 0;
    bool past_migration = false, fired = false;
    core::database::detail::set_statement_hook([&](std::string_view sql) {
      // The creation script begins once the migration is over.
      if (sql.find("CREATE TABLE IF NOT EXISTS stl_files") != std::string_view::npos) past_migration = true;
      // seen equals n only once, so statements after the failure, such as any rollback, run
      // normally.
      if (!past_migration && ++seen == n) {
        fired = true;
        throw core::DbError(10, "disk I/O error");
      }
    });
    bool failed = false;
    try {
      init_db_lines();
    } catch (const core::DbError&) {
      failed = true;
    }
    // The hook refers to this round's locals and would also act on the starts below, so it goes
    // before anything else runs.
    core::database::detail::set_statement_hook(nullptr);
    if (!fired) break;
    EXPECT_TRUE(failed) << "statement " << n;
    const std::string after = dump();
    // No library_folders means the migration was not committed, and then not even one added column
    // may remain.
    if (after.find("library_folders|") == std::string::npos) {
      EXPECT_EQ(after, old_dump) << "statement " << n;
    } else {
      EXPECT_NE(after.find("print_log: 2|1|MK3||printed|PLA|0.0|0|90|ok|2020-02-01 08:00:00"), std::string::npos)
          << "statement " << n;
      // Old columns keep their places and the added ones follow, starting with library_folder and
      // file_hash; the open end leaves the rest unchecked.
      EXPECT_NE(after.find("stl_files: 1|/lib/a.stl|a.stl|/lib|0|h1|a.png|2020-01-01 10:00:00|0|/lib|h1|"),
                std::string::npos)
          << "statement " << n;
    }
    init_db_lines();
    init_db_lines();
    EXPECT_EQ(dump(), reference) << "statement " << n;
  }
}

}  // namespace
