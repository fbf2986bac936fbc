// Registering the import folder beside the data folder: the database row first, then
// the configuration entry, as the Watcher and the web interface then see them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "tests/startup/startup_fixture.hpp"

namespace {

using core::startup::register_imported_folder_if_present;
using sttest::Json;

// The last test copies this built program into a temporary folder, because the application folder
// is worked out from where the executable lies.
const std::filesystem::path kProbe = std::filesystem::path(QM_TEST_BIN_DIR) / "startup_probe";

// A file replaced by a new one gets another inode even when its bytes are the same, so equal
// values before and after a call show that config.json was not replaced.
ino_t inode_of(const std::filesystem::path& p) {
  // Zeroed first, so a path that stat cannot read yields 0 instead of stack contents.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// SetUp puts the data folder at tmp/data, so the folder beside it is tmp/Importiert. Tests create
// it themselves where they need it.
struct ImportFolder : sttest::StartupTest {
  std::string import_dir() const { return (tmp / "Importiert").string(); }
  std::string line_for(const std::string& dir) const { return "  Importiert-Ordner auto-registriert: " + dir; }
  // The peer joins the columns with "|", so a row reads like "/tmp/…/Importiert|Importiert|1|1".
  // Ordering by id gives insertion order.
  std::vector<std::string> folder_rows() {
    return rows("SELECT dirpath, name, enabled, position FROM library_folders ORDER BY id");
  }
  // Runs the registration with all its effects on both stores. An empty result means that it
  // printed nothing.
  std::vector<std::string> register_lines() { return stderr_lines(register_imported_folder_if_present); }
};

TEST_F(ImportFolder, FolderBesideTheDataFolderIsRegisteredRowThenEntry) {
  std::filesystem::create_directory(import_dir());
  // The list already holds an entry in the plain text form, and setup_complete is there to show
  // that unrelated keys survive the save.
  write_config(Json::object({{"library_folders", Json::array({"/lib/a"})}, {"setup_complete", true}}));
  std::vector<std::string> seen;
  // The hook runs before the statement itself, so what it reads at COMMIT is the configuration as
  // it stood before the row became visible to others.
  core::database::detail::set_statement_hook([&](std::string_view sql) {
    if (sql == "COMMIT") seen.push_back(config_exists() ? qmtest::read_file(config_path()) : "");
  });
  EXPECT_EQ(register_lines(), std::vector<std::string>{line_for(import_dir())});
  // The hook refers to the local list, so it has to go before that list does. The second call
  // below then cannot add to it either.
  core::database::detail::set_statement_hook(nullptr);

  // The table was empty, so the new row gets position 1, and it is enabled.
  EXPECT_EQ(folder_rows(), std::vector<std::string>{import_dir() + "|Importiert|1|1"});
  Json cfg = read_config();
  ASSERT_EQ(cfg["library_folders"].size(), 2u);
  // The old entry keeps its text form and its place; the new one is appended behind it as an
  // object.
  EXPECT_EQ(cfg["library_folders"][0], "/lib/a");
  const Json& e = cfg["library_folders"][1];
  std::vector<std::string> keys;
  // The keys are collected in stored order, so this checks their sequence in the file as well as
  // their presence.
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "enabled", "added_at"}));
  EXPECT_EQ(e["path"], import_dir());
  EXPECT_EQ(e["name"], "Importiert");
  EXPECT_EQ(e["enabled"], true);
  EXPECT_EQ(cfg["setup_complete"], true);
  // The row was committed while the configuration still held the old list.
  ASSERT_EQ(seen.size(), 1u);
  // One entry means that only "/lib/a" was listed when the commit was issued.
  EXPECT_EQ(core::parse_json(seen[0])["library_folders"].size(), 1u);

  // Once the table holds the folder, later calls change and print nothing.
  const ino_t inode = inode_of(config_path());
  // The row decides whether there is anything to do, and the first call has committed it.
  EXPECT_EQ(register_lines(), std::vector<std::string>{});
  EXPECT_EQ(folder_rows().size(), 1u);
  EXPECT_EQ(inode_of(config_path()), inode);
}

