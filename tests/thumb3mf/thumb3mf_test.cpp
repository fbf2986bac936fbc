// thumb3mf as its callers see it: the binary mesh stream, the render JSON, the PNG
// files, the stderr lines and the exit status.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "tests/thumb3mf/model_xml.hpp"
#include "tests/thumb3mf/png_read.hpp"

namespace {

using qmtest::build_xml;
using qmtest::model_xml;
using qmtest::object_xml;
using qmtest::RunResult;
using qmtest::triangle_mesh;

const std::string kProgram = std::string(QM_BIN_DIR) + "/thumb3mf";

// Puts the program path in front as argv[0] and feeds input to the child's stdin, so callers pass
// just the arguments that follow the program name.
RunResult run3mf(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  qmtest::RunOptions opts;
  opts.input = input;
  return qmtest::run_program(argv, opts);
}

// Counts matches, overlapping ones included, since the search resumes one character further on.
// Tests compare the result with 1 to show that a warning was printed and was not repeated.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One object of the decoded stream: three floats per vertex and three indices per triangle, both
// flattened.
struct StreamObject {
  std::string name;
  std::vector<float> verts;
  std::vector<uint32_t> indices;
};

// Decodes the mesh stream; fails the test on any inconsistency.
std::vector<StreamObject> decode_stream(const std::string& b) {
  // Layout read here: a 32-bit object count, then for each object a name length, the name bytes, a
  // vertex count, 12 bytes per vertex, a triangle count and 12 bytes per triangle. The position at
  // moves forward past each part as it is read.
  size_t at = 0;
  auto u32 = [&](uint32_t* v) {
    // Compares what is left instead of at + 4 with the size; at stays within the buffer while the
    // expectations below hold, so the subtraction does not wrap.
    if (b.size() - at < 4) return false;
    std::memcpy(v, b.data() + at, 4);
    at += 4;
    return true;
  };
  std::vector<StreamObject> out;
  uint32_t count = 0;
  // EXPECT rather than ASSERT, because the fatal gtest macros need a function that returns void
  // and this one returns the objects.
  EXPECT_TRUE(u32(&count));
  for (uint32_t i = 0; i < count; ++i) {
    StreamObject o;
    uint32_t len = 0, nv = 0, nt = 0;
    EXPECT_TRUE(u32(&len));
    EXPECT_LE(len, b.size() - at);
    o.name = b.substr(at, len);
    at += len;
    EXPECT_TRUE(u32(&nv));
    EXPECT_LE(size_t{nv} * 12, b.size() - at);
    o.verts.resize(size_t{nv} * 3);
    std::memcpy(o.verts.data(), b.data() + at, o.verts.size() * 4);
    at += o.verts.size() * 4;
    EXPECT_TRUE(u32(&nt));
    // The stream shares no vertices between triangles: two triangles carry six vertices even when
    // the model defines four.
    EXPECT_EQ(size_t{nt} * 3, size_t{nv});
    o.indices.resize(size_t{nt} * 3);
    std::memcpy(o.indices.data(), b.data() + at, o.indices.size() * 4);
    at += o.indices.size() * 4;
    out.push_back(std::move(o));
  }
  // Bytes left over after the last object count as an error too.
  EXPECT_EQ(at, b.size());
  return out;
}

// Copies the value's bytes as the host stores them, which is little-endian order on a
// little-endian machine. lef does the same for a run of floats, so expected streams can be written
// out part by part.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string lef(std::initializer_list<float> vs) {
  std::string s;
  for (float v : vs) s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

// --- Parse mode: the binary mesh stream ------------------------------------------

TEST(Thumb3mfParse, OneTriangleWithBuildTransformIsByteExact) {
  // The item moves the triangle by (10, 20, 30), so (10.5, 0, 0) becomes (20.5, 20, 30) and (0,
  // 20, -0.125) becomes (10, 40, 29.875). These values have exact float forms, which is what makes
  // a comparison byte by byte possible.
  const std::string doc = model_xml(
      object_xml("id=\"1\" name=\"Plate\" type=\"model\"",
                 qmtest::mesh_xml({{0, 0, 0}, {10.5f, 0, 0}, {0, 20, -0.125f}}, {{0, 1, 2}})),
      build_xml("<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 10 20 30\"/>"));
  const RunResult r = run3mf({"--parse-3mf"}, doc);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = le32(1) + le32(5) + "Plate" + le32(3) +
                               lef({10, 20, 30, 20.5f, 20, 30, 10, 40, 29.875f}) + le32(1) + le32(0) + le32(1) +
                               le32(2);
  EXPECT_EQ(r.out, expected);
  // The millisecond values are the variable part of the line; the counts, the wording and the
  // final newline must match exactly, since regex_match covers the whole text.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("3MF-parse: 1 objects, 1 tris, read=\\d+ms parse=\\d+ms write=\\d+ms total=\\d+ms\n")))
      << r.err;
}

TEST(Thumb3mfParse, TwoTrianglesGiveRestatedIndices) {
  // The quad has four vertices, and its triangles share the corners 0 and 2. The stream repeats
  // them, giving six vertices with indices that simply run from 0 to 5. There is no build section
  // here, and the two extra arguments must not disturb parse mode.
  const std::string doc = model_xml(
      object_xml("id=\"4\" name=\"Quad\"", qmtest::mesh_xml({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                                                            {{0, 1, 2}, {0, 2, 3}})),
      "");
  const RunResult r = run3mf({"--parse-3mf", "ignored", "extra"}, doc);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = le32(1) + le32(4) + "Quad" + le32(6) +
                               lef({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0}) + le32(2) + le32(0) +
                               le32(1) + le32(2) + le32(3) + le32(4) + le32(5);
  EXPECT_EQ(r.out, expected);
}

// A plate of many copies, one build item each: every item becomes one object of the
// stream, in order (and the model grows geometrically, not item by item).
TEST(Thumb3mfParse, ManyBuildItemsEachBecomeAnObject) {
  // Item i is moved by i along x. Whole numbers of this size are exact in a float, so the checks
  // below can use plain equality.
  constexpr int kItems = 20000;
  std::string items;
  for (int i = 0; i < kItems; ++i)
    items += "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 " + std::to_string(i) + " 0 0\"/>\n";
  const RunResult r = run3mf({"--parse-3mf"}, model_xml(object_xml("id=\"1\" name=\"T\"", triangle_mesh()), build_xml(items)));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<StreamObject> objects = decode_stream(r.out);
  ASSERT_EQ(objects.size(), static_cast<size_t>(kItems));
  // Samples both ends and the middle. Float 0 is x of the first vertex and float 3 is x of the
  // second, which sits one unit further on: item 19999 must give 19999 and 20000.
  for (int i : {0, 1, kItems / 2, kItems - 1}) {
    ASSERT_EQ(objects[static_cast<size_t>(i)].verts.size(), 9u);
    EXPECT_EQ(objects[static_cast<size_t>(i)].verts[0], static_cast<float>(i));
    EXPECT_EQ(objects[static_cast<size_t>(i)].verts[3], static_cast<float>(i + 1));
  }
  EXPECT_NE(r.err.find("3MF-parse: 20000 objects, 20000 tris,"), std::string::npos) << r.err;
}

// Where the first vertex of the first triangle lands for a given item and component
// arrangement: row-vector transforms, component-then-item order, incomplete
// transforms taken as identity.
struct PlacementCase {
  // Becomes the test's name through the generator at the end of the suite, so it must be unique
  // and made of letters, digits and underscores, as gtest demands.
  const char* label;
  std::string doc;
  float x, y, z;
};
// Found by gtest when it describes a parameter; prints the label in place of a dump of the
// object's bytes.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.label; }

class Thumb3mfPlacement : public ::testing::TestWithParam<PlacementCase> {};

// Compares with exact equality, so the expected values in the table have to be what float
// arithmetic gives, as with -0.1f.
TEST_P(Thumb3mfPlacement, FirstVertex) {
  const RunResult r = run3mf({"--parse-3mf"}, GetParam().doc);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto objects = decode_stream(r.out);
  ASSERT_FALSE(objects.empty());
  ASSERT_GE(objects[0].verts.size(), 3u);
  EXPECT_EQ(objects[0].verts[0], GetParam().x);
  EXPECT_EQ(objects[0].verts[1], GetParam().y);
  EXPECT_EQ(objects[0].verts[2], GetParam().z);
}

// The first vertex lies at (1, 0, 0), so its image shows directly what a transform does to the x
// axis.
const std::string kUnitX = qmtest::mesh_xml({{1, 0, 0}, {1, 1, 0}, {1, 0, 1}}, {{0, 1, 2}});

// In component_then_item the vertex (1, 0, 0) first moves to (6, 0, 0). The quarter turn then
// gives x' = 0*6 - 1*0 = 0 and y' = 1*6 = 6, and the item's shift adds 7 to z, hence (0, 6, 7).
// The opposite order would give (5, 1, 7), so the case tells the two apart. The last case has no
// mesh or build element and mixes unquoted, single-quoted and double-quoted attributes.
INSTANTIATE_TEST_SUITE_P(
    Transforms, Thumb3mfPlacement,
    ::testing::Values(
        PlacementCase{"translation", model_xml(object_xml("id=\"1\"", kUnitX),
                                               build_xml("<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 10 20 30\"/>")),
                      11, 20, 30},
        PlacementCase{"eleven_numbers_identity",
                      model_xml(object_xml("id=\"1\"", kUnitX),
                                build_xml("<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 10 20\"/>")),
                      1, 0, 0},
        // Row vectors: x' = x*m00 + y*m10 + z*m20 + m30, so (1,0,0) takes the first row.
        PlacementCase{"row_vector_rotation",
                      model_xml(object_xml("id=\"1\"", kUnitX),
                                build_xml("<item objectid=\"1\" transform=\"0 1 0 -1 0 0 0 0 1 0 0 0\"/>")),
                      0, 1, 0},
        // The component's move applies first, then the item's quarter turn.
        PlacementCase{"component_then_item",
                      model_xml(object_xml("id=\"1\"", kUnitX) +
                                    object_xml("id=\"2\"", "<components><component objectid=\"1\" "
                                                           "transform=\"1 0 0 0 1 0 0 0 1 5 0 0\"/></components>"),
                                build_xml("<item objectid=\"2\" transform=\"0 1 0 -1 0 0 0 0 1 0 0 7\"/>")),
                      0, 6, 7},
        PlacementCase{"unquoted_and_exponent_numbers",
                      model_xml(object_xml("id=\"1\"", "<vertex x=2.5e1 y='-1E-1' z=+3/><vertex x=\"0\" y=\"1\" "
                                                        "z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"1\"/><triangle v1=\"0\" "
                                                        "v2=\"1\" v3=\"2\"/>"),
                                ""),
                      25, -0.1f, 3}),
    [](const auto& tc) { return std::string(tc.param.label); });

// The object contains itself, moved one unit along x. The expected result is the object's own mesh
// followed by ten nested copies, after which the descent stops. Transforms add up on the way down,
// so copy k starts at x = k.
TEST(Thumb3mfParse, SelfReferencingComponentGivesElevenCopiesAndOneWarning) {
  const std::string doc =
      model_xml(object_xml("id=\"1\" name=\"Loop\"",
                           triangle_mesh() + "<components><component objectid=\"1\" "
                                             "transform=\"1 0 0 0 1 0 0 0 1 1 0 0\"/></components>"),
                build_xml("<item objectid=\"1\"/>"));
  const RunResult r = run3mf({"--parse-3mf"}, doc);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto objects = decode_stream(r.out);
  ASSERT_EQ(objects.size(), 1u);
  // Eleven triangles of nine floats each, 99 in all, merged into the single object of the one
  // build item.
  ASSERT_EQ(objects[0].verts.size(), 11u * 9);
  for (int k = 0; k < 11; ++k) EXPECT_EQ(objects[0].verts[9 * k], static_cast<float>(k)) << "copy " << k;
  // Exactly one, so the depth limit must not report itself again and again.
  EXPECT_EQ(occurrences(r.err, "WARNING: 3MF component depth limit reached (cycle?)\n"), 1u) << r.err;
}

// Which objects end up drawn, by summary name, and the warning printed.
struct SelectionCase {
  // Used as the test's name, so it must be unique and a valid identifier part.
  const char* label;
  std::string doc;
  std::vector<std::string> names;
  // Empty means that the word WARNING must not occur on stderr at all; otherwise the text must
  // occur exactly once.
  std::string warning;
};
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.label; }

class Thumb3mfSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(Thumb3mfSelection, Summaries) {
  // A bad reference is not an error: cases with a warning must also end with status 0 and deliver
  // a stream.
  const RunResult r = run3mf({"--parse-3mf"}, GetParam().doc);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& o : decode_stream(r.out)) names.push_back(o.name);
  // Compares whole lists, so order, repeats and surplus objects matter as well as the names
  // themselves.
  EXPECT_EQ(names, GetParam().names);
  if (GetParam().warning.empty()) {
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(occurrences(r.err, GetParam().warning), 1u) << r.err;
  }
}

