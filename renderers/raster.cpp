#include "renderers/raster.hpp"

#include <algorithm>
#include <cmath>
#include <new>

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
  for (size_t i = 0; i < pixels; ++i) std::copy(kBackground, kBackground + 4, fb.rgba.begin() + i * 4);
  fb.depth.assign(pixels, kEmptyDepth);
  return fb;
}

void detail::shade(const float n[3], const Lights& lights, uint8_t* rg, uint8_t* b) {
  float intensity = 0.18f + 0.55f * std::max(0.0f, dot3(n, lights.key)) +
                    0.25f * std::max(0.0f, dot3(n, lights.fill)) + 0.15f * std::max(0.0f, dot3(n, lights.rim));
  if (intensity < 0.0f) intensity = 0.0f;
  if (intensity > 1.0f) intensity = 1.0f;
  float h = std::pow(std::max(0.0f, dot3(n, lights.highlight)), 32.0f) * 0.3f * 255.0f;
  *rg = clamp8(175.0f * intensity + h);
  *b = clamp8(178.0f * intensity + h);
}

void render_thumbnail(const Model& m, Framebuffer& fb, const Lights& lights) {
  const int W = fb.width;
  const int H = fb.height;
  if (W <= 0 || H <= 0) return;
  float c[3], ext[3];
  model_center(m, c);
  model_bbox(m, ext);
  float E = std::max(ext[0], std::max(ext[1], ext[2]));
  if (E < 1e-6f) E = 1.0f;
  const float scale = 0.68f * static_cast<float>(W) / E;
  const float half = 0.5f * static_cast<float>(W);
  uint8_t* rgba = fb.rgba.data();
  float* depth = fb.depth.data();

  for (int32_t ti = 0; ti < m.count; ++ti) {
    const Triangle& t = m.items[ti];
    const float* p[3] = {t.p0, t.p1, t.p2};
    ScreenVertex v[3];
    bool finite = true;
    for (int k = 0; k < 3; ++k) {
      float X = p[k][0] - c[0], Y = p[k][1] - c[1], Z = p[k][2] - c[2];
      float x1 = kTurn * X - kTurn * Z;
      float z1 = kTurn * X + kTurn * Z;
      float yv = kTiltCos * Y - kTiltSin * z1;
      float dep = kTiltSin * Y + kTiltCos * z1;
      v[k] = {half + scale * x1, half - scale * yv, dep, x1, yv};
      finite = finite && std::isfinite(v[k].sx) && std::isfinite(v[k].sy) && std::isfinite(dep);
    }
    if (!finite) continue;  // never let a NaN or infinity reach an integer conversion

    const float sx0 = v[0].sx, sy0 = v[0].sy;
    const float dx1 = v[1].sx - sx0, dy1 = v[1].sy - sy0;
    const float dx2 = v[2].sx - sx0, dy2 = v[2].sy - sy0;
    const float a2 = dx1 * dy2 - dx2 * dy1;
    if (!(std::fabs(a2) >= 0.01f)) continue;  // edge-on (or not a number)
    const float root = std::sqrt(std::fabs(a2));
    const float tol = root > 0.1f ? -0.75f / root : -0.5f;

    float min_y = std::min(sy0, std::min(v[1].sy, v[2].sy));
    float max_y = std::max(sy0, std::max(v[1].sy, v[2].sy));
    float min_x = std::min(sx0, std::min(v[1].sx, v[2].sx));
    float max_x = std::max(sx0, std::max(v[1].sx, v[2].sx));
    // Clamp in floating point first: the values are finite but may be huge.
    float fy0 = std::max(0.0f, std::floor(min_y)), fy1 = std::min(static_cast<float>(H - 1), std::ceil(max_y));
    float fx0 = std::max(0.0f, std::floor(min_x)), fx1 = std::min(static_cast<float>(W - 1), std::ceil(max_x));
    if (fy0 > fy1 || fx0 > fx1) continue;
    const int row0 = static_cast<int>(fy0), row1 = static_cast<int>(fy1);
    const int col0 = static_cast<int>(fx0), col1 = static_cast<int>(fx1);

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
    uint8_t rg, blue;
    detail::shade(n, lights, &rg, &blue);

    // The coverage test below is evaluated exactly as written per pixel; the span of
    // each row only narrows where it is evaluated. The span comes from the same
    // linear functions in double precision, loosened by a bound on the float
    // rounding error (generous: 16 units in the last place of the largest term),
    // so no pixel the test would accept falls outside it.
    const double u = 16.0 * 5.9604644775390625e-08;
    const double ax = std::max(std::fabs(col0 + 0.5 - sx0), std::fabs(col1 + 0.5 - sx0));
    const bool narrow = col1 - col0 < 8;  // not worth narrowing
    for (int j = row0; j <= row1; ++j) {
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
      size_t idx = static_cast<size_t>(j) * static_cast<size_t>(W) + static_cast<size_t>(lo);
      for (int k = lo; k <= hi; ++k, ++idx) {
        const float px = static_cast<float>(k) + 0.5f;
        const float fx = px - sx0;
        const float b1 = (dy2 * fx - m1) / a2;
        const float b2 = (m2 - dy1 * fx) / a2;
        const float b0 = 1.0f - b1 - b2;
        if (b0 >= tol && b1 >= tol && b2 >= tol) {
          const float z = b0 * v[0].depth + b1 * v[1].depth + b2 * v[2].depth;
          if (z > depth[idx]) {
            depth[idx] = z;
            rgba[idx * 4 + 0] = rg;
            rgba[idx * 4 + 1] = rg;
            rgba[idx * 4 + 2] = blue;
          }
        }
      }
    }
  }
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
