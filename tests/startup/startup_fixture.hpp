#pragma once
// A fresh data folder with a created schema per test (each test runs in its own
// process), the configuration file as a peer reads it, and the database through a
// peer's own connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/outside/outside.hpp"
#include "core/startup/startup.hpp"
#include "core/util/json.hpp"
#include "tests/database/db_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace sttest {

using core::Json;

struct StartupTest : ::testing::Test {
  qmtest::TempDir tmp;
  std::unique_ptr<dbtest::Peer> peer;

  void SetUp() override {
    ::setenv("QUILLMESH_DATA_DIR", (tmp / "data").c_str(), 1);
    qmtest::CaptureFd quiet(2);
    core::config::initialize();
    core::database::init_db();
    peer = std::make_unique<dbtest::Peer>(core::config::DB_PATH());
  }
  void TearDown() override {
    core::database::detail::set_statement_hook(nullptr);
    core::outside::unregister_all();
  }

  static std::filesystem::path config_path() { return core::config::CONFIG_PATH(); }
  // Writes config.json as another process would and empties this process's cache.
  static void write_config(const Json& cfg) {
    qmtest::write_file(config_path(), core::dumps_indented(cfg));
    core::config::clear_config_cache();
  }
  static bool config_exists() { return std::filesystem::exists(config_path()); }
  static Json read_config() { return core::parse_json(qmtest::read_file(config_path())); }

  void exec(const std::string& sql) { ASSERT_EQ(peer->exec(sql), "") << sql; }
  std::vector<std::string> rows(const std::string& sql) { return peer->rows(sql); }

  // The stderr lines that fn writes.
  template <class F>
  static std::vector<std::string> stderr_lines(F&& fn) {
    qmtest::CaptureFd err(2);
    fn();
    return qmtest::lines_of(err.take());
  }
};

}  // namespace sttest
