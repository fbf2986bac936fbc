/*
 * Pins the core helpers to exact output: Python's text forms of numbers, values and exceptions,
 * JSON reading, writing and depth limits, UTF-8 decoding, and the behaviour of file checks, daemon
 * threads and a buffered descriptor stream. Most tests run a table of inputs through one function
 * and compare whole strings, with the input printed on failure to name the row. The tests share no
 * state, and those that touch the disk work in their own temporary folder. Non-finite floats reach
 * the depth and scan tests through a helper, because the strict parser refuses them as JSON text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "core/util/errors.hpp"
#include "core/util/fs.hpp"
#include "core/util/json.hpp"
#include "core/util/json_depth.hpp"
#include "core/util/pytext.hpp"
#include "core/util/stdio.hpp"
#include "core/util/threads.hpp"
#include "core/util/utf8.hpp"
#include "tests/support/test_support.hpp"

using core::Json;

// The rows bracket the switch between plain and exponent form: 0.0001 and 1e15 stay plain, while
// 0.00001 and 1e16 take an exponent of at least two digits. Comparing text rather than values
// keeps -0.0 distinct from 0.0.
TEST(FloatRepr, MatchesShortestRoundTripForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {41.5, "41.5"},
      {1.0, "1.0"},
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-5, "-2.5e-05"},
      {153.4, "153.4"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::float_repr(c.v), c.text) << c.text;
  EXPECT_EQ(core::float_repr(std::nan("")), "nan");
}

TEST(Frame, WritesPythonJsonDumpsBytes) {
  // The keys are not in alphabetical order, so the expected bytes also require that an object
  // keeps its insertion order.
  Json msg = Json::object();
  msg["evt"] = "log";
  msg["channel"] = "watcher";
  msg["level"] = "info";
  msg["msg"] = "a\tb\x1b\x7f\"\\/\n\r\b\f\x01 äö ✓";
  EXPECT_EQ(core::dumps_frame(msg),
            "{\"evt\": \"log\", \"channel\": \"watcher\", \"level\": \"info\", \"msg\": "
            "\"a\\tb\\u001b\x7f\\\"\\\\/\\n\\r\\b\\f\\u0001 äö ✓\"}");

  Json nested = Json::parse(R"({"z": 1, "a": [1, 2.5, true, null, {"k": []}], "m": {}, "n": -3})");
  EXPECT_EQ(core::dumps_frame(nested),
            "{\"z\": 1, \"a\": [1, 2.5, true, null, {\"k\": []}], \"m\": {}, \"n\": -3}");

  // These are the largest unsigned and the smallest signed 64-bit integers; neither may pass
  // through a double, which would round the first. The minimum is written as a subtraction because
  // its magnitude does not fit a signed literal.
  Json nums = Json::array({0.0, 1e-05, 1e16, 18446744073709551615ull, -9223372036854775807LL - 1,
                           std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(core::dumps_frame(nums), "[0.0, 1e-05, 1e+16, 18446744073709551615, -9223372036854775808, NaN, -Infinity]");
}

TEST(Frame, PassesInvalidUtf8Through) {
  // The stream, not the writer, decides what to do with bytes that are not UTF-8.
  EXPECT_EQ(core::dumps_frame(Json("a\xff")), "\"a\xff\"");
}

TEST(IndentedFile, TwoSpacesNoFinalNewline) {
  Json cfg = Json::object();
  cfg["library_folders"] = Json::array();
  cfg["setup_complete"] = false;
  cfg["print_popup_minutes"] = 5;
  EXPECT_EQ(core::dumps_indented(cfg),
            "{\n  \"library_folders\": [],\n  \"setup_complete\": false,\n  \"print_popup_minutes\": 5\n}");
  // Non-ASCII text stays as it is, and empty containers stay on one line even inside an indented
  // object.
  Json lf = Json::parse(R"({"library_folders": [{"path": "/m/Ü", "enabled": true}, "/x"], "o": {}})");
  EXPECT_EQ(core::dumps_indented(lf),
            "{\n  \"library_folders\": [\n    {\n      \"path\": \"/m/Ü\",\n      \"enabled\": true\n    },\n"
            "    \"/x\"\n  ],\n  \"o\": {}\n}");
  EXPECT_EQ(core::dumps_indented(Json::object()), "{}");
}

TEST(ParseJson, RefusesWhatStrictJsonRefuses) {
  EXPECT_EQ(core::parse_json(" {\"a\": [1, 2.5, null]} ")["a"][1], 2.5);
  // 1000 nested arrays are the deepest text accepted; one more level, built below, must be
  // refused.
  std::string levels_1000 = std::string(1000, '[') + "1" + std::string(1000, ']');
  EXPECT_NO_THROW(core::parse_json(levels_1000));
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  for (const std::string& text : {std::string("\xEF\xBB\xBF{}"), std::string("{'a': 1}"), std::string("NaN"),
                                  std::string(""), deep}) {
    // The label is cut to eight bytes so that a failure on the deep text does not print two
    // thousand brackets.
    EXPECT_THROW(core::parse_json(text), core::JsonDecodeError) << text.substr(0, 8);
  }
}

TEST(JsonDepth, CountsContainerLevelsAndStopsPastTheLimit) {
  const std::pair<const char*, int> cases[] = {
      {"1", 0}, {"[]", 1}, {"{}", 1}, {"[1, 2]", 1}, {"[[1]]", 2}, {"{\"a\": [{}], \"b\": 1}", 3},
      {"[1, [2, [3]], [4]]", 3}, {"[[], [[[]]], []]", 4},
  };
  // The limit of 10 lies above every depth in the table, so the exact depth is expected.
  for (const auto& [text, depth] : cases) EXPECT_EQ(core::json_depth(core::parse_json(text), 10), depth) << text;
  // A value as deep as the reader allows, one level more, and far more: built without
  // recursion, measured only as far as the limit.
  for (int levels : {core::kMaxJsonDepth, core::kMaxJsonDepth + 1, 1000000}) {
    core::Json v = core::Json::array();
    core::Json* at = &v;
    // Moves to the array just added, so the next one goes inside it. The loop starts at 1 because
    // v is already the first level. The pointers stay valid since each array receives a single
    // element and never grows again.
    for (int i = 1; i < levels; ++i) at = &at->emplace_back(core::Json::array());
    // Past the limit the answer is limit + 1 whatever the real depth, so one level too many and a
    // million levels expect the same number.
    int expected = levels <= core::kMaxJsonDepth ? levels : core::kMaxJsonDepth + 1;
    EXPECT_EQ(core::json_depth(v, core::kMaxJsonDepth), expected) << levels;
  }
  // Agrees with what parse_json reads back.
  std::string at_limit = std::string(core::kMaxJsonDepth, '[') + std::string(core::kMaxJsonDepth, ']');
  EXPECT_EQ(core::json_depth(core::parse_json(at_limit), core::kMaxJsonDepth), core::kMaxJsonDepth);
}

// The text parsed, with the strings "NaN", "Inf" and "-Inf" made the floats they name.
core::Json with_floats(const std::string& text) {
  // A std::function, because the lambda has to call itself by name.
  std::function<void(core::Json&)> fix = [&](core::Json& v) {
    if (v.is_structured()) {
      // Iterating an object visits its values, so keys that read "NaN" would stay text.
      for (core::Json& e : v) fix(e);
    } else if (v == "NaN") {
      v = std::numeric_limits<double>::quiet_NaN();
    } else if (v == "Inf" || v == "-Inf") {
      v = (v == "Inf" ? 1 : -1) * std::numeric_limits<double>::infinity();
    }
  };
  core::Json v = core::parse_json(text);
  fix(v);
  return v;
}

TEST(ScanJson, FindsNonFiniteFloatsAndDepthInOneWalk) {
  struct Case {
    const char* json;
    int depth;  // the depth reported, limit + 1 past the limit of 3
    bool non_finite;
  };
  const Case cases[] = {
      {"1.5", 0, false},
      {"\"NaN\"", 0, true},
      {"\"-Inf\"", 0, true},
      {"[1, 2.5, -0.0, 1e+16, 1e-05]", 1, false},
      {"[1, [\"NaN\"]]", 2, true},
      {"{\"a\": {\"b\": \"-Inf\"}, \"c\": 1}", 2, true},
      {"[[[1]], 2]", 3, false},
      {"[[[[\"Inf\"]]]]", 4, false},      // past the limit before the float is reached
      {"[[[[[1]]]], \"NaN\"]", 0, true},  // a float of the first level is met first
  };
  for (const Case& c : cases) {
    core::Json v = with_floats(c.json);
    core::JsonScan scan = core::scan_json(v, 3);
    EXPECT_EQ(scan.non_finite, c.non_finite) << c.json;
    // The depth is compared only for rows without a non-finite float; in the other rows the depth
    // column is not checked.
    if (!c.non_finite) {
      EXPECT_EQ(scan.depth, c.depth) << c.json;
    }
  }
  // The depth alone leaves floats alone.
  EXPECT_EQ(core::json_depth(with_floats("[1, [\"NaN\"]]"), 3), 2);
}

// A string on its own is printed bare, but inside a container it is quoted: with single quotes, or
// with double quotes when it contains an apostrophe.
TEST(PyStr, TextFormOfValues) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", "None"},
      {"true", "True"},
      {"false", "False"},
      {"1", "1"},
      {"1.0", "1.0"},
      {"1e-05", "1e-05"},
      {"\"abc\"", "abc"},
      {"[\"a\", 1, null]", "['a', 1, None]"},
      {"[\"it's\"]", "[\"it's\"]"},
      {"{\"k\": [true], \"j\": \"v\"}", "{'k': [True], 'j': 'v'}"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::py_str(Json::parse(c.json)), c.text) << c.json;
}

// Emptiness decides for strings and containers, not their content: "0" and [0] are true although
// the number 0 is false.
TEST(Truthy, FollowsPythonTruthValues) {
  struct Case {
    const char* json;
    bool value;
  } cases[] = {{"null", false}, {"false", false}, {"true", true},   {"0", false},   {"0.0", false},
               {"-0.0", false}, {"2", true},      {"0.5", true},    {"\"\"", false}, {"\"0\"", true},
               {"[]", false},   {"[0]", true},    {"{}", false},    {"{\"a\": 0}", true}};
  for (const auto& c : cases) EXPECT_EQ(core::truthy(Json::parse(c.json)), c.value) << c.json;
}

TEST(Strip, UsesUnicodeWhiteSpace) {
  // The literal is split before "a b" because a hex escape takes every hex digit that follows, and
  // "\x1fa" would be read as one escape. The multi-byte characters at the end are U+0085, U+00A0,
  // U+3000 and U+2028.
  EXPECT_EQ(core::py_strip(" \t\r\n\x0b\x0c\x1c\x1d\x1e\x1f" "a b" "\xc2\x85\xc2\xa0\xe3\x80\x80\xe2\x80\xa8"), "a b");
  EXPECT_EQ(core::py_strip("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // U+200B is not white space
  EXPECT_EQ(core::py_strip("\xa0x\xa0"), "\xa0x\xa0");                // lone bytes are not white space
  EXPECT_EQ(core::py_rstrip("  x \n"), "  x");
  EXPECT_EQ(core::py_strip("   "), "");
  EXPECT_TRUE(core::is_blank("\n"));
}

TEST(Utf8, ValidationAndReplacement) {
  struct Case {
    std::string in;
    std::string replaced;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xf0\x9f\x98", "a\xef\xbf\xbd"},                              // truncated 4-byte: one U+FFFD
      {"\xe0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},                       // overlong: each byte on its own
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},       // surrogate
      {"\xf4\x90\x80\x80", std::string(4 * 3, ' ')},                  // above U+10FFFF
      {"\xe2\x82" "A", "\xef\xbf\xbd" "A"},
  };
  // Row 6, counted from zero, expects one U+FFFD for each of its four bytes: after 0xF4 only 0x80
  // to 0x8F may follow, so 0x90 ends the sequence and the remaining bytes cannot start a new one.
  cases[6].replaced = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
  for (const auto& c : cases) {
    EXPECT_EQ(core::utf8::decode_replace(c.in), c.replaced) << c.in;
    // Input is valid exactly when replacement leaves it unchanged, so the table needs no separate
    // column for validity.
    EXPECT_EQ(core::utf8::is_valid(c.in), c.in == c.replaced) << c.in;
  }
  // One question mark stands for each character, not each byte: the two-byte letter, the
  // three-byte tick and the stray 0xff give three.
  EXPECT_EQ(core::utf8::replace_non_ascii("a\xc3\xa9\xe2\x9c\x93\xff" "b"), "a???b");
}

TEST(Utf8, StrictDecodeNamesTheByte) {
  // Returns the error text, or "ok" if nothing was thrown. Both returns build a std::string
  // because the lambda's return type is deduced and must agree.
  auto message = [](const std::string& s) {
    try {
      core::utf8::check_strict(s);
    } catch (const core::UnicodeDecodeError& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(message("ok"), "ok");
  EXPECT_EQ(message("\xff"), "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte");
  // A sequence cut off by the end of the text is reported as a range covering all its bytes, here
  // 2 and 3.
  EXPECT_EQ(message("ab\xe2\x82"), "'utf-8' codec can't decode bytes in position 2-3: unexpected end of data");
  EXPECT_EQ(message("\xe2" "A"), "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte");
}

TEST(Errors, OsErrorReadsLikeTheSystemError) {
  core::OsError e(ENOENT, "/x/it's");
  // The apostrophe in the path switches the quotes to double ones, as in py_str; the plain path
  // below keeps single quotes.
  EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: \"/x/it's\"");
  EXPECT_EQ(core::describe_exception(core::OsError(EACCES, "/p")), "PermissionError: [Errno 13] Permission denied: '/p'");
  EXPECT_TRUE(core::DbError(5, "database is locked").operational());
  EXPECT_FALSE(core::DbError(19, "UNIQUE constraint failed").operational());
}

TEST(Exists, ClassifiesErrno) {
  qmtest::TempDir tmp;
  qmtest::write_file(tmp / "file", "x");
  ::symlink("loop", (tmp / "loop").c_str());
  EXPECT_TRUE(core::fs::exists(tmp / "file"));
  EXPECT_FALSE(core::fs::exists(tmp / "missing"));
  EXPECT_FALSE(core::fs::exists(tmp / "file" / "child"));  // ENOTDIR
  EXPECT_FALSE(core::fs::exists(tmp / "loop"));            // ELOOP
  // The link points to itself, so following it fails, but lexists looks at the link and finds it.
  EXPECT_TRUE(core::fs::lexists(tmp / "loop"));
  // Root passes permission checks, so the case would not fail as expected there.
  if (::geteuid() != 0) {
    std::filesystem::create_directory(tmp / "closed");
    ::chmod((tmp / "closed").c_str(), 0);
    // Without search permission on the folder nobody can tell whether the child exists, so this is
    // an error and not a "no".
    EXPECT_THROW(core::fs::exists(tmp / "closed" / "x"), core::OsError);
  }
}

TEST(MakeDirs, CreatesParentsAndRefusesFiles) {
  qmtest::TempDir tmp;
  core::fs::make_dirs(tmp / "a/b/c/");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/c"));
  // A folder that already exists is not an error.
  core::fs::make_dirs(tmp / "a/b");
  qmtest::write_file(tmp / "f", "");
  try {
    core::fs::make_dirs(tmp / "f" / "sub");
    FAIL();
  } catch (const core::OsError& e) {
    // Either error is accepted, since which one appears depends on which step first meets the
    // file.
    EXPECT_TRUE(e.error_number() == EEXIST || e.error_number() == ENOTDIR);
  }
}

TEST(DaemonThread, ReportsEscapingErrorAndEndsOnlyItself) {
  // Descriptor 2 is captured before the thread starts, so its report cannot slip past.
  qmtest::CaptureFd cap(2);
  std::atomic<bool> done{false};
  core::start_daemon_thread("worker-with-a-long-name", [&] {
    // The name has 23 characters, more than the 15 Linux keeps for a thread, so it must come back
    // whole from elsewhere.
    EXPECT_EQ(core::current_thread_name(), "worker-with-a-long-name");
    done = true;
    throw core::ValueError("bad value");
  });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // done is set before the throw, so seeing it does not mean the report is written; this pause
  // gives the thread time to write it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cap.take(), "Exception in thread worker-with-a-long-name:\nValueError: bad value\n");
}

TEST(FdTextStream, BuffersUntilFlushAndRefusesInvalidUtf8) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  core::FdTextStream s(p[1]);
  s.write("line\n");
  // The refused text must leave nothing in the buffer: the read below expects only the first line.
  EXPECT_THROW(s.write("bad\xff"), core::UnicodeEncodeError);
  s.flush();
  char buf[64];
  ssize_t n = ::read(p[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "line\n");
  ::close(p[0]);
  ::signal(SIGPIPE, SIG_IGN);
  s.write("more\n");  // a broken pipe surfaces at the flush, not the write
  // The read end is closed and SIGPIPE is ignored, so the write fails with an error instead of
  // killing the test process.
  EXPECT_THROW(s.flush(), core::OsError);
  ::close(p[1]);
}
