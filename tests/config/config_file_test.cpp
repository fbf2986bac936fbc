/*
 * Checks how the configuration record moves between config.json, the in-memory cache and the
 * caller. Tests rewrite the file behind the module's back and load again: getting the old record
 * shows it came from the cache, getting the new text shows that nothing was cached. Refused saves
 * are checked on both sides, file and cache, and for some also through a separate probe process.
 * The ConfigTest cases rely on the fixture having run initialize; the restart case calls it
 * itself.
 */
#include <sys/stat.h>

#include <functional>
#include <limits>

#include "core/outside/outside.hpp"
#include "core/util/errors.hpp"
#include "core/util/json_depth.hpp"
#include "tests/config/config_fixture.hpp"

using core::Json;
namespace cfg = core::config;

namespace {
// Compared as text, so member order, indentation and the lack of a final newline all count.
const char* kDefault =
    "{\n  \"library_folders\": [],\n  \"setup_complete\": false,\n  \"slicers\": [],\n  \"printers\": [],\n"
    "  \"print_popup_minutes\": 5\n}";
}

TEST_F(ConfigTest, MissingFileGivesAFreshDefaultEveryTime) {
  Json a = cfg::load_config();
  EXPECT_EQ(core::dumps_indented(a), kDefault);
  a["library_folders"].push_back("/x");
  EXPECT_EQ(core::dumps_indented(cfg::load_config()), kDefault);
  EXPECT_FALSE(std::filesystem::exists(config_path()));
  // The cache is not cleared first: had the earlier loads cached the default, this file would stay
  // unseen. The record comes back as written, with no default members filled in.
  write_config(R"({"setup_complete": true})");
  EXPECT_EQ(cfg::load_config(), Json::parse(R"({"setup_complete": true})"));
}

TEST_F(ConfigTest, InvalidFilesGiveDefaultsAndAreNeverCached) {
  for (const char* text : {"", "{\"a\": ", "\xEF\xBB\xBF{}", "{'a': 1}"}) {
    write_config(text);
    EXPECT_EQ(core::dumps_indented(cfg::load_config()), kDefault) << text;
  }
  // An empty object is a valid record and is not replaced by the defaults. Reading it without
  // clearing the cache shows that the failures above cached nothing.
  write_config("{}");
  EXPECT_EQ(cfg::load_config(), Json::object());
}

TEST_F(ConfigTest, FolderInPlaceOfTheFileGivesDefaults) {
  std::filesystem::create_directory(config_path());
  EXPECT_EQ(core::dumps_indented(cfg::load_config()), kDefault);
}

TEST_F(ConfigTest, BytesThatAreNotUtf8RaiseAndLeaveTheCacheEmpty) {
  // The byte 0xff cannot occur in UTF-8. The JSON around it is well formed, yet this raises, while
  // malformed JSON falls back to the defaults.
  write_config("{\"name\": \"\xff\"}");
  EXPECT_THROW(cfg::load_config(), core::UnicodeDecodeError);
  write_config("{\"name\": \"ok\"}");
  EXPECT_EQ(cfg::load_config()["name"], "ok");
}

TEST_F(ConfigTest, TopLevelValuesOtherThanObjects) {
  write_config("[1, 2]");
  EXPECT_EQ(cfg::load_config(), Json::parse("[1, 2]"));
  // The array was accepted as a record, so it must leave the cache before the values below can be
  // read from the file.
  cfg::clear_config_cache();
  for (const char* text : {"5", "\"text\"", "null"}) {
    write_config(text);
    EXPECT_THROW(cfg::load_config(), core::TypeError) << text;
  }
}

