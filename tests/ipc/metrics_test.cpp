// Process metrics: the system's rounding, reading /proc, and a real child's figures.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ipc/metrics.hpp"
#include "core/util/errors.hpp"
#include "tests/ipc/ipc_test_util.hpp"
#include "tests/support/test_support.hpp"

namespace {

using core::ipc::detail::CpuSample;
using core::ipc::detail::metrics_linux_from;

// Checks rounding to one decimal, then the reading of /proc text, then figures taken from live
// processes. The table tests hand metrics_linux_from the file contents, the clock and the tick
// rate as arguments, so the only state carried between two readings is the CpuSample it gets by
// reference. The last test goes the whole way: a renamed child burns CPU on command and reports
// its own figures as JSON.
TEST(Metrics, RoundsTheExactBinaryValueHalfToEven) {
  const std::vector<std::pair<double, double>> cases = {
      {0.25, 0.2},  {0.35, 0.3},  {0.45, 0.5},       {153.45, 153.4}, {0.0, 0.0},  {0.09765625, 0.1},
      {12.0, 12.0}, {0.05, 0.1},  {0.15, 0.1},       {-0.25, -0.2},   {99.95, 100.0}, {1e300, 1e300},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::ipc::round1(in), out) << in;
}

// A stat line whose command name holds blanks and parentheses; utime 300, stime 50.
const std::string kStat =
    "4242 (q) (x y) S 1 4242 4242 0 -1 4194560 1234 0 0 0 300 50 0 0 30 10 4 0 123456 12345678 2500 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
// 100 kB divided by 1024 gives the 0.09765625 MB expected below; metrics_linux_from returns it
// unrounded.
const std::string kStatus = "Name:\tq) (x y\nVmPeak:\t  9000 kB\nVmRSS:\t     100 kB\nThreads:\t4\n";

TEST(Metrics, ReadsTheProcFiles) {
  struct Case {
    const char* what;
    std::optional<std::string> status, stat;
    double now;
    long hz;
    std::optional<CpuSample> prev;
    double ram, cpu;
    std::optional<CpuSample> prev_after;
  };
  const CpuSample before{300, 8.0};  // 50 ticks less, two seconds earlier
  // 300 + 50 ticks make a total of 350. Against the earlier 300 that is 50 ticks, 0.5 s at 100 per
  // second, and over 2 s of clock 25 percent. An unusable stat text or tick rate keeps the old
  // sample, while a clock that stands still stores the new one.
  const std::vector<Case> cases = {
      {"first reading", kStatus, kStat, 10.0, 100, std::nullopt, 0.09765625, 0.0, CpuSample{350, 10.0}},
      {"50 ticks in 2 s", kStatus, kStat, 10.0, 100, before, 0.09765625, 25.0, CpuSample{350, 10.0}},
      {"no clock progress", kStatus, kStat, 8.0, 100, before, 0.09765625, 0.0, CpuSample{350, 8.0}},
      {"no VmRSS line", "Name:\tq\n", kStat, 10.0, 100, before, 0.0, 25.0, CpuSample{350, 10.0}},
      {"VmRSS not a number", "VmRSS:\tlots kB\n", kStat, 10.0, 100, before, 0.0, 25.0, CpuSample{350, 10.0}},
      {"status unreadable", std::nullopt, kStat, 10.0, 100, before, 0.0, 25.0, CpuSample{350, 10.0}},
      {"stat unreadable", kStatus, std::nullopt, 10.0, 100, before, 0.09765625, 0.0, before},
      {"stat cut short", kStatus, "4242 (q) S 1 2 3\n", 10.0, 100, before, 0.09765625, 0.0, before},
      {"ticks not numbers", kStatus, "1 (q) S 1 1 1 0 -1 0 0 0 0 0 x y 0\n", 10.0, 100, before, 0.09765625, 0.0,
       before},
      {"tick query failed", kStatus, kStat, 10.0, -1, before, 0.09765625, 0.0, before},
  };
  for (const auto& c : cases) {
    // The call updates the sample in place, so each row works on its own copy of the const table's
    // value.
    std::optional<CpuSample> prev = c.prev;
    auto [ram, cpu] = metrics_linux_from(c.status, c.stat, c.now, c.hz, prev);
    EXPECT_EQ(ram, c.ram) << c.what;
    EXPECT_EQ(cpu, c.cpu) << c.what;
    // Stops here on a mismatch, because the block below reads both optionals.
    ASSERT_EQ(prev.has_value(), c.prev_after.has_value()) << c.what;
    if (prev) {
      EXPECT_EQ(prev->total, c.prev_after->total) << c.what;
      EXPECT_EQ(prev->time, c.prev_after->time) << c.what;
    }
  }
}

// A VmRSS line with no value at all throws, unlike "lots kB", which reads as 0. A tick rate of 0
// throws too, unlike -1.
TEST(Metrics, FailuresThatLoseBothFigures) {
  const CpuSample before{300, 8.0};
  std::optional<CpuSample> prev = before;
  EXPECT_THROW(metrics_linux_from("VmRSS:\n", kStat, 10.0, 100, prev), core::ValueError);
  EXPECT_THROW(metrics_linux_from(kStatus, kStat, 10.0, 0, prev), core::ValueError);
  ASSERT_TRUE(prev);
  // Still 300 and not 350: a failed reading must not advance the sample.
  EXPECT_EQ(prev->total, 300);
}

TEST(Metrics, OwnProcessFiguresAreRounded) {
  auto [ram, cpu] = core::ipc::_get_process_metrics();
  EXPECT_GT(ram, 0.0);
  EXPECT_EQ(cpu, 0.0);  // the first CPU reading of the process
  // Rounding a second time changes nothing only if the figure was already rounded.
  EXPECT_EQ(core::ipc::round1(ram), ram);
}

TEST(Metrics, ChildWithParenthesesInItsNameMeasuresItsCpu) {
  qmtest::TempDir tmp;
  auto copy = qmtest::copy_program(ipctest::child_program(), tmp.path());
  // The kernel puts this name between parentheses in stat, so splitting at the first ")" or at
  // blanks would shift the fields.
  auto odd = tmp / "m) (q x";
  std::filesystem::rename(copy, odd);
  qmtest::RunOptions opts;
  opts.input = R"({"cmd": "busy", "cpu_seconds": 0.3})" "\n";
  auto r = qmtest::run_program({odd.string(), "driver"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  auto msg = core::parse_json(r.out);
  EXPECT_EQ(msg["evt"], "measured");
  EXPECT_GT(msg["ram_mb"].get<double>(), 0.0);
  // 0.3 s of CPU time in at most a few seconds of wall time.
  EXPECT_GT(msg["cpu_pct"].get<double>(), 1.0) << r.out;
}

}  // namespace
