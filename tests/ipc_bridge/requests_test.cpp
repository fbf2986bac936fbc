// The requests the API process sends: each event's exact line on the connection's
// protocol stream, the results with and without a registered connection, the G-code
// folder settings through routes.browse, and the stand-alone path locks.
#include <functional>

#include "core/outside/outside.hpp"
#include "tests/config/config_fixture.hpp"
#include "tests/ipc_bridge/bridge_fixture.hpp"

namespace {

namespace br = core::ipc_bridge;
namespace out = core::outside;
using core::Json;

// One request and the exact text it must put on the stream. The comparison is on the whole line,
// so key order, spacing, unescaped non-ASCII letters and number forms such as 1.0 all count.
struct RequestCase {
  const char* what;
  std::function<bool()> call;  // returns the request's result (true for those without one)
  std::string line;
};

// The table is built on the first call and deliberately never deleted, so no destructor runs for
// it at program exit. Requests that return nothing use the comma operator to yield true. Some
// arguments are accepted but not sent: the second and third of start_scan, and all of those given
// to start_watcher, which sends the same line as notify_config_changed.
const std::vector<RequestCase>& request_cases() {
  static const auto& cases = *new std::vector<RequestCase>{
      {"start_scan", [] { return br::start_scan("/lib/Würfel", "/ignored.db", "/ignored"); },
       R"({"evt": "scan_request", "folder": "/lib/Würfel"})"},
      {"start_scan without folder", [] { return br::start_scan(); }, R"({"evt": "scan_request", "folder": ""})"},
      {"start_scan_all",
       [] {
         // Each item becomes one folder, in order. A record gives its path, an empty string if it
         // has none, or null if the path is null; "enabled": false does not leave it out. A string
         // stays as it is, and other values turn into Python-style text: 5 becomes "5", null
         // becomes "None" and ["x"] becomes "['x']".
         return br::start_scan_all(core::parse_json(R"([{"path": "/a", "name": "A", "enabled": false},)"
                                                    R"( {"name": "no path"}, "/plain", {"path": null}, 5, null, ["x"]])"));
       },
       R"({"evt": "scan_request", "folders": ["/a", "", "/plain", null, "5", "None", "['x']"]})"},
      {"start_scan_all empty", [] { return br::start_scan_all(Json::array()); },
       R"({"evt": "scan_request", "folders": []})"},
      {"cancel_scan all", [] { return br::cancel_scan(); }, R"({"evt": "cancel_scan", "folder": ""})"},
      {"cancel_scan one", [] { return br::cancel_scan("/lib"); }, R"({"evt": "cancel_scan", "folder": "/lib"})"},
      {"start_watcher", [] { return br::start_watcher(core::parse_json(R"(["/x"])"), "/db", "/t", 5); },
       R"({"evt": "config_changed"})"},
      {"stop_watcher", [] { return br::stop_watcher(); }, R"({"evt": "config_changed"})"},
      {"send_heartbeat", [] { return br::send_heartbeat(), true; }, R"({"evt": "heartbeat"})"},
      {"notify_config_changed", [] { return br::notify_config_changed(), true; }, R"({"evt": "config_changed"})"},
      {"lock_watcher_paths", [] { return br::lock_watcher_paths({"/lib/b.stl", "/lib/ä c.3mf", "/lib/b.stl"}), true; },
       R"({"evt": "watcher_lock_paths", "paths": ["/lib/b.stl", "/lib/ä c.3mf", "/lib/b.stl"]})"},
      {"lock_watcher_paths empty", [] { return br::lock_watcher_paths({}), true; },
       R"({"evt": "watcher_lock_paths", "paths": []})"},
      {"unlock_watcher_paths", [] { return br::unlock_watcher_paths({"/lib/b.stl"}), true; },
       R"({"evt": "watcher_unlock_paths", "paths": ["/lib/b.stl"]})"},
      {"_send_evt", [] { return br::_send_evt(core::parse_json(R"({"evt": "x", "n": 1.0, "cmd": "kept"})")); },
       R"({"evt": "x", "n": 1.0, "cmd": "kept"})"},
  };
  return cases;
}

TEST(Requests, EachEventIsOneFrameLineOnTheRegisteredConnection) {
  auto wire = bridgetest::connect();
  for (const auto& c : request_cases()) {
    EXPECT_TRUE(c.call()) << c.what;
    // Taking the lines must also empty the stream, or the second case would find two lines here.
    // The ASSERT on the count guards the access to lines[0].
    auto lines = wire.out->take_lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0], c.line) << c.what;
  }
}

