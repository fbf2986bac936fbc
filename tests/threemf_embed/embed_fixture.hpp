#pragma once
// An archive in a fresh folder, the call with its stderr captured, and the checks
// every failed call must pass.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "core/threemf_embed/threemf_embed.hpp"
#include "tests/support/test_support.hpp"
#include "tests/threemf_embed/zip_fixture.hpp"

namespace embedtest {

namespace te = core::threemf_embed;
using core::Json;

struct Outcome {
  std::pair<bool, long long> result{false, -1};
  std::string err;  // what the call wrote to stderr
};

// Time stamps in the manifest's form, replaced by <TS>.
inline std::string masked(const std::string& text) {
  static const std::regex stamp("\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\"");
  return std::regex_replace(text, stamp, "\"<TS>\"");
}

inline Json meta(const std::string& printer = "MK4") {
  Json m = Json::object();
  m["printed_at"] = "2024-05-01T14:03:59";
  m["printer_model"] = printer;
  return m;
}

class EmbedTest : public ::testing::Test {
 protected:
  qmtest::TempDir dir;
  std::filesystem::path path = dir / "model.3mf";
  std::filesystem::path tmp_path = dir / "model.3mf.tmp";

  void make(const std::vector<zipfix::Member>& members) { zipfix::write_archive(path, members); }

  Outcome embed(const std::optional<std::string>& gcode, const std::optional<std::string>& plate, Json& m,
                const std::string& app = "3.10.2") {
    qmtest::CaptureFd cap(2);
    Outcome o;
    o.result = te::embed_print_data(path, gcode, plate, m, app);
    o.err = cap.take();
    return o;
  }
  Outcome embed(const std::optional<std::string>& gcode, const std::optional<std::string>& plate = std::nullopt) {
    Json m = meta();
    return embed(gcode, plate, m);
  }

  std::vector<std::string> names() { return zipfix::names(path); }
  std::string member(const std::string& name) { return zipfix::member(path, name); }

  // The archive as before, no temporary file, one stderr line.
  void expect_handled(const Outcome& o, const std::string& before, const std::string& what) {
    EXPECT_EQ(o.result, std::make_pair(false, 0LL)) << what;
    EXPECT_EQ(qmtest::read_file(path), before) << what;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_path))) << what;
    EXPECT_EQ(qmtest::lines_of(o.err).size(), 1u) << what << ": " << o.err;
    EXPECT_EQ(o.err.rfind("  embed_print_data Fehler: ", 0), 0u) << what << ": " << o.err;
    EXPECT_GT(o.err.size(), std::string("  embed_print_data Fehler: \n").size()) << what;
  }
};

}  // namespace embedtest
