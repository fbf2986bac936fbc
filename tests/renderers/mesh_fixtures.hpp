#pragma once
// Small meshes for the renderer tests, built in code: a cube, random soups, a
// noisy sphere and meshes aimed at the edges of the float rules; writers for the
// binary and ASCII STL forms and the raw triangle stream.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "renderers/model.hpp"

namespace fixtures {

using render::Model;
using render::Triangle;
using Tris = std::vector<Triangle>;

inline Triangle tri(std::initializer_list<float> a, std::initializer_list<float> b, std::initializer_list<float> c,
                    std::initializer_list<float> n = {0, 0, 0}) {
  Triangle t{};
  std::copy(a.begin(), a.end(), t.p0);
  std::copy(b.begin(), b.end(), t.p1);
  std::copy(c.begin(), c.end(), t.p2);
  std::copy(n.begin(), n.end(), t.normal);
  return t;
}

inline Model make_model(const Tris& tris) {
  Model m;
  if (!render::model_init(m)) std::abort();
  for (const Triangle& t : tris)
    if (!render::model_push(m, t)) std::abort();
  m.vertex_count = m.count;
  return m;
}

inline Tris with_face_normals(Tris tris) {
  for (Triangle& t : tris) render::face_normal(t);
  return tris;
}

// Unit cube (0,0,0)-(1,1,1), outward winding, face normals; the first triangle
// lies in z = 0 facing -z.
inline Tris cube() {
  const float V[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  const int F[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {2, 3, 7}, {2, 7, 6}, {1, 2, 6}, {1, 6, 5}, {0, 4, 7}, {0, 7, 3}};
  Tris out;
  for (const auto& f : F) {
    Triangle t{};
    std::memcpy(t.p0, V[f[0]], 12);
    std::memcpy(t.p1, V[f[1]], 12);
    std::memcpy(t.p2, V[f[2]], 12);
    out.push_back(t);
  }
  return with_face_normals(out);
}

inline Tris random_soup(uint32_t seed, int n, float spread) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-spread, spread), small(-0.05f * spread, 0.05f * spread);
  Tris out;
  for (int i = 0; i < n; ++i) {
    float c[3] = {pos(rng), pos(rng), pos(rng)};
    Triangle t{};
    for (int a = 0; a < 3; ++a) {
      t.p0[a] = c[a] + small(rng);
      t.p1[a] = c[a] + small(rng);
      t.p2[a] = c[a] + small(rng);
    }
    out.push_back(t);
  }
  return with_face_normals(out);
}

// A sphere of radius 10 from n random small triangles with radial noise: many
// normals and offsets, so clustering meets many clusters.
inline Tris noisy_sphere(uint32_t seed, int n, float noise) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_real_distribution<float> jitter(-noise, noise);
  Tris out;
  auto on_sphere = [&](const float dir[3], float* p) {
    float len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    float r = 10.0f + jitter(rng);
    for (int a = 0; a < 3; ++a) p[a] = dir[a] / len * r;
  };
  for (int i = 0; i < n; ++i) {
    float d[3] = {g(rng), g(rng), g(rng)};
    Triangle t{};
    on_sphere(d, t.p0);
    float d1[3] = {d[0] + 0.3f * g(rng), d[1] + 0.3f * g(rng), d[2] + 0.3f * g(rng)};
    float d2[3] = {d[0] + 0.3f * g(rng), d[1] + 0.3f * g(rng), d[2] + 0.3f * g(rng)};
    on_sphere(d1, t.p1);
    on_sphere(d2, t.p2);
    out.push_back(t);
  }
  return with_face_normals(out);
}

