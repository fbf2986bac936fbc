// Archives whose members overlap: sizes that make one member's data run into another
// member's header or data, or into the directory, are damage like any other lie.
#include <zlib.h>

#include "tests/threemf_embed/embed_fixture.hpp"

using namespace embedtest;
using zipfix::get_le;
using zipfix::set_le;

namespace {

// The stored member `name` made `more` bytes longer in the directory, with a CRC-32
// that matches: its data then takes in the bytes that follow it.
std::string stretched(std::string b, const std::string& name, std::size_t more) {
  std::size_t lh = zipfix::local_header_at(b, name), c = zipfix::central_record_at(b, name);
  EXPECT_EQ(get_le(b, c + 10, 2), 0u) << name << " is not stored";
  std::size_t data = lh + 30 + get_le(b, lh + 26, 2) + get_le(b, lh + 28, 2);
  std::size_t size = get_le(b, c + 20, 4) + more;
  set_le(b, c + 16, crc32_z(0, reinterpret_cast<const Bytef*>(b.data() + data), size), 4);
  set_le(b, c + 20, size, 4);
  set_le(b, c + 24, size, 4);
  return b;
}

const std::vector<std::string> kChain = {"[Content_Types].xml", "3D/3dmodel.model", "Metadata/a.xml",
                                         "moravexapp/gcode/v1.gcode", "moravexapp/print_log.json"};

TEST_F(EmbedTest, OverlappingMembersMakeTheArchiveDamaged) {
  make({{"3D/3dmodel.model", std::string(3000, 'm'), 0}, {"moravexapp/gcode/v1.gcode", "G1 X1", 0},
        {"moravexapp/print_log.json", R"({"prints": []})", 0}});
  const std::string good = qmtest::read_file(path);
  const std::pair<const char*, std::string> cases[] = {
      // Every member inflates the deflated zeros of the last one again.
      {"data quoting the next member's header", zipfix::quoted_overlap_archive(kChain, 1 << 20)},
      {"data running one byte into the next header", stretched(good, "3D/3dmodel.model", 1)},
      {"data taking in the next member whole", stretched(good, "moravexapp/gcode/v1.gcode", 30 + 25 + 14)},
      {"last member's data running into the directory", stretched(good, "moravexapp/print_log.json", 1)},
  };
  for (const auto& [what, bytes] : cases) {
    qmtest::write_file(path, bytes);
    EXPECT_FALSE(te::has_print_data(path)) << what;
    EXPECT_EQ(te::read_print_data(path), std::nullopt) << what;
    EXPECT_EQ(te::extract_gcode(path), std::nullopt) << what;
    Json m = meta();
    Outcome o = embed(std::string("G1 new"), std::nullopt, m);
    expect_handled(o, bytes, what);
    EXPECT_NE(o.err.find("Overlapped entries"), std::string::npos) << what << ": " << o.err;
  }
}

TEST_F(EmbedTest, EntriesNamingOneHeaderAreTheNameHeldTwice) {
  const std::string model(3000, 'm');
  make({{"3D/3dmodel.model", model}, {"moravexapp/gcode/v1.gcode", "G1 X1"}});
  std::string b = qmtest::read_file(path);
  zipfix::duplicate_central_record(b, "3D/3dmodel.model");
  qmtest::write_file(path, b);
  ASSERT_EQ(names(), (std::vector<std::string>{"3D/3dmodel.model", "3D/3dmodel.model", "moravexapp/gcode/v1.gcode"}));
  EXPECT_TRUE(te::has_print_data(path));
  EXPECT_EQ(te::extract_gcode(path), "G1 X1");
  EXPECT_EQ(embed(std::string("G1 X2")).result, std::make_pair(true, 2LL));
  EXPECT_EQ(names(), (std::vector<std::string>{"3D/3dmodel.model", "moravexapp/gcode/v1.gcode",
                                               "moravexapp/manifest.json", "moravexapp/print_log.json",
                                               "moravexapp/gcode/v2.gcode"}));
  EXPECT_EQ(member("3D/3dmodel.model"), model);
}

}  // namespace