// Repeated slashes, "." parts and a trailing slash fall away, then the last part is exchanged for
// Importiert. A ".." part stays: t/x/../data gives t/x/../Importiert, not t/Importiert, since
// dropping "x/.." could lead elsewhere if x were a link.
TEST_F(ImportFolder, PathIsComposedFromTheVariableByTextAlone) {
  // Relative values are looked up from the working directory. Each test has its own process, so
  // the change does not reach other tests.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  const std::string t = tmp.path().string();
  struct Case {
    std::string value;
    std::string expected;  // also the folder created, relative to tmp when relative
  } cases[] = {
      {t + "/data", t + "/Importiert"},
      {t + "/data/", t + "/Importiert"},
      {t + "//data/./", t + "/Importiert"},
      {t + "/x/../data", t + "/x/../Importiert"},
      {"data", "Importiert"},
      {"./data/", "Importiert"},
      {"lib/data", "lib/Importiert"},
      {"lib/../data", "lib/../Importiert"},
  };
  // The system walks through x to resolve t/x/../Importiert, so x must exist although it drops out
  // of the place reached.
  std::filesystem::create_directories(tmp / "x");
  // This also creates lib, which lib/../Importiert needs in the same way.
  std::filesystem::create_directories(tmp / "lib/Importiert");
  std::filesystem::create_directories(tmp / "Importiert");
  for (const auto& c : cases) {
    // Several cases lead to the same text, and a row left by the case before would make the call
    // return silently.
    exec("DELETE FROM library_folders");
    write_config(Json::object());
    ::setenv("QUILLMESH_DATA_DIR", c.value.c_str(), 1);
    // The variable changes after initialize() has run. The row still arrives in the database the
    // peer opened in SetUp, so only the import path follows the new value.
    EXPECT_EQ(register_lines(), std::vector<std::string>{line_for(c.expected)}) << c.value;
    EXPECT_EQ(rows("SELECT dirpath FROM library_folders"), std::vector<std::string>{c.expected}) << c.value;
    EXPECT_EQ(read_config()["library_folders"][0]["path"], c.expected) << c.value;
  }
}

// Links are followed: what counts is whether the path finally leads to a directory, so a link to a
// file or to nothing is ignored without a message.
TEST_F(ImportFolder, OnlyAnExistingDirectoryCounts) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    bool registered;
  } cases[] = {
      {"nothing", [](const std::filesystem::path&) {}, false},
      {"a plain file", [](const std::filesystem::path& p) { qmtest::write_file(p, "x"); }, false},
      {"a link to a file",
       [&](const std::filesystem::path& p) {
         qmtest::write_file(tmp / "f", "x");
         std::filesystem::create_symlink(tmp / "f", p);
       },
       false},
      {"a dangling link", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(tmp / "nil", p); },
       false},
      {"a link to a folder",
       [&](const std::filesystem::path& p) {
         std::filesystem::create_directory(tmp / "real");
         std::filesystem::create_directory_symlink(tmp / "real", p);
       },
       true},
  };
  for (const auto& c : cases) {
    // For a link this removes the link and not its target. The one case that registers stands
    // last, because its row would spoil the expected count of 0 in a case after it.
    std::filesystem::remove_all(import_dir());
    c.make(import_dir());
    EXPECT_EQ(register_lines(), c.registered ? std::vector<std::string>{line_for(import_dir())}
                                             : std::vector<std::string>{})
        << c.what;
    EXPECT_EQ(folder_rows().size(), c.registered ? 1u : 0u) << c.what;
    // No configuration was written in this test, so the file can only appear through a
    // registration.
    EXPECT_EQ(config_exists(), c.registered) << c.what;
  }
}

// Without any position the highest counts as 0, which gives 1 for an empty table and for a lone
// NULL. Positions 0, 1, 2 give 3; 7 and 4 give 8, although the row at 7 is disabled.
TEST_F(ImportFolder, PositionIsOneAboveTheHighest) {
  std::filesystem::create_directory(import_dir());
  struct Case {
    const char* rows;
    const char* position;
  } cases[] = {{"", "1"},
               {"('/p0', 'P0', 1, 'x', 0), ('/p1', 'P1', 1, 'x', 1), ('/p2', 'P2', 1, 'x', 2)", "3"},
               {"('/n', 'N', 1, 'x', NULL)", "1"},
               {"('/p7', 'P7', 0, 'x', 7), ('/p4', 'P4', 1, 'x', 4)", "8"}};
  for (const auto& c : cases) {
    exec("DELETE FROM library_folders");
    // VALUES with nothing behind it is a syntax error, so the empty case inserts nothing.
    if (*c.rows) exec(std::string("INSERT INTO library_folders (dirpath, name, enabled, added_at, position) VALUES ") + c.rows);
    // From the second case on the configuration already lists the folder; deleting the row is
    // enough to make the call insert again.
    register_lines();
    EXPECT_EQ(peer->one("SELECT position FROM library_folders WHERE name = 'Importiert'"), c.position) << c.rows;
  }
}