const std::string kA = object_xml("id=\"1\" name=\"A\"", triangle_mesh());
// Has no mesh of its own; its single triangle comes from object 1. It therefore needs kA in the
// same document to have anything to draw.
const std::string kB = object_xml("id=\"2\" name=\"B\"", "<components><component objectid=\"1\"/></components>");
// Moved to x = 5 and typed as support, so it stands for geometry that must be left out.
const std::string kSupport = object_xml("id=\"3\" name=\"S\" type=\"support\"", triangle_mesh(5));
const std::string kUsesSupport =
    object_xml("id=\"4\" name=\"U\"", triangle_mesh(9) + "<components><component objectid=\"3\"/></components>");

// In unknown_item_falls_back the one item matches nothing, so the outcome is the same as without a
// build section, plus the warning. In prefixed_and_huge_ids the id 99999999999 is held at
// 2147483647, the largest 32-bit signed value, and the item finds it under that number. An object
// without an id is named as number 0. Leaving out a support object prints no warning.
INSTANTIATE_TEST_SUITE_P(
    Build, Thumb3mfSelection,
    ::testing::Values(
        SelectionCase{"items_in_order", model_xml(kA + kB, build_xml("<item objectid=\"2\"/><item objectid=\"1\"/>")),
                      {"B", "A"}, ""},
        // Without a build section a component-only object is drawn on its own too.
        SelectionCase{"no_build_draws_every_object", model_xml(kA + kB, ""), {"A", "B"}, ""},
        SelectionCase{"unknown_item_falls_back", model_xml(kA + kB, build_xml("<item objectid=\"7\"/>")),
                      {"A", "B"},
                      "WARNING: <build> item references unknown object 7\n"},
        SelectionCase{"unknown_component",
                      model_xml(kA + object_xml("id=\"5\" name=\"C\"", triangle_mesh() +
                                                                        "<component objectid=\"9\"/>"),
                                build_xml("<item objectid=\"5\"/>")),
                      {"C"},
                      "WARNING: 3MF component references unknown object 9\n"},
        // A non-model object is drawn neither as an item nor as a component.
        SelectionCase{"non_model_never_drawn",
                      model_xml(kSupport + kUsesSupport, build_xml("<item objectid=\"3\"/><item objectid=\"4\"/>")),
                      {"U"}, ""},
        SelectionCase{"missing_name_and_id",
                      model_xml(object_xml("id=\"5\"", triangle_mesh()) + object_xml("type=\"model\"", triangle_mesh()),
                                ""),
                      {"Objekt 5", "Objekt 0"}, ""},
        // A prefixed element name is not an object; an id that is all digits saturates.
        SelectionCase{"prefixed_and_huge_ids",
                      model_xml("<m:object id=\"1\" name=\"P\">" + triangle_mesh() + "</m:object>" +
                                    object_xml("id=\"99999999999\" name=\"H\"", triangle_mesh()),
                                build_xml("<item objectid=\"2147483647\"/>")),
                      {"H"}, ""}),
    [](const auto& tc) { return std::string(tc.param.label); });

