/*
 * Gives each test its own copy of the watcher, with separate folders, and talks to it over pipes
 * and through its SQLite file. A test writes config.json first, then starts the program and waits
 * for its events, since SetUp() does neither. The database helpers open a connection of their own
 * for each call, so they compete for locks with the running watcher as another process would. They
 * need the database file to have its tables already, so they come after the start.
 */
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

#include "core/util/json.hpp"
#include "tests/e2e/child_driver.hpp"
#include "tests/support/test_support.hpp"

// A watcher copied into a fresh folder, with its own data folder, library folder and
// config.json, driven over its pipes.
struct WatcherTest : ::testing::Test {
  // Declared before the paths that are built from it, and destroyed after them.
  qmtest::TempDir tmp;
  std::filesystem::path app = tmp / "app";
  std::filesystem::path data = tmp / "data";
  std::filesystem::path lib = tmp / "lib";
  std::filesystem::path program;
  // Last member, so it is destroyed first: the child has ended before its folders are removed.
  std::unique_ptr<qmtest::ChildDriver> w;

  void SetUp() override {
    std::filesystem::create_directories(app);
    std::filesystem::create_directories(data / "db");
    std::filesystem::create_directories(lib);
    program = qmtest::copy_program(std::filesystem::path(QM_BIN_DIR) / "watcher", app);
  }

  void write_config(const core::Json& cfg) { qmtest::write_file(data / "db/config.json", core::dumps_indented(cfg)); }

  // A config watching `folders` every second, G-code watching off unless given.
  core::Json config_for(const std::vector<std::string>& folders, core::Json extra = core::Json::object()) {
    core::Json cfg = core::Json::object();
    cfg["library_folders"] = core::Json::array();
    for (const auto& f : folders) {
      core::Json e = core::Json::object();
      e["path"] = f;
      e["name"] = "x";
      e["enabled"] = true;
      e["added_at"] = "2026-01-01T00:00:00";
      cfg["library_folders"].push_back(e);
    }
    cfg["watcher_interval"] = 1;
    cfg["gcode_watch_enabled"] = false;
    // Applied last, so a key in extra replaces the default set above.
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    return cfg;
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void start() {
    w = std::make_unique<qmtest::ChildDriver>(std::vector<std::string>{program.string()},
                                              std::map<std::string, std::optional<std::string>>{
                                                  {"QUILLMESH_DATA_DIR", data.string()},
                                                  {"QUILLMESH_RESTARTED", std::nullopt}},
                                              tmp.path().string());
    ASSERT_GE(w->wait_for_evt("ready"), 0) << w->err_text();
  }

  // Starts and waits until library polling runs.
  void start_watching() {
    start();
    // Searches from the first line, so a status event that came before this call is found too.
    ASSERT_GE(w->wait_for_evt("status"), 0) << w->err_text();
  }

  int stop() {
    w->send_line(R"({"cmd": "shutdown"})");
    auto st = w->wait_exit(20);
    // -1000 stands for a timeout and cannot be mistaken for an exit code (0 to 255) or a negated
    // signal number.
    return st ? *st : -1000;
  }

  static std::string log_msg(const std::string& text) {
    return core::dumps_frame(core::Json{{"evt", "log"}, {"channel", "watcher"}, {"level", "info"}, {"msg", text}});
  }

  // Runs SQL on the watcher's database from this test (a peer's own connection).
  void sql(const std::string& stmt) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "db/stl_index.db").c_str(), &db), SQLITE_OK);
    // Waits up to 10 s for a lock held by the watcher instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    char* err = nullptr;
    int rc = sqlite3_exec(db, stmt.c_str(), nullptr, nullptr, &err);
    // Copied before the buffer is freed. The check of rc comes last because a failed ASSERT
    // returns and would leave the connection open.
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg << " in " << stmt;
  }

  // Indexes a file as the Scanner would (only the columns the watcher cares about).
  void index_file(const std::filesystem::path& p, const std::string& thumbnail = "") {
    // Makes an SQL text literal by doubling single quotes: it's becomes 'it''s'.
    auto q = [](const std::string& t) {
      std::string out = "'";
      for (char c : t) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    sql("INSERT INTO stl_files (filename, filepath, directory, thumbnail_path) VALUES (" + q(p.filename().string()) +
        ", " + q(p.string()) + ", " + q(p.parent_path().string()) + ", " + (thumbnail.empty() ? "NULL" : q(thumbnail)) +
        ");");
  }

  long long count(const std::string& query) {
    sqlite3* db = nullptr;
    sqlite3_open((data / "db/stl_index.db").c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    // Stays -1 when the query cannot be prepared or gives no row, so a failure differs from a true
    // count of 0.
    long long n = -1;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    // The statement has to go before the connection, since sqlite3_close() refuses to close while
    // one is left.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
};
