// The deletion clean-up where a user's system could lose rows: a drive that is
// unmounted, a file another process moves, a database that refuses the clean-up for a
// while, a configuration caught half-written.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/e2e/watcher_fixture.hpp"

using core::Json;

namespace {
void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// tmpfs drives mounted by the test, unmounted (lazily, so a walk in progress cannot
// keep them busy) when it ends.
struct Drives {
  std::vector<std::filesystem::path> mounted;
  std::string error;

  bool mount(const std::filesystem::path& at) {
    if (::mount("qm-test", at.c_str(), "tmpfs", 0, "size=1m") != 0) {
      error = std::strerror(errno);
      return false;
    }
    mounted.push_back(at);
    return true;
  }
  void unmount_all() {
    for (const auto& p : mounted) ::umount2(p.c_str(), MNT_DETACH);
    mounted.clear();
  }
  ~Drives() { unmount_all(); }
};

struct timespec mtime_of(const std::filesystem::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

// Writes a file with exactly the given modification time.
void write_with_mtime(const std::filesystem::path& p, const std::string& data, struct timespec mtime) {
  std::filesystem::create_directories(p.parent_path());
  qmtest::write_file(p, data);
  struct timespec ts[2] = {mtime, mtime};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// A peer's connection to the watcher's database, used to hold its write lock.
struct Peer {
  sqlite3* db = nullptr;
  explicit Peer(const std::filesystem::path& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
  }
  ~Peer() { sqlite3_close(db); }
  int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
};

bool eventually(const std::function<bool()>& pred, double seconds = 20) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (pred()) return true;
    sleep_s(0.05);
  }
  return pred();
}
}  // namespace

TEST_F(WatcherTest, UnmountedDriveKeepsItsCatalogue) {
  // A library folder that is itself a mount point, and a drive mounted inside another.
  std::filesystem::path nas = tmp / "nas", drive = lib / "drive";
  std::filesystem::create_directories(nas);
  std::filesystem::create_directories(drive);
  Drives drives;
  if (!drives.mount(nas)) GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << drives.error
                                       << "); the device rule is covered by the watcher unit tests";
  ASSERT_TRUE(drives.mount(drive)) << drives.error;
  qmtest::write_file(nas / "a.stl", "solid a");
  std::filesystem::create_directories(nas / "sub");
  qmtest::write_file(nas / "sub/b.3mf", "bb");
  qmtest::write_file(nas / "gone.stl", "g");
  qmtest::write_file(drive / "c.obj", "c");
  qmtest::write_file(lib / "local.stl", "l");
  auto ta = mtime_of(nas / "a.stl"), tb = mtime_of(nas / "sub/b.3mf"), tc = mtime_of(drive / "c.obj");
  write_config(config_for({nas.string(), lib.string()}));
  start_watching();
  for (auto p : {nas / "a.stl", nas / "sub/b.3mf", nas / "gone.stl", drive / "c.obj", lib / "local.stl"}) index_file(p);
  sql("INSERT INTO print_log (file_id, printed_at) VALUES (1, 'x'); INSERT INTO tags (name) VALUES ('t');"
      "INSERT INTO file_tags VALUES (1, 1);");

  // A file deleted from a mounted drive is cleaned up as on any other folder.
  std::filesystem::remove(nas / "gone.stl");
  ASSERT_GT(w->wait_for_log("  Datei geloescht: gone.stl", 10), 0) << w->err_text();

  drives.unmount_all();
  std::filesystem::remove(lib / "local.stl");  // same device as its folder: cleaned up
  ASSERT_GT(w->wait_for_log("  Datei geloescht: local.stl", 10), 0) << w->err_text();
  sleep_s(2.5);
  EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM print_log"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM file_tags"), 1);
  for (const char* name : {"a.stl", "b.3mf", "c.obj"})
    EXPECT_EQ(w->wait_for_log(std::string("  Datei geloescht: ") + name, 0.1), -1) << name;

  // The drives come back with the same files: nothing is new, nothing is deleted.
  int mark = static_cast<int>(w->out_lines().size());
  ASSERT_TRUE(drives.mount(nas)) << drives.error;
  ASSERT_TRUE(drives.mount(drive)) << drives.error;
  write_with_mtime(nas / "a.stl", "solid a", ta);
  write_with_mtime(nas / "sub/b.3mf", "bb", tb);
  write_with_mtime(drive / "c.obj", "c", tc);
  sleep_s(2.5);
  EXPECT_EQ(w->wait_for_evt("file_changed", 0.1, mark), -1);
  EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 3);
  EXPECT_EQ(stop(), 0);
}