TEST_F(ConfigTest, CacheHidesLaterFileChangesUntilEmptiedOrSaved) {
  write_config(R"({"b": 1, "a": 2})");
  EXPECT_EQ(core::dumps_frame(cfg::load_config()), R"({"b": 1, "a": 2})");
  write_config(R"({"changed": true})");
  EXPECT_EQ(core::dumps_frame(cfg::load_config()), R"({"b": 1, "a": 2})");
  cfg::clear_config_cache();
  EXPECT_EQ(core::dumps_frame(cfg::load_config()), R"({"changed": true})");

  Json mine = Json::parse(R"({"mine": 1})");
  // Saving fills the cache too, so the text written next goes unseen.
  cfg::save_config(mine);
  write_config(R"({"other process": 1})");
  EXPECT_EQ(cfg::load_config(), mine);
  // A copy is the caller's own.
  Json copy = cfg::load_config();
  copy["mine"] = 2;
  EXPECT_EQ(cfg::load_config(), mine);
}

TEST_F(ConfigTest, SaveWritesTheFileFormatExactly) {
  // U+0001 is written as an escape, but 0x7f and the non-ASCII letters go out as raw bytes; the
  // slash stays bare and an empty object stays on one line.
  Json c = Json::parse(R"({"z": 1, "library_folders": [{"path": "/m/Müller", "name": "ä\tb", "enabled": true}],
                          "ctl": "\u0001\u007f/\"\\", "f": 0.5, "e": {}, "n": null})");
  c["added"] = "last";
  cfg::save_config(c);
  EXPECT_EQ(qmtest::read_file(config_path()),
            "{\n  \"z\": 1,\n  \"library_folders\": [\n    {\n      \"path\": \"/m/Müller\",\n"
            "      \"name\": \"ä\\tb\",\n      \"enabled\": true\n    }\n  ],\n"
            "  \"ctl\": \"\\u0001\x7f/\\\"\\\\\",\n  \"f\": 0.5,\n  \"e\": {},\n  \"n\": null,\n  \"added\": \"last\"\n}");
  cfg::clear_config_cache();
  EXPECT_EQ(core::dumps_frame(cfg::load_config()), core::dumps_frame(c));
}

TEST_F(ConfigTest, SaveReplacesAtomicallyKeepingModeAndLinkTarget) {
  write_config("{}");
  ::chmod(config_path().c_str(), 0640);
  cfg::save_config(Json::parse(R"({"a": 1})"));
  struct stat st;
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& e : std::filesystem::directory_iterator(config_path().parent_path()))
    EXPECT_EQ(e.path().filename(), "config.json") << "left behind: " << e.path();

  // A linked config.json stays a link; the file it points to gets the new text.
  std::filesystem::path real = tmp / "real.json";
  qmtest::write_file(real, "{}");
  std::filesystem::remove(config_path());
  std::filesystem::create_symlink(real, config_path());
  // Renaming onto the link itself would turn it into a plain file, so the save must replace the
  // link's target instead.
  cfg::save_config(Json::parse(R"({"b": 2})"));
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  EXPECT_EQ(qmtest::read_file(real), "{\n  \"b\": 2\n}");
}

TEST_F(ConfigTest, FailedRenameKeepsFileAndCache) {
  write_config(R"({"kept": true})");
  // This load fills the cache. The last load of the test depends on it, since by then a folder
  // stands at the path and a disk read would give the defaults.
  EXPECT_EQ(cfg::load_config()["kept"], true);
  Json bad = Json::object();
  bad["name"] = std::string("\xff");
  EXPECT_THROW(cfg::save_config(bad), core::UnicodeEncodeError);
  // The rename onto a folder fails after the temporary file was written.
  std::filesystem::path target = config_path();
  std::filesystem::remove(target);
  std::filesystem::create_directories(target / "sub");
  EXPECT_THROW(cfg::save_config(Json::parse(R"({"new": 1})")), core::OsError);
  EXPECT_EQ(cfg::load_config(), Json::parse(R"({"kept": true})"));
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path()))
    EXPECT_EQ(e.path().filename(), "config.json") << "left behind: " << e.path();
}

