#pragma once
// Mesh analysis on the model as read: the 4 x 4 x 4 occupancy mask and the
// quality counts (degenerate, flipped, non-manifold edges).
#include <cstdint>

#include "renderers/model.hpp"

namespace render {

inline constexpr int32_t kQualityMaxTriangles = 500000;

// Bit ix + 4 iy + 16 iz is set when a vertex or edge midpoint of some triangle
// falls into that cell of the box; 0 without triangles. A coordinate that is NaN
// maps to cell 0 of its axis.
uint64_t compute_voxel_grid(const Model* m);

// All three outputs 0 for n = 0, n > 500,000 or when the edge table cannot be
// allocated. Edges are keyed by endpoints quantised to 1e-4 (saturating, NaN as 0).
void analyze_mesh_quality(const Triangle* tris, int32_t n, int* non_manifold_edges, int* flipped_normals,
                          int* degenerate_tris);

namespace detail {
// Truncation towards zero of v * 10000 to a signed 64-bit integer, saturating at
// the ends; NaN gives 0.
int64_t quantise_coord(float v);
// 64-bit hash of an edge's two quantised endpoints (first the smaller), well mixed
// so that distinct edges share a value only by chance (about one pair in 2^63 keys).
uint64_t edge_hash(const int64_t a[3], const int64_t b[3]);
}  // namespace detail

}  // namespace render
