// The thumbstl program as its callers see it: stdout, stderr, exit status, PNG.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "mesh_fixtures.hpp"
#include "png_decode.hpp"
#include "tests/support/test_support.hpp"

namespace {

using fixtures::tri;
using fixtures::Tris;
using qmtest::RunResult;

const std::string kThumbstl = std::string(QM_BIN_DIR) + "/thumbstl";

RunResult thumbstl(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), kThumbstl);
  qmtest::RunOptions opts;
  opts.input = input;
  return qmtest::run_program(args, opts);
}

class Thumbstl : public ::testing::Test {
 protected:
  // The program may stop reading its input early; that must not end the test.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  std::string file(const std::string& name, const std::string& bytes) {
    std::string p = (dir / name).string();
    qmtest::write_file(p, bytes);
    return p;
  }
  std::string out(const std::string& name = "out.png") { return (dir / name).string(); }
  qmtest::TempDir dir;
};

// P stands for the program path and is replaced before comparing. The text has to match stderr
// byte for byte, the three UTF-8 bytes of the dash included.
const std::string kUsage =
    "STL Thumbnail Renderer \xE2\x80\x94 Moravex\n"
    "Usage: P input.stl output.png [size] [--info] [--max-tris N]\n"
    "       P --stdin  output.png [size] [--max-tris N]\n"
    "       P --batch  [size] [--max-tris N]\n"
    "\n"
    "  size           Thumbnail pixel size (default: 256)\n"
    "  --info         Print JSON metadata to stdout\n"
    "  --max-tris     Max triangles for rendering (default: 500000)\n"
    "  --stdin        Read raw triangles from stdin (for 3MF support)\n"
    "                 Format: uint32 count + count x 9 x float32\n"
    "  --batch        Read input\\toutput lines from stdin, output JSON-Lines\n"
    "\n"
    "Build with -DUSE_ZLIB and link -lz for compressed PNGs.\n";

// The search pattern is P with a space on both sides, so words such as PNG and Print keep their
// letter. --stdin alone counts as too few arguments because the output path is missing.
TEST_F(Thumbstl, UsageForTooFewArguments) {
  std::string usage = std::regex_replace(kUsage, std::regex(" P "), " " + kThumbstl + " ");
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"only.stl"}, {"--stdin"}}) {
    RunResult r = thumbstl(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
}

const Tris kOne = {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1})};

std::string info_line(const std::string& counts, const std::string& box, const std::string& quality) {
  return "{" + counts + "," + box + "," + quality + "}\n";
}