// An entry matches if it is the path as text or an object whose "path" equals it, whatever its
// name. The row is still inserted and reported, but the configuration is not saved.
TEST_F(ImportFolder, AnEntryAlreadyThereKeepsTheConfigurationUnsaved) {
  std::filesystem::create_directory(import_dir());
  for (Json present : {Json(import_dir()), Json::object({{"name", "Eigener Name"}, {"path", import_dir()}})}) {
    exec("DELETE FROM library_folders");
    write_config(Json::object({{"library_folders", Json::array({"/other", present})}}));
    const std::string before = qmtest::read_file(config_path());
    const ino_t inode = inode_of(config_path());
    EXPECT_EQ(register_lines(), std::vector<std::string>{line_for(import_dir())}) << present.dump();
    EXPECT_EQ(folder_rows().size(), 1u);
    EXPECT_EQ(inode_of(config_path()), inode) << present.dump();
    // The user's own name for the folder survives with the rest of the text.
    EXPECT_EQ(qmtest::read_file(config_path()), before);
  }
  // Entries that only look alike are passed over.
  exec("DELETE FROM library_folders");
  // The comparison is exact: a trailing slash, the path under "name", a path inside a list, a
  // number and null all fail to match, and none of them raises an error.
  Json others = Json::array({import_dir() + "/", Json::object({{"name", import_dir()}}),
                             Json::object({{"path", Json::array({import_dir()})}}), 7, nullptr});
  write_config(Json::object({{"library_folders", others}}));
  EXPECT_EQ(register_lines(), std::vector<std::string>{line_for(import_dir())});
  Json saved = read_config()["library_folders"];
  // Five unusable entries stay as they are, and the new one follows at index 5.
  ASSERT_EQ(saved.size(), others.size() + 1);
  EXPECT_EQ(saved[others.size()]["path"], import_dir());
}

// Contrast with a key that is present but null, which makes the registration fail. Here the key is
// appended behind the existing ones.
TEST_F(ImportFolder, AbsentListBecomesAOneEntryList) {
  std::filesystem::create_directory(import_dir());
  write_config(Json::object({{"setup_complete", false}, {"slicers", Json::array()}}));
  register_lines();
  Json cfg = read_config();
  std::vector<std::string> keys;
  for (const auto& [k, v] : cfg.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"setup_complete", "slicers", "library_folders"}));
  EXPECT_EQ(cfg["library_folders"].size(), 1u);
}

// Seconds since the epoch of "YYYY-MM-DD?HH:MM:SS" read as UTC.
long long epoch_of(const std::string& text) {
  std::tm tm{};
  char sep = 0;
  // The %c takes either separator, the blank of the database or the T of the configuration. Seven
  // conversions mean that every part was found.
  EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &sep,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec),
            7)
      << text;
  // struct tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm ignores TZ, so the zone set by the test does not enter the result.
  return static_cast<long long>(::timegm(&tm));
}

// The two stores use different clocks and separators for the same moment. In a POSIX TZ value the
// sign is reversed, so -5 lies east of UTC.
TEST_F(ImportFolder, RowCarriesUtcAndEntryLocalTime) {
  std::filesystem::create_directory(import_dir());
  ::setenv("TZ", "QMT-5", 1);  // five hours ahead of UTC
  ::tzset();
  register_lines();
  const std::string db_time = peer->one("SELECT added_at FROM library_folders");
  const std::string cfg_time = read_config()["library_folders"][0]["added_at"];
  // Ten characters of date, one separator and eight of time: no fraction and no zone suffix.
  ASSERT_EQ(db_time.size(), 19u);
  ASSERT_EQ(cfg_time.size(), 19u);
  EXPECT_EQ(db_time[10], ' ');
  EXPECT_EQ(cfg_time[10], 'T');
  // Both texts are read as if UTC, so their difference is the zone offset of 18000 seconds. The
  // two seconds of slack allow for the clock moving on between the two stamps.
  const long long shift = epoch_of(cfg_time) - epoch_of(db_time);
  EXPECT_GE(shift, 5 * 3600 - 2);
  EXPECT_LE(shift, 5 * 3600 + 2);
}

// The row is committed before the list is touched, so a list that cannot take an entry no longer
// undoes it.
TEST_F(ImportFolder, FailureAfterTheCommitKeepsTheRowAndIsReportedOnce) {
  std::filesystem::create_directory(import_dir());
  for (Json bad : {Json(), Json("x"), Json::object()}) {
    exec("DELETE FROM library_folders");
    write_config(Json::object({{"library_folders", bad}}));
    const std::string before = qmtest::read_file(config_path());
    auto lines = register_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the message is left open.
    EXPECT_EQ(lines[0].rfind("  Importiert-Ordner-Registrierung fehlgeschlagen: ", 0), 0u) << lines[0];
    EXPECT_EQ(folder_rows().size(), 1u);
    EXPECT_EQ(qmtest::read_file(config_path()), before);
    // The row is there, so the configuration is never consulted again.
    EXPECT_EQ(register_lines(), std::vector<std::string>{});
  }
}

