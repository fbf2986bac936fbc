// Slicer detection (its thread body), the debug flag and the first-run drive pre-scan,
// with fakes of the server's route modules.
#include <sys/stat.h>

#include "tests/startup/startup_fixture.hpp"

namespace {

using core::startup::_detect;
using sttest::Json;

// Each test registers fake route modules, writes a configuration, runs a start-up routine directly
// on the test thread and then checks its standard error, the stored record or the exception.
struct FirstRun : sttest::StartupTest {
  int detect_calls = 0;
  // Registers a fake detection that counts its calls in the fixture and returns `list`. Both
  // arguments are captured by value, so they outlive this call. The count is not reset here, so it
  // adds up over repeated registrations within a test.
  void detection_returns(Json list, std::function<void()> meanwhile = {}) {
    core::outside::RoutesSlicers m;
    m.detect_all_slicers = [this, list, meanwhile] {
      ++detect_calls;
      // Runs inside the detection, so its effects land after `_detect` has looked at the
      // configuration and before it stores the result.
      if (meanwhile) meanwhile();
      return list;
    };
    core::outside::register_module(m);
  }
  // The two records carry different extra keys, so a routine that copied only known fields would
  // change them and fail the comparison.
  static Json two_slicers() {
    return Json::array({Json::object({{"name", "A"}, {"path", "/opt/a"}, {"version", "2.7"}}),
                        Json::object({{"name", "B"}, {"path", "/opt/b"}, {"flags", Json::array({1})}})});
  }
};

TEST_F(FirstRun, ListedSlicersSkipTheDetection) {
  detection_returns(two_slicers());
  write_config(Json::object({{"slicers", Json::array({Json::object({{"name", "Alt"}})})}}));
  const std::string before = qmtest::read_file(config_path());
  EXPECT_EQ(stderr_lines(_detect), std::vector<std::string>{});
  EXPECT_EQ(detect_calls, 0);
  // Comparing the file's text rather than parsed values also catches a save that merely reformats
  // the record.
  EXPECT_EQ(qmtest::read_file(config_path()), before);
}

TEST_F(FirstRun, DetectedSlicersAreStoredWhole) {
  // A missing key, a null and an empty list all count as no slicers and lead to a detection. The
  // extra "x" must survive the save.
  for (Json initial : {Json::object(), Json::object({{"slicers", nullptr}, {"x", 1}}),
                       Json::object({{"x", 1}, {"slicers", Json::array()}})}) {
    write_config(initial);
    detection_returns(two_slicers());
    EXPECT_EQ(stderr_lines(_detect), std::vector<std::string>{"  Slicer: 2 erkannt: A, B"}) << initial.dump();
    Json expected = initial;
    expected["slicers"] = two_slicers();
    EXPECT_EQ(read_config().dump(), expected.dump());
  }
  // No configuration file at all: the default record is written with the list.
  std::filesystem::remove(config_path());
  // The file was removed without going through the config module, so a cached record could
  // otherwise still be served.
  core::config::clear_config_cache();
  stderr_lines(_detect);
  EXPECT_EQ(read_config()["slicers"], two_slicers());
  // None of the records written above has this key, so the value can only come from the defaults.
  EXPECT_EQ(read_config()["print_popup_minutes"], 5);
}

TEST_F(FirstRun, NoSlicerFoundSavesNothing) {
  detection_returns(Json::array());
  // The names are joined after the colon, so an empty list leaves the trailing space in the line.
  EXPECT_EQ(stderr_lines(_detect), std::vector<std::string>{"  Slicer: 0 erkannt: "});
  EXPECT_EQ(detect_calls, 1);
  EXPECT_FALSE(config_exists());
}

TEST_F(FirstRun, ListStoredMeanwhileIsKept) {
  const Json other = Json::array({Json::object({{"name", "X"}})});
  // Another thread of the process stores its own list while the detection runs.
  detection_returns(two_slicers(), [&] {
    // This runs on the thread that is executing `_detect`, and std::mutex is not recursive: the
    // detection must therefore be called without the update lock held.
    std::lock_guard<std::mutex> lk(core::config::config_update_lock());
    Json cfg = core::config::load_config();
    cfg["slicers"] = other;
    core::config::save_config(cfg);
  });
  // The line reports what was detected, even though the list stored in the meantime wins and the
  // detected one is dropped.
  EXPECT_EQ(stderr_lines(_detect), std::vector<std::string>{"  Slicer: 2 erkannt: A, B"});
  EXPECT_EQ(read_config()["slicers"], other);
}

// The cases go step by step through the lookup and the call: no module at all, only a sibling
// module, a module with an empty operation, an operation that throws, and a result of the wrong
// type. Each ends as one line on standard error, with no exception leaving `_detect` and no file
// written.
TEST_F(FirstRun, DetectionFailuresAreReported) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string message;
  } cases[] = {
      {"no routes package", [] {}, "No module named 'routes'"},
      {"routes without slicers",
       [] { core::outside::register_module(core::outside::RoutesBrowse{}); }, "No module named 'routes.slicers'"},
      {"module without the operation",
       [] { core::outside::register_module(core::outside::RoutesSlicers{}); },
       "cannot import name 'detect_all_slicers' from 'routes.slicers'"},
      {"detection raising",
       [] {
         core::outside::RoutesSlicers m;
         m.detect_all_slicers = []() -> Json { throw core::OsError(13, "/opt/slicer"); };
         core::outside::register_module(m);
       },
       "[Errno 13] Permission denied: '/opt/slicer'"},
      {"no list", [this] { detection_returns(Json("A")); }, "detect_all_slicers returned a 'str', not a list"},
  };
  for (const auto& c : cases) {
    // Drops the previous case's module, which would otherwise still answer in the cases that
    // expect it to be absent.
    core::outside::unregister_all();
    c.setup();
    EXPECT_EQ(stderr_lines(_detect), std::vector<std::string>{"  Slicer-Erkennung fehlgeschlagen: " + c.message})
        << c.what;
    EXPECT_FALSE(config_exists()) << c.what;
  }
}

