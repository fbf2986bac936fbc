#include "renderers/orient.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace render {

namespace {

float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Unit normal, offset and area of one triangle, as the clustering computes them.
// False when the triangle cannot found or join a cluster.
bool triangle_plane(const Triangle& t, float u[3], float* d, float* area) {
  float e1[3] = {t.p1[0] - t.p0[0], t.p1[1] - t.p0[1], t.p1[2] - t.p0[2]};
  float e2[3] = {t.p2[0] - t.p0[0], t.p2[1] - t.p0[1], t.p2[2] - t.p0[2]};
  float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e2[2] * e1[0], e1[0] * e2[1] - e1[1] * e2[0]};
  float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  float a = len / 2.0f;
  // A NaN or infinite area (non-finite or overflowing coordinates) defines no plane.
  if (!(a >= 1e-10f) || !std::isfinite(a)) return false;
  u[0] = n[0] / len;
  u[1] = n[1] / len;
  u[2] = n[2] / len;
  *d = dot3(t.p0, u);
  if (!std::isfinite(*d)) return false;
  *area = a;
  return true;
}

// Candidate index: clusters by normal cell (a 16^3 grid over [-1, 1]^3) and offset
// bucket (width 2 x tolerance). A cluster is listed under every (cell, bucket) from
// which a triangle could pass its test, so a lookup returns a superset of the
// passing clusters in creation order, and the first one that passes is the one the
// plain scan would find.
class ClusterIndex {
 public:
  // With an infinite tolerance every offset passes: one bucket holds everything.
  explicit ClusterIndex(float dist_tol)
      : tol_(dist_tol),
        per_width_(1.0 / (2.0 * double{dist_tol})),
        one_bucket_(!std::isfinite(2.0 * double{dist_tol}) || !(dist_tol > 0)) {
    slots_.resize(size_t{1} << (64 - shift_));
  }

  int64_t key_of(const float u[3], float d) const { return key(cell_of(u), bucket(d)); }

  // Lookups of a large mesh jump around memory; the clustering loop announces the
  // keys of coming triangles in two steps, so the slot and then its list are in
  // cache when needed. Hints only: nothing depends on them.
  void prefetch_slot(int64_t k) const { __builtin_prefetch(&slots_[home(k)]); }
  void prefetch_list(int64_t k) const {
    const Slot& s = slots_[find_slot(k)];
    if (s.key != kEmptyKey) __builtin_prefetch(&chunks_[static_cast<size_t>(s.head)]);
  }

  // A list is a chain of chunks of creation indices, in creation order.
  struct Chunk {
    int32_t ids[6];
    int32_t count;
    int32_t next;  // -1 at the end
  };
  const Chunk& chunk(int32_t c) const { return chunks_[static_cast<size_t>(c)]; }

  // First chunk of the candidates under key k, or -1.
  int32_t candidates(int64_t k) {
    // Neighbouring triangles of a smooth mesh mostly share a key.
    if (k == last_key_) return last_head_;
    const Slot& s = slots_[find_slot(k)];
    last_key_ = k;
    last_head_ = s.key == kEmptyKey ? -1 : s.head;
    return last_head_;
  }