// 32 components per object, ten levels deep: about 10^15 instances of one triangle.
std::string component_bomb(bool leaf_has_mesh) {
  // The leaf keeps an empty components element when it has no mesh, so the tree has the same shape
  // in both variants and differs just in whether there is anything to draw.
  std::string objects = object_xml("id=\"1\" name=\"Leaf\"", leaf_has_mesh ? triangle_mesh() : "<components/>");
  // Object id refers 32 times to object id - 1, so each level multiplies the instances by 32. Ten
  // levels give 32^10 = 2^50 instances, from a document with just 320 component elements.
  for (int id = 2; id <= 11; ++id) {
    std::string comps = "<components>";
    for (int k = 0; k < 32; ++k) comps += "<component objectid=\"" + std::to_string(id - 1) + "\"/>";
    objects += object_xml("id=\"" + std::to_string(id) + "\" name=\"L" + std::to_string(id) + "\"", comps + "</components>");
  }
  // The single item names the top object, so the whole tree hangs below one build item.
  return model_xml(objects, build_xml("<item objectid=\"11\"/>"));
}

TEST(Thumb3mfHostile, ComponentBombIsRefusedInParseModeAndSampledInRenderMode) {
  // The refusal has to come before output starts: stdout must stay empty, not hold a partial
  // stream.
  const RunResult parse = run3mf({"--parse-3mf"}, component_bomb(true));
  EXPECT_EQ(parse.status, 2);
  EXPECT_EQ(parse.err, "ERROR: malloc/read failed\n");
  EXPECT_TRUE(parse.out.empty());

  qmtest::TempDir dir;
  const RunResult render =
      run3mf({"--render-3mf", (dir / "t.png").string(), "32", "--max-tris", "1000"}, component_bomb(true));
  ASSERT_EQ(render.status, 0) << render.err;
  // The budget is met exactly: the 2^50 triangles are thinned down to 1000 rather than refused,
  // and the run still ends with status 0.
  EXPECT_EQ(nlohmann::json::parse(render.out)["triangle_count"], 1000);

  // A budget beyond the ceiling samples nothing away: refused like parse mode.
  const RunResult unbounded =
      run3mf({"--render-3mf", (dir / "u.png").string(), "--max-tris", "2000000000"}, component_bomb(true));
  EXPECT_EQ(unbounded.status, 2);
  EXPECT_EQ(unbounded.err, "ERROR: malloc/read failed\n");
}

