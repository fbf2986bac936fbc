// The OBJ reader's vertex and face rules, held against the triangles it produces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "renderers/obj/obj_reader.hpp"
#include "tests/support/test_support.hpp"

namespace {

// The outcome of one parse_obj call as plain values, so that a whole triangle list can be compared
// with ==.
struct Parsed {
  int status;
  int vertex_count;
  std::vector<std::vector<float>> tris;  // nine floats each
};

// Goes through a real file because parse_obj takes a path. Each triangle is flattened corner by
// corner in p0, p1, p2 order, so corner c starts at float 3 * c. The status is handed on
// unchecked, and callers assert it before they look at the triangles.
Parsed parse(const std::string& text) {
  qmtest::TempDir dir;
  const auto path = dir / "m.obj";
  qmtest::write_file(path, text);
  render::Model m;
  Parsed p;
  p.status = render::parse_obj(path.c_str(), m);
  p.vertex_count = m.vertex_count;
  for (int i = 0; i < m.count; ++i) {
    const render::Triangle& t = m.items[i];
    p.tris.push_back({t.p0[0], t.p0[1], t.p0[2], t.p1[0], t.p1[1], t.p1[2], t.p2[0], t.p2[1], t.p2[2]});
  }
  return p;
}

// Vertex k (from 1) of the fixture below is (k, 10k, 100k).
std::string numbered_vertices(int n) {
  std::string s;
  for (int k = 1; k <= n; ++k)
    s += "v " + std::to_string(k) + " " + std::to_string(10 * k) + " " + std::to_string(100 * k) + "\n";
  return s;
}

// Builds the nine floats expected for a face over numbered_vertices, from the same (k, 10k, 100k)
// rule. The values are small whole numbers that a float holds exactly, so comparing with == is
// sound.
std::vector<float> tri(int a, int b, int c) {
  std::vector<float> t;
  for (int k : {a, b, c}) t.insert(t.end(), {float(k), float(10 * k), float(100 * k)});
  return t;
}

struct FaceCase {
  const char* label;
  std::string text;
  int vertex_count;
  std::vector<std::vector<float>> tris;
};
// GoogleTest finds this overload by argument type and prints the label in place of the whole case,
// whose text can run to thousands of characters.
void PrintTo(const FaceCase& c, std::ostream* os) { *os << c.label; }

class ObjFaces : public ::testing::TestWithParam<FaceCase> {};

TEST_P(ObjFaces, Triangles) {
  const Parsed p = parse(GetParam().text);
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.vertex_count, GetParam().vertex_count);
  // The nested vectors compare in order, so a swapped corner or a reordered triangle fails as well
  // as a missing one.
  EXPECT_EQ(p.tris, GetParam().tris);
}

std::string refs(int from, int to) {
  std::string s = "f";
  for (int k = from; k <= to; ++k) s += " " + std::to_string(k);
  return s + "\n";
}

// A face with m corners gives m - 2 triangles, all sharing corner 1: fan(64) has 62, from (1, 2,
// 3) to (1, 63, 64).
std::vector<std::vector<float>> fan(int m) {
  std::vector<std::vector<float>> out;
  for (int k = 2; k < m; ++k) out.push_back(tri(1, k, k + 1));
  return out;
}

// In negative_refs the fourth vertex repeats the position of the first, so "-1 -2 -4" means
// vertices 4, 3, 1 and shows up as tri(1, 3, 1). In one_bad_fan_step the fan is (1,2,9), (1,9,3),
// (1,3,4), and only the last step has no missing vertex. In huge_refs 4294967297 is 2^32 + 1 and
// 18446744073709551617 is 2^64 + 1: cut to 32 or 64 bits they would pass as vertex 1. In
// long_line_pieces the "#" and 1022 letters fill one piece, and substr(11) removes the first "v 1
// 10 100" line, which the long line already supplies.
INSTANTIATE_TEST_SUITE_P(
    Rules, ObjFaces,
    ::testing::Values(
        FaceCase{"quad_fans", numbered_vertices(4) + "f 1 2 3 4\n", 4, {tri(1, 2, 3), tri(1, 3, 4)}},
        FaceCase{"negative_refs", numbered_vertices(3) + "f -3 -2 -1\n" + numbered_vertices(1) + "f -1 -2 -4\n", 4,
                 {tri(1, 2, 3), tri(1, 3, 1)}},
        FaceCase{"forward_ref_dropped", numbered_vertices(2) + "f 1 2 3\nv 3 30 300\nf 1 2 3\n", 3, {tri(1, 2, 3)}},
        FaceCase{"slash_forms", numbered_vertices(3) + "vt 0 0\nvn 0 0 1\nf 1/1/1 2//1 3/1\n", 3, {tri(1, 2, 3)}},
        FaceCase{"zero_ignored", numbered_vertices(3) + "f 0 1 2 3\n", 3, {tri(1, 2, 3)}},
        FaceCase{"seventy_refs_keep_64", numbered_vertices(70) + refs(1, 70), 70, fan(64)},
        FaceCase{"one_bad_fan_step", numbered_vertices(4) + "f 1 2 9 3 4\n", 4, {tri(1, 3, 4)}},
        FaceCase{"tabs_and_indent", numbered_vertices(3) + " \t f\t1\t2 3\r\n", 3, {tri(1, 2, 3)}},
        // "v" with a tab, or with two numbers, is no vertex and shifts nothing.
        FaceCase{"bad_vertex_lines", "v\t9 9 9\nv 1 2\n" + numbered_vertices(3) + "f 1 2 3\n", 3, {tri(1, 2, 3)}},
        FaceCase{"huge_refs", numbered_vertices(3) +
                                  "f 1 2 4294967297\nf 1 2 99999999999999999999999\nf -9223372036854775808 1 2\n"
                                  "f 18446744073709551617 2 3\n",
                 3, {}},
        // Lines are read in pieces of 1023 bytes: the rest of a long line is a line.
        FaceCase{"long_line_pieces", "#" + std::string(1022, 'x') + "v 1 10 100\n" + numbered_vertices(2).substr(11) +
                                         "f 1 2 1\n",
                 2, {tri(1, 2, 1)}},
        FaceCase{"no_final_newline", numbered_vertices(3) + "f 1 2 3", 3, {tri(1, 2, 3)}}),
    [](const auto& tc) { return std::string(tc.param.label); });

