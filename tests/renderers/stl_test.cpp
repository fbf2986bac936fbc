// The STL readers: detection, the binary reader's trust in the bytes rather than
// the count field, and the ASCII reader's line rules.
#include <gtest/gtest.h>

#include "mesh_fixtures.hpp"
#include "renderers/stl.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace render;
using fixtures::tri;

struct Parsed {
  int detected = -1;  // is_binary_stl
  int rc = 0;
  Model m;
};

// Goes through a real file because both functions take a path. Detection and parsing run
// separately, so a test can look at the answer of each.
Parsed parse_bytes(const std::string& bytes) {
  qmtest::TempDir dir;
  std::string path = (dir / "in.stl").string();
  qmtest::write_file(path, bytes);
  Parsed p;
  p.detected = is_binary_stl(path.c_str());
  p.rc = parse_stl(path.c_str(), &p.m);
  return p;
}

const fixtures::Tris kTwo = fixtures::with_face_normals(
    {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), tri({0, 0, 1}, {2, 0, 1}, {0, 3, 1})});

// The table pins the rule from both sides: text needs a lower-case "solid" and, in either case,
// "facet normal", in a file of at least 84 bytes. The cases that lack one of these are binary. A
// binary file with both words in its header is expected to be taken for text, and a path that
// cannot be opened for binary.
TEST(Stl, Detection) {
  std::string ascii = fixtures::ascii_stl(kTwo);
  std::string no_solid = ascii.substr(5);  // "facet normal" but no "solid" and no size match
  std::string binary_solid_header = fixtures::binary_stl(kTwo, -1, "solid but binary");
  std::string binary_facet_header = fixtures::binary_stl(kTwo, -1, "solid facet normal in the header");
  std::string upper = "SOLID X\nFACET NORMAL 0 0 1\nVERTEX 0 0 0\n" + std::string(80, ' ') + "\n";
  // The hundred spaces put the keyword beyond the first 84 bytes, so the search has to look past
  // the length of a binary header.
  std::string lower_solid_upper_rest = "solid x\n" + std::string(100, ' ') + "FACET NORMAL 0 0 1\n";
  struct Case {
    const char* name;
    std::string bytes;
    int want;
  } cases[] = {
      {"ascii", ascii, 0},
      {"ascii without solid", no_solid, 1},
      {"binary with a solid header", binary_solid_header, 1},
      {"binary with facet normal in the header", binary_facet_header, 0},
      {"upper-case keywords (solid in upper case too)", upper, 1},
      {"solid, upper-case facet normal", lower_solid_upper_rest, 0},
      {"shorter than 84 bytes", "solid x\nfacet normal\n", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bytes(c.bytes).detected, c.want) << c.name;
  EXPECT_EQ(is_binary_stl("/nonexistent/file.stl"), 1);
}

TEST(Stl, BinaryReadsOnlyCompleteRecords) {
  fixtures::Tris sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(kTwo[static_cast<size_t>(i % 2)]);
  std::string count100 = fixtures::binary_stl(sixty, 100) + std::string(30, 'x');  // and a partial record
  // Taken at its word, this count would ask for 40,000,000 * 50 bytes, 2 GB, for a file of 134
  // bytes.
  std::string huge_count = fixtures::binary_stl({kTwo[0]}, 40000000);
  struct Case {
    const char* name;
    std::string bytes;
    int rc;
    int32_t count;
  } cases[] = {
      {"count 100, 60 records", count100, 0, 60},
      {"count 0", fixtures::binary_stl({}, 0), 0, 0},
      {"count 0 but records follow", fixtures::binary_stl(kTwo, 0), 0, 0},
      {"count 40,000,000, one record", huge_count, 0, 1},
      {"count above 50,000,000", fixtures::binary_stl(kTwo, 50000001), -1, 0},
      {"count 1, fewer than 50 bytes of data", fixtures::binary_stl({}, 1) + std::string(49, '\0'), 0, 0},
      {"83 bytes", std::string(83, '\0'), -1, 0},
  };
  for (const Case& c : cases) {
    Parsed p = parse_bytes(c.bytes);
    EXPECT_EQ(p.rc, c.rc) << c.name;
    // A refused file promises nothing about the model, so its fields are not compared.
    if (c.rc != 0) continue;
    EXPECT_EQ(p.m.count, c.count) << c.name;
    // vertex_count is held equal to the number of triangles, not to three times that number.
    EXPECT_EQ(p.m.vertex_count, c.count) << c.name;
    if (c.count > 0) {
      EXPECT_EQ(p.m.is_binary, 1) << c.name;
    }
    EXPECT_LE(p.m.capacity, 4096) << c.name << ": memory must follow the data, not the count";
  }
  Parsed p = parse_bytes(fixtures::binary_stl(kTwo));
  ASSERT_EQ(p.m.count, 2);
  // Compared bit by bit, normals included: the file stores the normal first and Triangle stores it
  // last, so a mix-up of the fields would show.
  EXPECT_TRUE(fixtures::same_bits(p.m.items, kTwo.data(), 2 * sizeof(Triangle)));
}

TEST(Stl, MissingFileFails) {
  Model m;
  EXPECT_EQ(parse_stl("/nonexistent/file.stl", &m), -1);
  EXPECT_EQ(parse_stl_ascii("/nonexistent/file.stl", &m), -1);
}

// Each body pins one rule. Vertices count up to three and stay after endfacet, which is why a
// second endfacet pushes the same triangle again. Keywords need lower case and a single space, so
// "facet  normal" leaves the normal at zero while its vertices are still read.
TEST(Stl, AsciiLineRules) {
  const std::string v3 = "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n";
  struct Case {
    const char* name;
    std::string body;  // after "solid x\n"
    int32_t count;
    // Compared as raw bytes with a Triangle, so the order must be that of its twelve floats; an
    // empty list skips the comparison.
    std::vector<float> first;  // p0, p1, p2, normal of the first triangle when given
  } cases[] = {
      {"plain facet", "facet normal 0 0 1\n outer loop\n" + v3 + " endloop\nendfacet\n", 1,
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"CRLF and tabs", "\tfacet normal 0 0 1\r\n\t\tvertex 0 0 0\r\n vertex 1 0 0\r\n\tvertex 0 1 0\r\nendfacet\r\n", 1,
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"two vertices: dropped", "facet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nendfacet\n", 0, {}},
      {"four vertices: first three", "facet normal 0 0 1\n" + v3 + "vertex 9 9 9\nendfacet\n", 1,
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"repeated endfacet pushes twice", "facet normal 0 0 1\n" + v3 + "endfacet\nendfacet\n", 2, {}},
      {"normal kept as written", "facet normal 0 0 -7.5\n" + v3 + "endfacet\n", 1,
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, -7.5f}},
      {"upper case ignored", "FACET NORMAL 0 0 1\nVERTEX 0 0 0\nVERTEX 1 0 0\nVERTEX 0 1 0\nENDFACET\n", 0, {}},
      {"two spaces after facet: not the keyword", "facet  normal 0 0 1\n" + v3 + "endfacet\n", 1,
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"unparsable numbers keep the earlier facet's values",
       "facet normal 0 0 1\n" + v3 + "endfacet\nfacet normal 5 x 6\nvertex 7 oops 8\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n",
       2, {}},
  };
  for (const Case& c : cases) {
    // (Padded: a file shorter than 84 bytes counts as binary.)
    Parsed p = parse_bytes("solid x\n" + std::string(84, ' ') + "\n" + c.body + "endsolid x\n");
    ASSERT_EQ(p.rc, 0) << c.name;
    EXPECT_EQ(p.m.is_binary, 0) << c.name;
    EXPECT_EQ(p.m.count, c.count) << c.name;
    EXPECT_EQ(p.m.vertex_count, c.count) << c.name;
    // The count check above does not stop the test, so items[0] needs its own guard.
    if (!c.first.empty() && p.m.count > 0) {
      EXPECT_TRUE(fixtures::same_bits(&p.m.items[0], c.first.data(), sizeof(Triangle))) << c.name;
    }
  }
  // The unparsable case in detail: 5 then x stops the normal at (5, 0, 1); 7 then
  // "oops" leaves the vertex at (7, 0, 0).
  Parsed p = parse_bytes("solid x\n" + std::string(84, ' ') + "\n" + cases[8].body);
  // Index 8 is the last row of the table; a row added in front of it moves the index.
  ASSERT_EQ(p.m.count, 2);
  const Triangle& t = p.m.items[1];
  EXPECT_EQ(std::vector<float>(t.normal, t.normal + 3), (std::vector<float>{5, 0, 1}));
  EXPECT_EQ(std::vector<float>(t.p0, t.p0 + 3), (std::vector<float>{7, 0, 0}));
}

}  // namespace