// The bool results differ in meaning: the scan requests and _send_evt report whether a connection
// was registered, while start_watcher and stop_watcher return true either way.
TEST(Requests, WithoutAConnectionNothingIsWrittenAndScansReportFalse) {
  auto wire = bridgetest::make_wire();  // made but not registered
  EXPECT_FALSE(br::start_scan("/lib"));
  EXPECT_FALSE(br::start_scan_all(core::parse_json(R"(["/a"])")));
  EXPECT_FALSE(br::cancel_scan());
  EXPECT_FALSE(br::_send_evt(core::parse_json(R"({"evt": "x"})")));
  EXPECT_TRUE(br::start_watcher());
  EXPECT_TRUE(br::stop_watcher());
  br::send_heartbeat();
  br::notify_config_changed();
  EXPECT_EQ(wire.out->text(), "");

  // Registered, then unregistered again.
  br::set_parent_connection(wire.conn);
  EXPECT_TRUE(br::start_scan("/lib"));
  // Passing nullptr unregisters the connection, so of the three scans in this part of the test
  // only the middle one, made while it was registered, leaves a line.
  br::set_parent_connection(nullptr);
  EXPECT_FALSE(br::start_scan("/lib"));
  EXPECT_EQ(wire.out->lines(), std::vector<std::string>{R"({"evt": "scan_request", "folder": "/lib"})"});
}

TEST(Requests, ABrokenConnectionStillCountsAsHandedOver) {
  auto wire = bridgetest::connect();
  wire.out->set_broken(true);
  EXPECT_TRUE(br::start_scan("/lib"));
  // The failed write shows up in the connection's own state, not in the request's result. The
  // connection stays registered after that, so the next request returns true as well. A caller
  // must not read true as proof of delivery.
  EXPECT_FALSE(wire.conn->connected());
  EXPECT_TRUE(br::cancel_scan());
}

TEST(Requests, ErrorsOfTheRequestReachTheCallerAndSendNothing) {
  auto wire = bridgetest::connect();
  // The folders must come as a list: a bare string or null is refused with an error before
  // anything is written, rather than being treated as one folder or as none.
  EXPECT_THROW(br::start_scan_all(Json("/a")), core::TypeError);
  EXPECT_THROW(br::start_scan_all(Json()), core::TypeError);
  // A plain stream refuses text that is not UTF-8; the error is the caller's.
  auto strict = std::make_shared<core::FdTextStream>(2);
  core::set_stdout_object(strict);
  auto conn = std::make_shared<core::ipc::ParentConnection>();
  br::set_parent_connection(conn);
  // The byte 0xff can't occur in valid UTF-8, so encoding fails. Unlike a broken stream, this
  // leaves the connection connected, since the fault lies in the one message and later ones can
  // still go through.
  EXPECT_THROW(br::start_scan("/lib/\xff"), core::UnicodeEncodeError);
  EXPECT_TRUE(conn->connected());
  EXPECT_EQ(wire.out->text(), "");
}

// ---- G-code folder settings --------------------------------------------------------

struct GcodeFolders : ConfigTest {
  // Counts how often the default folders are asked for, which the sent line alone can't show: an
  // empty folder list looks the same whether the defaults were empty or never requested.
  int default_calls = 0;
  // Registers routes.browse with the given default folders (or the error they throw).
  void register_browse(std::function<Json()> defaults) {
    out::RoutesBrowse browse;
    // The callback owns a copy of defaults but holds only a pointer to the fixture, so it may be
    // called only while the fixture is alive.
    browse.get_gcode_default_folders = [this, defaults] {
      ++default_calls;
      return defaults();
    };
    out::register_module(browse);
  }
  // Only the pointer is captured and the text is parsed at each call, so json must outlive the
  // returned function. The string literals passed here do.
  static std::function<Json()> folders(const char* json) {
    return [json] { return core::parse_json(json); };
  }
};

