// Library polling as the Supervisor and the database see it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "tests/e2e/watcher_fixture.hpp"

using core::Json;

namespace {
// Sets access and modification time alike to now minus seconds_ago. A positive argument therefore
// moves the time backwards, and the cast drops any fraction of a second.
void set_mtime(const std::filesystem::path& p, double seconds_ago) {
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= static_cast<time_t>(seconds_ago);
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Builds the expected event for comparison as text, so evt must go in before folders, and the
// folder strings must match the configuration character for character.
Json folders_event(const std::vector<std::string>& folders) {
  Json e = Json::object();
  e["evt"] = "file_changed";
  e["folders"] = folders;
  return e;
}
}  // namespace

// The configured string ends in a doubled slash and must come back unchanged in the event, because
// the receiver gets the folder as it was configured. The model sits in a sub-folder that did not
// exist when watching began, and its upper-case extension still counts.
TEST_F(WatcherTest, NewFileIsReportedOnceWithTheFolderAsConfigured) {
  std::string configured = lib.string() + "//";
  write_config(config_for({configured}));
  start_watching();
  std::filesystem::create_directories(lib / "sub");
  qmtest::write_file(lib / "sub/Bracket.STL", "solid");
  qmtest::write_file(lib / "notes.txt", "not a model");
  int at = w->wait_for_evt("file_changed", 10);
  // The result is an index into out_lines, or -1 on timeout. Requiring more than 0 also keeps the
  // at - 1 below within range.
  ASSERT_GT(at, 0);
  auto lines = w->out_lines();
  EXPECT_EQ(lines[static_cast<std::size_t>(at) - 1], log_msg("  Aenderungen erkannt in 1 Ordner(n)"));
  EXPECT_EQ(lines[static_cast<std::size_t>(at)], core::dumps_frame(folders_event({configured})));
  // Leaves time for further passes. The search then starts behind the first event, so a hit would
  // mean the same file was reported twice.
  sleep_s(2.5);
  EXPECT_EQ(w->wait_for_evt("file_changed", 0.1, at + 1), -1);
  EXPECT_EQ(stop(), 0);
}

// Both files keep their content and only get older timestamps, so a watcher that looked for newer
// times or other sizes would miss them.
TEST_F(WatcherTest, ModificationTimeChangeIsAChangeEvenBackwards) {
  qmtest::write_file(lib / "a.stl", "same size");
  std::filesystem::path other = tmp / "other";
  std::filesystem::create_directories(other);
  qmtest::write_file(other / "b.3mf", "x");
  write_config(config_for({lib.string(), other.string()}));
  start_watching();
  // A pass may fall between the two changes and see only the first; change both
  // again then, until one pass sees them together.
  const std::string both = core::dumps_frame(folders_event({lib.string(), other.string()}));
  int at = -1;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Scaling by the attempt gives every retry new times: 3600 and 7200 seconds back at first,
    // then 7200 and 14400. Repeating the same offset would hardly change the timestamps.
    set_mtime(lib / "a.stl", 3600.0 * attempt);
    set_mtime(other / "b.3mf", 7200.0 * attempt);
    at = w->wait_for_evt("file_changed", 10, at + 1);
    ASSERT_GT(at, 0);
    // An event naming one folder means the pass split the changes. The event for the other folder
    // is then consumed too, or the next attempt would take it for its own.
    if (w->out_lines()[static_cast<std::size_t>(at)] == both) break;
    at = w->wait_for_evt("file_changed", 10, at + 1);  // the pass that saw the second change
    ASSERT_GT(at, 0);
  }
  // Both folders in one event, in configuration order.
  EXPECT_EQ(w->out_lines()[static_cast<std::size_t>(at)], both);
  EXPECT_EQ(w->out_lines()[static_cast<std::size_t>(at) - 1], log_msg("  Aenderungen erkannt in 2 Ordner(n)"));
}