TEST_F(ImportFolder, DatabaseFailureLeavesBothStoresAlone) {
  std::filesystem::create_directory(import_dir());
  write_config(Json::object({{"library_folders", Json::array()}}));
  // A concurrent registration of the same folder: the insert violates the unique path.
  core::database::detail::set_statement_hook([&](std::string_view sql) {
    // The hook runs before the insert, so the peer's row lands after the function has looked for
    // the folder and found none.
    if (sql.rfind("INSERT INTO library_folders", 0) != 0) return;
    ASSERT_EQ(peer->exec("INSERT INTO library_folders (dirpath, name, added_at) VALUES ('" + import_dir() +
                         "', 'Importiert', 'x')"),
              "");
  });
  EXPECT_EQ(register_lines(),
            std::vector<std::string>{"  Importiert-Ordner-Registrierung fehlgeschlagen: UNIQUE constraint failed: "
                                     "library_folders.dirpath"});
  core::database::detail::set_statement_hook(nullptr);
  // This single row is the peer's.
  EXPECT_EQ(folder_rows().size(), 1u);
  EXPECT_EQ(read_config()["library_folders"], Json::array());

  // The peer's connection is closed before its file is removed. A directory in that place then
  // makes opening fail whatever rights the user has.
  peer.reset();
  std::filesystem::remove(core::config::DB_PATH());
  std::filesystem::create_directory(core::config::DB_PATH());
  EXPECT_EQ(register_lines(), std::vector<std::string>{"  Importiert-Ordner-Registrierung fehlgeschlagen: unable to "
                                                       "open database file"});
  EXPECT_EQ(read_config()["library_folders"], Json::array());
}

// Database and configuration errors become a printed line, but the test for the folder lies
// outside that handling.
TEST_F(ImportFolder, ErrorWhileTestingTheFolderReachesTheCaller) {
  // A name too long for the file system is no answer to "does it exist".
  const std::string parent = tmp.path().string() + "/" + std::string(300, 'n');
  ::setenv("QUILLMESH_DATA_DIR", (parent + "/data").c_str(), 1);
  try {
    register_imported_folder_if_present();
    ADD_FAILURE() << "no error";
  } catch (const core::OsError& e) {
    // A missing parent would give ENOENT, which means "no folder"; 300 characters exceed the usual
    // limit of 255 for one name.
    EXPECT_EQ(e.error_number(), ENAMETOOLONG);
  }
  EXPECT_EQ(folder_rows().size(), 0u);
}

// Without the variable the folder lies beside the application folder, not inside it.
TEST(ImportFolderProgram, WithoutTheVariableTheFolderLiesBesideTheApplication) {
  // An unset variable and an empty one must behave alike.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    qmtest::TempDir tmp;
    const auto app = tmp / "app";
    // A decoy: the database turns out to lie in app/data, so taking the folder beside the data
    // folder would find this one.
    std::filesystem::create_directories(app / "Importiert");
    const auto probe = qmtest::copy_program(kProbe, app);
    qmtest::RunOptions o;
    o.env = {{"QUILLMESH_DATA_DIR", value}};
    o.cwd = tmp.path();
    // Messages of the initialisation come before the marker and are dropped. Without a marker all
    // lines are returned, so the comparison fails and shows them.
    auto after_marker = [](const std::string& err) {
      auto lines = qmtest::lines_of(err);
      auto it = std::find(lines.begin(), lines.end(), "---");
      return it == lines.end() ? lines : std::vector<std::string>(it + 1, lines.end());
    };
    auto r = qmtest::run_program({probe.string(), "register"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after_marker(r.err), std::vector<std::string>{});

    std::filesystem::create_directory(tmp / "Importiert");
    // The second run finds the database of the first, which had registered nothing.
    r = qmtest::run_program({probe.string(), "register"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = (tmp / "Importiert").string();
    EXPECT_EQ(after_marker(r.err), std::vector<std::string>{"  Importiert-Ordner auto-registriert: " + expected});
    dbtest::Peer peer(app / "data/db/stl_index.db");
    EXPECT_EQ(peer.rows("SELECT dirpath FROM library_folders"), std::vector<std::string>{expected});
    EXPECT_EQ(core::parse_json(qmtest::read_file(app / "data/db/config.json"))["library_folders"][0]["path"], expected);
  }
}

}  // namespace
