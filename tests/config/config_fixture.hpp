#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/config/config.hpp"
#include "tests/support/test_support.hpp"

// Starts the configuration module on a fresh data folder (each test runs in its own
// process, so the module starts once per test).
struct ConfigTest : ::testing::Test {
  qmtest::TempDir tmp;
  void SetUp() override {
    ::setenv("QUILLMESH_DATA_DIR", (tmp / "data").c_str(), 1);
    qmtest::CaptureFd quiet(2);
    core::config::initialize();
  }
  std::filesystem::path config_path() const { return core::config::CONFIG_PATH(); }
  void write_config(const std::string& text) const { qmtest::write_file(config_path(), text); }
};