// The whole of stdout is compared, so field order, the four decimals and the closing newline are
// all part of the contract. Text and binary files of the same cube must differ only in is_binary.
TEST_F(Thumbstl, GoldenInfoLines) {
  Tris cube = fixtures::cube();
  // The first two triangles form one square face. Without them its four outer edges are each used
  // once, so the count goes from 0 to 4; the diagonal went with both its triangles.
  Tris open_cube(cube.begin() + 2, cube.end());
  const std::string unit_box =
      "\"bbox\":[1.0000,1.0000,1.0000],\"center\":[0.5000,0.5000,0.5000],\"mins\":[0.0000,0.0000,0.0000],"
      "\"maxs\":[1.0000,1.0000,1.0000]";
  const std::string flat_box =
      "\"bbox\":[1.0000,1.0000,0.0000],\"center\":[0.5000,0.5000,0.0000],\"mins\":[0.0000,0.0000,0.0000],"
      "\"maxs\":[1.0000,1.0000,0.0000]";
  std::string facet = "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"one triangle", fixtures::binary_stl(kOne),
       info_line("\"triangle_count\":1,\"vertex_count\":1,\"is_binary\":1", flat_box,
                 "\"non_manifold_edges\":3,\"flipped_normals\":0,\"degenerate_tris\":0,\"voxel_grid\":5389")},
      {"closed cube", fixtures::binary_stl(cube),
       info_line("\"triangle_count\":12,\"vertex_count\":12,\"is_binary\":1", unit_box,
                 "\"non_manifold_edges\":0,\"flipped_normals\":0,\"degenerate_tris\":0,"
                 "\"voxel_grid\":15928626106937171213")},
      {"cube missing a face", fixtures::binary_stl(open_cube),
       info_line("\"triangle_count\":10,\"vertex_count\":10,\"is_binary\":1", unit_box,
                 "\"non_manifold_edges\":4,\"flipped_normals\":0,\"degenerate_tris\":0,"
                 "\"voxel_grid\":15928626106937170189")},
      {"ascii cube", fixtures::ascii_stl(cube),
       info_line("\"triangle_count\":12,\"vertex_count\":12,\"is_binary\":0", unit_box,
                 "\"non_manifold_edges\":0,\"flipped_normals\":0,\"degenerate_tris\":0,"
                 "\"voxel_grid\":15928626106937171213")},
      // The second endfacet pushes the facet again: every edge is then used twice.
      {"ascii with a repeated endfacet", "solid x\n" + facet + "endfacet\nendfacet\nendsolid x\n",
       info_line("\"triangle_count\":2,\"vertex_count\":2,\"is_binary\":0", flat_box,
                 "\"non_manifold_edges\":0,\"flipped_normals\":0,\"degenerate_tris\":0,\"voxel_grid\":5389")},
      // An infinite coordinate: the box values it touches are null, never "inf".
      {"infinite coordinate", fixtures::binary_stl({tri({0, 0, 0}, {INFINITY, 0, 0}, {0, 1, 0}, {0, 0, 1})}),
       info_line("\"triangle_count\":1,\"vertex_count\":1,\"is_binary\":1",
                 "\"bbox\":[null,1.0000,0.0000],\"center\":[null,0.5000,0.0000],\"mins\":[0.0000,0.0000,0.0000],"
                 "\"maxs\":[null,1.0000,0.0000]",
                 "\"non_manifold_edges\":3,\"flipped_normals\":0,\"degenerate_tris\":0,\"voxel_grid\":4353")},
  };
  for (const Case& c : cases) {
    std::string in = file("in.stl", c.bytes);
    RunResult r = thumbstl({in, out(), "--info"});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.name;
    // A bare inf would break this check, as JSON has no such number.
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << c.name;
    EXPECT_TRUE(std::filesystem::exists(out())) << c.name;
  }
}

const std::string kGenMesh = std::string(QM_TEST_BIN_DIR) + "/qm_test_gen_mesh";

// Writes the generator's mesh and returns its file; `triangles` gets the count.
std::string generated_mesh(const qmtest::TempDir& dir, const std::string& kind, int want, int* triangles) {
  std::string path = (dir / (kind + std::to_string(want) + ".stl")).string();
  RunResult g = qmtest::run_program({kGenMesh, kind, std::to_string(want), "0", path});
  EXPECT_EQ(g.status, 0) << g.err;
  *triangles = std::stoi(g.out);
  return path;
}

nlohmann::json info_of(const std::string& stl, const std::string& png) {
  RunResult r = thumbstl({stl, png, "32", "--info"});
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out);
}

// Closed meshes of many triangles, as scans and exports produce them: every edge is
// used by exactly two triangles, so none may be reported, however many there are.
TEST_F(Thumbstl, ClosedGeneratedMeshesHaveNoOpenEdges) {
  for (const char* kind : {"sphere", "torus"})
    for (int want : {100000, 300000}) {
      int triangles = 0;
      std::string stl = generated_mesh(dir, kind, want, &triangles);
      nlohmann::json j = info_of(stl, out());
      EXPECT_EQ(j["triangle_count"], triangles) << kind << want;
      EXPECT_EQ(j["non_manifold_edges"], 0) << kind << want;
      EXPECT_EQ(j["flipped_normals"], 0) << kind << want;
      std::filesystem::remove(stl);
    }
}

