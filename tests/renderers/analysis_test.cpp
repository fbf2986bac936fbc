// Mesh analysis: quality counts and the voxel mask.
#include <gtest/gtest.h>

#include "mesh_fixtures.hpp"
#include "renderers/analysis.hpp"

namespace {

using namespace render;
using fixtures::tri;
using fixtures::Tris;

struct Counts {
  int non_manifold, flipped, degenerate;
  bool operator==(const Counts&) const = default;
};

Counts quality(const Tris& tris) {
  // Starts from -1, which no count can be, so an output left unwritten shows up even where zeros
  // are expected.
  Counts c{-1, -1, -1};
  analyze_mesh_quality(tris.data(), static_cast<int32_t>(tris.size()), &c.non_manifold, &c.flipped, &c.degenerate);
  return c;
}

TEST(Analysis, QualityCounts) {
  Tris cube = fixtures::cube();
  // Without one triangle, its three edges are each used only once, and an edge not used exactly
  // twice counts as non-manifold.
  Tris holed(cube.begin() + 1, cube.end());
  Tris flipped = cube;
  // Only the stored normal is turned. The winding stays, so the edges still match and just the
  // flipped count changes.
  for (int k = 0; k < 3; ++k) flipped[0].normal[k] = -flipped[0].normal[k];
  Tris zero_normal = {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0})};
  // The winding gives a normal along +z, so this one points the wrong way. Its squared length is
  // 1e-6, well above the limit of 1e-10, while the next one's is 1e-12 and is skipped.
  Tris backwards = {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1e-3f})};
  Tris tiny_normal = {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1e-6f})};  // squared length below 1e-10
  Tris degenerate = {tri({0, 0, 0}, {0, 0, 0}, {0, 1, 0}), tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0})};
  // Two triangles sharing an edge whose ends differ only beyond the fourth decimal.
  Tris near_shared = {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), tri({1.00001f, 0, 0}, {0.00002f, 0, 0}, {0, -1, 0})};
  struct Case {
    const char* name;
    Tris tris;
    Counts want;
  } cases[] = {
      {"closed cube", cube, {0, 0, 0}},
      {"single triangle", {cube[0]}, {3, 0, 0}},
      {"cube missing a triangle", holed, {3, 0, 0}},
      {"one flipped normal", flipped, {0, 1, 0}},
      {"zero normal is never flipped", zero_normal, {3, 0, 0}},
      {"a normal against the winding", backwards, {3, 1, 0}},
      {"a tiny normal is not looked at", tiny_normal, {3, 0, 0}},
      {"two equal vertices: degenerate, no edges", degenerate, {3, 0, 1}},
      {"ends equal after truncation to 1e-4", near_shared, {4, 0, 0}},
      {"no triangles", {}, {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(quality(c.tris), c.want) << c.name;
}

TEST(Analysis, MoreThan500000TrianglesAreNotAnalysed) {
  Tris many(500001, fixtures::cube()[0]);
  EXPECT_EQ(quality(many), (Counts{0, 0, 0}));
  // Exactly 500,000 triangles are still analysed, so the limit itself is included.
  many.pop_back();
  EXPECT_EQ(quality(many).non_manifold, 3);  // one edge triple, used 500,000 times (saturating)
}

TEST(Analysis, QuantisationIsDefinedForEveryFloat) {
  // Coordinates are scaled by 10,000 and cut towards zero, so the negative value gives -12345, not
  // -12346. NaN becomes 0, and values out of range stop at the ends of int64_t.
  EXPECT_EQ(detail::quantise_coord(1.23456f), 12345);
  EXPECT_EQ(detail::quantise_coord(-1.23456f), -12345);
  EXPECT_EQ(detail::quantise_coord(NAN), 0);
  EXPECT_EQ(detail::quantise_coord(INFINITY), INT64_MAX);
  EXPECT_EQ(detail::quantise_coord(-3e38f), INT64_MIN);
  // No particular count is expected; the call only has to finish on such input and give a sensible
  // number.
  Tris hostile = {tri({NAN, 0, 0}, {INFINITY, 1, 0}, {0, -INFINITY, 3e38f}), tri({1e30f, 0, 0}, {0, 1e30f, 0}, {0, 0, 1})};
  Counts c = quality(hostile);
  EXPECT_GE(c.non_manifold, 0);
}

TEST(Analysis, VoxelGrid) {
  Model empty;
  ASSERT_TRUE(model_init(empty));
  EXPECT_EQ(compute_voxel_grid(&empty), 0u);

  Model cube = fixtures::make_model(fixtures::cube());
  // The grid has 4 cells per axis over the model's bounds, and the bit is ix + 4 * iy + 16 * iz.
  // The far corner is cell 3 on each axis, 3 + 12 + 48 = 63, since the upper bound is clamped into
  // the last cell.
  uint64_t mask = compute_voxel_grid(&cube);
  EXPECT_TRUE(mask & 1u) << "origin corner";
  EXPECT_TRUE(mask & (uint64_t{1} << 63)) << "far corner";

  // Flat in z: every point in a cell with iz = 0. Points (0,0) (1,0) (0,1) and the
  // midpoints (0.5,0) (0.5,0.5) (0,0.5): cells x,y = 0,0 3,0 0,3 2,0 2,2 0,2.
  Model flat = fixtures::make_model({tri({0, 0, 5}, {1, 0, 5}, {0, 1, 5})});
  EXPECT_EQ(compute_voxel_grid(&flat), (1u << 0) | (1u << 3) | (1u << 12) | (1u << 2) | (1u << 10) | (1u << 8));

  // NaN coordinates land in cell 0 of their axis instead of reaching a conversion.
  Model odd = fixtures::make_model({tri({0, 0, 0}, {1, 1, 1}, {2, 2, 2}), tri({NAN, 2, 2}, {2, NAN, 2}, {2, 2, NAN})});
  uint64_t m = compute_voxel_grid(&odd);
  // The vertex (NaN, 2, 2) falls in x cell 0 and in y and z cell 3, bit 60. The first triangle
  // lies on the diagonal and can't set that bit. The shift needs 64 bits.
  EXPECT_TRUE(m & (uint64_t{1} << (0 + 4 * 3 + 16 * 3)));
}

}  // namespace
