// ChildProcess driving real child programs: spawn, reading, crash and back-off, stop
// with the group kill, restart, sending, and the faults of replaced children.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/ipc.hpp"
#include "core/util/errors.hpp"
#include "tests/ipc/ipc_test_util.hpp"
#include "tests/support/test_support.hpp"

namespace {

using core::Json;
using core::ipc::ChildProcess;
using ipctest::eventually;

// What the callbacks of one ChildProcess saw.
struct Seen {
  // Guards both vectors, because the callbacks fill them from the ChildProcess's threads while the
  // test thread polls.
  std::mutex mu;
  std::vector<Json> messages;
  std::vector<std::optional<int>> crashes;

  // The callback keeps a pointer to this object, so a Seen has to outlive the ChildProcess it is
  // given to. The tests declare it first for that reason.
  ChildProcess::MessageCallback on_message() {
    return [this](const std::string&, const Json& v) {
      std::lock_guard<std::mutex> lk(mu);
      messages.push_back(v);
    };
  }
  ChildProcess::CrashCallback on_crash() {
    return [this](const std::string&, std::optional<int> code) {
      std::lock_guard<std::mutex> lk(mu);
      crashes.push_back(code);
    };
  }
  // Returns a copy, so the caller can walk it without the lock while further messages arrive.
  std::vector<Json> msgs() {
    std::lock_guard<std::mutex> lk(mu);
    return messages;
  }
  std::vector<std::optional<int>> codes() {
    std::lock_guard<std::mutex> lk(mu);
    return crashes;
  }
  // The first message whose evt is `evt`, waiting for it.
  std::optional<Json> wait_evt(const std::string& evt) {
    std::optional<Json> found;
    // The result is not needed here: if the wait times out, found stays empty and the caller's
    // ASSERT fails.
    eventually([&] {
      for (const auto& m : msgs())
        if (m.is_object() && m.value("evt", "") == evt) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
};

// Puts the helper program in front, so the first argument a test passes selects the helper's
// behaviour.
std::vector<std::string> child(std::vector<std::string> args) {
  args.insert(args.begin(), ipctest::child_program());
  return args;
}

// A process that is gone, or a zombie left to whoever adopted it.
bool process_gone(int pid) {
  // Signal 0 delivers nothing and only tests for existence. ESRCH alone means gone; another error
  // such as EPERM means the process is there.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat;
  try {
    stat = qmtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    // The process can vanish between the kill test and this read, and that counts as gone.
    return true;
  }
  // The program name stands in parentheses and may itself contain one, so the last one is taken.
  // In "12 (a) b) Z 1" it is at index 8, and the state letter follows at 10.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Both members belong to the fixture and thus outlive the ChildProcess a test creates locally, so
// its callbacks stay valid through its destruction.
class ChildProcessTest : public ::testing::Test {
 protected:
  std::shared_ptr<ipctest::RecordingHandler> logs = ipctest::record_logs();
  Seen seen;
};

TEST_F(ChildProcessTest, SpawnsALeaderWithTheMarkerAndNothingElseInherited) {
  ::setenv("QUILLMESH_IPC_CHILD", "0", 1);
  int stray = ::dup(2);  // a descriptor without close-on-exec, which must not leak
  ChildProcess cp(child({"echo"}), "echo", seen.on_message(), seen.on_crash());
  EXPECT_FALSE(cp.is_alive());
  EXPECT_FALSE(cp.pid());
  EXPECT_FALSE(cp.send({{"cmd", "env"}}));
  EXPECT_EQ(logs->matching("WARNING"), (std::vector<std::string>{"WARNING [echo] send failed: process not running"}));

  cp.start();
  cp.start();  // already running: nothing happens
  ASSERT_TRUE(cp.pid());
  EXPECT_TRUE(cp.is_alive());
  EXPECT_EQ(logs->matching("INFO [echo] spawned"),
            (std::vector<std::string>{"INFO [echo] spawned pid=" + std::to_string(*cp.pid())}));
  ASSERT_TRUE(seen.wait_evt("ready"));
  ASSERT_TRUE(cp.send({{"cmd", "env"}}));
  auto env = seen.wait_evt("env");
  ASSERT_TRUE(env);
  // The test's own environment holds "0", so a "1" shows that spawning overwrites an inherited
  // marker.
  EXPECT_EQ((*env)["value"], "1");
  EXPECT_EQ((*env)["pid"], *cp.pid());
  // A group id equal to the pid makes the child a group leader, without which the kill of the
  // whole group could not reach its descendants.
  EXPECT_EQ((*env)["pgid"], *cp.pid());
  EXPECT_EQ((*env)["fds"], Json::array({0, 1, 2}));
  // An ignored SIGPIPE would survive exec, so the child must be given the default action back.
  EXPECT_EQ((*env)["sigpipe_default"], true);
  ::close(stray);

  cp.stop();
  EXPECT_EQ(logs->count("INFO [echo] stopped gracefully"), 1u);
  // What the child writes once the stop was asked for is dropped.
  for (const auto& m : seen.msgs()) EXPECT_NE(m.value("evt", ""), "bye");
  EXPECT_FALSE(cp.is_alive());
  EXPECT_TRUE(cp.pid());  // still the stopped child's id
  EXPECT_TRUE(cp.stop_requested());
  EXPECT_FALSE(cp.auto_restart());
}

TEST_F(ChildProcessTest, LinesBecomeValuesAndStderrIsLogged) {
  // One case per line: blank lines are skipped, any JSON value is accepted, a carriage return is
  // tolerated, and the last line counts although no newline ends it.
  std::string out = "\n   \n[1, 2]\n42\n{\"a\": \"ü\"}\r\n" + std::string(500, 'x') + "\n\"\xff\"\n{\"last\": true}";
  std::string err = "  ✓ Database initialized\n   \nplain \xff\n";
  ChildProcess cp(child({"emit", out, err, "0"}), "emit", seen.on_message(), seen.on_crash(), /*restart=*/false);
  cp.start();
  ASSERT_TRUE(eventually([&] { return seen.codes().size() == 1; }));
  // The invalid byte does not cost the line; it arrives as U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(seen.msgs(), (std::vector<Json>{Json::array({1, 2}), 42, {{"a", "ü"}}, "\xEF\xBF\xBD", {{"last", true}}}));
  // An exit nobody asked for goes to the crash callback even with code 0.
  EXPECT_EQ(seen.codes()[0], 0);
  // The rejected line has 500 characters, but the log quotes only the first 200.
  EXPECT_EQ(logs->matching("WARNING"), (std::vector<std::string>{"WARNING [emit] invalid JSON: " + std::string(200, 'x'),
                                                                "WARNING [emit] exited code=0"}));
  // Stderr is waited for separately, since its lines may be logged after the crash callback. The
  // line of blanks is dropped, which leaves two.
  ASSERT_TRUE(eventually([&] { return logs->count("INFO [emit:stderr]") == 2; }));
  EXPECT_EQ(logs->matching("INFO [emit:stderr]"),
            (std::vector<std::string>{"INFO [emit:stderr]   ✓ Database initialized", "INFO [emit:stderr] plain \xEF\xBF\xBD"}));
  EXPECT_EQ(logs->count("INFO [emit] restarting"), 0u);
}

TEST_F(ChildProcessTest, FailingCallbacksAreLoggedAndTheRestartStillFollows) {
  ChildProcess cp(
      child({"emit", "1\n2\n", "", "5"}), "cb",
      [](const std::string&, const Json& v) {
        // Only the first of the two messages throws. The single callback error expected below
        // shows that the second one was still handled.
        if (v == 1) throw core::ValueError("bad message");
      },
      [](const std::string&, std::optional<int>) { throw core::KeyError("'crash'"); });
  cp.start();
  ASSERT_TRUE(eventually([&] { return logs->count("INFO [cb] restarting in 1s...") == 1; }));
  // A stop during the pause: the back-off is doubled all the same and nothing spawns.
  cp.stop();
  EXPECT_EQ(logs->matching("ERROR"), (std::vector<std::string>{"ERROR [cb] on_message callback error\nValueError: bad message",
                                                              "ERROR [cb] on_crash callback error\nKeyError: 'crash'"}));
  // The delay goes from 1 to 2 once the pause is over, so this also marks the moment at which a
  // wrong spawn would follow.
  ASSERT_TRUE(eventually([&] { return cp.backoff() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(logs->count("INFO [cb] spawned"), 1u);
}

TEST_F(ChildProcessTest, CrashesRestartWithExponentialBackoff) {
  struct Case {
    int max_backoff;
    std::vector<std::string> delays;
  };
  // Each delay is the doubled previous one, cut to the maximum: with 2 this gives 1, 2, then
  // min(4, 2) = 2. The first delay is not cut, so a maximum of 0 gives 1, 0, 0.
  for (const Case& c : {Case{2, {"1", "2", "2"}}, Case{0, {"1", "0", "0"}}}) {
    // A fresh recorder for each case keeps the restart lines of the previous one out of the count.
    auto h = ipctest::record_logs();
    ChildProcess cp(child({"emit", "", "", "3"}), "crash", nullptr, nullptr, true, c.max_backoff);
    cp.start();
    ASSERT_TRUE(eventually([&] { return h->count("INFO [crash] restarting") >= 3; }));
    cp.stop();
    auto restarts = h->matching("INFO [crash] restarting");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(restarts[i], "INFO [crash] restarting in " + c.delays[i] + "s...");
    auto exits = h->matching("WARNING [crash] exited");
    ASSERT_GE(exits.size(), 3u);
    EXPECT_EQ(exits[0], "WARNING [crash] exited code=3");
    cp.reset_backoff();
    EXPECT_EQ(cp.backoff(), 1);
  }
}

TEST_F(ChildProcessTest, AKilledChildReportsTheSignal) {
  ChildProcess cp(child({"echo"}), "k", seen.on_message(), seen.on_crash(), /*restart=*/false);
  cp.start();
  ASSERT_TRUE(seen.wait_evt("ready"));
  ::kill(*cp.pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return seen.codes().size() == 1; }));
  // Death by a signal is reported as the negative signal number, and SIGKILL is 9.
  EXPECT_EQ(seen.codes()[0], -9);
  EXPECT_EQ(logs->count("WARNING [k] exited code=-9"), 1u);
}

TEST_F(ChildProcessTest, StopKillsAChildThatIgnoresShutdownWithItsGrandchild) {
  // With 0 the kill follows without any grace period. Both values must appear in the log without
  // decimals.
  for (double timeout : {1.0, 0.0}) {
    auto h = ipctest::record_logs();
    Seen s;
    ChildProcess cp(child({"stubborn"}), "stub", s.on_message());
    cp.start();
    auto g = s.wait_evt("grandchild");
    ASSERT_TRUE(g);
    int grandchild = (*g)["pid"];
    cp.stop(timeout);
    std::string secs = timeout == 1.0 ? "1" : "0";
    EXPECT_EQ(h->matching("WARNING [stub]"), (std::vector<std::string>{"WARNING [stub] kill after " + secs + "s timeout"}));
    EXPECT_FALSE(cp.is_alive());
    EXPECT_TRUE(process_gone(*cp.pid()));
    // The grandchild is not our child, so whoever adopted it reaps it in its own time. That is why
    // this waits and why a zombie counts as gone.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    // An end forced by stop was asked for and must not be logged as a crash.
    EXPECT_EQ(h->count("WARNING [stub] exited"), 0u);
  }
}

// A full pipe would block a plain write for as long as the child does not read. Here send gives up
// after a while, returns false and logs the same text as for a broken pipe.
TEST_F(ChildProcessTest, WritesToAChildThatDoesNotReadAreBounded) {
  ChildProcess cp(child({"noread"}), "nr", seen.on_message());
  cp.start();
  ASSERT_TRUE(seen.wait_evt("ready"));
  // More than a pipe holds: the write cannot finish while the child does not read.
  EXPECT_FALSE(cp.send({{"cmd", "big"}, {"pad", std::string(300000, 'x')}}));
  EXPECT_EQ(logs->count("WARNING [nr] send failed: broken pipe"), 1u);
  cp.stop(1);  // the shutdown line cannot be written either: straight to the kill
  EXPECT_EQ(logs->count("WARNING [nr] kill after 1s timeout"), 1u);
  EXPECT_FALSE(cp.is_alive());
}

TEST_F(ChildProcessTest, SendToAChildThatClosedItsInputOrEnded) {
  ChildProcess cp(child({"echo"}), "in", seen.on_message(), nullptr, /*restart=*/false);
  cp.start();
  ASSERT_TRUE(seen.wait_evt("ready"));
  ASSERT_TRUE(cp.send({{"cmd", "hello"}, {"text", "Würfel"}}));
  auto echo = seen.wait_evt("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["msg"], Json({{"cmd", "hello"}, {"text", "Würfel"}}));
  ASSERT_TRUE(cp.send({{"cmd", "close_stdin"}}));
  ASSERT_TRUE(seen.wait_evt("stdin_closed"));
  // The child still runs, so the liveness check passes and it is the write itself that fails.
  EXPECT_FALSE(cp.send({{"cmd", "x"}}));
  EXPECT_EQ(logs->count("WARNING [in] send failed: broken pipe"), 1u);
  // Text that is not valid UTF-8 is the caller's error and is thrown, while a lost child only
  // yields false.
  EXPECT_THROW(cp.send({{"cmd", "bad \xff"}}), core::UnicodeEncodeError);
  ::kill(*cp.pid(), SIGKILL);
  // Once its status is collected the child counts as gone, before the reader notices.
  ASSERT_TRUE(eventually([&] { return !cp.is_alive(); }));
  EXPECT_FALSE(cp.send({{"cmd", "x"}}));
  EXPECT_EQ(logs->count("WARNING [in] send failed: process not running"), 1u);
  cp.stop();  // a child that has already ended: nothing to kill
  EXPECT_EQ(logs->count("INFO [in] stopped gracefully"), 1u);
  EXPECT_EQ(logs->count("WARNING [in] kill"), 0u);
}

TEST_F(ChildProcessTest, ConcurrentSendsArriveWhole) {
  ChildProcess cp(child({"echo"}), "cs", seen.on_message());
  cp.start();
  ASSERT_TRUE(seen.wait_evt("ready"));
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&cp, t] {
      // The 20000-byte padding exceeds what a pipe takes atomically (4096 bytes on Linux), so
      // lines from different threads could mix unless send lets one finish before the next.
      for (int i = 0; i < 50; ++i) cp.send({{"cmd", "n"}, {"t", t}, {"i", i}, {"pad", std::string(20000, 'p')}});
    });
  for (auto& s : senders) s.join();
  // Four threads with 50 messages each make 200 echoes, plus the ready message.
  ASSERT_TRUE(eventually([&] { return seen.msgs().size() == 201; }));
  EXPECT_EQ(logs->count("WARNING"), 0u);
  cp.stop();
}

TEST_F(ChildProcessTest, RestartKeepsAutoRestart) {
  for (bool on : {true, false}) {
    auto h = ipctest::record_logs();
    Seen s;
    ChildProcess cp(child({"echo"}), "rs", s.on_message());
    // Run with both settings, because restart stops the old child and stop on its own switches the
    // automatic restart off; the chosen value must come back afterwards.
    cp.set_auto_restart(on);
    if (on) {
      cp.restart();  // before any start: simply starts
    } else {
      cp.start();
    }
    ASSERT_TRUE(cp.pid());
    int first = *cp.pid();
    cp.restart();
    EXPECT_NE(*cp.pid(), first);
    EXPECT_TRUE(cp.is_alive());
    EXPECT_EQ(cp.auto_restart(), on);
    EXPECT_EQ(cp.backoff(), 1);
    EXPECT_FALSE(cp.stop_requested());
    // Only the second step finds a running child to stop, so there is one graceful stop for two
    // spawns.
    EXPECT_EQ(h->count("INFO [rs] stopped gracefully"), 1u);
    EXPECT_EQ(h->count("INFO [rs] spawned"), 2u);
    cp.stop();
    EXPECT_FALSE(cp.auto_restart());
  }
}

TEST_F(ChildProcessTest, RestartNeverReportsTheOldChildAsCrashed) {
  // The old child's reader is held in a callback until the stop request reads false
  // again, so it reaches the end of that child's output right after restart has
  // cleared the request: its "bye" and its end must still count as asked for.
  std::atomic<bool> finishing{false};
  // Counts the children whose reader has reached the hold: the first one plus one for each of the
  // three restarts, four in the end.
  std::atomic<int> held{0};
  // Declared before the callback, which captures it by reference and reads the stop flag through
  // it while a reader is held.
  std::unique_ptr<ChildProcess> cp;
  auto on_message = [&](const std::string& name, const Json& v) {
    seen.on_message()(name, v);
    // Only the ready message holds the reader; everything else, a late "bye" included, passes
    // straight through to be recorded.
    if (!v.is_object() || v.value("evt", "") != "ready") return;
    ++held;
    while (!finishing && !cp->stop_requested()) std::this_thread::yield();
    while (!finishing && cp->stop_requested()) std::this_thread::yield();
  };
  cp = std::make_unique<ChildProcess>(child({"echo"}), "gap", on_message, seen.on_crash());
  cp->start();
  for (int i = 1; i <= 3; ++i) {
    // Restarting before the reader is held would let it finish early and miss the gap this test is
    // about.
    ASSERT_TRUE(eventually([&] { return held == i; }));
    cp->restart();
  }
  ASSERT_TRUE(eventually([&] { return held == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // No further restart will release the fourth reader. Without this flag the final stop would set
  // the request for good, and the second wait loop would never end.
  finishing = true;
  EXPECT_TRUE(seen.codes().empty());
  EXPECT_EQ(logs->count("WARNING [gap] exited"), 0u);
  EXPECT_EQ(logs->count("INFO [gap] restarting"), 0u);
  for (const auto& m : seen.msgs()) EXPECT_NE(m.value("evt", ""), "bye");
  EXPECT_EQ(logs->count("INFO [gap] spawned"), 4u);
  EXPECT_EQ(cp->backoff(), 1);
  cp->stop();
}

TEST_F(ChildProcessTest, StopBeforeStartOnlySetsTheFlags) {
  ChildProcess cp(child({"echo"}), "ss", seen.on_message());
  cp.stop();
  EXPECT_TRUE(cp.stop_requested());
  EXPECT_FALSE(cp.auto_restart());
  EXPECT_TRUE(logs->lines().empty());
  // Starting clears the stop request but leaves the automatic restart off, so only
  // set_auto_restart or a restart that kept it can leave it on.
  cp.start();
  EXPECT_FALSE(cp.stop_requested());
  EXPECT_FALSE(cp.auto_restart());
  cp.stop();
}

TEST_F(ChildProcessTest, AReplacedChildIsNeverReportedNorRestarted) {
  // The stopped child leaves a grandchild holding its output open for 1.5 s, so its
  // reader sees the end only after start has spawned the next child.
  ChildProcess cp(child({"linger"}), "lg", seen.on_message(), seen.on_crash());
  cp.start();
  ASSERT_TRUE(seen.wait_evt("ready"));
  cp.stop();
  // The stop above switched this off. It is turned on again so that a late end of the old child,
  // if taken for a crash, would really cause a third spawn.
  cp.set_auto_restart(true);
  cp.start();
  // Long enough for the 1.5 s hold and a first back-off of 1 s, so a wrong restart would show up
  // in the spawn count.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(logs->count("WARNING [lg] exited"), 0u);
  EXPECT_EQ(logs->count("INFO [lg] spawned"), 2u);
  EXPECT_TRUE(seen.codes().empty());
  EXPECT_TRUE(cp.is_alive());
  cp.stop();
}

TEST_F(ChildProcessTest, APendingRestartYieldsToStart) {
  qmtest::TempDir tmp;
  ChildProcess cp(child({"exit-once", (tmp / "crashed").string()}), "po", seen.on_message());
  cp.start();
  ASSERT_TRUE(eventually([&] { return logs->count("INFO [po] restarting in 1s...") == 1; }));
  cp.start();  // the first child has ended: a new one, while the restart waits
  // Outlasts the 1 s back-off. The waiting restart must see that a child is already running and
  // give way, or there would be a third spawn.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(logs->count("INFO [po] spawned"), 2u);
  EXPECT_TRUE(cp.is_alive());
  cp.stop();
}

TEST_F(ChildProcessTest, AChildThatClosesItsOutputEarlyIsStillReaped) {
  // The child closes its output and lives on for 3 s: it is reported without a code,
  // replaced by the restart, and collected once it ends, leaving no zombie.
  ChildProcess cp(child({"closeout", "3"}), "co", nullptr, seen.on_crash());
  cp.start();
  // Saved now, because pid() refers to the replacement after the restart.
  int first = *cp.pid();
  ASSERT_TRUE(eventually([&] { return logs->count("INFO [co] spawned") == 2; }));
  // The output ended while the process was still running, so there is no exit status yet; the log
  // shows the missing code as None.
  EXPECT_EQ(seen.codes().at(0), std::nullopt);
  EXPECT_EQ(logs->matching("WARNING [co] exited").at(0), "WARNING [co] exited code=None");
  cp.stop(0);
  // A zombie keeps its entry under /proc, so the entry's disappearance proves that the first child
  // was reaped and not merely that it ended.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(first)); }, 10));
}

TEST_F(ChildProcessTest, AProgramThatCannotStart) {
  ChildProcess cp({"/nonexistent/program"}, "none");
  // Caught by hand rather than with EXPECT_THROW, because the message text with the errno and the
  // quoted path is checked as well.
  try {
    cp.start();
    FAIL() << "start succeeded";
  } catch (const core::OsError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/program'");
  }
  // A failed start must leave the object as it was before: no pid and nothing counted as alive.
  EXPECT_FALSE(cp.pid());
  EXPECT_FALSE(cp.is_alive());
}

}  // namespace