// The torus is written quad by quad, two triangles each, and the first triangle of a
// quad shares its three edges only with second triangles. Removing first triangles
// therefore opens exactly three edges per removed triangle.
TEST_F(Thumbstl, EveryOpenEdgeIsCountedOnce) {
  int triangles = 0;
  std::string stl = generated_mesh(dir, "torus", 100000, &triangles);
  std::string bytes = qmtest::read_file(stl);
  // The slicing below relies on this layout: 84 bytes of header and count, then 50 bytes per
  // record, with nothing after them.
  ASSERT_EQ(bytes.size(), 84u + 50u * static_cast<size_t>(triangles));
  std::string holed = bytes.substr(0, 84);
  uint32_t kept = 0, removed = 0;
  // The indices 0, 10, 20 and so on are even, so each names the first triangle of a quad (2k and
  // 2k + 1 form quad k). No two removed triangles share an edge, so nothing is counted twice:
  // dropping 0 and 10 out of 20 opens 6 edges.
  for (int t = 0; t < triangles; ++t) {
    if (t % 10 == 0) {
      ++removed;
      continue;
    }
    holed += bytes.substr(84 + 50 * static_cast<size_t>(t), 50);
    ++kept;
  }
  // The copied header still holds the old count; bytes 80 to 83 get the number of records kept.
  // The copy is in host byte order, which must be little-endian as in STL.
  std::memcpy(holed.data() + 80, &kept, 4);
  nlohmann::json j = info_of(file("holed.stl", holed), out());
  EXPECT_EQ(j["triangle_count"], kept);
  EXPECT_EQ(j["non_manifold_edges"], 3 * removed);
}

// Size and triangles after decimation, from the timing line.
std::smatch timing(const std::string& err, const std::string& input) {
  // The matches point into err, which therefore has to outlive the returned value; a temporary
  // string would leave them dangling. Groups 1 to 4 are triangles read, triangles kept, width and
  // height. When the line has another form, the result is empty.
  std::smatch m;
  // The path is escaped first, or the dot in "many.stl" would match any character and a bracket
  // could spoil the pattern.
  std::regex re("^OK " + std::regex_replace(input, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)") +
                R"(: (\d+) tris \(dec (\d+)\), (\d+)x(\d+), parse=\d+\.\dms decimate=\d+\.\dms render=\d+\.\dms write=\d+\.\dms total=\d+\.\dms\n$)");
  std::regex_search(err, m, re);
  return m;
}

