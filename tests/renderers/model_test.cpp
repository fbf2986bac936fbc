// The triangle model, face normals and stride decimation.
#include <gtest/gtest.h>

#include "mesh_fixtures.hpp"
#include "renderers/model.hpp"

namespace {

using namespace render;
using fixtures::tri;

TEST(Model, FreshModelHasRoomFor4096AndAnInvertedBox) {
  Model m;
  ASSERT_TRUE(model_init(m));
  EXPECT_EQ(m.capacity, 4096);
  EXPECT_EQ(m.count, 0);
  // The box starts at the largest finite float, with its ends swapped, so the first real
  // coordinate replaces both the minimum and the maximum.
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(m.mins[a], 3.4028235e38f);
    EXPECT_EQ(m.maxs[a], -3.4028235e38f);
  }
  EXPECT_EQ(m.vertex_count, 0);
  EXPECT_EQ(m.is_binary, 0);
}

TEST(Model, GrowthDoublesAndKeepsEarlierTriangles) {
  Model m;
  ASSERT_TRUE(model_init(m));
  // One triangle more than the initial 4096, so the last push has to grow the array once, to 8192.
  // Each triangle carries its own index, which shows any that growth lost or moved.
  for (int i = 0; i < 4097; ++i) {
    float f = static_cast<float>(i);
    ASSERT_TRUE(model_push(m, tri({f, 0, 0}, {0, f, 0}, {0, 0, -f})));
  }
  EXPECT_EQ(m.capacity, 8192);
  ASSERT_EQ(m.count, 4097);
  for (int i = 0; i < 4097; ++i) ASSERT_EQ(m.items[i].p0[0], static_cast<float>(i));
  EXPECT_EQ(m.mins[2], -4096.0f);
  EXPECT_EQ(m.maxs[0], 4096.0f);
}

TEST(Model, BoxIgnoresNaNAndNormals) {
  Model m;
  ASSERT_TRUE(model_init(m));
  // Each axis has a NaN in a different vertex, so the bounds must come from the other two: x from
  // 3 and -1, for example. The normal lies outside all the expected bounds and would show if it
  // were counted.
  ASSERT_TRUE(model_push(m, tri({NAN, 1, 2}, {3, NAN, 5}, {-1, 0, NAN}, {100, -100, 100})));
  EXPECT_EQ(m.mins[0], -1.0f);
  EXPECT_EQ(m.maxs[0], 3.0f);
  EXPECT_EQ(m.mins[1], 0.0f);
  EXPECT_EQ(m.maxs[1], 1.0f);
  EXPECT_EQ(m.mins[2], 2.0f);
  EXPECT_EQ(m.maxs[2], 5.0f);
}

TEST(Model, ReserveRefusesMoreThanTheCap) {
  Model m;
  ASSERT_TRUE(model_init(m));
  EXPECT_FALSE(model_reserve(m, kModelMaxTriangles + 1));
  EXPECT_EQ(m.capacity, 4096);
  EXPECT_TRUE(model_reserve(m, 10000));
  EXPECT_GE(m.capacity, 10000);
}

// A reader that asks for a little more room at a time (one 3MF build item after
// another) must not reallocate each time: the capacity at least doubles.
TEST(Model, ReservingPieceByPieceGrowsGeometrically) {
  Model m;
  ASSERT_TRUE(model_init(m));
  int growths = 0;
  for (int32_t n = 4097; n <= 1000000; n += 7) {
    const int32_t before = m.capacity;
    ASSERT_TRUE(model_reserve(m, n));
    ASSERT_GE(m.capacity, n);
    if (m.capacity != before) {
      ++growths;
      EXPECT_GE(m.capacity, 2 * before);
    }
  }
  // Eight doublings take 4096 to 1048576, past the last request, so more growths would mean
  // smaller steps.
  EXPECT_LE(growths, 8);
}

TEST(Model, FaceNormalRule) {
  struct Case {
    Triangle t;
    float want[3];
  } cases[] = {
      {tri({0, 0, 0}, {2, 0, 0}, {0, 3, 0}), {0, 0, 1}},
      {tri({0, 0, 0}, {0, 3, 0}, {2, 0, 0}), {0, 0, -1}},
      {tri({1, 1, 1}, {1, 1, 1}, {1, 1, 1}), {0, 0, 0}},  // degenerate: zero vector
      // Too small to normalise: the raw cross product stays.
      {tri({0, 0, 0}, {1e-6f, 0, 0}, {0, 1e-6f, 0}), {0, 0, 1e-6f * 1e-6f}},
  };
  for (Case& c : cases) {
    face_normal(c.t);
    // Exact comparison still accepts -0 where 0 is wanted.
    for (int a = 0; a < 3; ++a) EXPECT_EQ(c.t.normal[a], c.want[a]);
  }
}

TEST(Model, Decimation) {
  // The rows fit a stride of n / max_tris rounded down, but at least 2 once n exceeds the limit,
  // with the result cut at the limit. For 10 and 3 the stride is 3: 0, 3, 6 and 9 qualify and 9 is
  // cut.
  struct Case {
    int32_t n, max_tris, want_count;
    std::vector<int32_t> want_first;  // source indices of the first kept triangles
  } cases[] = {
      {600000, 500000, 300000, {0, 2, 4}},
      {1001, 1000, 501, {0, 2, 4}},
      {10, 3, 3, {0, 3, 6}},
      {10, 4, 4, {0, 2, 4, 6}},
      {10, 10, 10, {0, 1, 2}},
      {10, 20, 10, {0, 1, 2}},
      {10, 0, 0, {}},
      {10, -5, 0, {}},
      {1500, 1000, 750, {0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<Triangle> tris(static_cast<size_t>(c.n));
    // Indices below 2^24 are exact as floats, so p0[0] identifies the source triangle.
    for (int32_t i = 0; i < c.n; ++i) tris[static_cast<size_t>(i)].p0[0] = static_cast<float>(i);
    int32_t count = c.n;
    decimate_inplace(tris.data(), &count, c.max_tris);
    EXPECT_EQ(count, c.want_count) << c.n << "/" << c.max_tris;
    for (size_t i = 0; i < c.want_first.size(); ++i)
      EXPECT_EQ(tris[i].p0[0], static_cast<float>(c.want_first[i])) << c.n << "/" << c.max_tris;
  }
}

}  // namespace
