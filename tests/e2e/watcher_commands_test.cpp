// The command set, line by line as the Supervisor sees the answers.
#include <thread>

#include "tests/e2e/watcher_fixture.hpp"

using core::Json;

// Every case is followed by a marker command whose answer is known. Commands are answered in
// order, so the log lines between the mark and the marker's answer belong to the case, and a
// command that sends nothing is proved silent without a fixed wait.
TEST_F(WatcherTest, EachCommandSendsItsLine) {
  write_config(config_for({lib.string()}));
  start_watching();
  struct Case {
    std::string command;
    // The table pins down the lenient cases: missing paths count as 0 with "-" as the first, the
    // number 5 is shown as text, "enabled" may be 1 and is off when absent, and "Shutdown" with a
    // capital does not stop the watcher.
    std::string line;  // "" when the command sends nothing
  } cases[] = {
      {R"({"cmd": "lock_paths", "paths": ["/a/x.stl", "/b"]})", "  2 Pfade gelockt (erster: /a/x.stl)"},
      {R"({"cmd": "lock_paths"})", "  0 Pfade gelockt (erster: -)"},
      {R"({"cmd": "unlock_paths", "paths": ["/never"]})", "  1 Pfade entsperrt (erster: /never)"},
      {R"({"cmd": "lock_paths", "paths": [5, true]})", "  2 Pfade gelockt (erster: 5)"},
      {R"({"cmd": "config_changed"})", "  Config neu geladen"},
      {R"({"cmd": "set_gcode_folders", "folders": ["/g1", "/g2"]})", "  GCode-Ueberwachung deaktiviert: 2 Ordner"},
      {R"({"cmd": "set_gcode_folders", "folders": [], "enabled": 1})", "  GCode-Ueberwachung aktiv: 0 Ordner"},
      {R"({"cmd": "set_gcode_folders"})", "  GCode-Ueberwachung deaktiviert: 0 Ordner"},
      {R"({"cmd": "Shutdown"})", ""},
      {R"({"evt": "shutdown"})", ""},
      {R"({"cmd": "unknown", "paths": ["/x"]})", ""},
      {R"(  {"cmd": "config_changed"}  )", "  Config neu geladen"},
  };
  for (const auto& c : cases) {
    // Taken before sending, so answers to earlier cases are not searched again.
    int mark = static_cast<int>(w->out_lines().size());
    w->send_line(c.command);
    // A marker command after each case shows where its answer would have been.
    w->send_line(R"({"cmd": "unlock_paths", "paths": ["marker"]})");
    int marker = w->wait_for_log("  1 Pfade entsperrt (erster: marker)", 10, mark);
    ASSERT_GE(marker, 0) << c.command;
    std::vector<std::string> answers;
    auto lines = w->out_lines();
    for (int i = mark; i < marker; ++i) {
      Json v = core::parse_json(lines[static_cast<std::size_t>(i)]);
      // rfind with position 0 matches only at the start of the message. Those lines are left out
      // because they may appear between any two commands.
      if (v["evt"] == "log" && v["msg"].get<std::string>().rfind("  GCode-Watcher", 0) != 0) answers.push_back(v["msg"]);
    }
    if (c.line.empty())
      EXPECT_TRUE(answers.empty()) << c.command;
    else
      EXPECT_EQ(answers, std::vector<std::string>{c.line}) << c.command;
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(WatcherTest, FailingCommandIsLoggedAndListeningGoesOn) {
  write_config(config_for({lib.string()}));
  start();
  int mark = static_cast<int>(w->out_lines().size());
  // The nested array and the null folders each make a command fail. The config_changed after them
  // shows that the loop survived both.
  w->send_line(R"({"cmd": "lock_paths", "paths": ["/first", ["not", "hashable"]]})");
  w->send_line(R"({"cmd": "set_gcode_folders", "folders": null, "enabled": true})");
  w->send_line(R"({"cmd": "config_changed"})");
  ASSERT_GT(w->wait_for_log("  Config neu geladen", 10, mark), 0);
  // A short wait is enough, as the later command has already been answered.
  EXPECT_EQ(w->wait_for_log("  2 Pfade gelockt (erster: /first)", 0.1, mark), -1);
  std::string err = w->err_text();
  std::size_t first = err.find("[ipc] on_command callback error\n");
  ASSERT_NE(first, std::string::npos) << err;
  // Searching from first + 1 finds a second report, one for each failing command.
  EXPECT_NE(err.find("[ipc] on_command callback error\n", first + 1), std::string::npos) << err;
  auto log = qmtest::read_file(app / "data/watcher.log");
  EXPECT_NE(log.find(" [ipc] ERROR: on_command callback error"), std::string::npos) << log;
  EXPECT_EQ(stop(), 0);
}

TEST_F(WatcherTest, ConfigChangedPollsTheNewFolders) {
  std::filesystem::path other = tmp / "other";
  std::filesystem::create_directories(other);
  write_config(config_for({lib.string()}));
  start_watching();
  write_config(config_for({other.string()}));
  w->send_line(R"({"cmd": "config_changed"})");
  ASSERT_GT(w->wait_for_log("  Config neu geladen"), 0);
  // Written only after the reload is logged, so the file appears in a folder that is already
  // configured.
  qmtest::write_file(other / "n.step", "x");
  int at = w->wait_for_evt("file_changed", 10);
  ASSERT_GT(at, 0);
  // The event must name the new folder alone.
  EXPECT_EQ(core::parse_json(w->out_lines()[static_cast<std::size_t>(at)])["folders"], Json::array({other.string()}));
}
