#pragma once
// Mesh analysis on the model as read: the 4 x 4 x 4 occupancy mask and the
// quality counts (degenerate, flipped, non-manifold edges).
#include <cstdint>
#include <initializer_list>

#include "renderers/model.hpp"

namespace render {

inline constexpr int32_t kQualityMaxTriangles = 500000;

// Bit ix + 4 iy + 16 iz is set when a vertex or edge midpoint of some triangle
// falls into that cell of the box; 0 without triangles. A coordinate that is NaN
// maps to cell 0 of its axis. On `workers` threads (0: workers_for(count)).
uint64_t compute_voxel_grid(const Model* m, int workers = 0);

// All three outputs 0 for n = 0, n > 500,000 or when the edge table cannot be
// allocated. Edges are keyed by endpoints quantised to 1e-4 (saturating, NaN as 0).
// On `workers` threads (0: workers_for(n)) with the same counts.
void analyze_mesh_quality(const Triangle* tris, int32_t n, int* non_manifold_edges, int* flipped_normals,
                          int* degenerate_tris, int workers = 0);

namespace detail {
// Truncation towards zero of v * 10000 to a signed 64-bit integer, saturating at
// the ends; NaN gives 0.
inline int64_t quantise_coord(float v) {
  float q = v * 10000.0f;
  if (!(q == q)) return 0;
  if (q >= 9.2233720368547758e18f) return INT64_MAX;
  if (q <= -9.2233720368547758e18f) return INT64_MIN;
  return static_cast<int64_t>(q);
}

// 64-bit hash of an edge's two quantised endpoints (first the smaller), well mixed
// so that distinct edges share a value only by chance. Each step is a bijection of
// h ^ v (an odd multiplier, then an xor-shift that folds the high bits back down),
// so edges differing in one coordinate never meet, and the final mix spreads every
// input bit over the whole word. (A plain word-wise FNV product only carries bits
// upwards: its low bits, which pick the slot, see only the low bits of the
// coordinates, and distinct edges shared keys about once in a hundred.)
inline uint64_t edge_hash(const int64_t a[3], const int64_t b[3]) {
  uint64_t h = 0x243f6a8885a308d3ull;
  for (const int64_t* p : {a, b})
    for (int k = 0; k < 3; ++k) {
      h = (h ^ static_cast<uint64_t>(p[k])) * 0x9e3779b97f4a7c15ull;
      h ^= h >> 32;
    }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}
}  // namespace detail

}  // namespace render