// With no triangle anywhere, there is no count that could reach a limit, so the program must find
// out that the tree is empty without visiting its 2^50 instances. Both modes then report the same
// error and status 3. The path argument is an extra that parse mode ignores.
TEST(Thumb3mfHostile, EmptyComponentBombEndsWithNoMesh) {
  for (const char* mode : {"--parse-3mf", "--render-3mf"}) {
    qmtest::TempDir dir;
    const RunResult r = run3mf({mode, (dir / "t.png").string()}, component_bomb(false));
    EXPECT_EQ(r.status, 3) << mode;
    EXPECT_EQ(r.err, "ERROR: No mesh data in 3MF XML\n") << mode;
  }
}

// Tags that never close must not make the scan quadratic, and a huge exponent must
// neither loop for ever nor change the float result (inf, or 0 for a negative one).
TEST(Thumb3mfHostile, UnclosedTagsAndHugeExponents) {
  // About 2.8 MB of tag openings without a closing bracket: 200000 pieces of 14 characters. A scan
  // that searched the rest of the text afresh for each of them would take time in proportion to
  // the square of that.
  std::string junk;
  for (int i = 0; i < 200000; ++i) junk += "<vertex x=\"1\" ";
  const std::string doc = model_xml(
      object_xml("id=\"1\"", junk + "<vertex x=\"1e-2000000000\" y=\"1\" z=\"0\"/><vertex x=\"1e2000000000\" "
                                    "y=\"0\" z=\"0\"/><vertex x=\"0\" y=\"1\" z=\"0\"/><triangle v1=\"0\" v2=\"1\" "
                                    "v3=\"2\"/><triangle v1=\"0\" v2=\"1\" v3=\"4294967296\"/>"),
      "");
  const RunResult r = run3mf({"--parse-3mf"}, doc);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto objects = decode_stream(r.out);
  ASSERT_EQ(objects.size(), 1u);
  // The index that would wrap to 0 saturates and is skipped.
  ASSERT_EQ(objects[0].verts.size(), 9u);
  // A value of 0 also shows that the unclosed tags added no vertices: they carry x = 1, and vertex
  // 0 would then be one of them.
  EXPECT_EQ(objects[0].verts[0], 0.0f);
  // Float 3 is x of the second vertex, the one with the huge positive exponent.
  EXPECT_EQ(objects[0].verts[3], std::numeric_limits<float>::infinity());
}

