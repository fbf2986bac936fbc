#pragma once
// A fresh data folder per test (each test runs in its own process), and a peer's view
// of the database through SQLite itself, independent of the module's own wrapper.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "tests/support/test_support.hpp"

namespace dbtest {

// Another process's connection: plain sqlite3, no pragmas, autocommit.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot open " << path;
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Peer() { sqlite3_close_v2(db_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Each row as its columns' text joined by '|'; NULL reads "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) line += '|';
        const auto* t = sqlite3_column_text(st, i);
        line += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(line);
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<no row>" : r.front();
  }
  // Runs statements; returns SQLite's message, or "" on success.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    std::string msg;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) msg = err ? err : "error";
    sqlite3_free(err);
    return msg;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct DbTest : ::testing::Test {
  qmtest::TempDir tmp;
  void SetUp() override {
    ::setenv("QUILLMESH_DATA_DIR", (tmp / "data").c_str(), 1);
    qmtest::CaptureFd quiet(2);
    core::config::initialize();
  }
  const std::filesystem::path& db_path() const { return core::config::DB_PATH(); }
  // init_db with its stderr lines.
  std::vector<std::string> init_db_lines() {
    qmtest::CaptureFd err(2);
    core::database::init_db();
    return qmtest::lines_of(err.take());
  }
};

}  // namespace dbtest
