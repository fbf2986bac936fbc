#include "renderers/analysis.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace render {

namespace {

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
  // Four-lane vectors (x, y, z and a lane that is ignored): the same float
  // operations per coordinate as one at a time, a quarter of the instructions.
  typedef float v4f __attribute__((vector_size(16)));
  typedef int32_t v4i __attribute__((vector_size(16)));
  const v4f lo = {m->mins[0], m->mins[1], m->mins[2], 0.0f};
  const v4f scale = {s[0], s[1], s[2], 0.0f};
  const v4f half = {0.5f, 0.5f, 0.5f, 0.5f};
  const v4f one = {1.0f, 1.0f, 1.0f, 1.0f}, two = one + one, three = two + one;
  bool seen[64] = {};
  for (int32_t i = 0; i < m->count; ++i) {
    // p0, p1 and p2 with the float after each (inside the record: p2 is followed
    // by the normal).
    const unsigned char* rec = reinterpret_cast<const unsigned char*>(&m->items[i]);
    v4f p0, p1, p2;
    std::memcpy(&p0, rec, 16);
    std::memcpy(&p1, rec + 12, 16);
    std::memcpy(&p2, rec + 24, 16);
    const v4f pts[6] = {p0, p1, p2, (p0 + p1) * half, (p1 + p2) * half, (p0 + p2) * half};
    for (const v4f& p : pts) {
      const v4f v = (p - lo) * scale;
      // The cell per axis is v truncated and limited to 0..3, which is the number of
      // thresholds 1, 2, 3 that v reaches: no float-to-integer conversion, and NaN
      // reaches none (cell 0). Comparisons give -1 per true lane.
      const v4i c = -((v >= one) + (v >= two) + (v >= three));
      seen[c[0] + 4 * c[1] + 16 * c[2]] = true;
    }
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

uint64_t detail::edge_hash(const int64_t a[3], const int64_t b[3]) {
  // Each step is a bijection of h ^ v (an odd multiplier, then an xor-shift that
  // folds the high bits back down), so edges differing in one coordinate never
  // meet, and the final mix spreads every input bit over the whole word. A plain
  // word-wise FNV product only carries bits upwards: its low bits, which pick the
  // slot, see only the low bits of the coordinates, and distinct edges shared keys
  // about once in a hundred.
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
      const uint64_t h = detail::edge_hash(e.a, e.b);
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
