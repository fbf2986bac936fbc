// Auto-orientation: the fast clustering and hull pass against the plain versions,
// and the choice of the resting face.
#include <gtest/gtest.h>

#include <cmath>

#include "mesh_fixtures.hpp"
#include "reference.hpp"
#include "renderers/orient.hpp"

namespace {

using namespace render;
using fixtures::make_model;
using fixtures::same_bits;
using fixtures::tri;
using fixtures::Tris;

void expect_same_clusters(const std::vector<FaceCluster>& fast, const std::vector<FaceCluster>& plain,
                          const char* what) {
  ASSERT_EQ(fast.size(), plain.size()) << what;
  for (size_t i = 0; i < fast.size(); ++i)
    ASSERT_TRUE(same_bits(&fast[i], &plain[i], sizeof(FaceCluster))) << what << ": cluster " << i;
}

void expect_same_models(const Model& a, const Model& b, const char* what) {
  ASSERT_EQ(a.count, b.count) << what;
  EXPECT_TRUE(same_bits(a.items, b.items, sizeof(Triangle) * static_cast<size_t>(a.count))) << what;
  EXPECT_TRUE(same_bits(a.mins, b.mins, sizeof a.mins)) << what;
  EXPECT_TRUE(same_bits(a.maxs, b.maxs, sizeof a.maxs)) << what;
}

struct Named {
  const char* name;
  Tris tris;
};

std::vector<Named> meshes() {
  std::vector<Named> out;
  out.push_back({"cube", fixtures::cube()});
  out.push_back({"soup", fixtures::random_soup(1, 3000, 5.0f)});
  out.push_back({"flat soup", fixtures::random_soup(2, 2000, 0.01f)});
  out.push_back({"noisy sphere", fixtures::noisy_sphere(3, 20000, 0.5f)});
  out.push_back({"smooth sphere", fixtures::noisy_sphere(4, 5000, 0.0f)});
  out.push_back({"adversarial", fixtures::adversarial(5)});
  out.push_back({"adversarial 2", fixtures::adversarial(6)});
  // Beyond 8192 clusters (with the smallest tolerance below) later triangles join nothing.
  out.push_back({"cluster cap", fixtures::random_soup(7, 12000, 5.0f)});
  return out;
}

TEST(Orient, FastClusteringEqualsThePlainScan) {
  for (const Named& mesh : meshes()) {
    Model m = make_model(mesh.tris);
    float tol = 0.01f * orient_diagonal(m);
    // The box tolerance, and tolerances that make nearly everything join, or
    // nearly nothing; with the index when it pays, and with it from the start.
    for (float t : {tol, tol * 50, 1e-7f}) {
      std::vector<FaceCluster> plain = reference::build_face_clusters(m, t);
      expect_same_clusters(build_face_clusters(m, t), plain, mesh.name);
      expect_same_clusters(build_face_clusters(m, t, true), plain, mesh.name);
    }
  }
}

TEST(Orient, ClusterCapStopsNewClusters) {
  Model m = make_model(fixtures::random_soup(7, 12000, 5.0f));
  EXPECT_EQ(build_face_clusters(m, 1e-7f).size(), static_cast<size_t>(kMaxClusters));
  EXPECT_EQ(build_face_clusters(m, 1e-7f, true).size(), static_cast<size_t>(kMaxClusters));
}

TEST(Orient, OnePassHullMaximaEqualPerClusterScans) {
  for (const Named& mesh : meshes()) {
    Model m = make_model(mesh.tris);
    std::vector<FaceCluster> c = build_face_clusters(m, 0.01f * orient_diagonal(m));
    finish_face_clusters(c);
    int k = std::min<int>(static_cast<int>(c.size()), kHullTested);
    float normals[kHullTested][3];
    for (int i = 0; i < k; ++i) std::copy(c[static_cast<size_t>(i)].normal, c[static_cast<size_t>(i)].normal + 3, normals[i]);
    float got[kHullTested];
    hull_maxima(m, normals, k, got);
    for (int i = 0; i < k; ++i) {
      float want = reference::hull_maximum(m, normals[i]);
      EXPECT_TRUE(same_bits(&got[i], &want, 4)) << mesh.name << " cluster " << i;
    }
  }
}

TEST(Orient, WholeOrientationEqualsThePlainOne) {
  for (const Named& mesh : meshes()) {
    Model fast = make_model(mesh.tris);
    Model plain = make_model(mesh.tris);
    auto_orient_model(fast);
    reference::auto_orient_model(plain);
    expect_same_models(fast, plain, mesh.name);
  }
}

TEST(Orient, SortIsStableAndPutsNaNAreasLast) {
  std::vector<FaceCluster> c(5);
  float areas[5] = {1.0f, NAN, 2.0f, 1.0f, 2.0f};
  for (int i = 0; i < 5; ++i) {
    c[static_cast<size_t>(i)] = FaceCluster{{0, 1, 0}, {0, 0, 0}, static_cast<float>(i), areas[i], 0};
  }
  finish_face_clusters(c);
  float order[5];
  for (int i = 0; i < 5; ++i) order[i] = c[static_cast<size_t>(i)].offset;
  EXPECT_EQ(std::vector<float>(order, order + 5), (std::vector<float>{2, 4, 0, 3, 1}));
}

TEST(Orient, CubeRestsOnTheFaceOfItsFirstTriangle) {
  Model m = make_model(fixtures::cube());
  auto_orient_model(m);
  // The first triangle faced -z; it now faces -y: its vertices share the lowest y.
  const Triangle& t = m.items[0];
  EXPECT_NEAR(t.p0[1], m.mins[1], 1e-6);
  EXPECT_NEAR(t.p1[1], m.mins[1], 1e-6);
  EXPECT_NEAR(t.p2[1], m.mins[1], 1e-6);
  EXPECT_NEAR(t.normal[1], -1.0f, 1e-6);
}

TEST(Orient, FaceAlreadyDownIsLeftBitForBit) {
  // A flat plate facing down, slightly tilted (within acos 0.999), plus a spike.
  Tris tris = {tri({0, 0, 0}, {1, 0.01f, 0}, {0.03f, 0, 1}), tri({1, 0.01f, 0}, {1, 0.02f, 1}, {0.03f, 0, 1}),
               tri({0.5f, 0, 0.5f}, {0.5f, 0.3f, 0.5f}, {0.6f, 0, 0.5f})};
  Tris original = fixtures::with_face_normals(tris);
  Model m = make_model(original);
  Model before = make_model(original);
  auto_orient_model(m);
  expect_same_models(m, before, "plate");
}

TEST(Orient, PlateFacingUpGetsAHalfTurnAboutX) {
  // A plate facing +y, and a smaller bump below it.
  Tris plate = fixtures::with_face_normals({tri({0, 0, 0}, {0, 0, 2}, {3, 0, 0}), tri({3, 0, 0}, {0, 0, 2}, {3, 0, 2})});
  plate.push_back(tri({1, -0.1f, 1}, {1.1f, -0.1f, 1}, {1, -0.1f, 1.1f}));  // a bump below, no larger
  Model m = make_model(plate);
  Model before = make_model(plate);
  auto_orient_model(m);
  for (int32_t i = 0; i < m.count; ++i)
    for (int k = 0; k < 3; ++k) {
      const float* a = (k == 0 ? m.items[i].p0 : k == 1 ? m.items[i].p1 : m.items[i].p2);
      const float* b = (k == 0 ? before.items[i].p0 : k == 1 ? before.items[i].p1 : before.items[i].p2);
      EXPECT_EQ(a[0], b[0]);
      EXPECT_EQ(a[1], -b[1]);
      EXPECT_EQ(a[2], -b[2]);
    }
}

TEST(Orient, NormalAlongXTurnsXToMinusY) {
  Model m = make_model({tri({1, 0, 0}, {0, 1, 0}, {0, 0, 1})});
  float n[3] = {1, 0, 0};
  rotate_to_down(m, n);
  EXPECT_EQ(m.items[0].p0[0], 0.0f);
  EXPECT_EQ(m.items[0].p0[1], -1.0f);
  EXPECT_EQ(m.items[0].p1[0], 1.0f);
  EXPECT_EQ(m.items[0].p1[1], 0.0f);
  EXPECT_EQ(m.items[0].p2[2], 1.0f);
  EXPECT_EQ(m.mins[1], -1.0f);
}

// Largest cluster L: an inner plate facing +y at y = 0.5 (area 1). Hull cluster S:
// the bottom at y = 0, of the given depth (area = depth) and facing down (or -x when
// `sideways`). A thin post reaches y = 1 so that L is not on the hull.
Tris table(float depth, bool sideways) {
  Tris t;
  t.push_back(tri({0, 0.5f, 0}, {0, 0.5f, 1}, {1, 0.5f, 0}));
  t.push_back(tri({1, 0.5f, 0}, {0, 0.5f, 1}, {1, 0.5f, 1}));
  if (!sideways) {
    t.push_back(tri({0, 0, 0}, {1, 0, 0}, {0, 0, depth}));
    t.push_back(tri({1, 0, 0}, {1, 0, depth}, {0, 0, depth}));
  } else {
    t.push_back(tri({0, 0, 0}, {0, 0, depth}, {0, 1, 0}));
    t.push_back(tri({0, 1, 0}, {0, 0, depth}, {0, 1, depth}));
  }
  t.push_back(tri({0.5f, 0.5f, 0.5f}, {0.5f, 1, 0.5f}, {0.52f, 0.5f, 0.5f}));
  return fixtures::with_face_normals(t);
}

TEST(Orient, HullClusterWinsOnlyAboveThirtyPercentAndOpposite) {
  struct Case {
    const char* name;
    float depth;
    bool sideways;
    bool rests_on_hull;  // else on the largest cluster (a half-turn)
  } cases[] = {
      {"31 percent, opposite", 0.31f, false, true},
      {"exactly 30 percent", 0.3f, false, false},
      {"29 percent", 0.29f, false, false},
      {"90 percent, at right angles", 0.9f, true, false},
  };
  for (const Case& c : cases) {
    Model m = make_model(table(c.depth, c.sideways));
    std::vector<FaceCluster> clusters = build_face_clusters(m, 0.01f * orient_diagonal(m));
    finish_face_clusters(clusters);
    ASSERT_EQ(clusters[0].area, 1.0f) << c.name;
    Model before = make_model(table(c.depth, c.sideways));
    auto_orient_model(m);
    if (c.rests_on_hull) {
      // The bottom already faces down: nothing moves.
      expect_same_models(m, before, c.name);
    } else {
      // The inner plate (facing +y) is turned down.
      EXPECT_EQ(m.items[0].p0[1], -0.5f) << c.name;
      EXPECT_NEAR(m.items[0].normal[1], -1.0f, 1e-6) << c.name;
    }
  }
}

TEST(Orient, SkippedModelsStayAsRead) {
  std::vector<Named> cases;
  cases.push_back({"only degenerate", {tri({0, 0, 0}, {1, 1, 1}, {2, 2, 2}), tri({0, 0, 0}, {0, 0, 0}, {0, 5, 0})}});
  cases.push_back({"diagonal below 1e-6", {tri({0, 0, 0}, {1e-7f, 0, 0}, {0, 1e-7f, 0})}});
  cases.push_back({"non-finite box", {tri({0, 0, 0}, {INFINITY, 0, 0}, {0, 1, 0}), tri({0, 0, 1}, {1, 0, 1}, {0, 1, 1})}});
  cases.push_back({"only NaN", {tri({NAN, 0, 0}, {1, 0, 0}, {0, 0, 1}), tri({0, NAN, 0}, {1, 0, 0}, {0, 0, 1})}});
  for (const Named& c : cases) {
    Model m = make_model(c.tris);
    Model before = make_model(c.tris);
    auto_orient_model(m);
    expect_same_models(m, before, c.name);
  }
}

TEST(Orient, MoreThanTwoMillionTrianglesStayAsRead) {
  Model m;
  ASSERT_TRUE(model_init(m));
  ASSERT_TRUE(model_reserve(m, kOrientMaxTriangles + 1));
  const Triangle up = fixtures::with_face_normals({tri({0, 0, 0}, {0, 0, 1}, {1, 0, 0})})[0];
  for (int32_t i = 0; i <= kOrientMaxTriangles; ++i) ASSERT_TRUE(model_push(m, up));
  auto_orient_model(m);
  EXPECT_EQ(m.items[kOrientMaxTriangles].normal[1], 1.0f);  // still facing up
}

}  // namespace
