// The per-triangle passes on several workers: each must give the bits of the plain,
// single-pass version, whatever the number of workers (also more workers than
// triangles, or than processors).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <string>

#include "mesh_fixtures.hpp"
#include "reference.hpp"
#include "renderers/analysis.hpp"
#include "renderers/orient.hpp"
#include "renderers/parallel.hpp"
#include "renderers/raster.hpp"

namespace {

using namespace render;
using fixtures::make_model;
using fixtures::same_bits;
using fixtures::Tris;

const int kWorkerCounts[] = {2, 5, 13};

struct Named {
  const char* name;
  Tris tris;
};

// Meshes spanning several clustering blocks, plus small ones where most workers get
// no triangle at all.
std::vector<Named> meshes() {
  std::vector<Named> out;
  out.push_back({"cube", fixtures::cube()});
  out.push_back({"noisy sphere", fixtures::noisy_sphere(21, 20000, 0.5f)});
  out.push_back({"smooth sphere", fixtures::noisy_sphere(22, 12000, 0.0f)});
  out.push_back({"soup", fixtures::random_soup(23, 12000, 5.0f)});
  out.push_back({"adversarial", fixtures::adversarial(24)});
  return out;
}

TEST(Workers, EveryTaskRunsOnce) {
  for (int workers : {1, 2, 5, 8, 32})
    for (int64_t tasks : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{40}, int64_t{1000}})
      for (int round = 0; round < 3; ++round) {
        std::vector<std::atomic<int>> calls(static_cast<size_t>(tasks));
        run_tasks(workers, tasks, [&](int64_t t) { calls[static_cast<size_t>(t)].fetch_add(1); });
        for (int64_t t = 0; t < tasks; ++t)
          ASSERT_EQ(calls[static_cast<size_t>(t)].load(), 1) << workers << " workers, " << tasks << " tasks, task " << t;
      }
  // Ranges cover [0, n) in order.
  for (int64_t tasks : {int64_t{1}, int64_t{7}, int64_t{32}}) {
    int64_t at = 0;
    for (int64_t t = 0; t < tasks; ++t) {
      int64_t b, e;
      task_range(t, tasks, 1001, &b, &e);
      EXPECT_EQ(b, at);
      EXPECT_GE(e, b);
      at = e;
    }
    EXPECT_EQ(at, 1001);
  }
}

TEST(Workers, CountFollowsSizeAndAffinity) {
  EXPECT_GE(usable_processors(), 1);
  EXPECT_EQ(workers_for(0), 1);
  EXPECT_EQ(workers_for(kParallelFrom - 1), 1);
  for (int64_t n : {kParallelFrom, int64_t{1000000}, int64_t{50000000}}) {
    EXPECT_GE(workers_for(n), 1);
    EXPECT_LE(workers_for(n), std::min(kMaxWorkers, usable_processors()));
  }
}

TEST(Workers, ClusteringEqualsThePlainScan) {
  std::vector<Named> cases = meshes();
  // With a tiny tolerance every triangle founds a cluster until there are 8192; the
  // triangles after that join nothing.
  cases.push_back({"cluster cap", fixtures::random_soup(25, 10000, 5.0f)});
  for (const Named& mesh : cases) {
    Model m = make_model(mesh.tris);
    const float tol = 0.01f * orient_diagonal(m);
    const bool cap = std::string(mesh.name) == "cluster cap";
    for (float t : cap ? std::vector<float>{1e-7f} : std::vector<float>{tol, tol * 50}) {
      std::vector<FaceCluster> plain = reference::build_face_clusters(m, t);
      // Founding 8192 clusters is slow (each is listed in the index many times) and
      // serial: one run with workers is enough there.
      for (int workers : cap ? std::vector<int>{3} : std::vector<int>(std::begin(kWorkerCounts), std::end(kWorkerCounts)))
        for (bool index_from_start : {false, true}) {
          if (cap && index_from_start) continue;
          std::vector<FaceCluster> fast = build_face_clusters(m, t, index_from_start, workers);
          ASSERT_EQ(fast.size(), plain.size()) << mesh.name << ", " << workers << " workers";
          for (size_t i = 0; i < fast.size(); ++i)
            ASSERT_TRUE(same_bits(&fast[i], &plain[i], sizeof(FaceCluster)))
                << mesh.name << ", " << workers << " workers, cluster " << i;
        }
    }
  }
}

TEST(Workers, HullMaximaEqualPerClusterScans) {
  for (const Named& mesh : meshes()) {
    Model m = make_model(mesh.tris);
    std::vector<FaceCluster> c = build_face_clusters(m, 0.01f * orient_diagonal(m), false, 1);
    finish_face_clusters(c);
    const int k = std::min<int>(static_cast<int>(c.size()), kHullTested);
    float normals[kHullTested][3];
    for (int i = 0; i < k; ++i) std::copy(c[static_cast<size_t>(i)].normal, c[static_cast<size_t>(i)].normal + 3, normals[i]);
    for (int workers : kWorkerCounts) {
      float got[kHullTested];
      hull_maxima(m, normals, k, got, workers);
      for (int i = 0; i < k; ++i) {
        const float want = reference::hull_maximum(m, normals[i]);
        EXPECT_TRUE(same_bits(&got[i], &want, 4)) << mesh.name << ", " << workers << " workers, cluster " << i;
      }
    }
  }
  // Maxima of +0 and -0 keep the sign of the first vertex that reaches them.
  Tris zeros = {fixtures::tri({-0.0f, 0, 0}, {-0.0f, 0, 0}, {-0.0f, 0, 0}), fixtures::tri({0, 0, 0}, {0, 0, 0}, {0, 0, 0})};
  for (int i = 0; i < 5; ++i) zeros.push_back(zeros[static_cast<size_t>(i % 2)]);
  Model z = make_model(zeros);
  const float x_axis[1][3] = {{1, 0, 0}};
  const float want = reference::hull_maximum(z, x_axis[0]);
  for (int workers : kWorkerCounts) {
    float got;
    hull_maxima(z, x_axis, 1, &got, workers);
    EXPECT_TRUE(same_bits(&got, &want, 4)) << workers << " workers";
  }
}

TEST(Workers, RotationAndBoxEqualOnePass) {
  const float normals[][3] = {{0, 1, 0}, {1, 0, 0}, {0.6f, 0.0f, 0.8f}, {0.2672612f, -0.5345225f, 0.8017837f}};
  for (const Named& mesh : meshes()) {
    for (const auto& n : normals) {
      Model one = make_model(mesh.tris);
      rotate_to_down(one, n, 1);
      for (int workers : kWorkerCounts) {
        Model many = make_model(mesh.tris);
        rotate_to_down(many, n, workers);
        ASSERT_TRUE(same_bits(many.items, one.items, sizeof(Triangle) * static_cast<size_t>(one.count)))
            << mesh.name << ", " << workers << " workers";
        EXPECT_TRUE(same_bits(many.mins, one.mins, sizeof one.mins)) << mesh.name << ", " << workers << " workers";
        EXPECT_TRUE(same_bits(many.maxs, one.maxs, sizeof one.maxs)) << mesh.name << ", " << workers << " workers";
      }
    }
  }
}

}  // namespace
