/*
 * Checks an output object that passes text to a wrapped stream and offers it to a registered log
 * hook as well. A fake stream below it records writes and fails on demand, and the hook collects
 * what reaches the log. A write goes to the stream first and to the hook second, which decides
 * what each kind of failure leaves behind.
 */
#include <gtest/gtest.h>

#include "core/config/console_tee.hpp"
#include "core/outside/outside.hpp"
#include "core/util/errors.hpp"

using core::config::detail::TeeStdout;

namespace {
// A stream that records what it receives and fails its first `fail_writes` writes.
struct FakeStream : core::TextStream {
  std::vector<std::string> writes;
  int fail_writes = 0;
  // The kinds differ in effect: io and encoding errors lead to a retry, while a closed stream's
  // error goes to the caller.
  enum class Fail { io, encoding, closed } failure = Fail::io;
  int flushes = 0;
  bool fail_flush = false;
  void write(std::string_view text) override {
    if (fail_writes > 0) {
      --fail_writes;
      if (failure == Fail::io) throw core::OsError(EPIPE);
      if (failure == Fail::encoding) throw core::UnicodeEncodeError("cannot encode");
      throw core::ValueError("I/O operation on closed file.");
    }
    // Reached only when no failure is pending, so a failed write leaves no trace in the record.
    writes.emplace_back(text);
  }
  void flush() override {
    ++flushes;
    if (fail_flush) throw core::OsError(EPIPE);
  }
  int fileno() override { return 7; }
  // Both this and the "ascii" below differ from what the tee must report, so a plain pass-through
  // would be noticed. The descriptor 7 is passed through.
  bool isatty() override { return true; }
  std::string encoding() override { return "ascii"; }
};

struct Tee : ::testing::Test {
  std::shared_ptr<FakeStream> fake = std::make_shared<FakeStream>();
  std::shared_ptr<TeeStdout> tee = std::make_shared<TeeStdout>(fake);
  std::vector<std::pair<std::string, std::string>> logged;
  void hook() {
    core::outside::Scanner s;
    s._push_log = [this](const std::string& ch, const std::string& text, const std::optional<std::string>& level) {
      // The tee gives no level of its own, unlike the restart notes.
      EXPECT_FALSE(level.has_value());
      logged.emplace_back(ch, text);
    };
    core::outside::register_module(s);
  }
};
}  // namespace

TEST_F(Tee, PassesTextAndOffersNonBlankWritesToTheLog) {
  // Before registration the text still reaches the stream, and it is not delivered to the hook
  // afterwards.
  tee->write("no hook yet\n");
  hook();
  for (const char* t : {"", "\n", "  \t", "✓ done\n"}) tee->write(t);
  EXPECT_EQ(fake->writes, (std::vector<std::string>{"no hook yet\n", "", "\n", "  \t", "✓ done\n"}));
  EXPECT_EQ(logged, (std::vector<std::pair<std::string, std::string>>{{"server", "✓ done\n"}}));
  EXPECT_EQ(tee->encoding(), "utf-8");
  EXPECT_FALSE(tee->isatty());
  EXPECT_EQ(tee->fileno(), 7);
}

TEST_F(Tee, RetriesOnceInQuestionMarkFormAndKeepsTheLogTextWhole) {
  hook();
  for (auto failure : {FakeStream::Fail::encoding, FakeStream::Fail::io}) {
    fake->writes.clear();
    fake->failure = failure;
    fake->fail_writes = 1;
    tee->write("Größe ✓\n");
    // One question mark stands for one character, not one byte: ö and ß become two marks, and the
    // three-byte check mark becomes one.
    EXPECT_EQ(fake->writes, (std::vector<std::string>{"Gr??e ?\n"}));
  }
  fake->writes.clear();
  fake->fail_writes = 2;  // the retry fails as well: absorbed
  tee->write("x\n");
  EXPECT_TRUE(fake->writes.empty());
  // Two loop rounds and the write whose retry failed make three entries, so losing the stream
  // output does not cost the log its text.
  EXPECT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].second, "Größe ✓\n");
  fake->fail_flush = true;
  // Errors are absorbed on write only; a flush passes them on.
  EXPECT_THROW(tee->flush(), core::OsError);
}

TEST_F(Tee, ClosedStreamErrorReachesTheCallerUnlogged) {
  hook();
  fake->failure = FakeStream::Fail::closed;
  fake->fail_writes = 1;
  EXPECT_THROW(tee->write("text"), core::ValueError);
  EXPECT_TRUE(logged.empty());
}

TEST_F(Tee, FailingHookReachesTheCallerAfterTheStreamHasTheText) {
  core::outside::Scanner s;
  s._push_log = [](const std::string&, const std::string&, const std::optional<std::string>&) {
    throw core::ValueError("hook broke");
  };
  core::outside::register_module(s);
  EXPECT_THROW(tee->write("t"), core::ValueError);
  // The text is already in the stream when the hook throws, so a caller that repeats the write
  // would print it twice.
  EXPECT_EQ(fake->writes, (std::vector<std::string>{"t"}));
  // A hook that itself misses something it needs counts as unavailable.
  s._push_log = [](const std::string&, const std::string&, const std::optional<std::string>&) {
    throw core::ModuleNotFoundError("No module named 'x'");
  };
  core::outside::register_module(s);
  EXPECT_NO_THROW(tee->write("u"));
}

TEST_F(Tee, WithoutAWrappedStream) {
  auto bare = std::make_shared<TeeStdout>(nullptr);
  hook();
  bare->write("   ");
  bare->write("only to the log");
  EXPECT_NO_THROW(bare->flush());
  // The blank write is filtered here too, which leaves one entry.
  EXPECT_EQ(logged.size(), 1u);
  try {
    bare->fileno();
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_STREQ(e.what(), "no fileno");
  }
}

TEST_F(Tee, BufferDecodesBytesAndCountsThem) {
  auto a = tee->buffer();
  auto b = tee->buffer();
  // Each call makes a new buffer object, yet both write through the same tee.
  EXPECT_NE(a.get(), b.get());
  // The count is in bytes: é is one character but returns 2. The lone 0xFF below counts as 1 and
  // arrives as the replacement character U+FFFD.
  EXPECT_EQ(a->write("\xC3\xA9"), 2u);
  EXPECT_EQ(b->write("\xFF"), 1u);
  EXPECT_EQ(fake->writes, (std::vector<std::string>{"é", "\xEF\xBF\xBD"}));
  a->flush();
  EXPECT_EQ(fake->flushes, 1);
}