// Triangles aimed at the boundaries: normals a hair either side of the 0.98 dot
// threshold, offsets a hair either side of the distance tolerance, slivers, huge
// and tiny triangles, repeated triangles, and non-finite coordinates.
inline Tris adversarial(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Tris out;
  const float angle = std::acos(0.98f);
  for (int i = 0; i < 300; ++i) {
    // Planes tilted about x by the threshold angle (plus a few ulps either way) and
    // shifted along their normal by about the distance tolerance (box ~ 2.6).
    float a = angle * (1.0f + static_cast<float>(i % 7 - 3) * 1e-7f) * static_cast<float>(i % 3);
    float shift = 0.026f * (static_cast<float>(i % 5) - 2.0f) * (1.0f + 1e-6f * unit(rng));
    float ny = -std::sin(a), nz = std::cos(a);
    float ox = unit(rng), oy = unit(rng) * 0.5f;
    Triangle t{};
    float base[3] = {ox, oy, 0.0f};
    float u[3] = {1, 0, 0}, v[3] = {0, nz, -ny};
    for (int k = 0; k < 3; ++k) {
      float off = shift * (k == 1 ? ny : k == 2 ? nz : 0.0f);
      t.p0[k] = base[k] + off;
      t.p1[k] = base[k] + 0.1f * u[k] + off;
      t.p2[k] = base[k] + 0.1f * v[k] + off;
    }
    out.push_back(t);
  }
  out.push_back(tri({0, 0, 0}, {1, 0, 0}, {2, 1e-7f, 0}));         // sliver
  out.push_back(tri({-1, -1, -1}, {1, -1, -1}, {-1, 1, 1}));        // large
  out.push_back(tri({0, 0, 0}, {1e-6f, 0, 0}, {0, 1e-6f, 0}));      // tiny
  out.push_back(out.front());                                      // repeated
  const float inf = INFINITY, nan = NAN;
  out.push_back(tri({nan, 0, 0}, {1, 0, 0}, {0, 1, 0}));
  out.push_back(tri({0, 0, 0}, {inf, 0, 0}, {0, 1, 0}));
  out.push_back(tri({0, 0, 0}, {1, -inf, 0}, {0, 1, nan}));
  out.push_back(tri({1e30f, 1e30f, 0}, {-1e30f, 1e30f, 0}, {0, -1e30f, 1e30f}));
  return with_face_normals(out);
}

// Binary STL with a count field (default: the number of records written).
inline std::string binary_stl(const Tris& tris, int64_t count_field = -1, const std::string& header = "") {
  std::string out(80, '\0');
  std::memcpy(out.data(), header.data(), std::min<size_t>(header.size(), 80));
  uint32_t count = count_field < 0 ? static_cast<uint32_t>(tris.size()) : static_cast<uint32_t>(count_field);
  out.append(reinterpret_cast<const char*>(&count), 4);  // little-endian host
  for (const Triangle& t : tris) {
    out.append(reinterpret_cast<const char*>(t.normal), 12);
    out.append(reinterpret_cast<const char*>(t.p0), 12);
    out.append(reinterpret_cast<const char*>(t.p1), 12);
    out.append(reinterpret_cast<const char*>(t.p2), 12);
    out.append(2, '\0');
  }
  return out;
}

inline std::string ascii_stl(const Tris& tris) {
  std::string out = "solid fixture\n";
  char buf[256];
  for (const Triangle& t : tris) {
    std::snprintf(buf, sizeof buf, "  facet normal %.9g %.9g %.9g\n    outer loop\n", t.normal[0], t.normal[1],
                  t.normal[2]);
    out += buf;
    for (const float* p : {t.p0, t.p1, t.p2}) {
      std::snprintf(buf, sizeof buf, "      vertex %.9g %.9g %.9g\n", p[0], p[1], p[2]);
      out += buf;
    }
    out += "    endloop\n  endfacet\n";
  }
  return out + "endsolid fixture\n";
}

inline std::string triangle_stream(const Tris& tris, int64_t count_field = -1) {
  uint32_t count = count_field < 0 ? static_cast<uint32_t>(tris.size()) : static_cast<uint32_t>(count_field);
  std::string out(reinterpret_cast<const char*>(&count), 4);
  for (const Triangle& t : tris) {
    out.append(reinterpret_cast<const char*>(t.p0), 12);
    out.append(reinterpret_cast<const char*>(t.p1), 12);
    out.append(reinterpret_cast<const char*>(t.p2), 12);
  }
  return out;
}

// Bitwise equality of floats (NaN equal to the same NaN, 0.0 and -0.0 apart).
inline bool same_bits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace fixtures