TEST_F(WatcherTest, RowOfAFileMovedMeanwhileIsNotDeleted) {
  std::filesystem::path second = tmp / "second";
  std::filesystem::create_directories(second);
  qmtest::write_file(lib / "a.stl", "a");
  qmtest::write_file(second / "c.stl", "c");
  // The folder of the moved file comes first, so its clean-up is the one that waits.
  write_config(config_for({lib.string(), second.string()}));
  start_watching();
  index_file(lib / "a.stl");
  index_file(second / "c.stl");
  sql("INSERT INTO print_log (file_id, printed_at) VALUES (1, 'x'); INSERT INTO tags (name) VALUES ('t');"
      "INSERT INTO file_tags VALUES (1, 1);");

  // Another process moves a.stl under its write lock, as the API does, while c.stl is
  // really deleted.
  Peer peer(data / "db/stl_index.db");
  ASSERT_EQ(peer.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  std::filesystem::rename(lib / "a.stl", lib / "b.stl");
  std::filesystem::remove(second / "c.stl");
  sleep_s(2.5);  // the watcher's pass has met the lock by now
  std::string moved = (lib / "b.stl").string();
  ASSERT_EQ(peer.exec("UPDATE stl_files SET filepath = '" + moved + "', filename = 'b.stl' WHERE id = 1"), SQLITE_OK);
  ASSERT_EQ(peer.exec("COMMIT"), SQLITE_OK);

  ASSERT_GT(w->wait_for_log("  Datei geloescht: c.stl", 15), 0) << w->err_text();
  EXPECT_EQ(w->wait_for_log("  Datei geloescht: a.stl", 0.1), -1);
  EXPECT_EQ(count("SELECT count(*) FROM stl_files WHERE filepath = '" + moved + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM print_log WHERE file_id = 1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM file_tags WHERE file_id = 1"), 1);
}

TEST_F(WatcherTest, FailedCleanUpIsReportedAndRetried) {
  qmtest::write_file(lib / "a.stl", "a");
  qmtest::write_file(lib / "keep.stl", "k");
  write_config(config_for({lib.string()}));
  start_watching();
  index_file(lib / "a.stl");
  index_file(lib / "keep.stl");
  // The database cannot be opened for a while: something else stands at its path.
  std::filesystem::path db = data / "db/stl_index.db", away = data / "db/away.db";
  std::filesystem::rename(db, away);
  std::filesystem::create_directory(db);
  std::string path = (lib / "a.stl").string();
  std::filesystem::remove(path);
  // One stderr line names the file and the error.
  auto reported = [&] {
    for (const auto& line : qmtest::lines_of(w->err_text()))
      if (line.find(path) != std::string::npos && line.find("unable to open database file") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(eventually(reported)) << w->err_text();
  std::filesystem::remove(db);
  std::filesystem::rename(away, db);
  ASSERT_GT(w->wait_for_log("  Datei geloescht: a.stl", 10), 0) << w->err_text();
  EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 1);
  EXPECT_EQ(w->wait_for_evt("file_changed", 0.1), -1);
}

TEST_F(WatcherTest, HalfWrittenConfigurationKeepsTheLastGoodFolders) {
  qmtest::write_file(lib / "a.stl", "a");
  qmtest::write_file(lib / "b.stl", "b");
  Json cfg = config_for({lib.string()});
  write_config(cfg);
  start_watching();
  index_file(lib / "b.stl");
  // Another program rewrites config.json in place and is caught between truncating
  // and writing it, for two intervals and more.
  qmtest::write_file(data / "db/config.json", "");
  w->send_line(R"({"cmd": "config_changed"})");
  ASSERT_GT(w->wait_for_log("  Config neu geladen"), 0);
  std::filesystem::remove(lib / "b.stl");
  ASSERT_GT(w->wait_for_log("  Datei geloescht: b.stl", 10), 0) << w->err_text();
  EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 0);
  qmtest::write_file(data / "db/config.json", "{\"library_folders\": [");
  sleep_s(2.2);

  int mark = static_cast<int>(w->out_lines().size());
  write_config(cfg);
  w->send_line(R"({"cmd": "config_changed"})");
  sleep_s(2.5);
  // Still polling every second, and nothing was forgotten: no folder counts as changed.
  EXPECT_EQ(w->wait_for_evt("file_changed", 0.1, mark), -1);
  qmtest::write_file(lib / "c.stl", "c");
  EXPECT_GT(w->wait_for_evt("file_changed", 5, mark), 0);
}
