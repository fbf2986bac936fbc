// The child's side of the channel as the parent sees it: the bytes of every message on
// the real stdout pipe of a child, stray output on its stderr, a closed parent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/ipc/ipc.hpp"
#include "core/util/errors.hpp"
#include "tests/ipc/ipc_test_util.hpp"
#include "tests/support/test_support.hpp"

namespace {

using core::Json;
using qmtest::lines_of;

// Starts a real child in driver mode, feeds it JSON commands on stdin, and compares what comes
// back on its stdout and stderr byte for byte. The child cases go through run_driver, which also
// fetches the child's process id from stderr so that with_pid can complete the expected lines. The
// remaining cases build a ParentConnection inside the test process, on top of a stream that counts
// writes and can be told to fail. There the stream is installed with set_stdout_object before the
// connection is constructed. Together they fix the message format, where stray output goes, and
// which failures end a connection.
struct DriverRun {
  qmtest::RunResult r;
  std::string pid;  // as the child reported it
};

// Runs the driver child with the given command lines on its stdin. With --config the
// configuration module is initialised first (its folders land in a temporary place).
DriverRun run_driver(const std::vector<std::string>& flags, const std::vector<std::string>& commands,
                     bool close_stdout = false) {
  // Declared first so that the folder is still there while the child runs: with --config both the
  // copied program and its data directory are inside it.
  qmtest::TempDir tmp;
  std::vector<std::string> argv{ipctest::child_program(), "driver"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  qmtest::RunOptions opts;
  // The child reads commands by line, so each one gets its own line end. The end of this input is
  // also what makes listen return when no command closes the connection.
  for (const auto& c : commands) opts.input += c + "\n";
  opts.close_stdout_early = close_stdout;
  for (const auto& f : flags) {
    if (f != "--config") continue;
    // Executable and data directory both move into the temporary folder, so a folder derived from
    // either one ends up there and not beside the built test program.
    argv[0] = qmtest::copy_program(argv[0], tmp.path()).string();
    opts.env["QUILLMESH_DATA_DIR"] = (tmp / "data").string();
  }
  DriverRun run{qmtest::run_program(argv, opts), ""};
  // rfind with position 0 matches only at the start of a line, and substr(4) drops the "pid="
  // itself: "pid=4711" gives "4711". If the child did not get as far as printing it, pid stays
  // empty.
  for (const auto& line : lines_of(run.r.err))
    if (line.rfind("pid=", 0) == 0) run.pid = line.substr(4);
  return run;
}

// Fills in the placeholder wherever it occurs: {"evt": "ready", "pid": PID} with "4711" becomes
// {"evt": "ready", "pid": 4711}. The search is case-sensitive, so the key "pid" is left alone. The
// loop ends because a process id has no "PID" in it.
std::string with_pid(std::string line, const std::string& pid) {
  for (std::size_t i; (i = line.find("PID")) != std::string::npos;) line.replace(i, 3, pid);
  return line;
}

// Compares whole lines, so a longer line that merely contains the text does not count as a match.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// Each call must produce exactly one line on stdout, since the test pairs output line i with case
// i.
struct FrameCase {
  std::string call;      // the command the driver performs
  std::string expected;  // the line on stdout ("PID": the child's process id)
};

const std::vector<FrameCase> kFrames = {
    {R"({"cmd": "send", "msg": {"evt": "status", "state": "watching"}})", R"({"evt": "status", "state": "watching"})"},
    {R"({"cmd": "send", "msg": {"evt": "n", "i": 42, "neg": -7, "big": 18446744073709551615,)"
     R"( "min": -9223372036854775808, "f": 41.5, "z": 0.0, "tiny": 0.00001, "huge": 1e16, "one": 1.0,)"
     R"( "negz": -0.0, "e": 1.5e300, "tenth": 0.1, "t": true, "no": false, "none": null}})",
     R"({"evt": "n", "i": 42, "neg": -7, "big": 18446744073709551615, "min": -9223372036854775808,)"
     R"( "f": 41.5, "z": 0.0, "tiny": 1e-05, "huge": 1e+16, "one": 1.0, "negz": -0.0, "e": 1.5e+300,)"
     R"( "tenth": 0.1, "t": true, "no": false, "none": null})"},
    {R"({"cmd": "send", "msg": {"evt": "s", "t": "q\" b\\ \b\t\n\f\r \u001b \u007f \/ \u00fc \ud83d\ude00 ✓"}})",
     std::string(R"({"evt": "s", "t": "q\" b\\ \b\t\n\f\r \u001b )") + "\x7f / ü 😀 ✓\"}"},
    {R"({"cmd": "send", "msg": {"evt": "x", "z": 1, "a": {"y": [1, {"b": null, "a": true}], "e": {}}, "l": [], "o": {}}})",
     R"({"evt": "x", "z": 1, "a": {"y": [1, {"b": null, "a": true}], "e": {}}, "l": [], "o": {}})"},
    {R"({"cmd": "send_ready"})", R"({"evt": "ready", "pid": PID})"},
    {R"({"cmd": "send_ready", "extra": {"pid": 7, "version": "3.10.2"}})",
     R"({"evt": "ready", "pid": 7, "version": "3.10.2"})"},
    {R"({"cmd": "send_ready", "extra": {"evt": "hello"}})", R"({"evt": "hello", "pid": PID})"},
    {R"({"cmd": "send_status", "state": "watching", "extra": {"folders": 2, "evt": "st"}})",
     R"({"evt": "st", "state": "watching", "folders": 2})"},
    {R"({"cmd": "send_log", "channel": "watcher", "msg_text": "  Datei geloescht: Würfel.stl"})",
     R"({"evt": "log", "channel": "watcher", "level": "info", "msg": "  Datei geloescht: Würfel.stl"})"},
    {R"({"cmd": "send_log", "channel": "scanner", "msg_text": "a\tb", "level": "warning"})",
     R"({"evt": "log", "channel": "scanner", "level": "warning", "msg": "a\tb"})"},
    {R"({"cmd": "send_error", "msg_text": "boom"})", R"({"evt": "error", "msg": "boom", "fatal": false})"},
    {R"({"cmd": "send_error", "msg_text": "lost", "fatal": true})", R"({"evt": "error", "msg": "lost", "fatal": true})"},
    {R"({"cmd": "send_progress", "fields": {"done": 1, "total": 3, "evt": "p"}})",
     R"({"evt": "p", "done": 1, "total": 3})"},
    {R"({"cmd": "send_progress"})", R"({"evt": "progress"})"},
};