TEST_F(Thumbstl, SizeAndMaxTrisOptions) {
  Tris many;
  for (int i = 0; i < 1500; ++i) {
    float x = static_cast<float>(i % 50), y = static_cast<float>(i / 50);
    many.push_back(tri({x, y, 0}, {x + 1, y, 0}, {x, y + 1, 0.5f}));
  }
  std::string in = file("many.stl", fixtures::binary_stl(fixtures::with_face_normals(many)));
  // The rows fix how arguments combine. The last acceptable size wins, so 64 then 100 gives 100,
  // while a refused one such as 16 or 2049 leaves the earlier value or the default of 256. Digits
  // are read up to the first other character: 48px is 48 and abc is refused. The value after
  // --max-tris is not a size, so 1500 there leaves 256. Limits of 10, 1000 and -5 all bring 1500
  // triangles to 750; one of 1500 keeps them all.
  struct Case {
    std::vector<std::string> options;
    int size;
    int kept;
  } cases[] = {
      {{}, 256, 1500},
      {{"16"}, 256, 1500},
      {{"64", "100"}, 100, 1500},
      {{"100", "16"}, 100, 1500},
      {{"32"}, 32, 1500},
      {{"2049"}, 256, 1500},
      {{"48px"}, 48, 1500},
      {{"abc"}, 256, 1500},
      {{"--max-tris"}, 256, 1500},  // last argument: an ignored size candidate
      {{"--max-tris", "10"}, 256, 750},
      {{"--max-tris", "1000", "64"}, 64, 750},
      {{"--max-tris", "1500"}, 256, 1500},
      {{"--max-tris", "99999999999999"}, 256, 1500},
      {{"--max-tris", "-5", "40"}, 40, 750},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {in, out()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = thumbstl(args);
    std::string label = ::testing::PrintToString(c.options);
    ASSERT_EQ(r.status, 0) << label << r.err;
    std::smatch m = timing(r.err, in);
    // An empty match would make the conversions below throw, so the test stops here and shows the
    // whole stderr text.
    ASSERT_FALSE(m.empty()) << label << ": " << r.err;
    EXPECT_EQ(m[1], "1500") << label;
    EXPECT_EQ(std::stoi(m[2]), c.kept) << label;
    EXPECT_EQ(std::stoi(m[3]), c.size) << label;
    EXPECT_EQ(std::stoi(m[4]), c.size) << label;
    pngcheck::Decoded d = pngcheck::decode(qmtest::read_file(out()));
    ASSERT_EQ(d.error, "") << label;
    EXPECT_EQ(d.width, static_cast<uint32_t>(c.size)) << label;
    EXPECT_EQ(r.out, "") << label;
  }
}

TEST_F(Thumbstl, ThePngShowsTheModelOnTheBackground) {
  std::string in = file("cube.stl", fixtures::binary_stl(fixtures::cube()));
  RunResult r = thumbstl({in, out(), "64"});
  ASSERT_EQ(r.status, 0) << r.err;
  pngcheck::Decoded d = pngcheck::decode(qmtest::read_file(out()));
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.width, 64u);
  ASSERT_EQ(d.height, 64u);
  for (size_t i = 3; i < d.rgba.size(); i += 4) ASSERT_EQ(d.rgba[i], 255);
  // Edges of the cube are 0.68 * 64, about 43.5 pixels, before turning, and the model is centred,
  // so the corners stay background.
  for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(d.pixel(0, 0, ch), 245);
  for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(d.pixel(63, 63, ch), 245);
  // The middle is the shaded cube: grey (red = green, blue a little higher), darker
  // than the background.
  uint8_t r0 = d.pixel(32, 32, 0), g0 = d.pixel(32, 32, 1), b0 = d.pixel(32, 32, 2);
  EXPECT_EQ(r0, g0);
  EXPECT_GE(b0, r0);
  EXPECT_LT(r0, 245);
  // 64 rows of 64 * 4 + 1 bytes make 16448, which fits one stored block; with 57 + 11 around it
  // the file has 16516 bytes.
  EXPECT_EQ(qmtest::read_file(out()).size(), 57u + 64 * 257 + 11);
}