TEST(ObjVertices, NumberSyntax) {
  const Parsed p = parse("v 1.5 -2e2 +.25\nv  0x10 1 2\nv 1e39 -1e-50 nan\nv 1,2,3\nv 3 4 5 6\nf 1 2 3\n");
  ASSERT_EQ(p.status, 0);
  // The comma line is no vertex; a fourth number is ignored.
  EXPECT_EQ(p.vertex_count, 4);
  ASSERT_EQ(p.tris.size(), 1u);
  // The second vertex starts with 0x10, which is read as hexadecimal 16.
  const std::vector<float> want{1.5f, -200.0f, 0.25f, 16.0f, 1.0f, 2.0f};
  EXPECT_EQ(std::vector<float>(p.tris[0].begin(), p.tris[0].begin() + 6), want);
  // 1e39 is above the largest float and becomes infinity, while 1e-50 is below the smallest
  // subnormal and becomes zero. Neither makes the line invalid.
  EXPECT_EQ(p.tris[0][6], std::numeric_limits<float>::infinity());
  EXPECT_EQ(p.tris[0][7], 0.0f);
  EXPECT_TRUE(std::isnan(p.tris[0][8]));
}

// Vertex numbers must come out exactly as the C library's strtof reads them, also
// next to the midpoints between two floats, where rounding twice would go wrong.
TEST(ObjVertices, NumbersMatchStrtofBitForBit) {
  // 16777217 is 2^24 + 1, halfway between two floats, and rounds to the even one, 16777216.
  // 16777217.0000000001 lies just above the midpoint and must give 16777218, but a detour through
  // double loses the tail and lands on the tie again.
  std::vector<std::string> texts = {"1.000000059604644775390625", "1.0000000596046448", "1.00000005960464478",
                                    "16777217", "16777217.0000000001", "0.1", "3.4028235e38", "3.4028236e38",
                                    "1.17549435e-38", "1e-45", "7.006492e-46", "-0", "123456789012345678901234",
                                    "0.000000000000000000000000000001", "33554431.5", "1.5e-7", "9007199254740993"};
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 30000; ++i) {
    std::string t = (rng() & 1) ? "-" : "";
    const int int_digits = static_cast<int>(rng() % 10), frac_digits = static_cast<int>(rng() % 12);
    for (int k = 0; k < int_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    if (frac_digits) t += '.';
    for (int k = 0; k < frac_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    // With no digits at all the text would be empty or a lone "-", which is no number; the 7 keeps
    // the vertex line valid so that later vertex numbers do not shift.
    if (int_digits + frac_digits == 0) t += '7';
    if (rng() % 3 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    texts.push_back(t);
  }
  std::string obj;
  for (const std::string& t : texts) obj += "v " + t + " 0 0\n";
  // The parsed coordinates are read back through triangles, so each face takes three consecutive
  // vertices. One or two texts left over at the end belong to no face, which is why texts.size() /
  // 3 triangles are expected.
  for (size_t i = 0; i + 2 < texts.size(); i += 3)
    obj += "f " + std::to_string(i + 1) + " " + std::to_string(i + 2) + " " + std::to_string(i + 3) + "\n";
  const Parsed p = parse(obj);
  ASSERT_EQ(p.status, 0);
  ASSERT_EQ(p.tris.size(), texts.size() / 3);
  for (size_t i = 0; i < p.tris.size() * 3; ++i) {
    const float want = std::strtof(texts[i].c_str(), nullptr);
    // Text i is the x of corner i % 3 in triangle i / 3: for i = 5 that is triangle 1, float 6.
    const float got = p.tris[i / 3][3 * (i % 3)];
    // Comparing bytes tells -0 from 0, which == would treat as equal.
    EXPECT_EQ(std::memcmp(&want, &got, sizeof got), 0) << texts[i] << ": " << got << " vs " << want;
  }
}

TEST(ObjReader, FaceNormalFromWinding) {
  qmtest::TempDir dir;
  qmtest::write_file(dir / "m.obj", "v 0 0 0\nv 2 0 0\nv 0 2 0\nv 5 5 5\nf 1 2 3\nf 4 4 4\n");
  render::Model m;
  ASSERT_EQ(render::parse_obj((dir / "m.obj").c_str(), m), 0);
  // The face that names vertex 4 three times has no area but still counts as a triangle.
  ASSERT_EQ(m.count, 2);
  // The edges (2,0,0) and (0,2,0) have the cross product (0,0,4), which is scaled to length 1. The
  // opposite winding would give -1.
  EXPECT_EQ(m.items[0].normal[2], 1.0f);
  EXPECT_EQ(m.items[1].normal[0], 0.0f);  // degenerate: the zero cross product stays
}

TEST(ObjReader, MissingFileFails) {
  render::Model m;
  EXPECT_EQ(render::parse_obj("/nonexistent/m.obj", m), -1);
}

}  // namespace
