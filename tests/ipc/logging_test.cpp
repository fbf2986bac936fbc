// The logging facility and the child's logging set-up: the two formats byte for byte,
// levels, and where a real child program writes its log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/ipc/ipc.hpp"
#include "core/ipc/logging.hpp"
#include "core/util/errors.hpp"
#include "tests/ipc/ipc_test_util.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace lg = core::logging;
namespace fs = std::filesystem;
using qmtest::lines_of;

// Formats fixed records, logs through the loggers of the test process, and starts the driver child
// to see what its log set-up leaves on stderr and in driver.log. The in-process tests work on
// process-wide loggers, so levels and handlers set there stay in force afterwards. The child tests
// go through run_logging_child, which takes the program, working folder and data directory
// separately, so that a test can tell which of them decides where the log goes. This record
// carries details and a time with a fraction, which the format test relies on.
const lg::Record kFailure{"ipc", lg::Level::ERROR, "on_command callback error", "ValueError: boom", 1709647629.75};

TEST(LogFormat, TheTwoFormatsOfAChildProcess) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The time zone is fixed above, so the time stamp does not depend on the machine: 1709647629.75
  // is 14:07:09 UTC and 15:07:09 in Berlin in March.
  lg::Formatter file("%(asctime)s [%(name)s] %(levelname)s: %(message)s", "%Y-%m-%d %H:%M:%S");
  lg::Formatter err("[%(name)s] %(message)s");
  // The details follow on a line of their own, although neither format mentions them.
  EXPECT_EQ(file.format(kFailure), "2024-03-05 15:07:09 [ipc] ERROR: on_command callback error\nValueError: boom");
  EXPECT_EQ(err.format(kFailure), "[ipc] on_command callback error\nValueError: boom");
  lg::Record info{"watcher", lg::Level::INFO, "100% done", "", 1709647629.75};
  EXPECT_EQ(file.format(info), "2024-03-05 15:07:09 [watcher] INFO: 100% done");
  // Without a date format the milliseconds are added after a comma, so .75 becomes ",750". A
  // doubled percent sign gives a single one, while the one in "100% done" above passes through as
  // plain text.
  EXPECT_EQ(lg::Formatter("%(asctime)s %% %(levelname)s").format(info), "2024-03-05 15:07:09,750 % INFO");
  // An unsupported field is refused when the formatter is built, not when the first record
  // arrives.
  EXPECT_THROW(lg::Formatter("%(process)d"), core::ValueError);
  EXPECT_THROW(lg::Formatter("%(lineno)s"), core::ValueError);
}

TEST(Logger, NamedLoggersUseTheRootLevelAndHandlers) {
  auto logs = ipctest::record_logs();
  lg::Logger& ipc = lg::get_logger("ipc");
  EXPECT_EQ(&ipc, &core::ipc::_logger());
  EXPECT_EQ(&lg::get_logger(""), &lg::root_logger());
  ipc.debug("dropped");
  ipc.info("passes");
  // Its own level takes precedence over the root's INFO. The record still reaches the root's
  // handler, so the root level is not applied a second time on the way.
  lg::get_logger("chatty").set_level(lg::Level::DEBUG);
  lg::get_logger("chatty").debug("own level");
  lg::root_logger().warning("from root");
  EXPECT_EQ(logs->lines(), (std::vector<std::string>{"INFO passes", "DEBUG own level", "WARNING from root"}));
}

// With no handler on the root logger, warnings and errors go to stderr as bare text without level
// or name, and the info line is dropped.
TEST(Logger, WithoutHandlersOnlyWarningsReachStderr) {
  qmtest::CaptureFd err(2);
  core::ipc::_logger().info("quiet");
  core::ipc::_logger().warning("[api] send failed: process not running");
  core::ipc::_logger().exception("on_message", core::KeyError("'x'"));
  EXPECT_EQ(err.take(), "[api] send failed: process not running\non_message\nKeyError: 'x'\n");
}