// Status 2 means that an input could not be read or an output not written, status 3 that the input
// was read but held no triangle.
TEST_F(Thumbstl, ExitCodesAndErrorLines) {
  std::string good = file("good.stl", fixtures::binary_stl(kOne));
  std::string empty = file("empty.stl", fixtures::binary_stl({}, 0));
  // 86 bytes long, just above the 84 from which a file can count as text. The reader then skips
  // the upper-case keywords, so the file parses and comes out empty: status 3 and not 2.
  std::string upper = file("upper.stl", "solid x\nFACET NORMAL 0 0 1\nVERTEX 0 0 0\nVERTEX 1 0 0\nVERTEX 0 1 0\nENDFACET\nENDSOLID X\n");
  std::string short_file = file("short.stl", "solid");
  std::string missing = (dir / "missing.stl").string();
  std::string bad_out = (dir / "no" / "dir" / "x.png").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or empty to skip
    std::string out;
  } cases[] = {
      {{missing, out()}, 2, "ERROR: Cannot parse " + missing + "\n", ""},
      {{short_file, out()}, 2, "ERROR: Cannot parse " + short_file + "\n", ""},
      {{empty, out()}, 3, "ERROR: No triangles in " + empty + "\n", ""},
      {{upper, out(), "--info"}, 3, "ERROR: No triangles in " + upper + "\n", ""},
      {{good, bad_out}, 2, "ERROR: Cannot write PNG: " + bad_out + "\n", ""},
  };
  for (const Case& c : cases) {
    RunResult r = thumbstl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  // The metadata line is already out when the PNG fails.
  RunResult r = thumbstl({good, bad_out, "--info"});
  EXPECT_EQ(r.status, 2);
  // Twenty characters reach just through the comma after the count, so a count of 1 cannot be
  // confused with 12.
  EXPECT_EQ(r.out.substr(0, 20), "{\"triangle_count\":1,");
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

// Metadata that cannot be delivered (a full disk, a reader that went away) must not
// end as a success, or the caller keeps a thumbnail without its metadata.
TEST_F(Thumbstl, JsonThatCannotBeWrittenFails) {
  std::string cube = file("cube.stl", fixtures::binary_stl(fixtures::cube()));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"file mode --info", {cube, out(), "32", "--info"}, ""},
      {"stdin mode --info", {"--stdin", out(), "32", "--info"}, fixtures::triangle_stream(fixtures::cube())},
      {"batch", {"--batch", "32"}, cube + "\t" + out("b.png") + "\n" + cube + "\t" + out("c.png") + "\n"},
      {"batch error record", {"--batch"}, "no tab here\n"},
  };
  for (const Case& c : cases) {
    qmtest::RunOptions opts;
    opts.input = c.input;
    // The shell only redirects stdout: $0 is the program, $@ its arguments, and exec puts the
    // program in the shell's place, so the status seen is the program's own.
    std::vector<std::string> full = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", kThumbstl};
    full.insert(full.end(), c.args.begin(), c.args.end());
    RunResult r = qmtest::run_program(full, opts);
    EXPECT_EQ(r.status, 2) << c.name << " to /dev/full: " << r.err;
    EXPECT_EQ(r.err, "ERROR: Cannot write JSON to stdout\n") << c.name << " to /dev/full";

    std::vector<std::string> args = {kThumbstl};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Second way to lose the output: the reader closes the pipe. Here the program has to get a
    // write error instead of dying from SIGPIPE, or there would be no exit status 2.
    opts.close_stdout_early = true;
    r = qmtest::run_program(args, opts);
    EXPECT_EQ(r.status, 2) << c.name << " to a closed pipe: " << r.err;
    EXPECT_EQ(r.err, "ERROR: Cannot write JSON to stdout\n") << c.name << " to a closed pipe";
  }
  // The batch stopped at its first record: the second file was never rendered.
  EXPECT_FALSE(std::filesystem::exists(out("c.png")));
}

