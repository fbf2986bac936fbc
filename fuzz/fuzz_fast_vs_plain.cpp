// Not a reader: holds the sped-up steps (cluster index, one-pass hull maxima, span
// rasteriser, each also on several workers) against their plain versions on fuzzed
// meshes, and the quality counts and voxel mask on several workers against one;
// any difference aborts.
#include <cstring>

#include "fuzz_common.hpp"
#include "tests/renderers/reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: one byte of settings (tolerance, stale box, frame size, index from the
  // start, workers), then raw triangles (9 floats each).
  if (size < 1) return 0;
  const uint8_t settings = data[0];
  render::Model m;
  if (!render::model_init(m)) return 0;
  for (size_t at = 1; at + 36 <= size && m.count < 3000; at += 36) {
    render::Triangle t{};
    std::memcpy(&t, data + at, 36);
    render::face_normal(t);
    if (!render::model_push(m, t)) return 0;
  }
  if (m.count == 0) return 0;

  // A tolerance from the box, or one of the extremes.
  const float D = render::orient_diagonal(m);
  const float tols[4] = {0.01f * D, 0.5f * D, 1e-7f, 3.0f};
  const float tol = tols[settings & 3];
  // Several workers in blocks of a few hundred triangles (or up to 64 for the first
  // triangles' worth of settings), or one.
  const int workers = (settings & 64) != 0 ? 3 : 1;
  const int32_t block = (settings & 128) != 0 ? 64 : 500;
  std::vector<render::FaceCluster> fast =
      render::build_face_clusters(m, tol, (settings & 32) != 0, workers, block);
  std::vector<render::FaceCluster> plain = reference::build_face_clusters(m, tol);
  if (fast.size() != plain.size() ||
      (!fast.empty() && std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(render::FaceCluster)) != 0))
    std::abort();

  render::finish_face_clusters(fast);
  float normals[render::kHullTested][3];
  int k = static_cast<int>(std::min<size_t>(fast.size(), render::kHullTested));
  for (int i = 0; i < k; ++i) std::memcpy(normals[i], fast[static_cast<size_t>(i)].normal, 12);
  float got[render::kHullTested];
  render::hull_maxima(m, normals, k, got, workers);
  for (int i = 0; i < k; ++i) {
    float want = reference::hull_maximum(m, normals[i]);
    if (std::memcmp(&got[i], &want, 4) != 0) std::abort();
  }

  int one[3], many[3];
  render::analyze_mesh_quality(m.items, m.count, &one[0], &one[1], &one[2], 1);
  render::analyze_mesh_quality(m.items, m.count, &many[0], &many[1], &many[2], 5);
  if (std::memcmp(one, many, sizeof one) != 0) std::abort();
  if (render::compute_voxel_grid(&m, 1) != render::compute_voxel_grid(&m, 3)) std::abort();

  // Sometimes a stale box, as a caller could leave it.
  if (settings & 4) {
    for (int a = 0; a < 3; ++a) {
      m.mins[a] *= 0.25f;
      m.maxs[a] *= 0.25f;
    }
  }
  const int sizes[4] = {16, 64, 130, 256};
  const int s = sizes[(settings >> 3) & 3];
  render::Framebuffer a = render::fb_create(s, s), b = render::fb_create(s, s);
  render::render_thumbnail(m, a, render::default_lights(), workers);
  reference::render_thumbnail(m, b);
  if (a.rgba != b.rgba || std::memcmp(a.depth.data(), b.depth.data(), a.depth.size() * 4) != 0) std::abort();
  return 0;
}