// --- Render mode -------------------------------------------------------------------

TEST(Thumb3mfRender, JsonLineTimingLineAndPng) {
  qmtest::TempDir dir;
  const std::string doc = model_xml(kA + kB, build_xml("<item objectid=\"1\"/><item objectid=\"2\" "
                                                       "transform=\"1 0 0 0 1 0 0 0 1 0 0 5\"/>"));
  // Three sizes are given and the image must come out as 64 by 64, so neither the first nor the
  // last number is the one that counts.
  const RunResult r = run3mf({"--render-3mf", (dir / "t.png").string(), "16", "64", "4096"}, doc);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["triangle_count"], 2);
  // Three vertices per triangle, as in the mesh stream, so two triangles give six.
  EXPECT_EQ(j["vertex_count"], 6);
  EXPECT_EQ(j["object_count"], 2);
  // Compares parsed values, which ignores the order of the keys. The pattern further down works on
  // the raw text and covers that order and the four decimals.
  EXPECT_EQ(j["objects"], nlohmann::json::parse(R"([{"name":"A","triangle_count":1,"vertex_count":3},
                                                    {"name":"B","triangle_count":1,"vertex_count":3}])"));
  EXPECT_TRUE(j["voxel_grid"].is_number_unsigned());
  // Key order and number format are part of the line.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("\\{\"triangle_count\":2,\"vertex_count\":6,\"object_count\":2,\"bbox\":\\[-?\\d+\\.\\d{4},"
                        "-?\\d+\\.\\d{4},-?\\d+\\.\\d{4}\\],\"center\":\\[.*\\],\"mins\":\\[.*\\],\"maxs\":\\[.*\\],"
                        "\"objects\":\\[.*\\],\"voxel_grid\":\\d+\\}\n")))
      << r.out;
  // Without --per-object the companion count is 0, and dec equals the full count because two
  // triangles are far below the budget.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("3MF-render: 2 obj, 2 tris \\(dec 2\\), 64x64, read=\\d+ms "
                                                 "parse=\\d+ms perobj=0\\(\\d+ms\\) render=\\d+ms total=\\d+ms\n")))
      << r.err;
  const auto img = qmtest::decode_png(qmtest::read_file(dir / "t.png"));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 64u);
  EXPECT_EQ(img->height, 64u);
  // Guards against an image of the right size that shows nothing but background.
  EXPECT_GT(img->drawn(), 0u);
}