TEST(Frame, EachMessageIsOneLineAsThePythonPeerWritesIt) {
  std::vector<std::string> calls;
  for (const auto& c : kFrames) calls.push_back(c.call);
  DriverRun run = run_driver({}, calls);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  // An empty pid would make with_pid delete the placeholder, and the comparisons below would then
  // fail for a misleading reason.
  ASSERT_FALSE(run.pid.empty());
  auto lines = lines_of(run.r.out);
  // One missing or additional line would shift all later pairs, and the loop indexes lines without
  // a bounds check.
  ASSERT_EQ(lines.size(), kFrames.size()) << run.r.out;
  for (std::size_t i = 0; i < kFrames.size(); ++i)
    EXPECT_EQ(lines[i], with_pid(kFrames[i].expected, run.pid)) << kFrames[i].call;
  // These two look at the raw output, because splitting into lines hides how a line ends. A
  // carriage return inside a message is escaped, so a raw one could only come from a line ending.
  EXPECT_EQ(run.r.out.back(), '\n');
  EXPECT_EQ(run.r.out.find('\r'), std::string::npos);
}

TEST(Connection, StrayOutputGoesToStderrUntilClose) {
  // The steps after close have to be inside one seq command: listen hands over no further line
  // once the connection is closed, as the last command here shows.
  DriverRun run = run_driver({}, {R"({"cmd": "print", "text": "stray"})",
                                  R"({"cmd": "seq", "steps": [{"cmd": "close"}, {"cmd": "print", "text": "back"},)"
                                  R"( {"cmd": "send_status", "state": "after"}]})",
                                  R"({"cmd": "print", "text": "not handled after close"})"});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_TRUE(has_line(run.r.err, "stray (console)"));
  EXPECT_TRUE(has_line(run.r.err, "stray (fd 1)"));
  // After close both console output and fd 1 reach the protocol stream again, and send
  // still writes to it; the line after close is not handled.
  auto out = lines_of(run.r.out);
  // Two lines from print and one from send_status. The order of the two print lines is left open;
  // only the status has to come last.
  ASSERT_EQ(out.size(), 3u) << run.r.out;
  EXPECT_TRUE(has_line(run.r.out, "back (console)"));
  EXPECT_TRUE(has_line(run.r.out, "back (fd 1)"));
  EXPECT_EQ(out.back(), R"({"evt": "status", "state": "after"})");
  EXPECT_TRUE(has_line(run.r.err, "handled seq connected=0"));
  // Both streams are searched, because after close the text could turn up on either.
  EXPECT_EQ((run.r.out + run.r.err).find("not handled"), std::string::npos);
  EXPECT_TRUE(has_line(run.r.err, "listen returned connected=0"));
}

