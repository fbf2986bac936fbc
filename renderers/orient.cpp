#include "renderers/orient.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include "renderers/parallel.hpp"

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
  // A list is a chain of chunks of creation indices, in creation order.
  struct Chunk {
    int32_t ids[6];
    int32_t count;
    int32_t next;  // -1 at the end
  };
  const Chunk& chunk(int32_t c) const { return chunks_[static_cast<size_t>(c)]; }

  // First chunk of the candidates under key k, or -1.
  int32_t head(int64_t k) const {
    const Slot& s = slots_[find_slot(k)];
    return s.key == kEmptyKey ? -1 : s.head;
  }
  void prefetch_chunk(int32_t c) const {
    if (c >= 0) __builtin_prefetch(&chunks_[static_cast<size_t>(c)]);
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
    // Per axis and cell: the squared distance of the box edge from n, and the
    // squared nearest and farthest coordinate from the origin.
    double gap2[3][kGrid], near2[3][kGrid], far2[3][kGrid];
    for (int a = 0; a < 3; ++a) {
      lo[a] = axis_cell(n[a] - r);
      hi[a] = axis_cell(n[a] + r);
      for (int k = lo[a]; k <= hi[a]; ++k) {
        double c0 = -1.0 + k * kCell, c1 = c0 + kCell;
        double g = n[a] < c0 ? c0 - n[a] : (n[a] > c1 ? n[a] - c1 : 0.0);
        double o_near = c0 > 0 ? c0 : (c1 < 0 ? -c1 : 0.0);
        double o_far = std::max(std::fabs(c0), std::fabs(c1));
        gap2[a][k] = g * g;
        near2[a][k] = o_near * o_near;
        far2[a][k] = o_far * o_far;
      }
    }
    for (int iz = lo[2]; iz <= hi[2]; ++iz)
      for (int iy = lo[1]; iy <= hi[1]; ++iy)
        for (int ix = lo[0]; ix <= hi[0]; ++ix) {
          // Skip boxes out of reach of n, and boxes away from the unit sphere (u is
          // a unit vector to within a few units in the last place).
          const double gap = gap2[0][ix] + gap2[1][iy] + gap2[2][iz];
          const double origin_near = near2[0][ix] + near2[1][iy] + near2[2][iz];
          const double origin_far = far2[0][ix] + far2[1][iy] + far2[2][iz];
          if (gap > r * r || origin_near > 1.01 || origin_far < 0.98) continue;
          const int64_t c = ix + kGrid * (iy + kGrid * iz);
          for (int64_t b = b_lo; b <= b_hi; ++b) append(key(c, b), id);
        }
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

namespace {

// Triangles per block: the founders of earlier blocks are tested in parallel, so a
// block should be short enough that few of its triangles belong to clusters founded
// inside it, and long enough that the workers do not wait for each other too often.
// Blocks start at kBlock and double while fewer than 1 in 128 of their triangles are
// left over (large smooth scans), halve while more than 1 in 16 are (a smooth
// torus, whose clusters are narrow, leaves up to half). Tasks of kTask triangles.
constexpr int32_t kBlock = 4096;
constexpr int32_t kMinBlock = 1024;
constexpr int32_t kMaxBlock = 32768;
constexpr int32_t kTask = 256;
// New clusters of a block up to which settling scans them plainly.
constexpr int32_t kPlainScanUpTo = 64;
// Switch from the plain scan to the index once there are this many clusters and at
// least kTrianglesPerCluster triangles left per cluster. (Without the index the
// scans stay bounded: at most 64 x 96 triangles left per cluster.)
constexpr size_t kIndexFrom = 96;
constexpr int64_t kTrianglesPerCluster = 64;

// What a block's scan found for one triangle.
struct Plane {
  float u[3], d, a;
  int32_t cluster;  // kNoPlane, kLeft (no cluster from before the block passes), or the cluster
};
constexpr int32_t kNoPlane = -2;
constexpr int32_t kLeft = -1;

// The clustering state: clusters in creation order, the planes their test reads,
// and the index of those planes once it pays.
struct Clustering {
  const Model& m;
  float tol;
  std::vector<FaceCluster> clusters;
  std::vector<ClusterPlane> planes;
  ClusterIndex index;
  bool indexed;

  Clustering(const Model& model, float dist_tol, bool index_from_start)
      : m(model), tol(dist_tol), index(dist_tol), indexed(index_from_start) {}

  bool passes(int32_t id, const Plane& p) const {
    const ClusterPlane& c = planes[static_cast<size_t>(id)];
    return dot3(c.normal, p.u) > 0.98f && std::fabs(p.d - c.offset) < tol;
  }

  // The lowest-numbered cluster among [from, to) whose test the plane passes, or -1.
  // Candidate lists are in creation order, so the first that passes is the lowest.
  // `head` is the plane's candidate list when indexed.
  int32_t first_match(const Plane& p, int32_t from, int32_t to, int32_t head) const {
    if (!indexed) {
      for (int32_t id = from; id < to; ++id)
        if (passes(id, p)) return id;
      return -1;
    }
    for (int32_t ci = head; ci >= 0;) {
      const ClusterIndex::Chunk& ch = index.chunk(ci);
      for (int32_t j = 0; j < ch.count; ++j) {
        const int32_t id = ch.ids[j];
        if (id >= to) return -1;
        if (id >= from && passes(id, p)) return id;
      }
      ci = ch.next;
    }
    return -1;
  }

  // Tests triangles [b, e) against the clusters [0, known) and notes the result in
  // out[0 .. e - b). Reads only, so blocks of a scan can run at the same time.
  void scan(int32_t b, int32_t e, int32_t known, Plane* out) const {
    // Planes of a few triangles first, so that their index lookups (which jump
    // around memory on a large mesh) can be announced before they are needed.
    constexpr int32_t kBatch = 16;
    int64_t keys[kBatch];
    int32_t heads[kBatch];
    int64_t last_key = INT64_MIN;
    int32_t last_head = -1;
    for (int32_t at = b; at < e; at += kBatch) {
      const int32_t len = std::min(kBatch, e - at);
      Plane* batch = out + (at - b);
      planes_of(at, len, batch, indexed ? keys : nullptr);
      if (indexed) {
        for (int32_t k = 0; k < len; ++k) {
          if (batch[k].cluster == kNoPlane) continue;
          // Neighbouring triangles of a smooth mesh mostly share a key.
          if (keys[k] != last_key) {
            last_key = keys[k];
            last_head = index.head(last_key);
            index.prefetch_chunk(last_head);
          }
          heads[k] = last_head;
        }
      }
      for (int32_t k = 0; k < len; ++k) {
        Plane& p = batch[k];
        if (p.cluster == kNoPlane) continue;
        const int32_t id = first_match(p, 0, known, indexed ? heads[k] : -1);
        if (id >= 0) p.cluster = id;
      }
    }
  }

  // A triangle no cluster from before `known` took, settled in triangle order: it
  // joins a cluster founded since `known` or founds one; its cluster, or -1 (also
  // for a founder, whose sums are set already).
  int32_t settle(int32_t i, const Plane& p, int32_t known) {
    const int32_t size = static_cast<int32_t>(clusters.size());
    int32_t id = -1;
    if (!indexed || size - known <= kPlainScanUpTo) {
      // Few new clusters: a plain scan beats walking a candidate list past the old.
      for (int32_t c = known; c < size && id < 0; ++c)
        if (passes(c, p)) id = c;
    } else {
      id = first_match(p, known, size, index.head(index.key_of(p.u, p.d)));
    }
    if (id >= 0) return id;
    return found(i, p);
  }

  int32_t found(int32_t i, const Plane& p) {
    if (clusters.size() >= static_cast<size_t>(kMaxClusters)) return -1;
    const float* u = p.u;
    clusters.push_back(FaceCluster{{u[0], u[1], u[2]}, {u[0] * p.a, u[1] * p.a, u[2] * p.a}, p.d, p.a, 0});
    planes.push_back(ClusterPlane{{u[0], u[1], u[2]}, p.d});
    const int32_t made = static_cast<int32_t>(clusters.size() - 1);
    if (indexed) {
      index.insert(made, u, p.d);
    } else if (planes.size() >= kIndexFrom &&
               int64_t{m.count} - i >= kTrianglesPerCluster * static_cast<int64_t>(planes.size())) {
      // Enough clusters for the index to pay: list them all, in creation order.
      for (size_t k = 0; k < planes.size(); ++k) index.insert(static_cast<int32_t>(k), planes[k].normal, planes[k].offset);
      indexed = true;
    }
    return -1;  // a founder's sums are set
  }

  // The planes of triangles at .. at + len into `out`; with `keys`, also their index
  // keys, whose slots are announced so the lookups that follow find them in cache.
  void planes_of(int32_t at, int32_t len, Plane* out, int64_t* keys) const {
    for (int32_t k = 0; k < len; ++k) {
      Plane& p = out[k];
      p.cluster = triangle_plane(m.items[at + k], p.u, &p.d, &p.a) ? kLeft : kNoPlane;
      if (p.cluster == kLeft && keys) {
        keys[k] = index.key_of(p.u, p.d);
        index.prefetch_slot(keys[k]);
      }
    }
  }

  // One worker: the triangles in order, each tested against every cluster founded
  // before it. The planes of a few triangles are computed first so that their index
  // slots can be announced.
  void run_in_order() {
    constexpr int32_t kBatch = 16;
    Plane batch[kBatch];
    int64_t keys[kBatch];
    // Neighbouring triangles of a smooth mesh mostly share a key, and a list's head
    // stays until a cluster is added.
    int64_t last_key = INT64_MIN;
    size_t last_size = 0;
    int32_t last_head = -1;
    for (int32_t at = 0; at < m.count; at += kBatch) {
      const int32_t len = std::min(kBatch, m.count - at);
      const bool keyed = indexed;
      planes_of(at, len, batch, keyed ? keys : nullptr);
      for (int32_t k = 0; k < len; ++k) {
        const Plane& p = batch[k];
        if (p.cluster == kNoPlane) continue;
        const int32_t size = static_cast<int32_t>(clusters.size());
        int32_t id;
        if (indexed) {
          const int64_t key = keyed ? keys[k] : index.key_of(p.u, p.d);
          if (key != last_key || clusters.size() != last_size) {
            last_key = key;
            last_size = clusters.size();
            last_head = index.head(key);
          }
          id = first_match(p, 0, size, last_head);
        } else {
          id = first_match(p, 0, size, -1);
        }
        if (id < 0) {
          found(at + k, p);
          continue;
        }
        FaceCluster& c = clusters[static_cast<size_t>(id)];
        for (int a = 0; a < 3; ++a) c.normal_sum[a] += p.u[a] * p.a;
        c.area += p.a;
      }
    }
  }
};

}  // namespace

// A triangle joins the lowest-numbered cluster whose test it passes, and the test
// reads only the founder's fixed normal and offset, so only the founding depends on
// the order. With several workers the triangles are therefore taken in blocks:
// every triangle of a block is tested against the clusters founded before the block
// (in tasks that may run at the same time), then the block is walked in order,
// settling the triangles none of those took against the clusters founded within the
// block, and adding each triangle's share to its cluster with the same float
// operations as a single pass. One worker simply takes the triangles in order.
std::vector<FaceCluster> build_face_clusters(const Model& m, float dist_tol, bool index_from_start, int workers,
                                             int32_t block_size) {
  if (workers <= 0) workers = workers_for(m.count);
  Clustering cl(m, dist_tol, index_from_start);
  if (workers == 1) {
    cl.run_in_order();
    return std::move(cl.clusters);
  }
  const bool adapt = block_size <= 0;
  int32_t size = adapt ? kBlock : block_size;
  std::vector<Plane> block(static_cast<size_t>(std::min<int32_t>(m.count, adapt ? kMaxBlock : block_size)));
  for (int32_t pos = 0, len = 0; pos < m.count; pos += len) {
    len = static_cast<int32_t>(std::min<int64_t>(size, int64_t{m.count} - pos));
    const int32_t known = static_cast<int32_t>(cl.clusters.size());
    const int64_t tasks = std::max<int64_t>(1, len / kTask);
    run_tasks(workers, tasks, [&](int64_t t) {
      int64_t b, e;
      task_range(t, tasks, len, &b, &e);
      cl.scan(pos + static_cast<int32_t>(b), pos + static_cast<int32_t>(e), known, block.data() + b);
    });
    int32_t left = 0;
    for (int32_t k = 0; k < len; ++k) {
      const Plane& p = block[static_cast<size_t>(k)];
      int32_t id = p.cluster;
      if (id == kLeft) {
        ++left;
        id = cl.settle(pos + k, p, known);
      }
      if (id < 0) continue;
      FaceCluster& c = cl.clusters[static_cast<size_t>(id)];
      for (int a = 0; a < 3; ++a) c.normal_sum[a] += p.u[a] * p.a;
      c.area += p.a;
    }
    if (adapt && int64_t{left} * 128 < len) size = std::min(kMaxBlock, size * 2);
    if (adapt && int64_t{left} * 16 > len) size = std::max(kMinBlock, size / 2);
  }
  return std::move(cl.clusters);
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

namespace {

// The largest dot(vertex, normal k) over triangles [b, e), starting from best[k].
// Fixed width (unused lanes get a zero normal) so the inner loop vectorises.
void hull_range(const Model& m, int64_t b, int64_t e, const float* nx, const float* ny, const float* nz, float* best) {
  float acc[kHullTested];
  std::copy(best, best + kHullTested, acc);
  for (int64_t i = b; i < e; ++i) {
    const float* v = m.items[i].p0;
    for (int c = 0; c < 9; c += 3) {
      const float x = v[c], y = v[c + 1], z = v[c + 2];
      for (int k = 0; k < kHullTested; ++k) {
        float d = x * nx[k] + y * ny[k] + z * nz[k];
        acc[k] = d > acc[k] ? d : acc[k];
      }
    }
  }
  std::copy(acc, acc + kHullTested, best);
}

}  // namespace

void hull_maxima(const Model& m, const float (*normals)[3], int count, float* out, int workers) {
  alignas(64) float nx[kHullTested] = {}, ny[kHullTested] = {}, nz[kHullTested] = {};
  count = std::min(count, kHullTested);
  for (int k = 0; k < count; ++k) {
    nx[k] = normals[k][0];
    ny[k] = normals[k][1];
    nz[k] = normals[k][2];
  }
  if (workers <= 0) workers = workers_for(m.count);
  // A running maximum keeps the first of equal values (+0 and -0 compare equal), so
  // range maxima combined in range order give the bits of one pass.
  const int64_t tasks = tasks_for(workers, m.count);
  std::vector<std::array<float, kHullTested>> part(static_cast<size_t>(tasks));
  run_tasks(workers, tasks, [&](int64_t t) {
    int64_t b, e;
    task_range(t, tasks, m.count, &b, &e);
    std::array<float, kHullTested>& best = part[static_cast<size_t>(t)];
    best.fill(-kFloatMax);
    hull_range(m, b, e, nx, ny, nz, best.data());
  });
  std::array<float, kHullTested> best = part[0];
  for (size_t t = 1; t < part.size(); ++t)
    for (int k = 0; k < kHullTested; ++k) best[k] = part[t][k] > best[k] ? part[t][k] : best[k];
  std::copy(best.begin(), best.begin() + count, out);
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

void rotate_to_down(Model& m, const float n[3], int workers) {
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
  if (workers <= 0) workers = workers_for(m.count);
  // Each range folds its own box; the boxes are folded in range order, which keeps
  // the first of equal bounds just as one pass does.
  struct Box {
    float mins[3], maxs[3];
  };
  const int64_t tasks = tasks_for(workers, m.count);
  std::vector<Box> part(static_cast<size_t>(tasks));
  run_tasks(workers, tasks, [&](int64_t task) {
    int64_t b, e;
    task_range(task, tasks, m.count, &b, &e);
    Model box;  // only its box is used
    for (int64_t i = b; i < e; ++i) {
      Triangle& t = m.items[i];
      float* vs[4] = {t.p0, t.p1, t.p2, t.normal};
      for (float* v : vs) {
        float x = v[0], y = v[1], z = v[2];
        v[0] = R[0][0] * x + R[0][1] * y + R[0][2] * z;
        v[1] = R[1][0] * x + R[1][1] * y + R[1][2] * z;
        v[2] = R[2][0] * x + R[2][1] * y + R[2][2] * z;
      }
      model_fold_point(box, t.p0);
      model_fold_point(box, t.p1);
      model_fold_point(box, t.p2);
    }
    Box& out = part[static_cast<size_t>(task)];
    std::copy(box.mins, box.mins + 3, out.mins);
    std::copy(box.maxs, box.maxs + 3, out.maxs);
  });
  for (int a = 0; a < 3; ++a) {
    m.mins[a] = kFloatMax;
    m.maxs[a] = -kFloatMax;
  }
  for (const Box& b : part)
    for (int a = 0; a < 3; ++a) {
      m.mins[a] = b.mins[a] < m.mins[a] ? b.mins[a] : m.mins[a];
      m.maxs[a] = b.maxs[a] > m.maxs[a] ? b.maxs[a] : m.maxs[a];
    }
}

void auto_orient_model(Model& m) {
  if (m.count == 0 || m.count > kOrientMaxTriangles) return;
  const float D = orient_diagonal(m);
  if (!(D >= 1e-6f) || !std::isfinite(D)) return;
  std::vector<FaceCluster> clusters;
  try {
    clusters = build_face_clusters(m, 0.01f * D, false, workers_for(m.count));
  } catch (const std::bad_alloc&) {
    return;  // no memory for the clusters: render the model as it lies
  }
  if (clusters.empty()) return;
  finish_face_clusters(clusters);

  int tested = std::min(static_cast<int>(clusters.size()), kHullTested);
  float normals[kHullTested][3];
  float maxima[kHullTested];
  for (int k = 0; k < tested; ++k) std::copy(clusters[static_cast<size_t>(k)].normal, clusters[static_cast<size_t>(k)].normal + 3, normals[k]);
  const int workers = workers_for(m.count);
  hull_maxima(m, normals, tested, maxima, workers);
  const float hull_tol = 0.03f * D;
  for (int k = 0; k < tested; ++k) {
    FaceCluster& c = clusters[static_cast<size_t>(k)];
    c.on_hull = std::fabs(maxima[k] - c.offset) < hull_tol ? 1 : 0;
  }
  int chosen = choose_resting_cluster(clusters);
  rotate_to_down(m, clusters[static_cast<size_t>(chosen)].normal, workers);
}

}  // namespace render
