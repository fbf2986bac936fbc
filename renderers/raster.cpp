#include "renderers/raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "renderers/parallel.hpp"
#include "renderers/png.hpp"

namespace render {

namespace {

constexpr float kEmptyDepth = -3.4028235e38f;
constexpr float kTurn = 0.70710677f;
constexpr float kTiltCos = 0.819152f;
constexpr float kTiltSin = 0.5735765f;

const Lights kListed = {
    {0.42562822f, 0.5958795f, 0.6810052f},
    {-0.71713716f, 0.35856858f, 0.5976143f},
    {0.0f, 0.83205026f, -0.5547002f},
    {0.2321298f, 0.32498172f, 0.91678935f},
};

// 0 below 0 (and for NaN), 255 above 255, else truncated.
uint8_t clamp8(float v) {
  if (!(v >= 0.0f)) return 0;
  if (v > 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

struct ScreenVertex {
  float sx, sy, depth;
  float vx, vy;  // view-space x and y, for the facet normal
};

// Interval [lo, hi] of pixel columns (both inclusive) on which the linear function
// with values f_lo at column k_lo and f_hi at k_hi can reach `thr`, widened by a
// column on the open side. Empty when lo > hi.
void reach_interval(double f_lo, double f_hi, int k_lo, int k_hi, double thr, int* lo, int* hi) {
  bool a = f_lo >= thr;
  bool b = f_hi >= thr;
  if (a && b) return;
  if (!a && !b) {
    if (std::isnan(f_lo) || std::isnan(f_hi)) return;  // no bound: keep the whole row
    *lo = 1;
    *hi = 0;
    return;
  }
  double cross = k_lo + (thr - f_lo) / (f_hi - f_lo) * (k_hi - k_lo);
  if (!std::isfinite(cross)) return;
  if (b) {  // rising: from the crossing to the right
    double c = std::floor(cross) - 1.0;
    if (c > *lo) *lo = c > k_hi ? k_hi : static_cast<int>(c);
  } else {
    double c = std::ceil(cross) + 1.0;
    if (c < *hi) *hi = c < k_lo ? k_lo : static_cast<int>(c);
  }
}

}  // namespace

const Lights& default_lights() { return kListed; }

Lights runtime_lights() {
  Lights l = {{0.5f, 0.7f, 0.8f}, {-0.6f, 0.3f, 0.5f}, {0.0f, 0.9f, -0.6f}, {0, 0, 0}};
  vec3_normalize(l.key);
  vec3_normalize(l.fill);
  vec3_normalize(l.rim);
  l.highlight[0] = l.key[0];
  l.highlight[1] = l.key[1];
  l.highlight[2] = l.key[2] + 1.0f;
  vec3_normalize(l.highlight);
  return l;
}

Framebuffer fb_create(int32_t width, int32_t height) {
  Framebuffer fb;
  fb.width = width;
  fb.height = height;
  size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  fb.rgba.resize(pixels * 4);
  uint32_t background;
  std::memcpy(&background, kBackground, 4);
  uint8_t* px = fb.rgba.data();
  for (size_t i = 0; i < pixels; ++i) std::memcpy(px + i * 4, &background, 4);
  fb.depth.resize(pixels);
  std::fill(fb.depth.begin(), fb.depth.end(), kEmptyDepth);
  return fb;
}

void detail::shade(const float n[3], const Lights& lights, uint8_t* rg, uint8_t* b) {
  float intensity = 0.18f + 0.55f * std::max(0.0f, dot3(n, lights.key)) +
                    0.25f * std::max(0.0f, dot3(n, lights.fill)) + 0.15f * std::max(0.0f, dot3(n, lights.rim));
  if (intensity < 0.0f) intensity = 0.0f;
  if (intensity > 1.0f) intensity = 1.0f;
  // Below 0.5 the highlight is at most 0.5^32 x 76.5 = 1.8e-8, less than half a unit
  // in the last place of 175 x intensity (at least 31.5, whose unit is 2^-19): the
  // sums below come out the same without it, so pow is called only where it counts.
  const float x = std::max(0.0f, dot3(n, lights.highlight));
  const float h = x > 0.5f ? std::pow(x, 32.0f) * 0.3f * 255.0f : 0.0f;
  *rg = clamp8(175.0f * intensity + h);
  *b = clamp8(178.0f * intensity + h);
}

namespace {

// Centring and scale of one drawing.
struct View {
  float c[3];
  float scale, half;
  int W, H;
};

View make_view(const Model& m, const Framebuffer& fb) {
  View v;
  float ext[3];
  model_center(m, v.c);
  model_bbox(m, ext);
  float E = std::max(ext[0], std::max(ext[1], ext[2]));
  if (E < 1e-6f) E = 1.0f;
  v.W = fb.width;
  v.H = fb.height;
  v.scale = 0.68f * static_cast<float>(v.W) / E;
  v.half = 0.5f * static_cast<float>(v.W);
  return v;
}

// One triangle in screen space, with the rows and columns it may cover.
struct Geometry {
  ScreenVertex v[3];
  float dx1, dy1, dx2, dy2, a2, tol;
  int row0, row1, col0, col1;
};

// False when the triangle draws nothing: not finite, edge-on or off the frame.
bool triangle_geometry(const Triangle& t, const View& view, Geometry* g) {
  const float* p[3] = {t.p0, t.p1, t.p2};
  bool finite = true;
  for (int k = 0; k < 3; ++k) {
    float X = p[k][0] - view.c[0], Y = p[k][1] - view.c[1], Z = p[k][2] - view.c[2];
    float x1 = kTurn * X - kTurn * Z;
    float z1 = kTurn * X + kTurn * Z;
    float yv = kTiltCos * Y - kTiltSin * z1;
    float dep = kTiltSin * Y + kTiltCos * z1;
    g->v[k] = {view.half + view.scale * x1, view.half - view.scale * yv, dep, x1, yv};
    finite = finite && std::isfinite(g->v[k].sx) && std::isfinite(g->v[k].sy) && std::isfinite(dep);
  }
  if (!finite) return false;  // never let a NaN or infinity reach an integer conversion
  const ScreenVertex* v = g->v;
  const float sx0 = v[0].sx, sy0 = v[0].sy;
  g->dx1 = v[1].sx - sx0, g->dy1 = v[1].sy - sy0;
  g->dx2 = v[2].sx - sx0, g->dy2 = v[2].sy - sy0;
  g->a2 = g->dx1 * g->dy2 - g->dx2 * g->dy1;
  if (!(std::fabs(g->a2) >= 0.01f)) return false;  // edge-on (or not a number)
  const float root = std::sqrt(std::fabs(g->a2));
  g->tol = root > 0.1f ? -0.75f / root : -0.5f;
  float min_y = std::min(sy0, std::min(v[1].sy, v[2].sy));
  float max_y = std::max(sy0, std::max(v[1].sy, v[2].sy));
  float min_x = std::min(sx0, std::min(v[1].sx, v[2].sx));
  float max_x = std::max(sx0, std::max(v[1].sx, v[2].sx));
  // Clamp in floating point first: the values are finite but may be huge.
  float fy0 = std::max(0.0f, std::floor(min_y)), fy1 = std::min(static_cast<float>(view.H - 1), std::ceil(max_y));
  float fx0 = std::max(0.0f, std::floor(min_x)), fx1 = std::min(static_cast<float>(view.W - 1), std::ceil(max_x));
  if (fy0 > fy1 || fx0 > fx1) return false;
  g->row0 = static_cast<int>(fy0), g->row1 = static_cast<int>(fy1);
  g->col0 = static_cast<int>(fx0), g->col1 = static_cast<int>(fx1);
  return true;
}

// The colour of a triangle: one shading step on its view-space facet normal.
void triangle_colour(const Geometry& g, const Lights& lights, uint8_t* rg, uint8_t* blue) {
  const ScreenVertex* v = g.v;
  float e1[3] = {v[1].vx - v[0].vx, v[1].vy - v[0].vy, v[1].depth - v[0].depth};
  float e2[3] = {v[2].vx - v[0].vx, v[2].vy - v[0].vy, v[2].depth - v[0].depth};
  float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (len > 1e-10f) {
    n[0] /= len;
    n[1] /= len;
    n[2] /= len;
  }
  if (n[2] < 0.0f) {
    n[0] = -n[0];
    n[1] = -n[1];
    n[2] = -n[2];
  }
  detail::shade(n, lights, rg, blue);
}

typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef uint32_t v4u __attribute__((vector_size(16)));

// True when any lane of a comparison result is set.
inline bool any_lane(v4i m) {
#if defined(__SSE2__)
  return _mm_movemask_ps(reinterpret_cast<__m128>(m)) != 0;
#else
  return (m[0] | m[1] | m[2] | m[3]) != 0;
#endif
}

// Where the frame holds its pixels and depths.
struct Target {
  uint8_t* rgba;
  float* depth;
  int W;
};

// A triangle's colour, worked out when its first pixel is written: a triangle
// hidden behind those drawn before it needs none.
struct Paint {
  const Geometry& g;
  const Lights& lights;
  bool ready = false;
  uint8_t rg = 0, blue = 0;
  uint32_t colour = 0;  // little-endian RGBA: the colour in the low three bytes
  void get() {
    if (ready) return;
    triangle_colour(g, lights, &rg, &blue);
    colour = uint32_t{rg} | (uint32_t{rg} << 8) | (uint32_t{blue} << 16);
    ready = true;
  }
};

// Draws rows [j0, j1] of the triangle. Per pixel the coverage test and depth are
// the single-precision expressions of the plain rasteriser, evaluated four pixels
// at a time with the same operation per lane; only red, green and blue are written.
void draw_rows(const Geometry& g, int j0, int j1, Paint& paint, const Target& out) {
  const ScreenVertex* v = g.v;
  const float sx0 = v[0].sx, sy0 = v[0].sy;
  const float dx1 = g.dx1, dy1 = g.dy1, dx2 = g.dx2, dy2 = g.dy2, a2 = g.a2, tol = g.tol;
  const float d0 = v[0].depth, d1 = v[1].depth, d2 = v[2].depth;
  const int col0 = g.col0, col1 = g.col1;
  const v4u alpha4 = {0xff000000u, 0xff000000u, 0xff000000u, 0xff000000u};
  const v4f lane = {0.0f, 1.0f, 2.0f, 3.0f};

  // The coverage test is evaluated exactly as written per pixel; the span of each
  // row only narrows where it is evaluated. The span comes from the same linear
  // functions in double precision, loosened by a bound on the float rounding error
  // (generous: 16 units in the last place of the largest term), so no pixel the
  // test would accept falls outside it.
  const double u = 16.0 * 5.9604644775390625e-08;
  const double ax = std::max(std::fabs(col0 + 0.5 - sx0), std::fabs(col1 + 0.5 - sx0));
  const bool narrow = col1 - col0 < 8;  // not worth narrowing
  for (int j = j0; j <= j1; ++j) {
    const float py = static_cast<float>(j) + 0.5f;
    const float fy = py - sy0;
    const float m1 = dx2 * fy;  // row constant of b1
    const float m2 = dx1 * fy;  // row constant of b2
    int lo = col0, hi = col1;
    if (!narrow) {
      const double bound1 = (std::fabs(double{dy2}) * ax + std::fabs(double{m1})) / std::fabs(double{a2});
      const double bound2 = (std::fabs(double{dy1}) * ax + std::fabs(double{m2})) / std::fabs(double{a2});
      const double thr = tol - u * (1.0 + bound1 + bound2) - 1e-30;
      auto b1_at = [&](int k) { return (double{dy2} * (k + 0.5 - double{sx0}) - double{m1}) / double{a2}; };
      auto b2_at = [&](int k) { return (double{m2} - double{dy1} * (k + 0.5 - double{sx0})) / double{a2}; };
      double b1l = b1_at(col0), b1h = b1_at(col1), b2l = b2_at(col0), b2h = b2_at(col1);
      reach_interval(b1l, b1h, col0, col1, thr, &lo, &hi);
      reach_interval(b2l, b2h, col0, col1, thr, &lo, &hi);
      reach_interval(1.0 - b1l - b2l, 1.0 - b1h - b2h, col0, col1, thr, &lo, &hi);
    }
    size_t idx = static_cast<size_t>(j) * static_cast<size_t>(out.W) + static_cast<size_t>(lo);
    int k = lo;
    // Four pixels at a time while they lie in the row; the last group may reach past
    // hi (those lanes are masked off), but not past the end of the row.
    const int last = std::min(hi, out.W - 4);
    for (; k <= last; k += 4, idx += 4) {
      const v4f px = (static_cast<float>(k) + lane) + 0.5f;  // k + lane is exact
      const v4f fx = px - sx0;
      const v4f b1 = (dy2 * fx - m1) / a2;
      const v4f b2 = (m2 - dy1 * fx) / a2;
      const v4f b0 = 1.0f - b1 - b2;
      const v4f z = b0 * d0 + b1 * d1 + b2 * d2;
      v4f old;
      std::memcpy(&old, out.depth + idx, sizeof old);
      const v4i inside = static_cast<float>(hi - k) >= lane;
      const v4i hit = inside & (b0 >= tol) & (b1 >= tol) & (b2 >= tol) & (z > old);
      if (!any_lane(hit)) continue;
      paint.get();
      const v4f nz = hit ? z : old;
      std::memcpy(out.depth + idx, &nz, sizeof nz);
      v4u px4;
      std::memcpy(&px4, out.rgba + idx * 4, sizeof px4);
      const v4u colour4 = {paint.colour, paint.colour, paint.colour, paint.colour};
      const v4u painted = (px4 & alpha4) | colour4;
      px4 = hit ? painted : px4;
      std::memcpy(out.rgba + idx * 4, &px4, sizeof px4);
    }
    for (; k <= hi; ++k, ++idx) {
      const float px = static_cast<float>(k) + 0.5f;
      const float fx = px - sx0;
      const float b1 = (dy2 * fx - m1) / a2;
      const float b2 = (m2 - dy1 * fx) / a2;
      const float b0 = 1.0f - b1 - b2;
      if (b0 >= tol && b1 >= tol && b2 >= tol) {
        const float z = b0 * d0 + b1 * d1 + b2 * d2;
        if (z > out.depth[idx]) {
          paint.get();
          out.depth[idx] = z;
          out.rgba[idx * 4 + 0] = paint.rg;
          out.rgba[idx * 4 + 1] = paint.rg;
          out.rgba[idx * 4 + 2] = paint.blue;
        }
      }
    }
  }
}

// True when rows [j0, j1] of a small triangle's box already hold, everywhere, a
// depth that none of its pixels can exceed, so that drawing would change nothing.
// A covered pixel has barycentrics b_i >= tol (tol < 0) summing to 1 (to within a
// few units in the last place), so its exact depth is at most
// max d + 2 |tol| (max d - min d); the float evaluation adds less than 212 units in
// the last place of max |d| (tol >= -7.5, so each |b_i| <= 16). The bound below
// leaves ten times that margin.
bool hidden(const Geometry& g, int j0, int j1, const Target& out) {
  constexpr int kSmallBox = 64;  // pixels; larger triangles are mostly visible
  if ((j1 - j0 + 1) * (g.col1 - g.col0 + 1) > kSmallBox) return false;
  const double d[3] = {g.v[0].depth, g.v[1].depth, g.v[2].depth};
  const double hi = std::max(d[0], std::max(d[1], d[2])), lo = std::min(d[0], std::min(d[1], d[2]));
  const double size = std::max(std::fabs(hi), std::fabs(lo));
  const double bound = hi + 2.0 * std::fabs(double{g.tol}) * (hi - lo) + 1.5e-4 * size + 1e-30;
  for (int j = j0; j <= j1; ++j) {
    const float* row = out.depth + static_cast<size_t>(j) * static_cast<size_t>(out.W);
    for (int k = g.col0; k <= g.col1; ++k)
      if (!(double{row[k]} >= bound)) return false;
  }
  return true;
}

// Rows per band when the frame is drawn in bands on several workers.
constexpr int kBandRows = 16;

}  // namespace

void render_thumbnail(const Model& m, Framebuffer& fb, const Lights& lights, int workers) {
  if (fb.width <= 0 || fb.height <= 0) return;
  const View view = make_view(m, fb);
  const Target out{fb.rgba.data(), fb.depth.data(), fb.width};
  if (workers <= 0) workers = workers_for(m.count);
  const int bands = (view.H + kBandRows - 1) / kBandRows;
  if (workers == 1 || bands < 2) {
    for (int32_t ti = 0; ti < m.count; ++ti) {
      Geometry g;
      if (!triangle_geometry(m.items[ti], view, &g) || hidden(g, g.row0, g.row1, out)) continue;
      Paint paint{g, lights};
      draw_rows(g, g.row0, g.row1, paint, out);
    }
    return;
  }

  // Several workers: the frame is cut into bands of rows, each drawn by one task
  // with every triangle that reaches it, in model order, so every pixel sees the
  // triangles in the same order as in one pass. First each triangle's bands are
  // found (in ordered tasks) and listed per band in model order.
  const int64_t tasks = tasks_for(workers, m.count);
  std::vector<uint32_t> spans(static_cast<size_t>(m.count));  // first band << 16 | last band, or kNone
  constexpr uint32_t kNone = 0xffffffffu;
  std::vector<int64_t> counts(static_cast<size_t>(tasks) * static_cast<size_t>(bands), 0);
  run_tasks(workers, tasks, [&](int64_t t) {
    int64_t b, e;
    task_range(t, tasks, m.count, &b, &e);
    int64_t* count = counts.data() + t * bands;
    for (int64_t ti = b; ti < e; ++ti) {
      Geometry g;
      if (!triangle_geometry(m.items[ti], view, &g)) {
        spans[static_cast<size_t>(ti)] = kNone;
        continue;
      }
      const int first = g.row0 / kBandRows, last = g.row1 / kBandRows;
      spans[static_cast<size_t>(ti)] = static_cast<uint32_t>(first) << 16 | static_cast<uint32_t>(last);
      for (int band = first; band <= last; ++band) ++count[band];
    }
  });
  // Band lists: band by band, and within a band task by task.
  std::vector<int64_t> start(static_cast<size_t>(bands) + 1, 0);
  std::vector<int64_t> at(counts.size());
  int64_t total = 0;
  for (int band = 0; band < bands; ++band) {
    start[static_cast<size_t>(band)] = total;
    for (int64_t t = 0; t < tasks; ++t) {
      at[static_cast<size_t>(t * bands + band)] = total;
      total += counts[static_cast<size_t>(t * bands + band)];
    }
  }
  start[static_cast<size_t>(bands)] = total;
  std::vector<int32_t> lists(static_cast<size_t>(total));
  run_tasks(workers, tasks, [&](int64_t t) {
    int64_t b, e;
    task_range(t, tasks, m.count, &b, &e);
    int64_t* next = at.data() + t * bands;
    for (int64_t ti = b; ti < e; ++ti) {
      const uint32_t span = spans[static_cast<size_t>(ti)];
      if (span == kNone) continue;
      for (uint32_t band = span >> 16; band <= (span & 0xffffu); ++band)
        lists[static_cast<size_t>(next[band]++)] = static_cast<int32_t>(ti);
    }
  });
  run_tasks(workers, bands, [&](int64_t band) {
    const int y0 = static_cast<int>(band) * kBandRows, y1 = std::min(view.H - 1, y0 + kBandRows - 1);
    for (int64_t k = start[static_cast<size_t>(band)]; k < start[static_cast<size_t>(band) + 1]; ++k) {
      Geometry g;
      triangle_geometry(m.items[lists[static_cast<size_t>(k)]], view, &g);
      const int j0 = std::max(g.row0, y0), j1 = std::min(g.row1, y1);
      if (hidden(g, j0, j1, out)) continue;
      Paint paint{g, lights};
      draw_rows(g, j0, j1, paint, out);
    }
  });
}

std::vector<uint8_t> downscale_2x(const uint8_t* rgba, int32_t width, int32_t height) {
  const int32_t ow = width / 2, oh = height / 2;
  std::vector<uint8_t> out(static_cast<size_t>(std::max(ow, 0)) * static_cast<size_t>(std::max(oh, 0)) * 4);
  if (width < 2 || height < 2) return out;
  const size_t stride = static_cast<size_t>(width) * 4;
  for (int32_t y = 0; y < oh; ++y) {
    const uint8_t* r0 = rgba + static_cast<size_t>(2 * y) * stride;
    const uint8_t* r1 = r0 + stride;
    uint8_t* dst = out.data() + static_cast<size_t>(y) * static_cast<size_t>(ow) * 4;
    for (int32_t x = 0; x < ow; ++x) {
      for (int ch = 0; ch < 4; ++ch) {
        unsigned sum = unsigned{r0[8 * x + ch]} + r0[8 * x + 4 + ch] + r1[8 * x + ch] + r1[8 * x + 4 + ch];
        dst[4 * x + ch] = static_cast<uint8_t>(sum / 4);
      }
    }
  }
  return out;
}

int thumbnail_sequence(const Model& m, int size, const std::string& path, double* rendered_ms, const Lights& lights) {
  try {
    Framebuffer fb = fb_create(2 * size, 2 * size);
    render_thumbnail(m, fb, lights);
    if (rendered_ms != nullptr) *rendered_ms = get_time_ms();
    std::vector<uint8_t> image = downscale_2x(fb.rgba.data(), fb.width, fb.height);
    fb = Framebuffer();
    return write_png(path.c_str(), image.data(), size, size);
  } catch (const std::bad_alloc&) {
    if (rendered_ms != nullptr) *rendered_ms = get_time_ms();
    return -1;
  }
}

}  // namespace render