// Deletion must clear what hangs on file 1 and spare file 2, the shared tag and category tables,
// and the pending print. The numbers 1 and 2 in the SQL rely on the order of the two index_file
// calls.
TEST_F(WatcherTest, DeletedFileLosesItsRowsAndMainThumbnailOnly) {
  qmtest::write_file(lib / "a.stl", "x");
  write_config(config_for({lib.string()}));
  start_watching();
  std::string path = (lib / "a.stl").string();
  index_file(path, "t/a.png");
  // This path lies outside the configured folder, so its row must survive although no pass ever
  // sees the file.
  index_file("/elsewhere/keep.stl");
  sql("INSERT INTO print_log (file_id, printed_at) VALUES (1, 'x'), (1, 'y'), (1, 'z'), (2, 'w');"
      "INSERT INTO tags (name) VALUES ('t1'), ('t2');"
      "INSERT INTO file_tags VALUES (1, 1), (1, 2), (2, 1);"
      "INSERT INTO file_categories VALUES (1, 3);"
      "INSERT INTO pending_prints (file_id) VALUES (1);");
  std::filesystem::create_directories(data / "thumbnails/t");
  qmtest::write_file(data / "thumbnails/t/a.png", "png");
  qmtest::write_file(data / "thumbnails/a_obj0.png", "png");
  std::filesystem::remove(lib / "a.stl");
  // Waiting for this line is what makes the checks below valid: rows and thumbnail are expected to
  // be gone by the time it appears.
  ASSERT_GT(w->wait_for_log("  Datei geloescht: a.stl", 10), 0) << w->err_text();
  EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 1);
  // Of the four rows inserted, three belong to file 1 and go; the one for file 2 stays.
  EXPECT_EQ(count("SELECT count(*) FROM print_log"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM file_tags"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM file_categories"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM categories"), 8);
  EXPECT_EQ(count("SELECT count(*) FROM pending_prints WHERE file_id = 1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM file_change_log"), 0);
  EXPECT_FALSE(std::filesystem::exists(data / "thumbnails/t/a.png"));
  // Only the thumbnail named in the row is removed; a per-object image derived from the same file
  // name stays.
  EXPECT_TRUE(std::filesystem::exists(data / "thumbnails/a_obj0.png"));
  // A deletion is told through the log line and the database, not through a file_changed event.
  EXPECT_EQ(w->wait_for_evt("file_changed", 0.1), -1);
}

TEST_F(WatcherTest, ThumbnailOutsideTheThumbnailFolderIsNeverRemoved) {
  qmtest::write_file(lib / "a.stl", "x");
  qmtest::write_file(tmp / "victim.png", "precious");
  write_config(config_for({lib.string()}));
  start_watching();
  // The stored thumbnail name climbs two levels out of the thumbnail folder. The row is still
  // cleaned up, but the file it leads to must be left alone.
  index_file(lib / "a.stl", "../../victim.png");
  std::filesystem::remove(lib / "a.stl");
  ASSERT_GT(w->wait_for_log("  Datei geloescht: a.stl", 10), 0);
  EXPECT_TRUE(std::filesystem::exists(tmp / "victim.png"));
}

TEST_F(WatcherTest, LockedPathsAreNeitherReportedNorDeleted) {
  qmtest::write_file(lib / "old.stl", "x");
  write_config(config_for({lib.string()}));
  start_watching();
  std::string fresh = (lib / "new.stl").string(), old = (lib / "old.stl").string();
  index_file(old);
  w->send_line(core::dumps_frame(Json{{"cmd", "lock_paths"}, {"paths", {fresh, old}}}));
  // Waiting for the confirmation ensures that the lock holds before the files change; otherwise a
  // pass in between could report or delete them.
  ASSERT_GT(w->wait_for_log("  2 Pfade gelockt (erster: " + fresh + ")"), 0);
  qmtest::write_file(lib / "new.stl", "x");
  std::filesystem::remove(lib / "old.stl");
  sleep_s(3);
  EXPECT_EQ(w->wait_for_evt("file_changed", 0.1), -1);
  EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 1);

  // Taken before the unlock, so that the searches below cannot match earlier output.
  int mark = static_cast<int>(w->out_lines().size());
  w->send_line(core::dumps_frame(Json{{"cmd", "unlock_paths"}, {"paths", {fresh, old}}}));
  // The vanished file is cleaned up once its lock is gone; the new file, taken in while
  // locked, is reported when it changes.
  ASSERT_GT(w->wait_for_log("  Datei geloescht: old.stl", 10, mark), 0);
  EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 0);
  // A time 100 seconds back differs from the one recorded while the file was locked, which makes
  // it a change again.
  set_mtime(lib / "new.stl", 100);
  EXPECT_GT(w->wait_for_evt("file_changed", 10, mark), 0);
}