TEST_F(GcodeFolders, SettingsAsConfiguredWithTheDefaultFoldersFirst) {
  // Folders are the defaults' paths followed by the configured ones, with duplicates kept:
  // defaults /d1 and /d2 with custom /custom and /d1 give four entries, /d1 twice. The enabled
  // value is sent as configured, so 0 stays 0 and "yes" stays "yes", and it is true when absent.
  // If it is false or 0, the list is empty, the defaults are not asked for and a null folder
  // setting does no harm.
  struct Case {
    const char* config;
    const char* defaults;
    const char* line;
    int default_calls;
  } cases[] = {
      {R"({"gcode_watch_folders": ["/custom", "/d1"]})", R"([{"path": "/d1", "label": "A"}, {"path": "/d2"}])",
       R"({"evt": "set_gcode_folders", "folders": ["/d1", "/d2", "/custom", "/d1"], "enabled": true})", 1},
      {R"({"gcode_watch_enabled": true})", R"([{"path": "/d1"}])",
       R"({"evt": "set_gcode_folders", "folders": ["/d1"], "enabled": true})", 1},
      {R"({"gcode_watch_enabled": false, "gcode_watch_folders": ["/custom"]})", R"([{"path": "/d1"}])",
       R"({"evt": "set_gcode_folders", "folders": [], "enabled": false})", 0},
      {R"({"gcode_watch_enabled": 0, "gcode_watch_folders": ["/custom"]})", R"([])",
       R"({"evt": "set_gcode_folders", "folders": [], "enabled": 0})", 0},
      {R"({"gcode_watch_enabled": "yes", "gcode_watch_folders": []})", R"([])",
       R"({"evt": "set_gcode_folders", "folders": [], "enabled": "yes"})", 1},
      {R"({"gcode_watch_enabled": false, "gcode_watch_folders": null})", R"([])",
       R"({"evt": "set_gcode_folders", "folders": [], "enabled": false})", 0},
  };
  auto wire = bridgetest::connect();
  for (const auto& c : cases) {
    write_config(c.config);
    // The settings are cached, so each rewritten file needs this call before the next request is
    // made.
    core::config::clear_config_cache();
    default_calls = 0;
    register_browse(folders(c.defaults));
    br::send_gcode_folders_config();
    EXPECT_EQ(wire.out->take_lines(), std::vector<std::string>{c.line}) << c.config;
    EXPECT_EQ(default_calls, c.default_calls) << c.config;
  }
}

TEST_F(GcodeFolders, FailuresReachTheCallerAndNothingIsSent) {
  auto wire = bridgetest::connect();
  write_config(R"({"gcode_watch_enabled": false})");
  // Required even while watching is off.
  try {
    br::send_gcode_folders_config();
    ADD_FAILURE();
  } catch (const core::ModuleNotFoundError& e) {
    EXPECT_STREQ(e.what(), "No module named 'routes'");
  }
  // The module is now there but its get_gcode_default_folders is not set, which is an error of its
  // own, again even with watching switched off.
  out::register_module(out::RoutesBrowse{});
  EXPECT_THROW(br::send_gcode_folders_config(), core::ImportError);

  // No enabled setting here, so watching is on and the defaults are really asked for in the cases
  // below.
  write_config(R"({"gcode_watch_folders": ["/c"]})");
  core::config::clear_config_cache();
  struct Case {
    std::function<Json()> defaults;
    const char* what;
  } cases[] = {
      {[]() -> Json { throw core::OsError(13, "/media"); }, "failing defaults"},
      {folders(R"([{"path": "/d1"}, {"label": "no path"}])"), "item without path"},
      {folders(R"(["/d1"])"), "item that is not a record"},
      {folders(R"({"path": "/d1"})"), "defaults that are not a list"},
  };
  // In the second case the first item is valid and the error comes only at the next one, so the
  // message must not go out with a partial list.
  for (const auto& c : cases) {
    register_browse(c.defaults);
    EXPECT_ANY_THROW(br::send_gcode_folders_config()) << c.what;
  }
  register_browse(folders(R"([{"label": "no path"}])"));
  EXPECT_THROW(br::send_gcode_folders_config(), core::KeyError);
  // A string in place of the folder list is an error, not a list of its characters. The defaults
  // are an empty list here, so the error can only come from the configured value.
  write_config(R"({"gcode_watch_folders": "/c"})");
  core::config::clear_config_cache();
  register_browse(folders("[]"));
  EXPECT_THROW(br::send_gcode_folders_config(), core::TypeError);
  // One check covers each failure above, since nothing has taken lines from the stream in between.
  EXPECT_EQ(wire.out->text(), "");
}

