#include "renderers/analysis.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "renderers/memory.hpp"
#include "renderers/parallel.hpp"

namespace render {

uint64_t compute_voxel_grid(const Model* m, int workers) {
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
  if (workers <= 0) workers = workers_for(m->count);
  const int64_t tasks = tasks_for(workers, m->count);
  std::vector<uint64_t> part(static_cast<size_t>(tasks), 0);
  run_tasks(workers, tasks, [&](int64_t task) {
    int64_t b, e;
    task_range(task, tasks, m->count, &b, &e);
    bool seen[64] = {};
    for (int64_t i = b; i < e; ++i) {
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
    part[static_cast<size_t>(task)] = mask;
  });
  uint64_t mask = 0;
  for (uint64_t p : part) mask |= p;
  return mask;
}

namespace {

// The edge table: a 64-bit key (0 = empty) and a use count per slot, probed
// linearly from h mod size.
struct EdgeTable {
  uint64_t* keys;
  uint8_t* uses;
  size_t size;
};

// Counts of one range of triangles.
struct Quality {
  int flipped = 0;
  int degenerate = 0;
};

// The hashes of a triangle's three edges, or false (and nothing else) when it is
// degenerate; counts it as degenerate or flipped.
bool triangle_edges(const Triangle& t, Quality& q, uint64_t h[3]) {
  float e1[3] = {t.p1[0] - t.p0[0], t.p1[1] - t.p0[1], t.p1[2] - t.p0[2]};
  float e2[3] = {t.p2[0] - t.p0[0], t.p2[1] - t.p0[1], t.p2[2] - t.p0[2]};
  float c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e2[2] * e1[0], e1[0] * e2[1] - e1[1] * e2[0]};
  if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] < 1e-10f) {
    ++q.degenerate;
    return false;
  }
  const float* nrm = t.normal;
  if (nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2] > 1e-10f &&
      c[0] * nrm[0] + c[1] * nrm[1] + c[2] * nrm[2] < 0.0f)
    ++q.flipped;
  int64_t v[3][3];
  const float* corners[3] = {t.p0, t.p1, t.p2};
  for (int k = 0; k < 3; ++k)
    for (int a = 0; a < 3; ++a) v[k][a] = detail::quantise_coord(corners[k][a]);
  for (int k = 0; k < 3; ++k) {
    const int64_t* a = v[k];
    const int64_t* b = v[(k + 1) % 3];
    if (std::lexicographical_compare(b, b + 3, a, a + 3)) std::swap(a, b);
    h[k] = detail::edge_hash(a, b);
  }
  return true;
}

// One edge into the table from its home slot `slot`, probing onwards. With `whole`
// the probing wraps from the end of the table to slot 0; without, it gives up at
// slot hi and returns false (the slots beyond, the first ones included, belong to
// another worker).
bool insert_edge(const EdgeTable& t, uint64_t h, size_t slot, size_t hi, bool whole) {
  const uint64_t key = h | 1;
  for (size_t probe = 0; probe < t.size; ++probe) {
    if (t.keys[slot] == 0) {
      t.keys[slot] = key;
      t.uses[slot] = 1;
      return true;
    }
    if (t.keys[slot] == key) {
      if (t.uses[slot] < 255) ++t.uses[slot];
      return true;
    }
    if (++slot == hi) {
      if (!whole) return false;
      slot = 0;
    }
  }
  return true;  // every slot probed: the edge is dropped
}

void prefetch_slot(const EdgeTable& t, size_t slot) {
  __builtin_prefetch(&t.keys[slot]);
  __builtin_prefetch(&t.uses[slot]);
}

// One pass: the slots of a few triangles' edges are announced before they are
// needed, since the table is far larger than the caches and each edge lands in a
// random place.
Quality insert_all(const Triangle* tris, int32_t n, const EdgeTable& t) {
  Quality q;
  constexpr int32_t kBatch = 16;
  uint64_t h[3 * kBatch];
  size_t slot[3 * kBatch];
  for (int32_t at = 0; at < n; at += kBatch) {
    int count = 0;
    for (int32_t i = at; i < std::min(n, at + kBatch); ++i) {
      if (!triangle_edges(tris[i], q, h + count)) continue;
      for (int k = count; k < count + 3; ++k) {
        slot[k] = static_cast<size_t>(h[k] % t.size);
        prefetch_slot(t, slot[k]);
      }
      count += 3;
    }
    for (int k = 0; k < count; ++k) insert_edge(t, h[k], slot[k], t.size, true);
  }
  return q;
}

struct Pending {
  uint64_t h;
  size_t slot;
};

// The counts, with the table of `workers` parts; throws std::bad_alloc.
void count_edges(const Triangle* tris, int32_t n, const EdgeTable& table, int workers, int* non_manifold_edges,
                 int* flipped_normals, int* degenerate_tris);

}  // namespace

