// The per-triangle passes on several workers: each must give the bits of the plain,
// single-pass version, whatever the number of workers (also more workers than
// triangles, or than processors).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <set>
#include <string>

#include "mesh_fixtures.hpp"
#include "reference.hpp"
#include "renderers/analysis.hpp"
#include "renderers/obj/obj_reader.hpp"
#include "renderers/orient.hpp"
#include "renderers/parallel.hpp"
#include "renderers/raster.hpp"
#include "renderers/stl.hpp"
#include "tests/support/test_support.hpp"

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
  struct Run {
    int workers;
    bool index_from_start;
    int32_t block;  // 0: the usual size; small blocks give many blocks and leftovers
  };
  std::vector<Run> runs;
  for (int workers : kWorkerCounts)
    for (bool index_from_start : {false, true})
      for (int32_t block : {0, 300}) runs.push_back({workers, index_from_start, block});
  std::vector<Named> cases = meshes();
  // With a tiny tolerance every triangle founds a cluster until there are 8192; the
  // triangles after that join nothing. Founding them is slow (each is listed in the
  // index many times) and serial: one run with workers is enough there.
  cases.push_back({"cluster cap", fixtures::random_soup(25, 10000, 5.0f)});
  for (const Named& mesh : cases) {
    Model m = make_model(mesh.tris);
    const float tol = 0.01f * orient_diagonal(m);
    const bool cap = std::string(mesh.name) == "cluster cap";
    for (float t : cap ? std::vector<float>{1e-7f} : std::vector<float>{tol, tol * 50}) {
      std::vector<FaceCluster> plain = reference::build_face_clusters(m, t);
      for (const Run& run : cap ? std::vector<Run>{{3, false, 0}} : runs) {
        std::vector<FaceCluster> fast = build_face_clusters(m, t, run.index_from_start, run.workers, run.block);
        const std::string what = std::string(mesh.name) + ", " + std::to_string(run.workers) + " workers, blocks of " +
                                 std::to_string(run.block) + (run.index_from_start ? ", indexed" : "");
        ASSERT_EQ(fast.size(), plain.size()) << what;
        for (size_t i = 0; i < fast.size(); ++i)
          ASSERT_TRUE(same_bits(&fast[i], &plain[i], sizeof(FaceCluster))) << what << ", cluster " << i;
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

// Edges shared between the ranges of different workers, repeated edges that
// saturate their count, holes and degenerate triangles: the same counts either way.
TEST(Workers, QualityCountsAndVoxelMaskEqualOnePass) {
  std::vector<Named> cases = meshes();
  Tris cube = fixtures::cube();
  Tris holed(cube.begin() + 1, cube.end());
  Tris many_holes;
  for (int i = 0; i < 400; ++i)
    for (const Triangle& t : holed) {
      Triangle moved = t;
      for (float* p : {moved.p0, moved.p1, moved.p2}) p[0] += static_cast<float>(i % 20) * 2, p[1] += static_cast<float>(i / 20) * 2;
      many_holes.push_back(moved);
    }
  cases.push_back({"400 holed cubes", many_holes});
  cases.push_back({"one triangle 1000 times", Tris(1000, cube[0])});
  for (const Named& mesh : cases) {
    Model m = make_model(mesh.tris);
    int want[3];
    analyze_mesh_quality(m.items, m.count, &want[0], &want[1], &want[2], 1);
    if (std::string(mesh.name) == "400 holed cubes") {
      EXPECT_EQ(want[0], 3 * 400);
    }
    const uint64_t mask = compute_voxel_grid(&m, 1);
    for (int workers : kWorkerCounts) {
      int got[3];
      analyze_mesh_quality(m.items, m.count, &got[0], &got[1], &got[2], workers);
      EXPECT_EQ(std::vector<int>(got, got + 3), std::vector<int>(want, want + 3)) << mesh.name << ", " << workers;
      EXPECT_EQ(compute_voxel_grid(&m, workers), mask) << mesh.name << ", " << workers;
    }
  }
}

// Tiny tables cut into many parts: edges homed in the last part often probe past
// its end, which must not wrap into the first part while its owner writes there.
TEST(Workers, QualityCountsOnTinyTablesEqualOnePass) {
  for (uint32_t seed = 0; seed < 60; ++seed) {
    Tris tris = fixtures::random_soup(seed, 10 + static_cast<int>(seed % 20), 1.0f);
    for (size_t i = 0; i < tris.size(); i += 3) tris.push_back(tris[i]);  // shared edges
    Model m = make_model(tris);
    int want[3], got[3];
    analyze_mesh_quality(m.items, m.count, &want[0], &want[1], &want[2], 1);
    for (int workers : {5, 13}) {
      analyze_mesh_quality(m.items, m.count, &got[0], &got[1], &got[2], workers);
      ASSERT_EQ(std::vector<int>(got, got + 3), std::vector<int>(want, want + 3)) << "seed " << seed << ", " << workers;
    }
  }
}

// Binary STL read by several workers, each its own range of records: the same
// triangles and box bits, also for a count field beyond the records present, a
// partial last record and non-finite coordinates.
TEST(Workers, BinaryStlReadInRangesEqualsOnePass) {
  qmtest::TempDir dir;
  Tris tris = fixtures::noisy_sphere(26, 5000, 0.3f);
  for (const Triangle& t : fixtures::adversarial(27)) tris.push_back(t);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"exact", fixtures::binary_stl(tris)},
      {"count beyond the records", fixtures::binary_stl(tris, 40000000)},
      {"partial last record", fixtures::binary_stl(tris).substr(0, 84 + 50 * tris.size() - 7)},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / "in.stl").string();
    qmtest::write_file(path, c.bytes);
    Model one;
    ASSERT_TRUE(model_init(one));
    ASSERT_EQ(parse_stl_binary(path.c_str(), &one, 1), 0) << c.name;
    for (int workers : kWorkerCounts) {
      Model many;
      ASSERT_TRUE(model_init(many));
      ASSERT_EQ(parse_stl_binary(path.c_str(), &many, workers), 0) << c.name;
      ASSERT_EQ(many.count, one.count) << c.name;
      EXPECT_EQ(many.vertex_count, one.vertex_count) << c.name;
      EXPECT_EQ(many.is_binary, 1) << c.name;
      EXPECT_TRUE(same_bits(many.items, one.items, sizeof(Triangle) * static_cast<size_t>(one.count))) << c.name;
      EXPECT_TRUE(same_bits(many.mins, one.mins, sizeof one.mins)) << c.name << ", " << workers;
      EXPECT_TRUE(same_bits(many.maxs, one.maxs, sizeof one.maxs)) << c.name << ", " << workers;
    }
  }
}

