#include <sys/stat.h>

#include "core/outside/outside.hpp"
#include "core/util/errors.hpp"
#include "core/util/json_depth.hpp"
#include "tests/config/config_fixture.hpp"

using core::Json;
namespace cfg = core::config;

namespace {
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
  write_config(R"({"setup_complete": true})");
  EXPECT_EQ(cfg::load_config(), Json::parse(R"({"setup_complete": true})"));
}

TEST_F(ConfigTest, InvalidFilesGiveDefaultsAndAreNeverCached) {
  for (const char* text : {"", "{\"a\": ", "\xEF\xBB\xBF{}", "{'a': 1}"}) {
    write_config(text);
    EXPECT_EQ(core::dumps_indented(cfg::load_config()), kDefault) << text;
  }
  write_config("{}");
  EXPECT_EQ(cfg::load_config(), Json::object());
}

TEST_F(ConfigTest, FolderInPlaceOfTheFileGivesDefaults) {
  std::filesystem::create_directory(config_path());
  EXPECT_EQ(core::dumps_indented(cfg::load_config()), kDefault);
}

TEST_F(ConfigTest, BytesThatAreNotUtf8RaiseAndLeaveTheCacheEmpty) {
  write_config("{\"name\": \"\xff\"}");
  EXPECT_THROW(cfg::load_config(), core::UnicodeDecodeError);
  write_config("{\"name\": \"ok\"}");
  EXPECT_EQ(cfg::load_config()["name"], "ok");
}

TEST_F(ConfigTest, TopLevelValuesOtherThanObjects) {
  write_config("[1, 2]");
  EXPECT_EQ(cfg::load_config(), Json::parse("[1, 2]"));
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
  cfg::save_config(mine);
  write_config(R"({"other process": 1})");
  EXPECT_EQ(cfg::load_config(), mine);
  // A copy is the caller's own.
  Json copy = cfg::load_config();
  copy["mine"] = 2;
  EXPECT_EQ(cfg::load_config(), mine);
}

TEST_F(ConfigTest, SaveWritesTheFileFormatExactly) {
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
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& e : std::filesystem::directory_iterator(config_path().parent_path()))
    EXPECT_EQ(e.path().filename(), "config.json") << "left behind: " << e.path();

  // A linked config.json stays a link; the file it points to gets the new text.
  std::filesystem::path real = tmp / "real.json";
  qmtest::write_file(real, "{}");
  std::filesystem::remove(config_path());
  std::filesystem::create_symlink(real, config_path());
  cfg::save_config(Json::parse(R"({"b": 2})"));
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  EXPECT_EQ(qmtest::read_file(real), "{\n  \"b\": 2\n}");
}

TEST_F(ConfigTest, FailedRenameKeepsFileAndCache) {
  write_config(R"({"kept": true})");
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
    Json* at = &(cfg["deep"] = Json::array());
    for (int i = 1; i < levels; ++i) at = &at->emplace_back(Json::array());
    return cfg;
  };
  Json deepest = record(core::kMaxJsonDepth - 1);
  cfg::save_config(deepest);
  cfg::clear_config_cache();
  EXPECT_EQ(cfg::load_config(), deepest);

  const std::string before = qmtest::read_file(config_path());
  for (int levels : {core::kMaxJsonDepth, 1000000}) {
    EXPECT_THROW(cfg::save_config(record(levels)), core::ValueError) << levels;
    EXPECT_EQ(qmtest::read_file(config_path()), before) << levels;
    EXPECT_EQ(cfg::load_config(), deepest) << levels;
  }
  cfg::clear_config_cache();
  EXPECT_EQ(cfg::load_config()["library_folders"], Json::parse(R"(["/lib"])"));
}

TEST_F(ConfigTest, ApplyScannerConfigPassesValuesUnconverted) {
  EXPECT_THROW(cfg::apply_scanner_config(), core::ModuleNotFoundError);
  std::vector<Json> seen;
  core::outside::Scanner fake;
  fake.configure_scanner = [&](const Json& a, const Json& b, const Json& c) { seen = {a, b, c}; };
  core::outside::register_module(fake);
  cfg::apply_scanner_config();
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
  EXPECT_EQ(lines.rfind("  ✅ Server wurde erfolgreich neugestartet\n  App directory: ", 0), 0u) << lines;
  EXPECT_EQ(calls, (std::vector<std::string>{"server|✅ Server wurde erfolgreich neugestartet|info",
                                             "scanner|✅ Scanner bereit nach Server-Neustart|info",
                                             "watcher|✅ Watcher bereit nach Server-Neustart|info"}));
  EXPECT_EQ(std::getenv("QUILLMESH_RESTARTED"), nullptr);
}