// With several workers the table is cut into consecutive parts, one per worker, and
// the triangles are taken in chunks: first the chunk's edges are hashed in parallel
// and sorted by the part their home slot lies in, then each worker inserts the
// edges of its own part, so no slot is ever written by two threads. An edge whose
// probing would run into the next part is kept aside and inserted at the end, in
// one pass over the complete table. The keys and their counts come out the same in
// any order of insertion (the table never fills), so the counts are those of one
// pass.
void analyze_mesh_quality(const Triangle* tris, int32_t n, int* non_manifold_edges, int* flipped_normals,
                          int* degenerate_tris, int workers) {
  *non_manifold_edges = 0;
  *flipped_normals = 0;
  *degenerate_tris = 0;
  if (n <= 0 || n > kQualityMaxTriangles) return;
  const size_t size = std::max<size_t>(static_cast<size_t>(n) * 6, 64);
  EdgeTable table{static_cast<uint64_t*>(zeroed_pages(size * sizeof(uint64_t))),
                  static_cast<uint8_t*>(zeroed_pages(size)), size};
  if (table.keys == nullptr || table.uses == nullptr) {
    free_pages(table.keys, size * sizeof(uint64_t));
    free_pages(table.uses, size);
    return;
  }
  if (workers <= 0) workers = workers_for(n);
  try {
    count_edges(tris, n, table, workers, non_manifold_edges, flipped_normals, degenerate_tris);
  } catch (const std::bad_alloc&) {
    // No memory for the edge lists: no counts, as when the table cannot be had.
    *non_manifold_edges = *flipped_normals = *degenerate_tris = 0;
  }
  free_pages(table.keys, size * sizeof(uint64_t));
  free_pages(table.uses, size);
}

namespace {

void count_edges(const Triangle* tris, int32_t n, const EdgeTable& table, int workers, int* non_manifold_edges,
                 int* flipped_normals, int* degenerate_tris) {
  const size_t size = table.size;
  Quality quality;
  // Hashing into lists first costs about two workers' worth of extra work; below
  // four workers one pass is faster.
  if (workers < 4) {
    workers = 1;
    quality = insert_all(tris, n, table);
  } else {
    const int parts = workers;
    std::vector<size_t> bound(static_cast<size_t>(parts) + 1);
    for (int p = 0; p <= parts; ++p) bound[static_cast<size_t>(p)] = size * static_cast<size_t>(p) / static_cast<size_t>(parts);
    constexpr int32_t kChunk = 65536;
    const int64_t tasks = tasks_for(workers, kChunk);
    // pending[task * parts + part]: the edges a hashing task found for a part.
    std::vector<std::vector<Pending>> pending(static_cast<size_t>(tasks) * static_cast<size_t>(parts));
    std::vector<Quality> counted(static_cast<size_t>(tasks));
    std::vector<std::vector<uint64_t>> spill(static_cast<size_t>(parts));
    // Tasks must not throw: running out of memory for a list is noted and
    // reported once the tasks have returned.
    std::atomic<bool> no_memory{false};
    for (int32_t pos = 0; pos < n; pos += kChunk) {
      const int32_t len = std::min(kChunk, n - pos);
      run_tasks(workers, tasks, [&](int64_t task) {
        int64_t b, e;
        task_range(task, tasks, len, &b, &e);
        std::vector<Pending>* mine = pending.data() + task * parts;
        for (int p = 0; p < parts; ++p) mine[p].clear();
        Quality& q = counted[static_cast<size_t>(task)];
        try {
          for (int64_t i = pos + b; i < pos + e; ++i) {
            uint64_t h[3];
            if (!triangle_edges(tris[i], q, h)) continue;
            for (uint64_t x : h) {
              const size_t slot = static_cast<size_t>(x % size);
              int p = static_cast<int>(slot * static_cast<size_t>(parts) / size);
              while (slot >= bound[static_cast<size_t>(p) + 1]) ++p;
              while (slot < bound[static_cast<size_t>(p)]) --p;
              mine[p].push_back(Pending{x, slot});
            }
          }
        } catch (const std::bad_alloc&) {
          no_memory = true;
        }
      });
      if (no_memory) throw std::bad_alloc();
      run_tasks(workers, parts, [&](int64_t part) {
        const size_t hi = bound[static_cast<size_t>(part) + 1];
        try {
          for (int64_t task = 0; task < tasks; ++task) {
            const std::vector<Pending>& list = pending[static_cast<size_t>(task * parts + part)];
            constexpr size_t kAhead = 16;
            for (size_t k = 0; k < std::min(kAhead, list.size()); ++k) prefetch_slot(table, list[k].slot);
            for (size_t k = 0; k < list.size(); ++k) {
              if (k + kAhead < list.size()) prefetch_slot(table, list[k + kAhead].slot);
              if (!insert_edge(table, list[k].h, list[k].slot, hi, false))
                spill[static_cast<size_t>(part)].push_back(list[k].h);
            }
          }
        } catch (const std::bad_alloc&) {
          no_memory = true;
        }
      });
      if (no_memory) throw std::bad_alloc();
    }
    for (const std::vector<uint64_t>& edges : spill)
      for (uint64_t h : edges) insert_edge(table, h, static_cast<size_t>(h % size), size, true);
    for (const Quality& q : counted) {
      quality.flipped += q.flipped;
      quality.degenerate += q.degenerate;
    }
  }
  // Edges not used by exactly two triangles. A slot's count is 0 exactly when it is
  // empty, so the counts alone tell.
  const int64_t tasks = tasks_for(workers, static_cast<int64_t>(size));
  std::vector<int64_t> open(static_cast<size_t>(tasks), 0);
  run_tasks(workers, tasks, [&](int64_t task) {
    int64_t b, e;
    task_range(task, tasks, static_cast<int64_t>(size), &b, &e);
    int64_t count = 0;
    for (int64_t s = b; s < e; ++s) count += table.uses[s] != 0 && table.uses[s] != 2;
    open[static_cast<size_t>(task)] = count;
  });
  int64_t non_manifold = 0;
  for (int64_t c : open) non_manifold += c;
  *non_manifold_edges = static_cast<int>(non_manifold);
  *flipped_normals = quality.flipped;
  *degenerate_tris = quality.degenerate;
}

}  // namespace

}  // namespace render
