// The G-code scanner (polls every 10 s, so these cases are few and share one run).
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "tests/e2e/watcher_fixture.hpp"

using core::Json;

namespace {
void set_mtime(const std::filesystem::path& p, double seconds_from_now) {
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec += static_cast<time_t>(seconds_from_now);
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}
}  // namespace

TEST_F(WatcherTest, GcodeFilesAreReportedOncePerPresence) {
  std::filesystem::path g = tmp / "g";
  std::filesystem::create_directories(g / "sub");
  std::filesystem::create_directories(g / "f.gcode");
  for (const char* f : {"A.GCODE", "b.Gcode.3MF", ".hidden.gcode", "c.gcode.bak", "d.3mf", "e.gco", "sub/x.gcode",
                        "target.txt", "late.gcode"}) {
    qmtest::write_file(g / f, "G1");
    set_mtime(g / f, -60);
  }
  set_mtime(g / "late.gcode", 3600);  // still being written: not stable yet
  std::filesystem::create_symlink(g / "target.txt", g / "link.gcode");
  std::filesystem::create_symlink(g / "gone", g / "broken.gcode");
  Json cfg = config_for({lib.string()});
  cfg.erase("gcode_watch_enabled");
  // Written with a doubled separator, a "." and a trailing one: reported in normal form.
  std::string configured = tmp.path().string() + "//./g/";
  cfg["gcode_watch_folders"] = Json::array({configured, (tmp / "missing").string()});
  write_config(cfg);
  start();
  ASSERT_GE(w->wait_for_log("  GCode-Ueberwachung aktiv: 2 Ordner"), 0);
  int started = w->wait_for_log("  GCode-Watcher gestartet");
  ASSERT_GT(started, 0);

  auto detected = [&](int from, double timeout) {
    std::vector<std::string> paths;
    int last = w->wait_for_evt("gcode_detected", timeout, from);
    if (last < 0) return paths;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto lines = w->out_lines();
    for (std::size_t i = static_cast<std::size_t>(from); i < lines.size(); ++i) {
      Json v = core::parse_json(lines[i]);
      if (v["evt"] != "gcode_detected") continue;
      paths.push_back(v["path"]);
      // Each event comes right after its log line, and holds exactly evt and path.
      EXPECT_EQ(lines[i - 1], log_msg("  GCode erkannt: " + std::filesystem::path(v["path"].get<std::string>()).filename().string()));
      EXPECT_EQ(lines[i], "{\"evt\": \"gcode_detected\", \"path\": \"" + v["path"].get<std::string>() + "\"}");
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  std::string norm = (tmp / "g").string();
  EXPECT_EQ(detected(started, 15), (std::vector<std::string>{norm + "/.hidden.gcode", norm + "/A.GCODE",
                                                             norm + "/b.Gcode.3MF", norm + "/link.gcode"}));

  // Gone for one poll, then back: reported again. Stable at last: reported.
  std::filesystem::remove(g / "A.GCODE");
  set_mtime(g / "late.gcode", -60);
  int mark = static_cast<int>(w->out_lines().size());
  EXPECT_EQ(detected(mark, 12), (std::vector<std::string>{norm + "/late.gcode"}));
  qmtest::write_file(g / "A.GCODE", "G1");
  set_mtime(g / "A.GCODE", -60);
  mark = static_cast<int>(w->out_lines().size());
  EXPECT_EQ(detected(mark, 12), (std::vector<std::string>{norm + "/A.GCODE"}));
  EXPECT_EQ(stop(), 0);
  EXPECT_GE(w->wait_for_log("  GCode-Watcher beendet", 1), -1);
}