// OBJ read in parts by several workers: the same triangles, box and vertex count as
// one pass, whatever falls on the parts' borders (negative references to vertices
// in earlier parts, references to later vertices, long lines read in pieces, NUL
// bytes, CR line ends, lines without numbers enough, no final line feed).
TEST(Workers, ObjReadInPartsEqualsOnePass) {
  std::mt19937 rng(28);
  std::uniform_real_distribution<float> coord(-50.0f, 50.0f);
  std::string obj = "# mesh\r\no Mesh\n";
  int vertices = 0;
  for (int i = 0; i < 3000; ++i) {
    const int kind = static_cast<int>(rng() % 12);
    if (kind < 5 || vertices < 4) {
      obj += "v " + std::to_string(coord(rng)) + " " + std::to_string(coord(rng)) + " " + std::to_string(coord(rng)) +
             (kind == 1 ? "\r\n" : "\n");
      ++vertices;
    } else if (kind < 7) {
      obj += "f -3 -2 -1\n";
    } else if (kind == 7) {
      obj += "f " + std::to_string(1 + rng() % vertices) + "/1/1 " + std::to_string(1 + rng() % vertices) + " " +
             std::to_string(1 + rng() % (vertices + 5)) + "\t" + std::to_string(1 + rng() % vertices) + "\n";
    } else if (kind == 8) {
      obj += "v 1 2\nvn 0 0 1\nv\t1 2 3\nf 0 1 2 3\n";
    } else if (kind == 9) {
      std::string refs;  // a long face, read in pieces of 1023 bytes
      for (int r = 0; r < 400; ++r) refs += " " + std::to_string(-1 - static_cast<int>(rng() % 4));
      obj += "f" + refs + "\n";
    } else if (kind == 10) {
      obj += std::string(1100, ' ') + "v 5 5 5 v 6 6 6\n";  // a vertex only in a later piece
      obj += std::string("f 1 2 3\0 4", 11) + "\n";
    } else {
      obj += "f " + std::to_string(vertices) + " " + std::to_string(vertices - 1) + " -" + std::to_string(vertices) + "\n";
    }
  }
  obj += "f 1 2 3";  // no final line feed
  qmtest::TempDir dir;
  const std::string path = (dir / "mesh.obj").string();
  qmtest::write_file(path, obj);
  Model one;
  ASSERT_EQ(parse_obj(path.c_str(), one, 1), 0);
  ASSERT_GT(one.count, 1000);
  for (int workers : kWorkerCounts)
    for (int64_t part : {int64_t{64}, int64_t{700}, int64_t{20000}}) {
      Model many;
      ASSERT_EQ(parse_obj(path.c_str(), many, workers, part), 0) << workers << " workers, parts of " << part;
      ASSERT_EQ(many.count, one.count) << workers << " workers, parts of " << part;
      EXPECT_EQ(many.vertex_count, one.vertex_count) << workers << " workers, parts of " << part;
      EXPECT_TRUE(same_bits(many.items, one.items, sizeof(Triangle) * static_cast<size_t>(one.count)));
      EXPECT_TRUE(same_bits(many.mins, one.mins, sizeof one.mins));
      EXPECT_TRUE(same_bits(many.maxs, one.maxs, sizeof one.maxs));
    }
}

TEST(Workers, BandedRasterEqualsThePlainScan) {
  for (const Named& mesh : meshes()) {
    Model m = make_model(mesh.tris);
    for (int size : {64, 97, 512}) {
      Framebuffer plain = fb_create(size, size);
      reference::render_thumbnail(m, plain);
      for (int workers : kWorkerCounts) {
        Framebuffer fast = fb_create(size, size);
        render_thumbnail(m, fast, default_lights(), workers);
        ASSERT_EQ(fast.rgba, plain.rgba) << mesh.name << " at " << size << ", " << workers << " workers";
        ASSERT_TRUE(same_bits(fast.depth.data(), plain.depth.data(), fast.depth.size() * 4)) << mesh.name;
      }
    }
  }
}

}  // namespace
