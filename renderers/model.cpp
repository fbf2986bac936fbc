/*
 * Owns the growable triangle array of a model and does the small geometry steps on it. The array
 * comes from realloc and is released with free, so a block from another allocator must not be put
 * into items. Growth goes through model_reserve, which sets items and capacity together and leaves
 * count alone. Clearing is a move assignment from an empty model.
 */
#include "renderers/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "renderers/memory.hpp"

namespace render {

Model::~Model() { std::free(items); }

// The assignment frees items first, so items must already be null here.
Model::Model(Model&& other) noexcept { *this = std::move(other); }

Model& Model::operator=(Model&& other) noexcept {
  if (this != &other) {
    std::free(items);
    items = std::exchange(other.items, nullptr);
    count = std::exchange(other.count, 0);
    capacity = std::exchange(other.capacity, 0);
    for (int a = 0; a < 3; ++a) {
      // The source gets an inverted box back, so the first point put into it sets both ends.
      mins[a] = std::exchange(other.mins[a], kFloatMax);
      maxs[a] = std::exchange(other.maxs[a], -kFloatMax);
    }
    vertex_count = std::exchange(other.vertex_count, 0);
    is_binary = std::exchange(other.is_binary, 0);
  }
  return *this;
}

void model_free(Model& m) { m = Model(); }

bool model_init(Model& m) {
  model_free(m);
  return model_reserve(m, kModelInitialCapacity);
}

bool model_reserve(Model& m, int32_t n) {
  if (n > kModelMaxTriangles) return false;
  if (n <= m.capacity) return true;
  const int64_t doubled = std::min<int64_t>(int64_t{m.capacity} * 2, kModelMaxTriangles);
  // Twice the room if that can be had, else exactly what was asked for.
  for (int64_t want : {std::max<int64_t>(n, doubled), int64_t{n}}) {
    // A failed realloc leaves the old block valid, so items and capacity stay untouched until one
    // succeeds. With capacity 1000 and n = 1500, it tries 2000, then 1500.
    void* grown = std::realloc(m.items, static_cast<size_t>(want) * sizeof(Triangle));
    if (grown == nullptr) continue;
    // Large arrays are filled once and then walked many times: huge pages save
    // most of their page faults.
    advise_huge_pages(grown, static_cast<size_t>(want) * sizeof(Triangle));
    m.items = static_cast<Triangle*>(grown);
    m.capacity = static_cast<int32_t>(want);
    return true;
  }
  return false;
}

bool detail::model_grow(Model& m) {
  if (m.capacity >= kModelMaxTriangles) return false;
  // Doubling keeps the copying per added triangle constant on average; the clamp lets the last
  // step land exactly on the limit.
  int64_t want = m.capacity > 0 ? int64_t{m.capacity} * 2 : kModelInitialCapacity;
  if (want > kModelMaxTriangles) want = kModelMaxTriangles;
  return model_reserve(m, static_cast<int32_t>(want));
}

void model_bbox(const Model& m, float out[3]) {
  for (int a = 0; a < 3; ++a) out[a] = m.maxs[a] - m.mins[a];
}

void model_center(const Model& m, float out[3]) {
  for (int a = 0; a < 3; ++a) out[a] = (m.maxs[a] + m.mins[a]) * 0.5f;
}

void vec3_normalize(float v[3]) {
  float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // A vector this short, or one with a NaN length, is left as it is, which avoids dividing by
  // zero.
  if (len > 1e-10f) {
    float inv = 1.0f / len;
    v[0] *= inv;
    v[1] *= inv;
    v[2] *= inv;
  }
}

void face_normal(Triangle& t) {
  float e1[3] = {t.p1[0] - t.p0[0], t.p1[1] - t.p0[1], t.p1[2] - t.p0[2]};
  float e2[3] = {t.p2[0] - t.p0[0], t.p2[1] - t.p0[1], t.p2[2] - t.p0[2]};
  // The cross product follows the corner order p0, p1, p2, so swapping two corners turns the
  // normal round.
  t.normal[0] = e1[1] * e2[2] - e1[2] * e2[1];
  t.normal[1] = e1[2] * e2[0] - e2[2] * e1[0];
  t.normal[2] = e1[0] * e2[1] - e1[1] * e2[0];
  vec3_normalize(t.normal);
}

void decimate_inplace(Triangle* tris, int32_t* count, int32_t max_tris) {
  int32_t n = *count;
  if (max_tris >= n) return;
  if (max_tris <= 0) {
    *count = 0;
    return;
  }
  int32_t stride = n / max_tris;
  // A stride of 1 would keep only the front of the array. For 3000 triangles and a limit of 2000,
  // stride 2 keeps 1500.
  if (stride < 2) stride = 2;
  int32_t kept = 0;
  // kept never passes src, so no triangle is overwritten before it is read. The 64-bit src cannot
  // overflow on the step past n.
  for (int64_t src = 0; src < n && kept < max_tris; src += stride) tris[kept++] = tris[src];
  *count = kept;
}

double get_time_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1000000.0;
}

}  // namespace render