// No configuration is written here, and the single call to the defaults shows that watching counts
// as on without one. A missing connection does not cut the work short, so the module is used
// before the message is dropped.
TEST_F(GcodeFolders, WithoutAConnectionTheDefaultsAreStillAskedForButNothingIsSent) {
  auto wire = bridgetest::make_wire();
  register_browse(folders(R"([{"path": "/d1"}])"));
  br::send_gcode_folders_config();
  EXPECT_EQ(default_calls, 1);
  EXPECT_EQ(wire.out->text(), "");
}

// ---- stand-alone path locks ---------------------------------------------------------

std::shared_ptr<out::MovingPaths> register_moving_paths(out::MovingPaths::Kind kind) {
  // The module and the test share one record, so the test sees directly what locking and unlocking
  // do to it. The kind decides which container is used: expiries for a map, paths for a set, and
  // neither for other.
  auto record = std::make_shared<out::MovingPaths>();
  record->kind = kind;
  out::ScannerWatcher module;
  module._moving_paths = record;
  out::register_module(module);
  return record;
}

// With no connection registered, the lock goes straight into the record. The expiry is the clock
// plus 30 seconds: 1000.25 gives 1030.25 for both paths, and locking /a again at 1010 moves it to
// 1040. The entry /other, with expiry 5, is long past but stays, so neither call purges what it
// was not given. Unlocking the unknown /never does nothing.
TEST(StandAloneLocks, AMapGetsOneExpiryPerCallAndLosesUnlockedPaths) {
  double now = 1000.25;
  br::set_wall_clock([&] { return now; });
  auto record = register_moving_paths(out::MovingPaths::Kind::map);
  record->expiries["/other"] = 5;
  br::lock_watcher_paths({"/a", "/b"});
  EXPECT_EQ(record->expiries, (std::map<std::string, double>{{"/a", 1030.25}, {"/b", 1030.25}, {"/other", 5}}));
  now = 1010;
  br::lock_watcher_paths({"/a"});
  br::unlock_watcher_paths({"/b", "/never"});
  EXPECT_EQ(record->expiries, (std::map<std::string, double>{{"/a", 1040}, {"/other", 5}}));
  EXPECT_TRUE(record->paths.empty());
}

TEST(StandAloneLocks, ASetGainsAndLosesPathsAndOtherKindsAreLeftAlone) {
  auto record = register_moving_paths(out::MovingPaths::Kind::set);
  br::lock_watcher_paths({"/a", "/b"});
  // A set has no expiry, so a path stays in it until it is unlocked.
  br::unlock_watcher_paths({"/a", "/never"});
  EXPECT_EQ(record->paths, (std::set<std::string>{"/b"}));
  EXPECT_TRUE(record->expiries.empty());

  auto other = register_moving_paths(out::MovingPaths::Kind::other);
  br::lock_watcher_paths({"/a"});
  br::unlock_watcher_paths({"/b"});
  EXPECT_TRUE(other->paths.empty());
  EXPECT_TRUE(other->expiries.empty());
}

TEST(StandAloneLocks, NoModuleOrNoRecordIsNoErrorAndAConnectionTakesPrecedence) {
  EXPECT_NO_THROW(br::lock_watcher_paths({"/a"}));  // nothing registered at all
  out::register_module(out::ScannerWatcher{});      // the module without its record
  EXPECT_NO_THROW(br::lock_watcher_paths({"/a"}));
  EXPECT_NO_THROW(br::unlock_watcher_paths({"/a"}));

  // This record would accept the lock, as the map test shows. It stays empty only because a
  // registered connection gets the request instead, so a path is never locked in both places by
  // one call.
  auto record = register_moving_paths(out::MovingPaths::Kind::map);
  auto wire = bridgetest::connect();
  br::lock_watcher_paths({"/a"});
  EXPECT_TRUE(record->expiries.empty());
  EXPECT_EQ(wire.out->lines(), std::vector<std::string>{R"({"evt": "watcher_lock_paths", "paths": ["/a"]})"});
}

}  // namespace