TEST_F(ConfigTest, RecordTooDeepForLoadIsRefusedBeforeTheFileIsTouched) {
  // {"deep": [[...]]} with the arrays built without recursion: levels + 1 deep in all.
  auto record = [](int levels) {
    Json cfg = Json::parse(R"({"library_folders": ["/lib"]})");
    // The pointer moves to the innermost array and each pass adds one inside it: levels = 3 gives
    // [[[]]], which with the enclosing object is 4 deep.
    Json* at = &(cfg["deep"] = Json::array());
    for (int i = 1; i < levels; ++i) at = &at->emplace_back(Json::array());
    return cfg;
  };
  // These arrays plus the object make exactly kMaxJsonDepth, which both save and load must accept.
  Json deepest = record(core::kMaxJsonDepth - 1);
  cfg::save_config(deepest);
  cfg::clear_config_cache();
  EXPECT_EQ(cfg::load_config(), deepest);

  const std::string before = qmtest::read_file(config_path());
  // The first value is one level over the limit; the second is so deep that a check recursing once
  // per level would risk running out of stack.
  for (int levels : {core::kMaxJsonDepth, 1000000}) {
    EXPECT_THROW(cfg::save_config(record(levels)), core::ValueError) << levels;
    EXPECT_EQ(qmtest::read_file(config_path()), before) << levels;
    EXPECT_EQ(cfg::load_config(), deepest) << levels;
  }
  cfg::clear_config_cache();
  EXPECT_EQ(cfg::load_config()["library_folders"], Json::parse(R"(["/lib"])"));
}

// What load_config returns in a new process on this data folder, as one frame.
std::string config_in_fresh_process(const std::filesystem::path& data_dir) {
  qmtest::RunOptions o;
  o.env = {{"QUILLMESH_DATA_DIR", data_dir.string()}};
  qmtest::RunResult r =
      qmtest::run_program({(std::filesystem::path(QM_TEST_BIN_DIR) / "config_probe").string(), "config"}, o);
  // Startup also writes to stderr, so the record is found by its prefix, whose 7 characters are
  // cut off.
  for (const std::string& line : qmtest::lines_of(r.err)) {
    if (line.rfind("config=", 0) == 0) return line.substr(7);
  }
  return "no record; status " + std::to_string(r.status) + ": " + r.err;
}

