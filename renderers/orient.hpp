#pragma once
// Auto-orientation: groups nearly coplanar triangles into clusters, ranks them by
// area, checks which of the 20 largest touch the outer hull, picks the resting
// face and turns the model so that its normal becomes (0, -1, 0).
#include <cstdint>
#include <vector>

#include "renderers/model.hpp"

namespace render {

struct FaceCluster {
  float normal[3];      // first triangle's unit normal; after finishing, the normalised sum
  float normal_sum[3];  // sum of unit normal x area
  float offset;         // dot(p0, unit normal) of the first triangle
  float area;
  int on_hull;
};

inline constexpr int kMaxClusters = 8192;
inline constexpr int kHullTested = 20;
inline constexpr int32_t kOrientMaxTriangles = 2000000;

// Turns the model (vertices and normals) in place and recomputes its box; leaves it
// untouched (bit for bit) when it has no triangles, more than 2,000,000, a box
// diagonal below 1e-6 (or not finite), no usable triangle, when the chosen face
// already points down, or when memory for the clusters cannot be obtained.
void auto_orient_model(Model& m);

// The steps of auto_orient_model, exposed so tests can hold them against plain
// versions.
//
// Box diagonal |maxs - mins|.
float orient_diagonal(const Model& m);
// Clustering in triangle order: a triangle joins the earliest-created cluster with
// dot(normal, u) > 0.98 and |d - offset| < dist_tol, else founds a new one while
// fewer than 8192 exist. Triangles with an area below 1e-10 or a non-finite area,
// normal or offset found or join nothing. Once there are enough clusters and
// triangles left, candidates come from an index of the clusters by quantised
// normal and offset (from the start with index_from_start, for tests); the test
// itself is always the float one, so the result is the same either way. Runs on
// `workers` threads (0: workers_for(count)) with the same result, in blocks of
// `block` triangles (0: the usual size; tests use small blocks on small meshes).
std::vector<FaceCluster> build_face_clusters(const Model& m, float dist_tol, bool index_from_start = false,
                                             int workers = 0, int32_t block = 0);
// Normalises each cluster's normal_sum into normal (when |sum| > 1e-10) and sorts
// by area, largest first, stable; NaN areas go last.
void finish_face_clusters(std::vector<FaceCluster>& clusters);
// out[k] = the largest dot(vertex, normals[k]) over every vertex of the model
// (starting from -3.4028235e38, NaN ignored), for k < count, in one pass over the
// vertices (split among `workers`, 0: workers_for(count), with the same result).
void hull_maxima(const Model& m, const float (*normals)[3], int count, float* out, int workers = 0);
// Index into `clusters` (sorted, on_hull set) of the resting face.
int choose_resting_cluster(const std::vector<FaceCluster>& clusters);
// Rotates the model so that unit normal n maps to (0, -1, 0) (a no-op when it
// already points down within 0.999), and recomputes its box; on `workers` threads
// (0: workers_for(count)) with the same result.
void rotate_to_down(Model& m, const float n[3], int workers = 0);

}  // namespace render