// Runs the driver child with logging set up by `flags`, performing `commands`.
qmtest::RunResult run_logging_child(const std::string& program, const std::vector<std::string>& flags,
                                    const std::vector<std::string>& commands, const fs::path& cwd,
                                    const fs::path& data_dir) {
  std::vector<std::string> argv{program, "driver"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  qmtest::RunOptions opts;
  for (const auto& c : commands) opts.input += c + "\n";
  opts.cwd = cwd;
  opts.env["QUILLMESH_DATA_DIR"] = data_dir.string();
  return qmtest::run_program(argv, opts);
}

// Level 20 passes at INFO and level 10 does not. The third command throws, and the connection logs
// that itself, so one run writes three lines to the file: INFO, ERROR and the error's details.
const std::vector<std::string> kLogCommands = {
    R"({"cmd": "log", "logger": "ipc", "level": 20, "text": "[watcher] spawned pid=7"})",
    R"({"cmd": "log", "logger": "ipc", "level": 10, "text": "not at INFO"})",
    R"({"cmd": "fail", "text": "boom"})",
};

// Matches only the first line of a record; the details line has no time stamp.
const std::regex kFileLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ipc\] (INFO|ERROR): .*)");

TEST(ChildLogging, LogsBesideTheRealExecutableWhateverTheDataDirectory) {
  qmtest::TempDir tmp;
  fs::create_directories(tmp / "bin");
  fs::create_directories(tmp / "cwd");
  fs::create_directories(tmp / "links");
  fs::path real = qmtest::copy_program(ipctest::child_program(), tmp / "bin");
  fs::path link = tmp / "links" / "child";
  fs::create_symlink(real, link);

  for (int run = 0; run < 2; ++run) {
    // Started through the link, so the folder of the link and the folder of the real program give
    // different answers to where the log belongs.
    auto r = run_logging_child(link.string(), {"--log"}, kLogCommands, tmp / "cwd", tmp / "elsewhere");
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading line end ties the match to the start of a line. The child prints its pid line
    // first, so there is one to find.
    EXPECT_NE(r.err.find("\n[ipc] [watcher] spawned pid=7\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n[ipc] on_command callback error\nValueError: boom\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not at INFO"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  EXPECT_FALSE(fs::exists(tmp / "cwd" / "data"));
  EXPECT_FALSE(fs::exists(tmp / "links" / "data"));
  // The second run appended to the first one's file.
  auto lines = lines_of(qmtest::read_file(tmp / "bin" / "data" / "driver.log"));
  // Two runs of three lines each; the loop takes one run per step.
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    EXPECT_TRUE(std::regex_match(lines[i], kFileLine)) << lines[i];
    // The time stamp is 19 characters and a space follows, so the fixed part starts at 20.
    EXPECT_EQ(lines[i].substr(20), "[ipc] INFO: [watcher] spawned pid=7");
    EXPECT_EQ(lines[i + 1].substr(20), "[ipc] ERROR: on_command callback error");
    EXPECT_EQ(lines[i + 2], "ValueError: boom");
  }
}

TEST(ChildLogging, ASecondSetUpDoublesEveryLine) {
  qmtest::TempDir tmp;
  // Neither level exists yet, so the set-up has to create the parent folder as well.
  fs::path dir = tmp / "a" / "b";
  auto r = run_logging_child(ipctest::child_program(), {"--log-dir", dir.string(), "--log-dir", dir.string()},
                             {kLogCommands[0]}, tmp.path(), tmp / "data");
  ASSERT_EQ(r.status, 0) << r.err;
  auto err = lines_of(r.err);
  // Each set-up adds its own handlers, so a single command shows up twice on stderr and twice in
  // the file.
  EXPECT_EQ(std::count(err.begin(), err.end(), "[ipc] [watcher] spawned pid=7"), 2) << r.err;
  EXPECT_EQ(lines_of(qmtest::read_file(dir / "driver.log")).size(), 2u);
}

TEST(ChildLogging, AFolderThatCannotBeMadeIsAnError) {
  qmtest::TempDir tmp;
  // A regular file occupies the name where the log folder is wanted.
  qmtest::write_file(tmp / "file", "");
  auto r = run_logging_child(ipctest::child_program(), {"--log-dir", (tmp / "file").string()}, {}, tmp.path(),
                             tmp / "data");
  EXPECT_EQ(r.status, 1);
  // The set-up fails before the driver prints its pid, so the description written by main is all
  // there is on stderr.
  EXPECT_EQ(r.err, "FileExistsError: [Errno 17] File exists: '" + (tmp / "file").string() + "'\n");
}

}  // namespace
