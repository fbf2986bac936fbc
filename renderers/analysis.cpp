#include "renderers/analysis.hpp"

#include <algorithm>
#include <memory>
#include <new>

namespace render {

namespace {

// Cell of one coordinate: (coord - min) * s truncated, then limited to 0..3. As a
// count of thresholds passed it is the same number, needs no float-to-integer
// conversion (NaN passes none: cell 0) and has no branch.
int voxel_cell(float coord, float min, float s) {
  float v = (coord - min) * s;
  return int{v >= 1.0f} + int{v >= 2.0f} + int{v >= 3.0f};
}

struct Edge {
  int64_t a[3];
  int64_t b[3];
};

}  // namespace

uint64_t compute_voxel_grid(const Model* m) {
  float s[3];
  for (int a = 0; a < 3; ++a) {
    float ext = m->maxs[a] - m->mins[a];
    s[a] = ext >= 1e-6f ? 4.0f / ext : 4.0f;
  }
  // Cells of the six points of each triangle, coordinates laid out per axis so the
  // cell arithmetic runs as vector code; the mask is built from the cells seen.
  bool seen[64] = {};
  for (int32_t i = 0; i < m->count; ++i) {
    const Triangle& t = m->items[i];
    float pts[3][8];
    for (int a = 0; a < 3; ++a) {
      pts[a][0] = t.p0[a];
      pts[a][1] = t.p1[a];
      pts[a][2] = t.p2[a];
      pts[a][3] = (t.p0[a] + t.p1[a]) * 0.5f;
      pts[a][4] = (t.p1[a] + t.p2[a]) * 0.5f;
      pts[a][5] = (t.p0[a] + t.p2[a]) * 0.5f;
      pts[a][6] = pts[a][0];
      pts[a][7] = pts[a][0];
    }
    int cell[8];
    for (int k = 0; k < 8; ++k)
      cell[k] = voxel_cell(pts[0][k], m->mins[0], s[0]) + 4 * voxel_cell(pts[1][k], m->mins[1], s[1]) +
                16 * voxel_cell(pts[2][k], m->mins[2], s[2]);
    for (int k = 0; k < 6; ++k) seen[cell[k]] = true;
  }
  uint64_t mask = 0;
  for (int c = 0; c < 64; ++c)
    if (seen[c]) mask |= uint64_t{1} << c;
  return mask;
}

int64_t detail::quantise_coord(float v) {
  float q = v * 10000.0f;
  if (!(q == q)) return 0;
  if (q >= 9.2233720368547758e18f) return INT64_MAX;
  if (q <= -9.2233720368547758e18f) return INT64_MIN;
  return static_cast<int64_t>(q);
}

void analyze_mesh_quality(const Triangle* tris, int32_t n, int* non_manifold_edges, int* flipped_normals,
                          int* degenerate_tris) {
  *non_manifold_edges = 0;
  *flipped_normals = 0;
  *degenerate_tris = 0;
  if (n <= 0 || n > kQualityMaxTriangles) return;
  const size_t size = std::max<size_t>(static_cast<size_t>(n) * 6, 64);
  std::unique_ptr<uint64_t[]> keys(new (std::nothrow) uint64_t[size]());
  std::unique_ptr<uint8_t[]> uses(new (std::nothrow) uint8_t[size]());
  if (!keys || !uses) return;

  int flipped = 0, degenerate = 0;
  for (int32_t i = 0; i < n; ++i) {
    const Triangle& t = tris[i];
    float e1[3] = {t.p1[0] - t.p0[0], t.p1[1] - t.p0[1], t.p1[2] - t.p0[2]};
    float e2[3] = {t.p2[0] - t.p0[0], t.p2[1] - t.p0[1], t.p2[2] - t.p0[2]};
    float c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e2[2] * e1[0], e1[0] * e2[1] - e1[1] * e2[0]};
    if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] < 1e-10f) {
      ++degenerate;
      continue;
    }
    const float* nrm = t.normal;
    if (nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2] > 1e-10f &&
        c[0] * nrm[0] + c[1] * nrm[1] + c[2] * nrm[2] < 0.0f)
      ++flipped;

    const float* corners[3] = {t.p0, t.p1, t.p2};
    for (int k = 0; k < 3; ++k) {
      const float* pa = corners[k];
      const float* pb = corners[(k + 1) % 3];
      Edge e;
      for (int a = 0; a < 3; ++a) {
        e.a[a] = detail::quantise_coord(pa[a]);
        e.b[a] = detail::quantise_coord(pb[a]);
      }
      if (std::lexicographical_compare(e.b, e.b + 3, e.a, e.a + 3)) std::swap(e.a, e.b);
      uint64_t h = 0xcbf29ce484222325ull;
      for (int64_t v : {e.a[0], e.a[1], e.a[2], e.b[0], e.b[1], e.b[2]}) {
        h ^= static_cast<uint64_t>(v);
        h *= 0x100000001b3ull;
      }
      const uint64_t key = h | 1;
      size_t slot = static_cast<size_t>(h % size);
      for (size_t probe = 0; probe < size; ++probe) {
        if (keys[slot] == 0) {
          keys[slot] = key;
          uses[slot] = 1;
          break;
        }
        if (keys[slot] == key) {
          if (uses[slot] < 255) ++uses[slot];
          break;
        }
        if (++slot == size) slot = 0;
      }
    }
  }
  int non_manifold = 0;
  for (size_t s = 0; s < size; ++s)
    if (keys[s] != 0 && uses[s] != 2) ++non_manifold;
  *non_manifold_edges = non_manifold;
  *flipped_normals = flipped;
  *degenerate_tris = degenerate;
}

}  // namespace render