// Protocol stream: the plain start-up stream, or the console tee when the
// configuration module was initialised first.
class StreamKind : public ::testing::TestWithParam<bool> {
 protected:
  // false runs the driver without flags, true adds --config; each TEST_P below runs once for
  // either value.
  std::vector<std::string> flags() const { return GetParam() ? std::vector<std::string>{"--config"} : std::vector<std::string>{}; }
};

TEST_P(StreamKind, ClosedParentEndsTheConnectionWithoutSigpipe) {
  DriverRun run = run_driver(flags(),
                             {R"({"cmd": "send_status", "state": "a"})", R"({"cmd": "send_status", "state": "b"})"},
                             /*close_stdout=*/true);
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  auto err = lines_of(run.r.err);
  // Exactly one: the first send meets the closed pipe and clears connected, so the second command
  // is not handled. The exit status 0 above shows that the failed write did not kill the child.
  EXPECT_EQ(std::count(err.begin(), err.end(), "handled send_status connected=0"), 1) << run.r.err;
  EXPECT_TRUE(has_line(run.r.err, "listen returned connected=0"));
}

TEST_P(StreamKind, TextThatIsNotUtf8NeverBreaksTheLine) {
  // In the raw string the JSON holds a doubled backslash, so the driver receives the four
  // characters \xff and swaps them for the single byte 0xFF. The state is then two characters, ü
  // and the bad byte, which is why the tee shows two question marks.
  DriverRun run = run_driver(flags(), {R"({"cmd": "send_bytes", "text": "ü\\xff"})",
                                       R"({"cmd": "send_status", "state": "next"})"});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  if (GetParam()) {
    // The tee writes the line again with every non-ASCII character as "?".
    EXPECT_EQ(run.r.out, "{\"evt\": \"status\", \"state\": \"??\"}\n{\"evt\": \"status\", \"state\": \"next\"}\n");
  } else {
    // The plain stream refuses the text; the handler's error is reported, and the
    // connection goes on.
    EXPECT_EQ(run.r.out, "{\"evt\": \"status\", \"state\": \"next\"}\n");
    EXPECT_NE(run.r.err.find("on_command callback error\nUnicodeEncodeError: "), std::string::npos) << run.r.err;
  }
  // This line comes from the second command. It proves that the connection stayed up after the
  // text that could not be written normally.
  EXPECT_TRUE(has_line(run.r.err, "handled send_status connected=1"));
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamKind, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ConsoleTee" : "Plain"; });

// A stream whose write or flush fails on demand, standing in for the protocol stream.
class FailingStream : public core::TextStream {
 public:
  std::function<void()> on_write, on_flush;
  int writes = 0;
  std::string text;
  void write(std::string_view t) override {
    // Counted before the hook runs, so a write that throws is still an attempt but adds nothing to
    // text.
    ++writes;
    if (on_write) on_write();
    text.append(t);
  }
  void flush() override {
    if (on_flush) on_flush();
  }
  int fileno() override { return -1; }
  bool isatty() override { return false; }
  std::string encoding() override { return "utf-8"; }
};

// An operating system error in write or flush is absorbed by send and clears connected. An
// encoding error or a closed stream object is passed to the caller and leaves connected set.
TEST(Connection, OnlyOsErrorsEndTheConnection) {
  struct Case {
    const char* what;
    std::function<void(FailingStream&)> arm;
    bool reaches_caller;
  };
  const std::vector<Case> cases = {
      {"write EPIPE", [](FailingStream& s) { s.on_write = [] { throw core::OsError(EPIPE); }; }, false},
      {"flush EPIPE", [](FailingStream& s) { s.on_flush = [] { throw core::OsError(EPIPE); }; }, false},
      {"encode", [](FailingStream& s) { s.on_write = [] { throw core::UnicodeEncodeError("x"); }; }, true},
      {"closed", [](FailingStream& s) { s.on_write = [] { throw core::ValueError("I/O operation on closed file."); }; },
       true},
  };
  for (const auto& c : cases) {
    // Each case gets a new stream and connection, because connected stays false after a failure
    // and would spoil the next case.
    auto stream = std::make_shared<FailingStream>();
    c.arm(*stream);
    core::set_stdout_object(stream);
    core::ipc::ParentConnection conn;
    if (c.reaches_caller) {
      EXPECT_ANY_THROW(conn.send({{"evt", "a"}})) << c.what;
      EXPECT_TRUE(conn.connected()) << c.what;
    } else {
      EXPECT_NO_THROW(conn.send({{"evt", "a"}})) << c.what;
      EXPECT_FALSE(conn.connected()) << c.what;
    }
    // Sending goes on trying after a failure.
    try {
      conn.send({{"evt", "b"}});
    } catch (const core::Error&) {
    }
    // Two sends, two writes: a message goes out in a single write call, and send does not skip the
    // attempt when connected is already false.
    EXPECT_EQ(stream->writes, 2) << c.what;
  }
}

// An array is refused as extra fields, and so is a second "state" beside the one given as an
// argument, although extra fields may replace "evt". No write has happened, so the check comes
// before any output.
TEST(Connection, ExtraFieldsMustBeAnObjectWithoutState) {
  auto stream = std::make_shared<FailingStream>();
  core::set_stdout_object(stream);
  core::ipc::ParentConnection conn;
  EXPECT_THROW(conn.send_ready(Json::array({1})), core::TypeError);
  EXPECT_THROW(conn.send_status("idle", {{"state", "busy"}}), core::TypeError);
  EXPECT_EQ(stream->writes, 0);
}

TEST(Connection, IsIpcChildOnlyForTheTextOne) {
  // " 1" and "01" would both be 1 if read as numbers, so they show that the text itself is
  // compared. The null entry stands for an unset variable, which is different from the empty one.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true}, {"0", false}, {" 1", false}, {"01", false}, {"true", false}, {"", false}, {nullptr, false}};
  for (const auto& [value, expected] : cases) {
    if (value)
      ::setenv("QUILLMESH_IPC_CHILD", value, 1);
    else
      ::unsetenv("QUILLMESH_IPC_CHILD");
    EXPECT_EQ(core::ipc::is_ipc_child(), expected) << (value ? value : "(unset)");
  }
}

}  // namespace