TEST_F(Thumbstl, AWriteThatFailsMidwayIsReportedAndLeavesNoFile) {
  // A file-size limit of 50 kB: the 262 kB PNG fails part-way through.
  std::string good = file("good.stl", fixtures::binary_stl(fixtures::cube()));
  std::string target = out("partial.png");
  // trap '' ignores SIGXFSZ, and an ignored signal stays ignored across exec, so the program sees
  // a failed write where it would otherwise be killed. ulimit -f counts blocks of 512 bytes: 100 *
  // 512 = 51200.
  RunResult r = qmtest::run_program(
      {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 100; exec \"$0\" \"$1\" \"$2\"", kThumbstl, good, target});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "ERROR: Cannot write PNG: " + target + "\n");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Thumbstl, StdinStream) {
  Tris seven;
  for (int i = 0; i < 7; ++i) seven.push_back(tri({0, 0, static_cast<float>(i)}, {1, 0, 0}, {0, 1, 0}));
  // 20 bytes are less than one record of nine floats, 36 bytes, so they must be ignored, and the
  // count of 10 must not turn into three more triangles.
  std::string seven_of_ten = fixtures::triangle_stream(seven, 10) + std::string(20, '\0');
  // An incomplete count field is a parse error, status 2, whereas a complete count without any
  // triangle behind it is an empty model, status 3. A count such as 40,000,000 is only an upper
  // bound on what is read; 50,000,001 is refused although seven good triangles follow.
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string err_start;
  } cases[] = {
      {"count 10, seven triangles", seven_of_ten, 0, "OK stdin: 7 tris (dec 7), 256x256, parse="},
      {"count 40,000,000, two triangles", fixtures::triangle_stream({seven[0], seven[1]}, 40000000), 0,
       "OK stdin: 2 tris (dec 2)"},
      {"count 0", fixtures::triangle_stream({}, 0), 3, "ERROR: No triangles in stdin\n"},
      {"count 3, no data", fixtures::triangle_stream({}, 3), 3, "ERROR: No triangles in stdin\n"},
      {"two bytes", std::string("\x01\x00", 2), 2, "ERROR: Cannot parse stdin\n"},
      {"nothing", "", 2, "ERROR: Cannot parse stdin\n"},
      {"count above 50,000,000", fixtures::triangle_stream(seven, 50000001), 2, "ERROR: Cannot parse stdin\n"},
  };
  for (const Case& c : cases) {
    RunResult r = thumbstl({"--stdin", out()}, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // --info works on the stream: normals come from the winding, is_binary is 0.
  RunResult r = thumbstl({"--stdin", out(), "--info"}, fixtures::triangle_stream(fixtures::cube()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"triangle_count\":12,\"vertex_count\":12,\"is_binary\":0,\"bbox\":[1.0000,1.0000,1.0000],"
            "\"center\":[0.5000,0.5000,0.5000],\"mins\":[0.0000,0.0000,0.0000],\"maxs\":[1.0000,1.0000,1.0000],"
            "\"non_manifold_edges\":0,\"flipped_normals\":0,\"degenerate_tris\":0,"
            "\"voxel_grid\":15928626106937171213}\n");
}

TEST_F(Thumbstl, RunningOutOfMemoryWhileReadingIsAParseError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit and AddressSanitizer do not mix";
#endif
  // 1.5 million triangles behind a count of 40 million, in 60 MB of address space:
  // the model cannot grow to hold them, which must end as a parse error.
  std::string stream = fixtures::triangle_stream({}, 40000000);
  std::string one = fixtures::triangle_stream({tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0})}).substr(4);
  stream.reserve(4 + 1500000 * one.size());
  for (int i = 0; i < 1500000; ++i) stream += one;
  qmtest::RunOptions opts;
  opts.input = stream;
  // ulimit -v counts KiB, so the limit is about 61 MB. The triangles take 1,500,000 * 48 =
  // 72,000,000 bytes at twelve floats each, more than the whole allowance before any code or
  // library is counted.
  RunResult r = qmtest::run_program({"/bin/sh", "-c", "ulimit -v 60000; exec \"$0\" --stdin \"$1\"", kThumbstl, out()}, opts);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "ERROR: Cannot parse stdin\n");
  EXPECT_FALSE(std::filesystem::exists(out()));
}

// Batch records without their timing fields, which vary.
std::vector<std::string> records(const std::string& out) {
  std::vector<std::string> lines = qmtest::lines_of(out);
  for (std::string& l : lines) {
    // Checked before the fields are cut out, so the JSON as printed is what has to parse.
    EXPECT_TRUE(nlohmann::json::accept(l)) << l;
    // The pattern takes the closing brace with it and the replacement puts it back. Error records
    // have no timing fields and pass through unchanged.
    l = std::regex_replace(l, std::regex(R"(,"parse_ms":\d+\.\d,"total_ms":\d+\.\d\})"), "}");
  }
  return lines;
}

