// thumbobj as its callers see it: the --info line, the timing line, the PNG and the
// exit status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "tests/thumb3mf/png_read.hpp"

namespace {

const std::string kProgram = std::string(QM_BIN_DIR) + "/thumbobj";

qmtest::RunResult run_obj(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  return qmtest::run_program(argv);
}

// A unit cube as eight vertices and six quads, with texture and normal references.
const char* kCube =
    "# cube\nmtllib cube.mtl\no Cube\n"
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
    "vt 0 0\nvn 0 0 1\ns off\n"
    "f 1/1/1 4/1/1 3/1/1 2/1/1\nf 5/1/1 6/1/1 7/1/1 8/1/1\nf 1//1 2//1 6//1 5//1\n"
    "f 2 3 7 6\nf 3 4 8 7\nf -4 -1 -5 -8\n";

TEST(ThumbobjCli, InfoLineTimingLineAndPng) {
  qmtest::TempDir dir;
  qmtest::write_file(dir / "cube.obj", kCube);
  const auto r = run_obj({(dir / "cube.obj").string(), (dir / "cube.png").string(), "64", "--info"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("\\{\"triangle_count\":12,\"vertex_count\":8,\"is_binary\":0,\"bbox\":\\[1.0000,1.0000,1.0000\\],"
                        "\"center\":\\[0.5000,0.5000,0.5000\\],\"mins\":\\[0.0000,0.0000,0.0000\\],"
                        "\"maxs\":\\[1.0000,1.0000,1.0000\\],\"voxel_grid\":\\d+\\}\n")))
      << r.out;
  // Corners fall into cells 0 and 3 of each axis and edge midpoints into cell 2, so
  // the origin and far corners are set and no cell with ix = 1 is.
  const uint64_t voxels = nlohmann::json::parse(r.out)["voxel_grid"];
  EXPECT_EQ(voxels & 1u, 1u);
  EXPECT_EQ(voxels >> 63, 1u);
  EXPECT_EQ(voxels & 0x2222222222222222ull, 0u);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("OK " + (dir / "cube.obj").string() +
                                                 ": 12 tris \\(dec 12\\), 64x64, parse=\\d+\\.\\dms "
                                                 "decimate=\\d+\\.\\dms render=\\d+\\.\\dms write=\\d+\\.\\dms "
                                                 "total=\\d+\\.\\dms\n")))
      << r.err;
  const auto img = qmtest::decode_png(qmtest::read_file(dir / "cube.png"));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 64u);
  EXPECT_EQ(img->height, 64u);
  EXPECT_GT(img->drawn(), 500u);
  EXPECT_EQ(img->px(0, 0)[0], 245);
  EXPECT_EQ(img->px(0, 0)[3], 255);
}

TEST(ThumbobjCli, MaxTrisDecimates) {
  qmtest::TempDir dir;
  std::string obj;
  for (int i = 0; i <= 1500; ++i) obj += "v " + std::to_string(i) + " " + std::to_string(i % 7) + " 1\n";
  obj += "v 0 0 0\n";
  for (int i = 1; i <= 1500; ++i) obj += "f 1502 " + std::to_string(i) + " " + std::to_string(i + 1) + "\n";
  qmtest::write_file(dir / "fan.obj", obj);
  // --max-tris 10 becomes 1000: 1500 triangles with stride 2 keep 750.
  const auto r = run_obj({(dir / "fan.obj").string(), (dir / "fan.png").string(), "--max-tris", "10", "32"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find(": 1500 tris (dec 750), 32x32,"), std::string::npos) << r.err;
}

TEST(ThumbobjCli, UsageText) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"only.obj"}}) {
    const auto r = run_obj(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "OBJ Thumbnail Renderer \xe2\x80\x94 Moravex\nUsage: " + kProgram +
                         " input.obj output.png [size] [--info] [--max-tris N]\n\n"
                         "  size           Thumbnail pixel size (default: 256)\n"
                         "  --info         Print JSON metadata to stdout\n"
                         "  --max-tris     Max triangles for rendering (default: 500000)\n\n"
                         "Build with -DUSE_ZLIB and link -lz for compressed PNGs.\n");
  }
}

struct ExitCase {
  const char* label;
  std::string obj;     // written to in.obj unless empty
  std::string output;  // "" = a writable path in the temp folder
  int status;
  std::string err;  // with IN and OUT standing for the paths
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.label; }

class ThumbobjExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ThumbobjExit, StatusAndMessage) {
  qmtest::TempDir dir;
  const std::string in = (dir / "in.obj").string();
  const std::string out = GetParam().output.empty() ? (dir / "out.png").string() : GetParam().output;
  if (!GetParam().obj.empty()) qmtest::write_file(in, GetParam().obj);
  const auto r = run_obj({in, out, "--info"});
  EXPECT_EQ(r.status, GetParam().status);
  // One pass, so a temporary folder name holding "OUT" is never substituted again.
  std::string want;
  const std::string& tmpl = GetParam().err;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 2, "IN") == 0) {
      want += in;
      i += 2;
    } else if (tmpl.compare(i, 3, "OUT") == 0) {
      want += out;
      i += 3;
    } else {
      want += tmpl[i++];
    }
  }
  EXPECT_EQ(r.err, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThumbobjExit,
    ::testing::Values(ExitCase{"missing_file", "", "", 2, "ERROR: Cannot parse IN\n"},
                      ExitCase{"vertices_without_faces", "v 0 0 0\nv 1 0 0\nv 0 1 0\n", "", 3,
                               "ERROR: No triangles in IN\n"},
                      ExitCase{"only_out_of_range_faces", "v 0 0 0\nf 1 2 3\nf -1 -2 -3\n", "", 3,
                               "ERROR: No triangles in IN\n"},
                      ExitCase{"unwritable_png", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "/nonexistent-dir/o.png", 2,
                               "ERROR: Cannot write PNG: OUT\n"}),
    [](const auto& tc) { return std::string(tc.param.label); });

// An OBJ file given as a folder reads as empty rather than failing to open.
TEST(ThumbobjCli, FolderAsInputHasNoTriangles) {
  qmtest::TempDir dir;
  const auto r = run_obj({dir.path().string(), (dir / "o.png").string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "ERROR: No triangles in " + dir.path().string() + "\n");
}

// Metadata that cannot be delivered must not end as a success.
TEST(ThumbobjCli, InfoThatCannotBeWrittenFails) {
  qmtest::TempDir dir;
  qmtest::write_file(dir / "cube.obj", kCube);
  const std::string in = (dir / "cube.obj").string(), png = (dir / "cube.png").string();
  auto r = qmtest::run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", kProgram, in, png, "--info"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "ERROR: Cannot write JSON to stdout\n");
  qmtest::RunOptions closed;
  closed.close_stdout_early = true;
  r = qmtest::run_program({kProgram, in, png, "--info"}, closed);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "ERROR: Cannot write JSON to stdout\n");
}

}  // namespace