  void insert(int32_t id, const float n[3], float offset) {
    // dot > 0.98 between float unit vectors puts them closer than 0.2 (0.2001
    // allowing for rounding); every cell box within that distance of n that also
    // touches the unit sphere can hold a matching u.
    constexpr double r = 0.2005;
    // A float |d - offset| < tol allows an exact difference a hair above tol; reach
    // covers that, and bucket() is monotonic, so d's bucket lies in [b_lo, b_hi].
    double reach = double{tol_} * (1.0 + 1e-5);
    int64_t b_lo = bucket(double{offset} - reach);
    int64_t b_hi = bucket(double{offset} + reach);
    int lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      lo[a] = axis_cell(n[a] - r);
      hi[a] = axis_cell(n[a] + r);
    }
    for (int iz = lo[2]; iz <= hi[2]; ++iz)
      for (int iy = lo[1]; iy <= hi[1]; ++iy)
        for (int ix = lo[0]; ix <= hi[0]; ++ix) {
          const int cell[3] = {ix, iy, iz};
          // Skip boxes out of reach of n, and boxes away from the unit sphere (u is
          // a unit vector to within a few units in the last place).
          double near2 = 0, origin_near2 = 0, origin_far2 = 0;
          for (int a = 0; a < 3; ++a) {
            double c0 = -1.0 + cell[a] * kCell, c1 = c0 + kCell;
            double g = n[a] < c0 ? c0 - n[a] : (n[a] > c1 ? n[a] - c1 : 0.0);
            near2 += g * g;
            double o_near = c0 > 0 ? c0 : (c1 < 0 ? -c1 : 0.0);
            double o_far = std::max(std::fabs(c0), std::fabs(c1));
            origin_near2 += o_near * o_near;
            origin_far2 += o_far * o_far;
          }
          if (near2 > r * r || origin_near2 > 1.01 || origin_far2 < 0.98) continue;
          const int64_t c = ix + kGrid * (iy + kGrid * iz);
          for (int64_t b = b_lo; b <= b_hi; ++b) append(key(c, b), id);
        }
    last_key_ = kEmptyKey;  // a new list may have started
  }

 private:
  static constexpr int kGrid = 16;
  static constexpr double kCell = 2.0 / kGrid;
  static constexpr int64_t kBucketLimit = int64_t{1} << 40;
  static constexpr int64_t kEmptyKey = INT64_MIN;

  struct Slot {
    int64_t key = kEmptyKey;
    int32_t head = -1;
    int32_t tail = -1;
  };

  static int axis_cell(double v) {
    double c = std::floor((v + 1.0) * (kGrid / 2));  // exact: a power of two
    if (!(c >= 0)) return 0;
    if (c > kGrid - 1) return kGrid - 1;
    return static_cast<int>(c);
  }
  // The cell of a unit vector, in float: near a cell border the rounding may pick
  // the neighbour, which insert() has covered (its reach has 0.0005 to spare).
  static int query_cell(float v) {
    float c = (v + 1.0f) * static_cast<float>(kGrid / 2);
    c = c > 0.0f ? c : 0.0f;  // NaN too
    c = c < static_cast<float>(kGrid - 1) ? c : static_cast<float>(kGrid - 1);
    return static_cast<int>(c);
  }
  static int64_t cell_of(const float u[3]) {
    return query_cell(u[0]) + kGrid * (query_cell(u[1]) + kGrid * query_cell(u[2]));
  }
  static int64_t key(int64_t cell, int64_t bucket) { return bucket * 4096 + cell; }
  // Monotonic in d, clamped, so that far-out offsets share the end buckets.
  int64_t bucket(double d) const {
    if (one_bucket_) return 0;
    double x = d * per_width_;  // a rounded product is still monotonic in d
    if (!(x > -static_cast<double>(kBucketLimit))) return -kBucketLimit;
    if (x > static_cast<double>(kBucketLimit)) return kBucketLimit;
    int64_t q = static_cast<int64_t>(x);  // towards zero; floor below
    return q - (x < static_cast<double>(q) ? 1 : 0);
  }

  // Open addressing with linear probing; the table is kept at most half full.
  // Fibonacci hashing: the top bits of the product are the well-mixed ones.
  size_t home(int64_t k) const {
    uint64_t h = static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> shift_);
  }
  size_t find_slot(int64_t k) const {
    size_t mask = slots_.size() - 1;
    size_t i = home(k);
    while (slots_[i].key != kEmptyKey && slots_[i].key != k) i = (i + 1) & mask;
    return i;
  }
  int32_t new_chunk(int32_t id) {
    chunks_.push_back(Chunk{{id, 0, 0, 0, 0, 0}, 1, -1});
    return static_cast<int32_t>(chunks_.size() - 1);
  }
  void append(int64_t k, int32_t id) {
    size_t i = find_slot(k);
    if (slots_[i].key == kEmptyKey) {
      if (2 * (used_ + 1) > slots_.size()) {
        grow();
        i = find_slot(k);
      }
      int32_t c = new_chunk(id);
      slots_[i] = Slot{k, c, c};
      ++used_;
      return;
    }
    Chunk& tail = chunks_[static_cast<size_t>(slots_[i].tail)];
    if (tail.count < 6) {
      tail.ids[tail.count++] = id;
      return;
    }
    int32_t c = new_chunk(id);  // may move chunks_: link through the index
    chunks_[static_cast<size_t>(slots_[i].tail)].next = c;
    slots_[i].tail = c;
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    for (const Slot& s : old)
      if (s.key != kEmptyKey) slots_[find_slot(s.key)] = s;
  }

  float tol_;
  double per_width_;
  bool one_bucket_;
  size_t used_ = 0;
  int shift_ = 64 - 10;  // 1024 slots to begin with
  std::vector<Slot> slots_;
  std::vector<Chunk> chunks_;
  int64_t last_key_ = kEmptyKey;
  int32_t last_head_ = -1;
};

// What the clustering test reads of a cluster, packed for the candidate scans.
struct ClusterPlane {
  float normal[3];
  float offset;
};

}  // namespace

float orient_diagonal(const Model& m) {
  float e[3];
  model_bbox(m, e);
  return std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
}

