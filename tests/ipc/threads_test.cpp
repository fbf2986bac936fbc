// The child side under threads: concurrent senders and the metrics reporter, seen on
// the real stdout of a child.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/util/json.hpp"
#include "tests/ipc/ipc_test_util.hpp"
#include "tests/support/test_support.hpp"

namespace {

using qmtest::lines_of;

// Starts the child program in driver mode, feeds it one JSON command per line and hands back its
// status, stdout and stderr. All commands are joined into one input before the start, so a test
// cannot react to output in between; sleep commands give the reporter thread time to write.
qmtest::RunResult run_driver(const std::vector<std::string>& commands) {
  qmtest::RunOptions opts;
  for (const auto& c : commands) opts.input += c + "\n";
  return qmtest::run_program({ipctest::child_program(), "driver"}, opts);
}

TEST(ConcurrentSend, EightThreadsWriteWholeLines) {
  // These must match the numbers in the command below: 8 * 200 = 1600 lines are expected.
  const int threads = 8, count = 200;
  // Lines larger than the stream's buffer and than a pipe's atomic write size.
  auto r = run_driver({R"({"cmd": "threads", "threads": 8, "count": 200, "pad": 5000})"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * count));
  // Lines of different threads may mix freely, but each thread's own seq values must arrive as 0,
  // 1, 2 and so on.
  std::vector<int> next(threads, 0);
  for (const auto& line : lines) {
    core::Json msg = core::parse_json(line);  // throws on a torn line
    int t = msg["thread"];
    EXPECT_EQ(msg["seq"].get<int>(), next[static_cast<std::size_t>(t)]++);
    EXPECT_EQ(msg["pad"].get<std::string>().size(), 5000u);
  }
}

// Exactly one digit after the point, no sign, and the key order and blanks of the frame are fixed.
const std::regex kMetricsLine(R"(\{"evt": "metrics", "ram_mb": \d+\.\d, "cpu_pct": \d+\.\d\})");

TEST(MetricsReporter, SendsRoundedFiguresWhileConnected) {
  auto r = run_driver({R"({"cmd": "metrics", "interval": 0.1})", R"({"cmd": "sleep", "seconds": 1.6})"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 1u) << r.err;
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kMetricsLine)) << line;
}

TEST(MetricsReporter, AnEndedConnectionGetsNothing) {
  // Metrics, close and sleep are steps of a single command. The reporter outlives the close by 1.5
  // s, many times its interval, and still no event may reach stdout.
  auto r = run_driver({R"({"cmd": "seq", "steps": [{"cmd": "metrics", "interval": 0.1}, {"cmd": "close"},)"
                       R"( {"cmd": "sleep", "seconds": 1.5}]})"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// The first event goes out before the thread sleeps, so one line is expected ahead of the error.
// The error ends only that thread: the child still exits with 0.
TEST(MetricsReporter, ANegativeIntervalEndsTheThreadAfterOneEvent) {
  auto r = run_driver({R"({"cmd": "metrics", "interval": -1})", R"({"cmd": "sleep", "seconds": 1.6})"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], kMetricsLine)) << lines[0];
  EXPECT_NE(r.err.find("Exception in thread metrics-reporter:\nValueError: sleep length must be non-negative\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