TEST_F(ConfigTest, FloatsLoadCannotReadAreRefusedAndTheSavedRecordStays) {
  // A chain of one-element arrays around `inner`, built from the inside out.
  auto chain = [](int levels, Json inner) {
    Json v = Json::array({std::move(inner)});
    // For chain(3, 1), v starts as [1] and is wrapped twice, giving [[[1]]]. Moving v avoids
    // copying the whole chain on each pass.
    for (int i = 1; i < levels; ++i) {
      Json outer = Json::array();
      outer.push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  auto as_member = [](double x) { return [x](Json& r) { r["v"] = x; }; };
  // Gives {"v": [{"v": x}]}, which a check of the top-level members alone would miss.
  auto nested = [](double x) { return [x](Json& r) { r["v"] = Json::array({Json::object({{"v", x}})}); }; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::string what;
    std::function<void(Json&)> add;
    const char* written;  // the member as config.json holds it, or nullptr when refused
  };
  // The two chain rows break two rules at once, too deep and not finite, and must still end in
  // ValueError. The nested 1e+16 row expects six spaces: two each for the record, the array and
  // the inner object.
  std::vector<Row> rows = {
      {"NaN", as_member(nan), nullptr},
      {"NaN nested", nested(nan), nullptr},
      {"Infinity", as_member(inf), nullptr},
      {"Infinity nested", nested(inf), nullptr},
      {"-Infinity", as_member(-inf), nullptr},
      {"-Infinity nested", nested(-inf), nullptr},
      {"NaN beside a chain too deep", [&](Json& r) { r["v"] = nan; r["deep"] = chain(1000000, 1); }, nullptr},
      {"NaN at the end of a chain too deep", [&](Json& r) { r["deep"] = chain(200000, nan); }, nullptr},
      {"41.5", as_member(41.5), "\"v\": 41.5"},
      {"1e-05", as_member(1e-05), "\"v\": 1e-05"},
      {"-0.0", as_member(-0.0), "\"v\": -0.0"},
      {"1e+16", as_member(1e16), "\"v\": 1e+16"},
      {"1e+16 nested", nested(1e16), "      \"v\": 1e+16\n"},
  };
  const Json saved = Json::parse(R"({"library_folders": ["/lib"]})");
  const std::string saved_frame = core::dumps_frame(saved);
  for (const Row& row : rows) {
    cfg::save_config(saved);
    const std::string before = qmtest::read_file(config_path());
    Json record = saved;
    row.add(record);
    if (!row.written) {
      EXPECT_THROW(cfg::save_config(record), core::ValueError) << row.what;
      EXPECT_EQ(qmtest::read_file(config_path()), before) << row.what;
      EXPECT_EQ(core::dumps_frame(cfg::load_config()), saved_frame) << row.what;
      // The new process does not share this one's cache, so its answer comes from the file.
      EXPECT_EQ(config_in_fresh_process(tmp / "data"), saved_frame) << row.what;
      continue;
    }
    // Frames are compared rather than Json values because -0.0 equals 0.0 as a number; the text
    // keeps the sign.
    const std::string frame = core::dumps_frame(record);
    cfg::save_config(record);
    EXPECT_NE(qmtest::read_file(config_path()).find(row.written), std::string::npos) << row.what;
    EXPECT_EQ(core::dumps_frame(cfg::load_config()), frame) << row.what;
    EXPECT_EQ(config_in_fresh_process(tmp / "data"), frame) << row.what;
  }
}

TEST_F(ConfigTest, ApplyScannerConfigPassesValuesUnconverted) {
  EXPECT_THROW(cfg::apply_scanner_config(), core::ModuleNotFoundError);
  std::vector<Json> seen;
  core::outside::Scanner fake;
  fake.configure_scanner = [&](const Json& a, const Json& b, const Json& c) { seen = {a, b, c}; };
  core::outside::register_module(fake);
  cfg::apply_scanner_config();
  // Nothing has been saved yet, so these are the fallback values, in the order ignore_hidden,
  // full_3mf_analysis, exclude_paths.
  EXPECT_EQ(seen, (std::vector<Json>{true, false, Json::array()}));
  cfg::save_config(Json::parse(R"({"exclude_paths": ["/x"], "ignore_hidden": 0, "full_3mf_analysis": "yes"})"));
  cfg::apply_scanner_config();
  EXPECT_EQ(seen, (std::vector<Json>{0, "yes", Json::parse(R"(["/x"])")}));
}

// Not through the fixture: the hook must be registered before the module starts.
TEST(RestartNotice, PassesThreeNotesToTheServerLogWhereItExists) {
  qmtest::TempDir tmp;
  ::setenv("QUILLMESH_DATA_DIR", tmp.path().c_str(), 1);
  ::setenv("QUILLMESH_RESTARTED", "1", 1);
  std::vector<std::string> calls;
  core::outside::Scanner fake;
  fake._push_log = [&](const std::string& ch, const std::string& text, const std::optional<std::string>& level) {
    calls.push_back(ch + "|" + text + "|" + level.value_or("-"));
  };
  core::outside::register_module(fake);
  qmtest::CaptureFd err(2);
  cfg::initialize();
  std::string lines = err.take();
  // Searching at position 0 alone tests for a prefix; the directory that follows differs from run
  // to run.
  EXPECT_EQ(lines.rfind("  ✅ Server wurde erfolgreich neugestartet\n  App directory: ", 0), 0u) << lines;
  EXPECT_EQ(calls, (std::vector<std::string>{"server|✅ Server wurde erfolgreich neugestartet|info",
                                             "scanner|✅ Scanner bereit nach Server-Neustart|info",
                                             "watcher|✅ Watcher bereit nach Server-Neustart|info"}));
  // The variable is gone after initialize, so programs started later do not inherit it and
  // announce a restart of their own.
  EXPECT_EQ(std::getenv("QUILLMESH_RESTARTED"), nullptr);
}