std::vector<FaceCluster> build_face_clusters(const Model& m, float dist_tol, bool index_from_start) {
  std::vector<FaceCluster> clusters;
  std::vector<ClusterPlane> planes;
  ClusterIndex index(dist_tol);
  // A plain scan is faster than building the index while there are few clusters,
  // or few triangles left per cluster; the index is built once it pays. (Without
  // it the scans stay bounded: at most 64 x 96 triangles left per cluster.)
  constexpr size_t kIndexFrom = 96;
  constexpr int64_t kTrianglesPerCluster = 64;
  bool indexed = index_from_start;
  // Planes of the coming triangles, computed ahead so their lookups can be
  // prefetched: the slot kFar triangles ahead, its list kNear ahead.
  constexpr int32_t kFar = 16, kNear = 8, kRing = 32;
  struct Ahead {
    float u[3], d, a;
    int64_t key;
    bool ok;
  };
  Ahead ring[kRing];
  auto prepare = [&](int32_t i) {
    Ahead& p = ring[i % kRing];
    p.ok = triangle_plane(m.items[i], p.u, &p.d, &p.a);
    if (p.ok) {
      p.key = index.key_of(p.u, p.d);
      index.prefetch_slot(p.key);
    }
  };
  for (int32_t i = 0; i < std::min(m.count, kFar); ++i) prepare(i);
  for (int32_t i = 0; i < m.count; ++i) {
    if (i + kFar < m.count) prepare(i + kFar);
    if (indexed && i + kNear < m.count && ring[(i + kNear) % kRing].ok)
      index.prefetch_list(ring[(i + kNear) % kRing].key);
    const Ahead& p = ring[i % kRing];
    if (!p.ok) continue;
    const float* u = p.u;
    const float d = p.d, a = p.a;
    FaceCluster* join = nullptr;
    if (!indexed) {
      for (size_t id = 0; id < planes.size(); ++id) {
        const ClusterPlane& c = planes[id];
        if (dot3(c.normal, u) > 0.98f && std::fabs(d - c.offset) < dist_tol) {
          join = &clusters[id];
          break;
        }
      }
    } else {
      for (int32_t ci = index.candidates(p.key); ci >= 0 && join == nullptr;) {
        const ClusterIndex::Chunk& ch = index.chunk(ci);
        for (int32_t j = 0; j < ch.count; ++j) {
          const ClusterPlane& c = planes[static_cast<size_t>(ch.ids[j])];
          if (dot3(c.normal, u) > 0.98f && std::fabs(d - c.offset) < dist_tol) {
            join = &clusters[static_cast<size_t>(ch.ids[j])];
            break;
          }
        }
        ci = ch.next;
      }
    }
    if (join != nullptr) {
      for (int k = 0; k < 3; ++k) join->normal_sum[k] += u[k] * a;
      join->area += a;
    } else if (clusters.size() < static_cast<size_t>(kMaxClusters)) {
      FaceCluster c{{u[0], u[1], u[2]}, {u[0] * a, u[1] * a, u[2] * a}, d, a, 0};
      clusters.push_back(c);
      planes.push_back(ClusterPlane{{u[0], u[1], u[2]}, d});
      if (indexed) {
        index.insert(static_cast<int32_t>(clusters.size() - 1), u, d);
      } else if (planes.size() >= kIndexFrom &&
                 int64_t{m.count} - i >= kTrianglesPerCluster * static_cast<int64_t>(planes.size())) {
        // Enough clusters for the index to pay: list them all, in creation order.
        for (size_t id = 0; id < planes.size(); ++id)
          index.insert(static_cast<int32_t>(id), planes[id].normal, planes[id].offset);
        indexed = true;
      }
    }
  }
  return clusters;
}

void finish_face_clusters(std::vector<FaceCluster>& clusters) {
  for (FaceCluster& c : clusters) {
    float len = std::sqrt(dot3(c.normal_sum, c.normal_sum));
    if (len > 1e-10f)
      for (int k = 0; k < 3; ++k) c.normal[k] = c.normal_sum[k] / len;
  }
  // A NaN area compares false both ways, which breaks the ordering a sort needs.
  std::stable_sort(clusters.begin(), clusters.end(), [](const FaceCluster& x, const FaceCluster& y) {
    if (std::isnan(x.area)) return false;
    if (std::isnan(y.area)) return true;
    return x.area > y.area;
  });
}

void hull_maxima(const Model& m, const float (*normals)[3], int count, float* out) {
  // Fixed width (unused lanes get a zero normal) so the inner loop vectorises; the
  // maxima are the same whatever the order of the vertices.
  alignas(64) float nx[kHullTested] = {}, ny[kHullTested] = {}, nz[kHullTested] = {}, best[kHullTested];
  count = std::min(count, kHullTested);
  for (int k = 0; k < count; ++k) {
    nx[k] = normals[k][0];
    ny[k] = normals[k][1];
    nz[k] = normals[k][2];
  }
  for (float& b : best) b = -kFloatMax;
  const float* v = m.count > 0 ? m.items[0].p0 : nullptr;
  for (int32_t i = 0; i < m.count; ++i, v += 12) {
    for (int c = 0; c < 9; c += 3) {
      const float x = v[c], y = v[c + 1], z = v[c + 2];
      for (int k = 0; k < kHullTested; ++k) {
        float d = x * nx[k] + y * ny[k] + z * nz[k];
        best[k] = d > best[k] ? d : best[k];
      }
    }
  }
  std::copy(best, best + count, out);
}