// Budget 1000 (from --max-tris 200): the first item of 4000 triangles is sampled with
// stride 4, which reaches across the whole object, and the build pass then stops.
TEST(Thumb3mfRender, SamplingStrideAtASmallBudget) {
  qmtest::TempDir dir;
  const std::string doc =
      model_xml(object_xml("id=\"1\" name=\"Big\"", qmtest::fan_mesh(4000)) + kA,
                build_xml("<item objectid=\"1\"/><item objectid=\"1\"/>"));
  const RunResult r = run3mf({"--render-3mf", (dir / "t.png").string(), "32", "--max-tris", "200"}, doc);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  // 4000 triangles at stride 4 give exactly 1000. The second item names the same object but adds
  // nothing, since the budget is used up, so the object count is 1.
  EXPECT_EQ(j["triangle_count"], 1000);
  EXPECT_EQ(j["object_count"], 1);
  // Sampled triangles reach x = 3997 of 4000, so the last quarter along x is occupied.
  const uint64_t voxels = j["voxel_grid"];
  // The mask has the top bit of every group of four set, that is bits 3, 7, 11 up to 63. Taking
  // the first 1000 triangles instead of every fourth would end near x = 1000 and leave these cells
  // empty.
  EXPECT_NE(voxels & 0x8888888888888888ull, 0u);
  EXPECT_NE(r.err.find("1 obj, 1000 tris (dec 1000)"), std::string::npos) << r.err;
}

// objects is the number of objects in the model, images the number of companion files that must
// exist afterwards. The two differ at both ends of the range.
struct PerObjectCase {
  int objects;
  int images;
};
void PrintTo(const PerObjectCase& c, std::ostream* os) { *os << c.objects << " objects"; }

class Thumb3mfPerObject : public ::testing::TestWithParam<PerObjectCase> {};