// The list is saved before the names are joined for the message. With {"name": 3}, for instance,
// the record is stored as it is, and only then does the join fail on the integer.
TEST_F(FirstRun, RecordsWithoutANameAreStoredBeforeTheFailureLine) {
  struct Case {
    Json list;
    std::string message;
  } cases[] = {
      {Json::array({Json::object({{"name", "A"}}), Json::object({{"path", "/opt/b"}})}), "'name'"},
      {Json::array({Json::object({{"name", 3}})}), "sequence item 0: expected str instance, int found"},
      {Json::array({"PrusaSlicer"}), "'str' object is not subscriptable"},
  };
  for (const auto& c : cases) {
    // Empties the record again, since the list stored by the previous case would make `_detect`
    // skip the detection.
    write_config(Json::object());
    detection_returns(c.list);
    EXPECT_EQ(stderr_lines(_detect), std::vector<std::string>{"  Slicer-Erkennung fehlgeschlagen: " + c.message})
        << c.list.dump();
    EXPECT_EQ(read_config()["slicers"], c.list);
  }
}

TEST_F(FirstRun, UnreadableConfigurationIsReported) {
  detection_returns(two_slicers());
  // Valid JSON, but a list instead of an object, so reading succeeds and the first key lookup
  // fails. That lookup comes before the detection, hence the zero calls below.
  qmtest::write_file(config_path(), "[1]");
  core::config::clear_config_cache();
  EXPECT_EQ(stderr_lines(_detect),
            std::vector<std::string>{"  Slicer-Erkennung fehlgeschlagen: 'list' object has no attribute 'get'"});
  EXPECT_EQ(detect_calls, 0);
}

TEST_F(FirstRun, DebugFlagFollowsTheConfiguration) {
  struct Case {
    Json cfg;
    bool flag;
  } cases[] = {
      {Json::object(), false},
      {Json::object({{"debug_enabled", true}}), true},
      {Json::object({{"debug_enabled", false}}), false},
      {Json::object({{"debug_enabled", nullptr}}), false},
      {Json::object({{"debug_enabled", 1}}), true},
  };
  for (const auto& c : cases) {
    // Starts from the opposite value, so a routine that leaves the flag alone fails in every case.
    core::config::set_debug_enabled(!c.flag);
    write_config(c.cfg);
    core::startup::init_debug_flag();
    EXPECT_EQ(core::config::_debug_enabled(), c.flag) << c.cfg.dump();
  }
  // The byte 0xff never occurs in valid UTF-8, so decoding the file fails. Unlike `_detect`, this
  // routine lets the exception through to its caller.
  qmtest::write_file(config_path(), "{\"debug_enabled\": \"\xff\"}");
  core::config::clear_config_cache();
  EXPECT_THROW(core::startup::init_debug_flag(), core::UnicodeDecodeError);
}

TEST_F(FirstRun, DrivePrescanRunsOnceUntilSetUpIsComplete) {
  int calls = 0;
  core::outside::RoutesBrowse m;
  // Captures the counter by reference, so this one registration serves all cases and the loop only
  // has to reset the count.
  m.start_drive_prescan = [&] { ++calls; };
  core::outside::register_module(m);
  struct Case {
    Json cfg;
    int calls;
  } cases[] = {{Json::object({{"setup_complete", true}}), 0},
               {Json::object({{"setup_complete", false}}), 1},
               {Json::object(), 1},
               {Json::object({{"setup_complete", 0}}), 1}};
  // A missing flag and a 0 count as not set up, just like false, and each gives exactly one call.
  for (const auto& c : cases) {
    calls = 0;
    write_config(c.cfg);
    EXPECT_EQ(stderr_lines(core::startup::start_drive_prescan_if_needed), std::vector<std::string>{});
    EXPECT_EQ(calls, c.calls) << c.cfg.dump();
  }
}

// Nothing is caught or printed here: a missing module, an empty operation and an error from the
// pre-scan itself each arrive as their own exception type.
TEST_F(FirstRun, DrivePrescanErrorsReachTheCaller) {
  write_config(Json::object({{"setup_complete", false}}));
  EXPECT_THROW(core::startup::start_drive_prescan_if_needed(), core::ModuleNotFoundError);
  core::outside::register_module(core::outside::RoutesBrowse{});
  EXPECT_THROW(core::startup::start_drive_prescan_if_needed(), core::ImportError);
  core::outside::RoutesBrowse m;
  m.start_drive_prescan = [] { throw core::ValueError("kein Laufwerk"); };
  core::outside::register_module(m);
  EXPECT_THROW(core::startup::start_drive_prescan_if_needed(), core::ValueError);
  // Set up: the module is not even loaded.
  core::outside::unregister_all();
  write_config(Json::object({{"setup_complete", true}}));
  // With nothing registered, a lookup would throw as in the first check of this test, so the
  // absence of an exception shows that the flag is tested first.
  EXPECT_NO_THROW(core::startup::start_drive_prescan_if_needed());
}

}  // namespace