int choose_resting_cluster(const std::vector<FaceCluster>& clusters) {
  const FaceCluster& largest = clusters[0];
  int tested = std::min(static_cast<int>(clusters.size()), kHullTested);
  int hull = -1;
  for (int i = 0; i < tested; ++i)
    if (clusters[static_cast<size_t>(i)].on_hull) {
      hull = i;
      break;
    }
  if (hull <= 0) return 0;
  const FaceCluster& s = clusters[static_cast<size_t>(hull)];
  if (s.area > 0.3f * largest.area && dot3(s.normal, largest.normal) < -0.5f) return hull;
  return 0;
}

void rotate_to_down(Model& m, const float n[3]) {
  float c = -n[1];
  float R[3][3];
  if (c > 0.999f) return;
  if (c < -0.999f) {
    float axis[3] = {1.0f, 0.0f, 0.0f};
    if (!(std::fabs(n[0]) < 0.9f)) {
      axis[0] = 0.0f;
      axis[2] = 1.0f;
    }
    float an = dot3(axis, n);
    float a[3] = {axis[0] - an * n[0], axis[1] - an * n[1], axis[2] - an * n[2]};
    vec3_normalize(a);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) R[r][k] = 2.0f * a[r] * a[k] - (r == k ? 1.0f : 0.0f);
  } else {
    float k[3] = {n[2], 0.0f, -n[0]};
    vec3_normalize(k);
    float s = std::sqrt(1.0f - c * c);
    float t = 1.0f - c;
    R[0][0] = k[0] * k[0] * t + c;
    R[0][1] = k[0] * k[1] * t - k[2] * s;
    R[0][2] = k[0] * k[2] * t + k[1] * s;
    R[1][0] = k[0] * k[1] * t + k[2] * s;
    R[1][1] = k[1] * k[1] * t + c;
    R[1][2] = k[1] * k[2] * t - k[0] * s;
    R[2][0] = k[0] * k[2] * t - k[1] * s;
    R[2][1] = k[1] * k[2] * t + k[0] * s;
    R[2][2] = k[2] * k[2] * t + c;
  }
  for (int a = 0; a < 3; ++a) {
    m.mins[a] = kFloatMax;
    m.maxs[a] = -kFloatMax;
  }
  for (int32_t i = 0; i < m.count; ++i) {
    Triangle& t = m.items[i];
    float* vs[4] = {t.p0, t.p1, t.p2, t.normal};
    for (float* v : vs) {
      float x = v[0], y = v[1], z = v[2];
      v[0] = R[0][0] * x + R[0][1] * y + R[0][2] * z;
      v[1] = R[1][0] * x + R[1][1] * y + R[1][2] * z;
      v[2] = R[2][0] * x + R[2][1] * y + R[2][2] * z;
    }
    model_fold_point(m, t.p0);
    model_fold_point(m, t.p1);
    model_fold_point(m, t.p2);
  }
}

void auto_orient_model(Model& m) {
  if (m.count == 0 || m.count > kOrientMaxTriangles) return;
  const float D = orient_diagonal(m);
  if (!(D >= 1e-6f) || !std::isfinite(D)) return;
  std::vector<FaceCluster> clusters;
  try {
    clusters = build_face_clusters(m, 0.01f * D);
  } catch (const std::bad_alloc&) {
    return;  // no memory for the clusters: render the model as it lies
  }
  if (clusters.empty()) return;
  finish_face_clusters(clusters);

  int tested = std::min(static_cast<int>(clusters.size()), kHullTested);
  float normals[kHullTested][3];
  float maxima[kHullTested];
  for (int k = 0; k < tested; ++k) std::copy(clusters[static_cast<size_t>(k)].normal, clusters[static_cast<size_t>(k)].normal + 3, normals[k]);
  hull_maxima(m, normals, tested, maxima);
  const float hull_tol = 0.03f * D;
  for (int k = 0; k < tested; ++k) {
    FaceCluster& c = clusters[static_cast<size_t>(k)];
    c.on_hull = std::fabs(maxima[k] - c.offset) < hull_tol ? 1 : 0;
  }
  int chosen = choose_resting_cluster(clusters);
  rotate_to_down(m, clusters[static_cast<size_t>(chosen)].normal);
}

}  // namespace render