// Files under a configured inner folder that is missing or reached through a link look deleted to
// a walk of the outer folder. Their rows must survive that.
TEST_F(WatcherTest, MissingOrLinkedInnerFolderDeletesNothingOfIt) {
  std::filesystem::path inner = lib / "inner", elsewhere = tmp / "elsewhere";
  std::filesystem::create_directories(inner);
  std::filesystem::create_directories(elsewhere);
  qmtest::write_file(inner / "x.stl", "x");
  qmtest::write_file(elsewhere / "y.stl", "y");
  std::filesystem::create_symlink(elsewhere, lib / "linked");
  // The outer folder first, so that its pass runs before the inner ones.
  write_config(config_for({lib.string(), inner.string(), (lib / "linked").string()}));
  start_watching();
  index_file(inner / "x.stl");
  index_file(lib / "linked/y.stl");
  // Renaming the folder away stands for a lost mount: x.stl disappears together with its folder,
  // which must not count as a deletion.
  std::filesystem::rename(inner, tmp / "unmounted");
  sleep_s(3.5);
  EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 2);
  std::filesystem::rename(tmp / "unmounted", inner);
  sleep_s(2.5);
  // Renaming keeps the file's modification time, so the returned folder holds nothing new and no
  // event may follow.
  EXPECT_EQ(w->wait_for_evt("file_changed", 0.1), -1);
  EXPECT_EQ(w->wait_for_log("  Datei geloescht: y.stl", 0.1), -1);
  EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 2);
}

TEST_F(WatcherTest, UnlistableFolderDeletesNothing) {
  qmtest::write_file(lib / "a.stl", "x");
  std::filesystem::create_directories(lib / "closed");
  qmtest::write_file(lib / "closed/b.stl", "x");
  write_config(config_for({lib.string()}));
  start_watching();
  index_file(lib / "a.stl");
  index_file(lib / "closed/b.stl");
  // Root reads a folder whatever its mode, so the permission step would prove nothing there and is
  // skipped.
  if (::geteuid() != 0) {
    // A sub-folder the walk cannot read: its files are not seen, but they are there.
    ::chmod((lib / "closed").c_str(), 0);
    sleep_s(2.5);
    // EXPECT rather than ASSERT lets the test go on to restore the mode even when this check
    // fails.
    EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 2);
    ::chmod((lib / "closed").c_str(), 0755);
  }
  // The library folder itself cannot be listed (here: a file stands in its place).
  std::filesystem::rename(lib, tmp / "moved");
  qmtest::write_file(lib, "not a folder");
  sleep_s(2.5);
  EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 2);
  EXPECT_EQ(w->wait_for_evt("file_changed", 0.1), -1);
}

// Dropping a folder from the configuration must discard what was known about its files but keep
// their rows.
TEST_F(WatcherTest, RemovedFolderIsForgottenAndNewAgainWhenReAdded) {
  qmtest::write_file(lib / "a.stl", "x");
  write_config(config_for({lib.string()}));
  start_watching();
  index_file(lib / "a.stl");
  write_config(config_for({}));
  w->send_line(R"({"cmd": "config_changed"})");
  ASSERT_GT(w->wait_for_log("  Config neu geladen"), 0);
  // Gives a pass time to run with no folders. If the folder came back before that, its old state
  // could still be known and a.stl would not look new.
  sleep_s(2.5);
  write_config(config_for({lib.string()}));
  int mark = static_cast<int>(w->out_lines().size());
  w->send_line(R"({"cmd": "config_changed"})");
  EXPECT_GT(w->wait_for_evt("file_changed", 10, mark), 0);
  EXPECT_EQ(count("SELECT count(*) FROM stl_files"), 1);
}

TEST_F(WatcherTest, BadConfigurationValuesDoNotStopPolling) {
  Json cfg = config_for({lib.string()});
  // The number is not a path and must be passed over; the last event check expects lib alone in
  // the folder list.
  cfg["library_folders"].insert(cfg["library_folders"].begin(), 42);  // a malformed entry first
  write_config(cfg);
  start_watching();
  // The byte 0xFF cannot occur in UTF-8, so reading this configuration fails with a decoding
  // error.
  qmtest::write_file(data / "db/config.json", "{\"library_folders\": [\"\xff\"]}");
  w->send_line(R"({"cmd": "config_changed"})");
  // The failed pass is reported on stderr and the next one runs again.
  for (int i = 0; i < 100 && w->err_text().find("Error in thread watcher-loop: UnicodeDecodeError") == std::string::npos; ++i)
    sleep_s(0.1);
  // The loop above waits at most 100 times 0.1 s, about ten seconds, before this check decides.
  EXPECT_NE(w->err_text().find("Error in thread watcher-loop: UnicodeDecodeError"), std::string::npos) << w->err_text();
  write_config(cfg);
  w->send_line(R"({"cmd": "config_changed"})");
  qmtest::write_file(lib / "new.stl", "x");
  int at = w->wait_for_evt("file_changed", 10);
  ASSERT_GT(at, 0);
  EXPECT_EQ(w->out_lines()[static_cast<std::size_t>(at)], core::dumps_frame(folders_event({lib.string()})));
  // The polling thread must outlive the failed pass, so only the Error wording may appear on
  // stderr, not the Exception one.
  EXPECT_EQ(w->err_text().find("Exception in thread watcher-loop"), std::string::npos) << w->err_text();
}
