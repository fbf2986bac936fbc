// Relayed messages: the dispatch by name, the scan state, the Watcher's state, the
// metrics and status maps, and the copies the getters hand out.
#include "tests/ipc_bridge/bridge_fixture.hpp"

namespace {

namespace br = core::ipc_bridge;
using core::Json;

// Sends relayed messages through handle_supervisor_event and reads the result back with the
// getters for the scan record, the Watcher flag, the metrics and status maps and the log buffers.
// That state belongs to the bridge and not to a test object, so messages within a test build on
// each other, and the tests count on starting from the initial state, with log ids from 1. Records
// are mostly compared as frame text, which makes key order part of the expectation.
const char* kInitialScanState =
    R"({"running": false, "phase": "idle", "folder": "", "total_files": 0, "processed": 0, "current_file": "",)"
    R"( "errors": 0, "discovery_duration": 0, "processing_duration": 0, "queue": [], "queue_total": 0,)"
    R"( "queue_done": 0, "perf_summary": null})";

// Comparing text also catches a key that moved or a number whose form changed, which an equality
// of JSON values could let through.
std::string scan_state() { return core::dumps_frame(br::get_scan_progress()); }

// The log lines of a channel as "id level msg".
std::vector<std::string> log_lines(const char* channel) {
  std::vector<std::string> out;
  // The level can be any JSON value, so it is written as a frame: a text level shows its quotes
  // and a null one reads null.
  for (const auto& e : br::get_log_entries(channel))
    out.push_back(std::to_string(e->id) + " " + core::dumps_frame(e->level) + " " + e->msg);
  return out;
}

// With nothing received, the two maps are empty objects and not null.
TEST(Events, BeforeAnyMessage) {
  EXPECT_EQ(scan_state(), kInitialScanState);
  EXPECT_FALSE(br::is_watcher_running());
  EXPECT_EQ(br::get_process_metrics(), Json::object());
  EXPECT_EQ(br::get_supervisor_status(), Json::object());
}

// Applied in order to the same state; each expectation is the state after its message.
struct DispatchCase {
  const char* msg;
  const char* scan_state;  // the whole record as a frame; nullptr: unchanged
  // Every row must set this, because the loop dereferences it without a check.
  std::optional<bool> watcher_running;
  // As with scan_state, nullptr means that the message leaves the map as the earlier rows made it.
  const char* metrics = nullptr;
  const char* status = nullptr;
};

TEST(Events, DispatchTableInOrder) {
  // After the first message: processed is overwritten in its place, the unknown key eta is added
  // at the end, and evt itself is not stored.
  const std::string s1 = std::string(R"({"running": false, "phase": "idle", "folder": "", "total_files": 0,)") +
                         R"( "processed": 5, "current_file": "", "errors": 0, "discovery_duration": 0,)" +
                         R"( "processing_duration": 0, "queue": [], "queue_total": 0, "queue_done": 0,)" +
                         R"( "perf_summary": null, "eta": 1.5})";
  // Cuts off the closing brace to append a key. Unlike evt, cmd is stored in the record when it
  // names the message.
  const std::string s2 = s1.substr(0, s1.size() - 1) + R"(, "cmd": "scan_progress"})";
  std::string s3 = s2;
  // Known keys keep their position when their value changes, even when folder turns from a text
  // into an object.
  s3.replace(s3.find(R"("running": false, "phase": "idle", "folder": "")"),
             std::string(R"("running": false, "phase": "idle", "folder": "")").size(),
             R"("running": true, "phase": "processing", "folder": {"nested": [1]})");
  std::string s4 = s3;
  // scan_complete changes only running and phase; the 98 it carries as processed is ignored, so
  // the record still says 5.
  s4.replace(s4.find(R"("running": true, "phase": "processing")"),
             std::string(R"("running": true, "phase": "processing")").size(), R"("running": false, "phase": "done")");
  std::string s5 = s3;
  // A crashed scanner stops the run and puts the phase back to idle, but folder and the counters
  // stay.
  s5.replace(s5.find(R"("running": true, "phase": "processing")"),
             std::string(R"("running": true, "phase": "processing")").size(), R"("running": false, "phase": "idle")");
  // The rows point into s1 to s5, so these strings must stay alive and unchanged while the table
  // is used. An empty or null evt hands over to cmd, but any other evt does not: 7 with cmd
  // "progress" changes nothing. A Watcher service_status without a status, or with null, counts as
  // running.
  const std::vector<DispatchCase> cases = {
      {R"({"evt": "progress", "processed": 5, "eta": 1.5})", s1.c_str(), false},
      {R"({"cmd": "scan_progress", "processed": 5})", s2.c_str(), false},
      {R"({"evt": "scan_state", "running": true, "phase": "processing", "folder": {"nested": [1]}})", s3.c_str(), false},
      {R"({"evt": "log", "cmd": "progress", "processed": 99})", nullptr, false},
      {R"({"evt": "", "cmd": "scan_complete", "processed": 98})", s4.c_str(), false},
      {R"({"evt": "scan_state", "running": true, "phase": "processing"})", s3.c_str(), false},
      {R"({"evt": "service_status", "service": "scanner", "status": "running"})", nullptr, false},
      {R"({"evt": "service_status", "service": "scanner", "status": "crashed"})", s5.c_str(), false},
      {R"({"evt": "service_status", "service": "watcher"})", nullptr, true},
      {R"({"evt": "service_status", "service": "watcher", "status": "crashed"})", nullptr, false},
      {R"({"evt": "service_status", "service": "watcher", "status": null})", nullptr, true},
      {R"({"evt": "status", "state": "stopped"})", nullptr, true},
      {R"({"evt": "status", "source": "watcher", "state": "stopped"})", nullptr, false},
      {R"({"evt": "status", "source": "watcher"})", nullptr, true},
      {R"({"evt": "status", "source": "scanner", "state": "stopped"})", nullptr, true},
      {R"({"evt": null, "cmd": "status", "source": "watcher", "state": "stopped"})", nullptr, false},
      {R"({"evt": "process_metrics", "api": 5, "scanner": {"ram_mb": 10.5}, "server": {"ram_mb": 1.0}})", nullptr, false,
       R"({"scanner": {"ram_mb": 10.5}})"},
      {R"({"evt": "process_metrics", "watcher": {"cpu_pct": 0.0}, "scanner": {"ram_mb": 11.0}, "api": {"a": 1}})", nullptr,
       false, R"({"scanner": {"ram_mb": 11.0}, "api": {"a": 1}, "watcher": {"cpu_pct": 0.0}})"},
      {R"({"evt": "process_metrics"})", nullptr, false, R"({"scanner": {"ram_mb": 11.0}, "api": {"a": 1}, "watcher": {"cpu_pct": 0.0}})"},
      {R"({"evt": "supervisor_status"})", nullptr, false, nullptr, "{}"},
      {R"({"evt": "supervisor_status", "processes": {"scanner": {"pid": 1}, "watcher": {"pid": 2}}})", nullptr, false,
       nullptr, R"({"scanner": {"pid": 1}, "watcher": {"pid": 2}})"},
      {R"({"evt": "supervisor_status", "processes": {"watcher": "gone", "api": {"pid": 3}}})", nullptr, false, nullptr,
       R"({"scanner": {"pid": 1}, "watcher": "gone", "api": {"pid": 3}})"},
      {R"({"evt": "config_changed", "processed": 1})", nullptr, false},
      {R"({"evt": "heartbeat", "processed": 1})", nullptr, false},
      {R"({"cmd": "shutdown", "processed": 1})", nullptr, false},
      {R"({"evt": "Progress", "processed": 1})", nullptr, false},
      {R"({"evt": 7, "cmd": "progress", "processed": 1})", nullptr, false},
      {R"({"evt": ["progress"], "processed": 1})", nullptr, false},
      {R"({"processed": 1})", nullptr, false},
      {R"({})", nullptr, false},
  };
  // The expected values carry over from row to row, so moving or inserting a row changes what the
  // later ones must state.
  std::string expected_scan = kInitialScanState;
  std::string expected_metrics = "{}", expected_status = "{}";
  for (const auto& c : cases) {
    br::handle_supervisor_event(core::parse_json(c.msg));
    if (c.scan_state) expected_scan = c.scan_state;
    if (c.metrics) expected_metrics = c.metrics;
    if (c.status) expected_status = c.status;
    EXPECT_EQ(scan_state(), expected_scan) << c.msg;
    EXPECT_EQ(br::is_watcher_running(), *c.watcher_running) << c.msg;
    // Metrics merge per process. The value 5 for api and the name server are skipped, and new
    // names are added in the bridge's order: the message lists watcher before api, yet api comes
    // first in the map.
    EXPECT_EQ(core::dumps_frame(br::get_process_metrics()), expected_metrics) << c.msg;
    // Status merges per process as well, but takes values that are not objects, such as "gone". A
    // message without processes leaves the map as it is.
    EXPECT_EQ(core::dumps_frame(br::get_supervisor_status()), expected_status) << c.msg;
  }
  // Only the log message reached a buffer: with its defaults, on the scanner channel.
  EXPECT_EQ(log_lines("scanner"), std::vector<std::string>{R"(1 "info" )"});
}

TEST(Events, LogMessagesTheirDefaultsAndTheirErrors) {
  // A missing level becomes "info", while an explicit null stays null. The channel is looked at
  // before the text, so the number 5 as msg is harmless on an unknown channel but an error on a
  // real one. Channel names are case-sensitive.
  const char* msgs[] = {
      R"({"evt": "log"})",
      R"({"evt": "log", "channel": "watcher", "msg": "  Datei geloescht: Würfel.stl"})",
      R"({"evt": "log", "channel": "api", "msg": "m", "level": {"n": 1}})",
      R"({"evt": "log", "channel": "api", "msg": "n", "level": null})",
      R"({"evt": "log", "channel": "other", "msg": 5})",   // not a channel: nothing, no error
      R"({"evt": "log", "channel": 5, "msg": "x"})",       // nor is a number
      R"({"evt": "log", "channel": "Scanner", "msg": "x"})",
  };
  for (const char* m : msgs) br::handle_supervisor_event(core::parse_json(m));
  // A message that is not text is an error, after its id was taken.
  EXPECT_THROW(br::handle_supervisor_event(core::parse_json(R"({"evt": "log", "channel": "api", "msg": 5})")),
               core::TypeError);
  EXPECT_THROW(br::handle_supervisor_event(core::parse_json(R"({"evt": "log", "channel": "api", "msg": null})")),
               core::TypeError);
  br::handle_supervisor_event(core::parse_json(R"({"evt": "log", "channel": "api", "msg": "after"})"));
  EXPECT_EQ(log_lines("scanner"), std::vector<std::string>{R"(1 "info" )"});
  // Leading blanks of a message are kept.
  EXPECT_EQ(log_lines("watcher"), std::vector<std::string>{R"(1 "info"   Datei geloescht: Würfel.stl)"});
  // Ids 1 and 2 are the two stored entries, 3 and 4 were used up by the two failed messages, so
  // "after" gets 5. A reader of the log must expect such gaps.
  EXPECT_EQ(log_lines("api"), (std::vector<std::string>{R"(1 {"n": 1} m)", "2 null n", R"(5 "info" after)"}));
  EXPECT_TRUE(log_lines("server").empty());
}

// A message that is not an object, and a processes value that is a list, both raise TypeError and
// leave the status map and the scan record at their initial values.
TEST(Events, ErrorsReachTheCallerWithEarlierChangesKept) {
  EXPECT_THROW(br::handle_supervisor_event(Json::array()), core::TypeError);
  EXPECT_THROW(br::handle_supervisor_event(core::parse_json(R"({"evt": "supervisor_status", "processes": ["a"]})")),
               core::TypeError);
  EXPECT_EQ(br::get_supervisor_status(), Json::object());
  EXPECT_THROW(br::update_scan_state(Json::array()), core::TypeError);
  EXPECT_EQ(scan_state(), kInitialScanState);
}

TEST(Events, CopiesDoNotSeeLaterChanges) {
  br::handle_supervisor_event(core::parse_json(R"({"evt": "progress", "queue": ["/a"]})"));
  br::handle_supervisor_event(core::parse_json(R"({"evt": "process_metrics", "api": {"ram_mb": 1.0}})"));
  br::handle_supervisor_event(core::parse_json(R"({"evt": "supervisor_status", "processes": {"api": {"pid": 1}}})"));
  Json scan = br::get_scan_progress(), metrics = br::get_process_metrics(), status = br::get_supervisor_status();
  // Changes an array nested inside the copy; a copy of the top level alone would let this reach
  // the bridge's own record.
  scan["queue"].push_back("/mine");  // the caller may change its copy
  br::update_scan_state(core::parse_json(R"({"queue": ["/b"], "new": 1})"));
  br::handle_supervisor_event(core::parse_json(R"({"evt": "process_metrics", "api": {"ram_mb": 2.0}})"));
  br::handle_supervisor_event(core::parse_json(R"({"evt": "supervisor_status", "processes": {"api": {"pid": 2}}})"));
  // The copy has the caller's own entry and not the later "/b".
  EXPECT_EQ(scan["queue"], core::parse_json(R"(["/a", "/mine"])"));
  EXPECT_FALSE(scan.contains("new"));
  EXPECT_EQ(metrics, core::parse_json(R"({"api": {"ram_mb": 1.0}})"));
  EXPECT_EQ(status, core::parse_json(R"({"api": {"pid": 1}})"));
  // An update replaces the whole queue instead of appending to it, and "/mine" never got into the
  // bridge's state.
  EXPECT_EQ(br::get_scan_progress()["queue"], core::parse_json(R"(["/b"])"));
  // The direct setter changes the same flag that the Watcher messages change.
  br::set_watcher_status(true);
  EXPECT_TRUE(br::is_watcher_running());
}

}  // namespace
