// ParentConnection::listen reading commands from a real stdin pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/ipc/ipc.hpp"
#include "core/util/errors.hpp"
#include "tests/ipc/ipc_test_util.hpp"

namespace {

using core::Json;

// Puts `input` on this process's stdin, followed by its end.
void feed_stdin(const std::string& input) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The whole input is written before anything reads it, so it has to fit into the pipe's buffer
  // or this call would block. Closing the write end afterwards is what gives the reader its end of
  // input.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
}

// Discards protocol output, so a connection under test does not write into the test program's own
// stdout.
class Sink : public core::TextStream {
 public:
  void write(std::string_view) override {}
  void flush() override {}
  int fileno() override { return -1; }
  bool isatty() override { return false; }
  std::string encoding() override { return "utf-8"; }
};

struct Listener {
  std::shared_ptr<ipctest::RecordingHandler> logs = ipctest::record_logs();
  std::vector<Json> received;
  // Parallel to received: entry i is the connection state while message i was being handled.
  std::vector<bool> connected_at_call;
  core::ipc::ParentConnection* conn = nullptr;

  // Runs listen over `input` with a handler that records each message and then calls
  // `also` with it.
  void run(const std::string& input, const std::function<void(const Json&)>& also = nullptr) {
    feed_stdin(input);
    core::set_stdout_object(std::make_shared<Sink>());
    // The handler refers to c inside c's own initialiser. That works because it is first called
    // from listen, when c is fully built.
    core::ipc::ParentConnection c([&](const Json& msg) {
      received.push_back(msg);
      connected_at_call.push_back(c.connected());
      if (also) also(msg);
    });
    conn = &c;
    c.listen();
    // Checked here for each test that uses run: once listen has returned, the connection is over,
    // whatever ended it.
    EXPECT_FALSE(c.connected());
    conn = nullptr;
  }
};

TEST(Listen, SkipsWhatIsNotACommandAndStopsAtShutdown) {
  Listener l;
  // Of these 13 lines the first 6 are skipped as blank, unparsable or not an object, 6 are
  // delivered, and the last stays unhandled. Only "cmd" with the exact value "shutdown" stops the
  // loop, so the "evt" and capital S variants are ordinary messages. Spaces and the carriage
  // return around a command do no harm, and the byte 0xFF arrives as U+FFFD.
  l.run(
      "\n"
      "   \t  \n"
      "not json\n"
      "[1, 2]\n"
      "42\n"
      "\"text\"\n"
      "{\"cmd\": \"ping\", \"n\": 1}\n"
      "  {\"cmd\": \"padded\"}  \r\n"
      "{\"evt\": \"shutdown\"}\n"
      "{\"cmd\": \"Shutdown\"}\n"
      "{\"cmd\": \"bad \xff byte\"}\n"
      "  {\"cmd\": \"shutdown\", \"why\": \"done\"}  \r\n"
      "{\"cmd\": \"after shutdown\"}\n");
  std::vector<Json> expected = {
      {{"cmd", "ping"}, {"n", 1}}, {{"cmd", "padded"}},      {{"evt", "shutdown"}},
      {{"cmd", "Shutdown"}},       {{"cmd", "bad \xEF\xBF\xBD byte"}}, {{"cmd", "shutdown"}, {"why", "done"}},
  };
  EXPECT_EQ(l.received, expected);
  // The shutdown command ends the connection before the handler sees it.
  EXPECT_EQ(l.connected_at_call, (std::vector<bool>{true, true, true, true, true, false}));
  // Skipped lines are dropped without a log record.
  EXPECT_TRUE(l.logs->lines().empty());
}

TEST(Listen, EndOfInputEndsTheConnection) {
  Listener l;
  l.run("{\"cmd\": \"a\"}\n{\"cmd\": \"last without line end\"}");
  ASSERT_EQ(l.received.size(), 2u);
  EXPECT_EQ(l.received[1]["cmd"], "last without line end");
}

TEST(Listen, AFailingHandlerIsLoggedOnceAndReadingGoesOn) {
  Listener l;
  // The message is recorded before this throws, so received counts it too. The second command
  // shows that reading went on.
  l.run("{\"cmd\": \"a\"}\n{\"cmd\": \"b\"}\n", [](const Json& msg) {
    if (msg["cmd"] == "a") throw core::ValueError("boom");
  });
  EXPECT_EQ(l.received.size(), 2u);
  EXPECT_EQ(l.logs->lines(), (std::vector<std::string>{"ERROR on_command callback error\nValueError: boom"}));
}

TEST(Listen, AFailureWhileHandlingShutdown) {
  {
    // An I/O error ends listen as the end of input would.
    Listener l;
    // An ordinary command's failure is logged and reading goes on; during shutdown an I/O error is
    // neither logged nor passed on, and the second line stays unhandled.
    l.run("{\"cmd\": \"shutdown\"}\n{\"cmd\": \"b\"}\n", [](const Json&) { throw core::OsError(EPIPE); });
    EXPECT_EQ(l.received.size(), 1u);
    EXPECT_TRUE(l.logs->lines().empty());
  }
  {
    // Any other failure reaches the caller, with the connection already ended.
    feed_stdin("{\"cmd\": \"shutdown\"}\n");
    core::set_stdout_object(std::make_shared<Sink>());
    core::ipc::ParentConnection c([](const Json&) { throw core::KeyError("state"); });
    EXPECT_THROW(c.listen(), core::KeyError);
    EXPECT_FALSE(c.connected());
  }
}

TEST(Listen, WithoutHandlerOnlyShutdownMatters) {
  // The first command has nowhere to go and is dropped without an error.
  feed_stdin("{\"cmd\": \"x\"}\n{\"cmd\": \"shutdown\"}\n");
  core::set_stdout_object(std::make_shared<Sink>());
  core::ipc::ParentConnection c;
  c.listen();
  EXPECT_FALSE(c.connected());
}

TEST(Listen, AfterCloseTheNextLineIsNotHandled) {
  feed_stdin("{\"cmd\": \"x\"}\n");
  core::set_stdout_object(std::make_shared<Sink>());
  int calls = 0;
  core::ipc::ParentConnection c([&](const Json&) { ++calls; });
  // The line is already waiting in the pipe when close is called, yet listen ends without handing
  // it over.
  c.close();
  c.listen();
  EXPECT_EQ(calls, 0);
}

}  // namespace
