// Start-up and shutdown of the real watcher program.
#include <unistd.h>

#include "tests/e2e/watcher_fixture.hpp"

using core::Json;

// Three of the five files count as models: a.stl, sub/b.3mf and sub/deeper/c.OBJ. The text file
// does not, nor does .stl, which is a bare dot name without an extension.
TEST_F(WatcherTest, StartsAnnouncesWatchesAndExitsOnShutdown) {
  for (const char* f : {"a.stl", "sub/b.3mf", "sub/deeper/c.OBJ", "readme.txt", ".stl"}) {
    std::filesystem::create_directories((lib / f).parent_path());
    qmtest::write_file(lib / f, "x");
  }
  // The second folder does not exist, yet the start line counts it: two folders, three files.
  write_config(config_for({lib.string(), (tmp / "missing").string()}));
  start();
  ASSERT_GE(w->wait_for_evt("metrics", 10), 0);
  ASSERT_GE(w->wait_for_log("  GCode-Watcher gestartet"), 0);
  int started = w->wait_for_log("  Watcher gestartet: 2 Ordner, 3 Dateien bekannt");
  int watching = w->wait_for_evt("status");
  auto lines = w->out_lines();
  Json ready = core::parse_json(lines[0]);
  // The pid is read back only to build the expected text, which pins the spacing and rules out
  // further keys.
  EXPECT_EQ(lines[0], "{\"evt\": \"ready\", \"pid\": " + std::to_string(ready["pid"].get<int>()) + "}");
  ASSERT_GT(started, 0);
  // The polling thread sends its start line, then the status; the G-code thread's
  // lines may come in between.
  EXPECT_GT(watching, started);
  EXPECT_EQ(lines[static_cast<std::size_t>(watching)], "{\"evt\": \"status\", \"state\": \"watching\"}");
  Json metrics = core::parse_json(lines[static_cast<std::size_t>(w->wait_for_evt("metrics"))]);
  // The keys are compared in the order they were sent, not just for presence.
  EXPECT_EQ(std::vector<std::string>({"evt", "ram_mb", "cpu_pct"}),
            (std::vector<std::string>{metrics.begin().key(), std::next(metrics.begin()).key(),
                                      std::next(metrics.begin(), 2).key()}));
  EXPECT_GT(metrics["ram_mb"].get<double>(), 0.0);

  EXPECT_EQ(stop(), 0);
  std::string err = w->err_text();
  EXPECT_NE(err.find("  ✓ Database initialized\n"), std::string::npos) << err;
  // The farewell is 25 characters long with its newline, so this checks that nothing is written to
  // stderr after it.
  EXPECT_EQ(err.substr(err.size() - 25), "Watcher process exiting.\n");
  // Everything on stdout is protocol.
  for (const auto& l : w->out_lines()) EXPECT_NO_THROW(core::parse_json(l)) << l;
  EXPECT_TRUE(std::filesystem::exists(app / "data/watcher.log"));
}

// A closed stdin must end the program like a shutdown command does: exit code 0 and the same
// farewell.
TEST_F(WatcherTest, EndOfInputEndsTheProgram) {
  write_config(config_for({lib.string()}));
  start();
  w->close_stdin();
  ASSERT_EQ(w->wait_exit(10), 0);
  EXPECT_NE(w->err_text().find("Watcher process exiting.\n"), std::string::npos);
}

TEST_F(WatcherTest, UnopenableDatabaseFailsBeforeReady) {
  std::filesystem::create_directories(data / "db/stl_index.db");  // a folder where the file must go
  w = std::make_unique<qmtest::ChildDriver>(std::vector<std::string>{program.string()},
                                            std::map<std::string, std::optional<std::string>>{
                                                {"QUILLMESH_DATA_DIR", data.string()}});
  // Exit code 1 with an empty stdout shows that the database is opened before the ready line is
  // sent.
  ASSERT_EQ(w->wait_exit(20), 1);
  EXPECT_TRUE(w->out_lines().empty());
  std::string err = w->err_text();
  EXPECT_NE(err.find("unable to open database file"), std::string::npos) << err;
  EXPECT_EQ(err.find("Watcher process exiting."), std::string::npos);
}

// Unlike a database that cannot be opened, an undecodable configuration is met only once the
// program is up, and it then ends with code 1.
TEST_F(WatcherTest, ConfigThatIsNotUtf8FailsAfterReady) {
  qmtest::write_file(data / "db/config.json", "{\"library_folders\": [\"\xff\"]}");
  start();
  ASSERT_EQ(w->wait_exit(20), 1);
  EXPECT_NE(w->err_text().find("UnicodeDecodeError"), std::string::npos) << w->err_text();
}
