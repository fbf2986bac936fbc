#pragma once
// The one in-memory mesh form every renderer works on: an unindexed list of
// triangles with a running axis-aligned box, filled by the readers through
// model_push and then analysed, turned, thinned and drawn in place.
//
// All float arithmetic here and in the rest of quillmesh_render is single
// precision and built with -ffp-contract=off, so results are the same on every
// machine.
#include <cstdint>

namespace render {

struct Triangle {
  float p0[3];
  float p1[3];
  float p2[3];
  float normal[3];  // as stored in the file, or from face_normal()
};
static_assert(sizeof(Triangle) == 48, "Triangle is twelve packed floats");

inline constexpr float kFloatMax = 3.4028235e38f;
inline constexpr int32_t kModelInitialCapacity = 4096;
// No reader may grow a model past this many triangles (2.4 GB of records); the
// binary STL and raw-stream readers refuse larger counts outright.
inline constexpr int32_t kModelMaxTriangles = 50000000;

// Owns its triangle array (malloc'd, so growth can fail without exceptions).
// Move-only.
struct Model {
  Triangle* items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  float mins[3] = {kFloatMax, kFloatMax, kFloatMax};
  float maxs[3] = {-kFloatMax, -kFloatMax, -kFloatMax};
  int32_t vertex_count = 0;  // meaning differs per program
  int32_t is_binary = 0;     // 1 when read from a binary STL file

  Model() = default;
  ~Model();
  Model(Model&& other) noexcept;
  Model& operator=(Model&& other) noexcept;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
};

// Makes `m` a fresh model: room for 4096 triangles, count 0, inverted box,
// vertex_count and is_binary 0. False when the memory cannot be obtained (the
// model is then empty with capacity 0).
[[nodiscard]] bool model_init(Model& m);
// Releases the triangles and leaves a model as default-constructed.
void model_free(Model& m);
// Makes room for at least `n` triangles in total (never above the cap), growing to
// at least twice the capacity it had, so that readers which reserve piece by piece
// (one 3MF build item at a time) cost linear time wherever realloc copies. False
// when n exceeds kModelMaxTriangles or the memory cannot be obtained; the model
// is unchanged then.
[[nodiscard]] bool model_reserve(Model& m, int32_t n);

// Folds one vertex into the box. A coordinate replaces a bound only when it
// compares smaller (larger), so a NaN never enters it; written as selects so it
// compiles to min/max instructions.
inline void model_fold_point(Model& m, const float p[3]) {
  for (int a = 0; a < 3; ++a) {
    const float v = p[a], lo = m.mins[a], hi = m.maxs[a];
    m.mins[a] = v < lo ? v : lo;
    m.maxs[a] = v > hi ? v : hi;
  }
}

namespace detail {
// Doubles the capacity (4096 for an empty model), never past the cap.
bool model_grow(Model& m);
}  // namespace detail

// Appends a copy of `t`, doubling the capacity when full, and folds its nine
// vertex coordinates into the box (a NaN coordinate never changes it). False,
// with the model unchanged, when the cap is reached or growth fails.
[[nodiscard]] inline bool model_push(Model& m, const Triangle& t) {
  if (m.count == m.capacity && !detail::model_grow(m)) return false;
  m.items[m.count++] = t;
  model_fold_point(m, t.p0);
  model_fold_point(m, t.p1);
  model_fold_point(m, t.p2);
  return true;
}

// Box values as the programs print them, per axis in single precision.
void model_bbox(const Model& m, float out[3]);    // maxs - mins
void model_center(const Model& m, float out[3]);  // (maxs + mins) * 0.5

// Normalises v in place when its length exceeds 1e-10; else leaves it.
void vec3_normalize(float v[3]);
// Sets t.normal from the winding: (p1 - p0) x (p2 - p0), normalised when its
// length exceeds 1e-10, else the raw tiny cross product.
void face_normal(Triangle& t);

// Thins `tris` in place to at most max_tris evenly spaced triangles (stride
// n / max_tris, never below 2); only *count changes. max_tris <= 0 empties it.
void decimate_inplace(Triangle* tris, int32_t* count, int32_t max_tris);

// Monotonic clock in milliseconds, for the timing figures.
double get_time_ms();

}  // namespace render