TEST_P(Thumb3mfPerObject, WritesCompanionsUpToTheCleanupLimit) {
  qmtest::TempDir dir;
  std::string objects, items;
  for (int i = 1; i <= GetParam().objects; ++i) {
    // Object ids start at 1 while the file numbers start at 0, so object 1 belongs to
    // thumb_obj0.png. Each triangle sits at its own x position.
    objects += object_xml("id=\"" + std::to_string(i) + "\"", triangle_mesh(static_cast<float>(i)));
    items += "<item objectid=\"" + std::to_string(i) + "\"/>";
  }
  const std::string prefix = (dir / "thumb").string();
  const RunResult r =
      run3mf({"--render-3mf", (dir / "thumb.png").string(), "32", "--per-object", prefix}, model_xml(objects, build_xml(items)));
  ASSERT_EQ(r.status, 0) << r.err;
  // The bracket after the number keeps a count of 5 from matching a printed 50.
  EXPECT_NE(r.err.find("perobj=" + std::to_string(GetParam().images) + "("), std::string::npos) << r.err;
  // Runs one past the last object, so a surplus file would be noticed. With 52 objects, files 0 to
  // 49 must exist and 50, 51 and 52 must not.
  for (int i = 0; i <= GetParam().objects; ++i) {
    const auto path = dir / ("thumb_obj" + std::to_string(i) + ".png");
    if (i < GetParam().images) {
      const auto img = qmtest::decode_png(qmtest::read_file(path));
      ASSERT_TRUE(img) << path;
      EXPECT_EQ(img->width, 32u);
      EXPECT_GT(img->drawn(), 0u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
  }
}

// A lone object gets no companion image, three objects get one each, and 52 objects stop at 50.
INSTANTIATE_TEST_SUITE_P(Counts, Thumb3mfPerObject,
                         ::testing::Values(PerObjectCase{1, 0}, PerObjectCase{3, 3}, PerObjectCase{52, 50}),
                         [](const auto& tc) { return "objects_" + std::to_string(tc.param.objects); });

TEST(Thumb3mfRender, PerObjectPathBeyondTheLimitIsSkipped) {
  qmtest::TempDir dir;
  // Existing folders whose names bring the prefix to 1015 bytes: "_obj0.png" would
  // need 1024, and the cut name "..._obj0.pn" must not appear either.
  std::filesystem::path folder = dir.path();
  while (folder.string().size() < 1015 - 201) folder /= std::string(200, 'd');
  std::filesystem::create_directories(folder);
  // Fills up to the wanted length, with 1 taken off for the separator. Each folder step adds 201
  // bytes and the loop stops at 814 or more, so this last name has at most 200 letters and stays
  // within the usual limit of 255 for one name.
  const std::string prefix = (folder / std::string(1015 - folder.string().size() - 1, 'p')).string();
  ASSERT_EQ(prefix.size(), 1015u);
  const std::string doc = model_xml(kA + object_xml("id=\"2\" name=\"B\"", triangle_mesh(3)), "");
  const RunResult r = run3mf({"--render-3mf", (dir / "t.png").string(), "32", "--per-object", prefix}, doc);
  // A companion that cannot be named is skipped without failing the run: the main thumbnail and
  // the status are unaffected.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("perobj=0("), std::string::npos) << r.err;
  // Companion files would land in this folder, so whatever is found there is a failure, a file
  // with a shortened name included.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) ADD_FAILURE() << entry.path();
}

TEST(Thumb3mfRender, NamesAreEscapedIntoValidJson) {
  qmtest::TempDir dir;
  const std::string long_name = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xc3\xa9";  // 300 bytes of "é", cut at 255
    return s;
  }();
  // The literal is split after \x01 because a hex escape takes in all hex digits that follow, and
  // the f would become part of it. The byte 0xff cannot occur in valid UTF-8.
  const std::string doc = model_xml(object_xml("id=\"1\" name=\"a\\b\tc\nd\re\x01" "f\x1f\xff\"", triangle_mesh()) +
                                        object_xml("id=\"2\" name=\"" + long_name + "\"", triangle_mesh(2)),
                                    "");
  const RunResult r = run3mf({"--render-3mf", (dir / "t.png").string()}, doc);
  ASSERT_EQ(r.status, 0) << r.err;
  // Looks at the raw text, since parsing would hide the form of the escapes: short ones for tab,
  // newline and carriage return, the four-digit form for other control characters.
  EXPECT_NE(r.out.find(R"("name":"a\\b\tc\nd\re\u0001f\u001f)"), std::string::npos) << r.out;
  const auto j = nlohmann::json::parse(r.out);  // throws on invalid UTF-8 or escapes
  // The invalid byte 0xff comes back as the replacement character U+FFFD, whose UTF-8 bytes are ef
  // bf bd.
  EXPECT_EQ(j["objects"][0]["name"], "a\\b\tc\nd\re\x01" "f\x1f\xef\xbf\xbd");
  std::string cut;
  // A cut at 255 bytes leaves 127 whole characters of two bytes, 254 in all, and the first half of
  // the next one. That lone lead byte is also written as U+FFFD.
  for (int i = 0; i < 127; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(j["objects"][1]["name"], cut + "\xef\xbf\xbd");
}

TEST(Thumb3mfRender, NonFiniteBoxIsWrittenAsNull) {
  qmtest::TempDir dir;
  // A fourth vertex, index 3, is added behind the mesh of the same object, and its x overflows to
  // infinity. The second triangle uses it, so it enters the bounding box.
  const std::string doc = model_xml(
      object_xml("id=\"1\"", qmtest::mesh_xml({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}) +
                                 "<vertex x=\"1e2000000000\" y=\"0\" z=\"0\"/><triangle v1=\"0\" v2=\"1\" v3=\"3\"/>"),
      "");
  const RunResult r = run3mf({"--render-3mf", (dir / "t.png").string(), "32"}, doc);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  // JSON has no way to write infinity, so null stands in for it. The maximum and the extent along
  // x are affected, while the minimum stays an ordinary 0.
  EXPECT_TRUE(j["maxs"][0].is_null()) << r.out;
  EXPECT_TRUE(j["bbox"][0].is_null()) << r.out;
  EXPECT_EQ(j["mins"][0], 0.0);
}

// --- Usage, errors and exit codes --------------------------------------------------

// A reader that went away must not look like a delivered stream.
TEST(Thumb3mfCli, ClosedStdoutInParseModeFails) {
  qmtest::RunOptions opts;
  opts.input = model_xml(kA, "");
  // The child's stdout is closed early, so the failure comes from delivering the stream and not
  // from the model, which is valid.
  opts.close_stdout_early = true;
  const RunResult r = qmtest::run_program({kProgram, "--parse-3mf"}, opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ERROR: Cannot write binary mesh to stdout\n");
}

// The same for the render JSON: the thumbnail alone is no success.
TEST(Thumb3mfCli, RenderJsonThatCannotBeWrittenFails) {
  qmtest::TempDir dir;
  const std::string png = (dir / "t.png").string();
  qmtest::RunOptions opts;
  opts.input = model_xml(kA, "");
  // The shell passes on its arguments: $0 is the program and $@ the rest. Because of exec the
  // program replaces the shell, so the status is the program's own. Writes to /dev/full fail with
  // a full-disk error, which may show up only when buffered output is flushed.
  RunResult r = qmtest::run_program(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", kProgram, "--render-3mf", png, "32"}, opts);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "ERROR: Cannot write JSON to stdout\n");
  // The second way to fail, a reader that has gone, must give the same status and message as the
  // full device.
  opts.close_stdout_early = true;
  r = qmtest::run_program({kProgram, "--render-3mf", png, "32"}, opts);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "ERROR: Cannot write JSON to stdout\n");
}

TEST(Thumb3mfCli, UsageText) {
  const RunResult r = run3mf({}, "");
  EXPECT_EQ(r.status, 1);
  const std::string p = kProgram;
  // The whole text is compared, so a change to an option, a default or the spacing must be made
  // here too. The program path appears in both usage lines, and the three escaped bytes are a dash
  // in UTF-8.
  EXPECT_EQ(r.err, "3MF Thumbnail Renderer \xe2\x80\x94 Moravex\nUsage: " + p +
                       " --parse-3mf  (reads XML or 3MF ZIP from stdin, writes binary mesh to stdout)\n       " + p +
                       " --render-3mf output.png [size] [--max-tris N] [--per-object prefix]\n\n"
                       "  size           Thumbnail pixel size (default: 256)\n"
                       "  --max-tris     Max triangles for rendering (default: 500000)\n"
                       "  --parse-3mf    Parse 3MF model (ZIP or XML) from stdin -> binary mesh on stdout\n"
                       "  --render-3mf   Parse 3MF model (ZIP or XML) from stdin, render thumbnail, output JSON "
                       "metadata\n"
                       "                 --per-object prefix: also render prefix_obj0.png, prefix_obj1.png, ...\n\n"
                       "Build with -DUSE_ZLIB and link -lz for 3MF ZIP (deflate) support.\n");
  // Usage goes to stderr, so a caller that reads stdout as data does not receive it.
  EXPECT_TRUE(r.out.empty());
}

struct ExitCase {
  const char* label;
  std::vector<std::string> args;  // "OUT" stands for a writable PNG path
  std::string input;
  int status;
  // Just the start of stderr is compared, which allows for timings and for the long usage text.
  std::string err_prefix;
  // When false, stdout must be completely empty; when true it must hold one valid JSON text.
  bool json_out;
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.label; }

class Thumb3mfExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(Thumb3mfExit, StatusAndMessage) {
  qmtest::TempDir dir;
  std::vector<std::string> args = GetParam().args;
  // The real path is known only once the temporary folder exists, so it is put in here and not in
  // the table.
  for (auto& a : args)
    if (a == "OUT") a = (dir / "t.png").string();
  const RunResult r = run3mf(args, GetParam().input);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_EQ(r.err.compare(0, GetParam().err_prefix.size(), GetParam().err_prefix), 0) << r.err;
  if (GetParam().json_out) {
    // accept reports bad JSON as false and does not throw, so the output can be shown with the
    // failure.
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
  } else {
    EXPECT_TRUE(r.out.empty());
  }
}

// Expected for ZIP input in both modes, so these cases hold for a program built without zlib.
const std::string kZipMessage = "ERROR: ZIP input requires zlib (compile with -DUSE_ZLIB and link -lz)\n";
const std::string kNoMesh = "ERROR: No mesh data in 3MF XML\n";
const std::string kGood = model_xml(kA, "");

// Status 1 means wrong usage, 2 a failed write and 3 input without a usable mesh. The bytes 03 04
// and 07 08 after PK both count as ZIP, while the swapped 04 03 is read as XML and ends with no
// mesh. The explicit string lengths take in exactly the bytes meant. In unwritable_png the JSON
// and the timing line still come out, so the status alone tells the caller that the image is
// absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, Thumb3mfExit,
    ::testing::Values(ExitCase{"render_without_output", {"--render-3mf"}, kGood, 1, "3MF Thumbnail Renderer", false},
                      ExitCase{"unknown_mode", {"--render", "OUT"}, kGood, 1, "3MF Thumbnail Renderer", false},
                      ExitCase{"zip_parse", {"--parse-3mf"}, std::string("PK\x03\x04rest", 8), 3, kZipMessage, false},
                      ExitCase{"zip_render", {"--render-3mf", "OUT"}, std::string("PK\x07\x08", 4), 3, kZipMessage,
                               false},
                      ExitCase{"pk_but_not_zip", {"--parse-3mf"}, std::string("PK\x04\x03", 4), 3, kNoMesh, false},
                      ExitCase{"empty_parse", {"--parse-3mf"}, "", 3, kNoMesh, false},
                      ExitCase{"empty_render", {"--render-3mf", "OUT"}, "", 3, kNoMesh, false},
                      ExitCase{"vertices_only", {"--render-3mf", "OUT"},
                               model_xml(object_xml("id=\"1\"", "<vertex x=\"1\" y=\"1\" z=\"1\"/>"), ""), 3, kNoMesh,
                               false},
                      ExitCase{"unwritable_png", {"--render-3mf", "/nonexistent-dir/t.png"}, kGood, 2, "3MF-render:",
                               true}),
    [](const auto& tc) { return std::string(tc.param.label); });

}  // namespace