TEST_F(Thumbstl, BatchProtocol) {
  // The cube's first face is turned down, so the batch box (after turning) differs
  // from the box as read.
  std::string cube = file("cube.stl", fixtures::binary_stl(fixtures::cube()));
  std::string missing = (dir / "missing.stl").string();
  std::string bad_out = (dir / "no" / "x.png").string();
  // Each line up to the empty one yields one record, in input order. The name and the output path
  // are parted at the first tab, so in the fifth line the second tab belongs to the path.
  std::string input = cube + "\t" + out("a.png") + "\n" +      // ok
                      missing + "\t" + out("b.png") + "\r\n" +  // parse failed
                      "just a path\n" +                         // no tab
                      cube + "\t" + bad_out + "\n" +            // write failed
                      cube + "\t" + out("c\td.png") + "\n" +    // output path with a tab in it
                      "\n" +                                    // an empty line ends the batch
                      cube + "\t" + out("never.png") + "\n";
  RunResult r = thumbstl({"--batch", "64"}, input);
  // Failed files show in their records only; the batch itself still ends with 0.
  EXPECT_EQ(r.status, 0);
  // Three of the five lines count: the two good ones and the one whose PNG could not be written.
  // The unreadable file and the line without a tab do not.
  EXPECT_EQ(r.err, "BATCH: 3 files processed\n");
  // Turning moves the cube from z 0..1 to -1..0, so center, mins and maxs change while the extents
  // stay at 1. The edge and voxel values are the same as in the golden line of the cube as read.
  const std::string ok_tail =
      ",\"status\":\"ok\",\"triangle_count\":12,\"vertex_count\":12,\"is_binary\":1,"
      "\"bbox\":[1.0000,1.0000,1.0000],\"center\":[0.5000,0.5000,-0.5000],\"mins\":[0.0000,0.0000,-1.0000],"
      "\"maxs\":[1.0000,1.0000,0.0000],\"non_manifold_edges\":0,\"flipped_normals\":0,\"degenerate_tris\":0,"
      "\"voxel_grid\":15928626106937171213}";
  std::vector<std::string> want = {
      "{\"file\":\"" + cube + "\"" + ok_tail,
      "{\"file\":\"" + missing + "\",\"status\":\"error\",\"error\":\"parse_failed\",\"triangle_count\":0}",
      "{\"file\":\"just a path\",\"status\":\"error\",\"error\":\"no_tab_separator\"}",
      "{\"file\":\"" + cube + "\",\"status\":\"error\",\"error\":\"write_png_failed\",\"triangle_count\":12}",
      "{\"file\":\"" + cube + "\"" + ok_tail,
  };
  EXPECT_EQ(records(r.out), want);
  EXPECT_EQ(pngcheck::decode(qmtest::read_file(out("a.png"))).width, 64u);
  EXPECT_TRUE(std::filesystem::exists(out("c\td.png")));
  EXPECT_FALSE(std::filesystem::exists(out("never.png")));
  // Timing fields are there and are numbers.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(,"parse_ms":\d+\.\d,"total_ms":\d+\.\d\}\n)")));
}

TEST_F(Thumbstl, BatchFileNamesAreEscapedAndLongLinesStayWhole) {
  // 6000 characters are more than a common 4096-byte line buffer holds. With a split line, the
  // rest would come out as records of its own.
  std::string long_name = "/nonexistent/" + std::string(6000, 'n') + ".stl";
  std::string input = "a\"quote\\back\x01\x1f.stl\tx.png\n" + long_name + "\t" + out("long.png") + "\n";
  RunResult r = thumbstl({"--batch"}, input);
  std::vector<std::string> lines = qmtest::lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << "a long line must not be split into more records";
  EXPECT_EQ(lines[0],
            "{\"file\":\"a\\\"quote\\\\back\\u0001\\u001f.stl\",\"status\":\"error\",\"error\":\"parse_failed\","
            "\"triangle_count\":0}");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["file"], long_name);
  EXPECT_EQ(r.err, "BATCH: 0 files processed\n");
}

// --batch needs no further argument, unlike --stdin, which prints the usage text when alone. The
// size then falls back to 256, and empty input is a success with no records.
TEST_F(Thumbstl, BatchAloneUsesTheDefaults) {
  std::string cube = file("cube.stl", fixtures::binary_stl(fixtures::cube()));
  RunResult r = thumbstl({"--batch"}, cube + "\t" + out() + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(pngcheck::decode(qmtest::read_file(out())).width, 256u);
  RunResult none = thumbstl({"--batch"}, "");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "BATCH: 0 files processed\n");
}

}  // namespace
