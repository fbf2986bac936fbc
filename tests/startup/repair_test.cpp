// Restoring the configuration's folder list from the database, as the web interface and
// the Watcher then read it in config.json.
#include <sys/stat.h>

#include "tests/startup/startup_fixture.hpp"

namespace {

using core::startup::repair_config;
using sttest::Json;

// Shows whether config.json was replaced, even by a file with the same content.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Expected configurations are compared as dumped text, so key order and the difference between
// true and 1 count too.
struct Repair : sttest::StartupTest {
  // Zwei gets the lower id but position 1, Eins the higher id but position 0.
  void add_two_folders() {
    // Inserted out of order: the list follows position, not insertion.
    exec("INSERT INTO library_folders (dirpath, name, enabled, added_at, position) VALUES "
         "('/lib/zwei', 'Zwei', 1, '2024-05-06 07:08:09', 1), "
         "('/lib/eins', 'Eins', 1, '2024-01-02 03:04:05', 0)");
  }
  // The keys stand in the order in which the repair writes them; another order here would fail the
  // text comparisons.
  static Json entry(const std::string& path, const std::string& name, bool enabled, const std::string& added) {
    return Json::object({{"path", path}, {"name", name}, {"enabled", enabled}, {"added_at", added}});
  }
  Json restored_two() const {
    return Json::array({entry("/lib/eins", "Eins", true, "2024-01-02 03:04:05"),
                        entry("/lib/zwei", "Zwei", true, "2024-05-06 07:08:09")});
  }
};

// Only truth is tested, not type: a filled list, a non-empty text and a non-zero number all stop
// the repair, even where they are no usable folder list.
TEST_F(Repair, AListThatTestsTrueIsLeftAloneWithoutAQuery) {
  add_two_folders();
  for (Json value : {Json::array({"/elsewhere"}), Json::array({Json::object({{"path", "/x"}})}), Json("x"), Json(1)}) {
    write_config(Json::object({{"library_folders", value}, {"setup_complete", false}}));
    const std::string before = qmtest::read_file(config_path());
    const ino_t inode = inode_of(config_path());
    std::vector<std::string> statements;
    // Records whatever this process sends to the database. The hook is removed below, before the
    // local list ends with the loop round.
    core::database::detail::set_statement_hook([&](std::string_view sql) { statements.emplace_back(sql); });
    EXPECT_EQ(stderr_lines(repair_config), std::vector<std::string>{}) << value.dump();
    core::database::detail::set_statement_hook(nullptr);
    EXPECT_EQ(statements, std::vector<std::string>{}) << value.dump();
    EXPECT_EQ(qmtest::read_file(config_path()), before);
    EXPECT_EQ(inode_of(config_path()), inode) << "rewritten: " << value.dump();
  }
}

// With no file the repair starts from the default configuration, fills in the folders and writes
// the whole.
TEST_F(Repair, MissingFileGetsTheDefaultKeysAndTheRestoredList) {
  add_two_folders();
  ASSERT_FALSE(config_exists());
  EXPECT_EQ(stderr_lines(repair_config),
            std::vector<std::string>{"  Config repariert: 2 Library-Ordner aus DB wiederhergestellt"});
  Json expected = Json::object({{"library_folders", restored_two()},
                                {"setup_complete", true},
                                {"slicers", Json::array()},
                                {"printers", Json::array()},
                                {"print_popup_minutes", 5}});
  // First the file as others read it, then what this process gets from its own loader; the two
  // must agree after a save.
  EXPECT_EQ(read_config().dump(), expected.dump());
  EXPECT_EQ(core::config::load_config().dump(), expected.dump());
  // Read only: no row changed, nothing left open.
  EXPECT_EQ(rows("SELECT dirpath, position FROM library_folders ORDER BY position"),
            (std::vector<std::string>{"/lib/eins|0", "/lib/zwei|1"}));
  // This succeeds only while no other connection holds the write lock.
  EXPECT_EQ(peer->exec("BEGIN EXCLUSIVE; COMMIT;"), "");
}

// Null, empty containers, false, both zeros and the empty text are all replaced. The list keeps
// its place as the second key, and setup_complete turns from false to true.
TEST_F(Repair, EveryFalseValueCountsAsEmptyAndOtherKeysStayInPlace) {
  add_two_folders();
  for (Json value : {Json(), Json::object(), Json::array(), Json(false), Json(0), Json(""), Json(0.0)}) {
    write_config(Json::object(
        {{"theme", "dunkel"}, {"library_folders", value}, {"setup_complete", false}, {"printers", Json::array({"P1"})}}));
    EXPECT_EQ(stderr_lines(repair_config),
              std::vector<std::string>{"  Config repariert: 2 Library-Ordner aus DB wiederhergestellt"})
        << value.dump();
    Json expected = Json::object({{"theme", "dunkel"},
                                  {"library_folders", restored_two()},
                                  {"setup_complete", true},
                                  {"printers", Json::array({"P1"})}});
    EXPECT_EQ(read_config().dump(), expected.dump()) << value.dump();
  }
  // An absent key is appended, with setup_complete.
  write_config(Json::object({{"theme", "hell"}}));
  stderr_lines(repair_config);
  // A file that exists gains only these two keys; the other defaults, such as slicers, are not
  // added.
  EXPECT_EQ(read_config().dump(),
            Json::object({{"theme", "hell"}, {"library_folders", restored_two()}, {"setup_complete", true}}).dump());
}

// Without rows there is nothing to restore, so setup_complete stays false and no file is written
// or created.
TEST_F(Repair, EmptyTableChangesAndPrintsNothing) {
  write_config(Json::object({{"library_folders", Json::array()}, {"setup_complete", false}}));
  const ino_t inode = inode_of(config_path());
  EXPECT_EQ(stderr_lines(repair_config), std::vector<std::string>{});
  EXPECT_EQ(inode_of(config_path()), inode);
  EXPECT_EQ(read_config()["setup_complete"], false);

  std::filesystem::remove(config_path());
  // write_config() empties the cache itself; after a direct removal it has to be done by hand, or
  // the old content could still be served.
  core::config::clear_config_cache();
  EXPECT_EQ(stderr_lines(repair_config), std::vector<std::string>{});
  EXPECT_FALSE(config_exists());
}

// enabled is reduced to true or false: 2 is true, while 0, NULL and the empty text are false.
// added_at is passed on unchecked, even "gestern", and NULL becomes an empty text.
TEST_F(Repair, StoredValuesBecomeTheEntryFields) {
  // added_at is NOT NULL in the current schema; a NULL one comes from a foreign writer
  // or an older layout, so the table is made without that rule here.
  exec("DROP TABLE library_folders");
  exec("CREATE TABLE library_folders (id INTEGER PRIMARY KEY AUTOINCREMENT, dirpath TEXT UNIQUE NOT NULL, "
       "name TEXT NOT NULL, enabled INTEGER DEFAULT 1, added_at TEXT, position INTEGER DEFAULT 0)");
  // SQLite keeps a text that is no number as text even in an INTEGER column, so the empty enabled
  // value of D is really stored.
  exec("INSERT INTO library_folders (dirpath, name, enabled, added_at, position) VALUES "
       "('/a', 'A', 0, '', 0), ('/b', 'B', 2, 'gestern', 1), ('/c', 'C', NULL, '2024-01-01 00:00:00', 2), "
       "('/d', 'D', '', '2024-01-01 00:00:00', 3), ('/ü', 'Ü', 1, '2024-01-01 00:00:00', 4), "
       "('/e', 'E', 1, NULL, 5)");

  EXPECT_EQ(stderr_lines(repair_config),
            std::vector<std::string>{"  Config repariert: 6 Library-Ordner aus DB wiederhergestellt"});
  Json expected = Json::array({entry("/a", "A", false, ""), entry("/b", "B", true, "gestern"),
                               entry("/c", "C", false, "2024-01-01 00:00:00"),
                               entry("/d", "D", false, "2024-01-01 00:00:00"),
                               entry("/ü", "Ü", true, "2024-01-01 00:00:00"), entry("/e", "E", true, "")});
  EXPECT_EQ(read_config()["library_folders"].dump(), expected.dump());
}

TEST_F(Repair, DatabaseThatCannotBeOpenedIsReportedAndChangesNothing) {
  add_two_folders();
  // One line, unlike the indented form of a save, so a rewrite would show even if the values
  // stayed the same.
  const std::string cfg_text = R"({"library_folders": [], "setup_complete": false})";
  struct Case {
    const char* what;
    bool as_directory;
    std::string message;
  } cases[] = {{"a folder in its place", true, "unable to open database file"},
               {"not a database", false, "file is not a database"}};
  for (const auto& c : cases) {
    // The peer goes first, so that no connection holds the file being replaced.
    peer.reset();
    const auto db = core::config::DB_PATH();
    std::filesystem::remove_all(db);
    // These side files belong to the removed database and must not be met by its replacement.
    // Removing an absent one is no error.
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
    if (c.as_directory) {
      std::filesystem::create_directory(db);
    } else {
      // The content lacks the SQLite header, so the file can be opened but is refused when it is
      // first read.
      qmtest::write_file(db, std::string(4096, 'x'));
    }
    qmtest::write_file(config_path(), cfg_text);
    core::config::clear_config_cache();
    EXPECT_EQ(stderr_lines(repair_config), std::vector<std::string>{"  Config-Reparatur fehlgeschlagen: " + c.message})
        << c.what;
    EXPECT_EQ(qmtest::read_file(config_path()), cfg_text) << c.what;
  }
}

// The folders are read without trouble here; only the last step, putting the new file in place,
// fails.
TEST_F(Repair, FailingSaveIsReported) {
  add_two_folders();
  // A folder where config.json belongs reads as a missing file and cannot be replaced.
  std::filesystem::create_directory(config_path());
  core::config::clear_config_cache();
  EXPECT_EQ(stderr_lines(repair_config),
            std::vector<std::string>{"  Config-Reparatur fehlgeschlagen: [Errno 21] Is a directory: '" +
                                     config_path().string() + "'"});
  EXPECT_TRUE(std::filesystem::is_directory(config_path()));
}

// Only database and save errors are turned into a line. An error while loading or looking up the
// key is thrown on.
TEST_F(Repair, ErrorsOfTheLoadReachTheCaller) {
  add_two_folders();
  // The byte 0xFF cannot occur in UTF-8, so decoding fails before the text is parsed.
  qmtest::write_file(config_path(), "{\"library_folders\": \"\xff\"}");
  EXPECT_THROW(repair_config(), core::UnicodeDecodeError);
  // A top-level list is no record: the key lookup fails before anything is read.
  qmtest::write_file(config_path(), "[]");
  core::config::clear_config_cache();
  // Caught by hand because the exact message is checked as well as the type.
  try {
    repair_config();
    ADD_FAILURE() << "no error";
  } catch (const core::TypeError& e) {
    EXPECT_STREQ(e.what(), "'list' object has no attribute 'get'");
  }
  EXPECT_EQ(qmtest::read_file(config_path()), "[]");
}

}  // namespace
