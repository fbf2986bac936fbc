/*
 * Computes face clusters, resting orientation, shading and thumbnails with direct loops over the
 * triangles. For orientation, triangles are grouped by normal and plane offset, shared render
 * functions finish the groups and choose one, and a full vertex scan for each tested group tells
 * whether its plane lies on the outside of the mesh. For images, each triangle is projected,
 * shaded once and tested against the pixels of its rectangle, with the depth buffer deciding what
 * stays. Results depend on the order of the triangles in the model, both in grouping and at equal
 * depth.
 */
#include "reference.hpp"

#include <algorithm>
#include <cmath>

namespace reference {

using render::FaceCluster;
using render::Model;
using render::Triangle;

static float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

std::vector<FaceCluster> build_face_clusters(const Model& m, float dist_tol) {
  std::vector<FaceCluster> clusters;
  for (int32_t i = 0; i < m.count; ++i) {
    const Triangle& t = m.items[i];
    float e1[3] = {t.p1[0] - t.p0[0], t.p1[1] - t.p0[1], t.p1[2] - t.p0[2]};
    float e2[3] = {t.p2[0] - t.p0[0], t.p2[1] - t.p0[1], t.p2[2] - t.p0[2]};
    float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e2[2] * e1[0], e1[0] * e2[1] - e1[1] * e2[0]};
    float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    float a = len / 2.0f;
    // Written as a negated >= so that a NaN area is skipped along with the tiny ones.
    if (!(a >= 1e-10f) || !std::isfinite(a)) continue;
    float u[3] = {n[0] / len, n[1] / len, n[2] / len};
    float d = dot3(t.p0, u);
    if (!std::isfinite(d)) continue;
    bool joined = false;
    for (FaceCluster& c : clusters) {
      // The first matching cluster takes the triangle, even if a later one fits better. The
      // comparison uses the normal and offset of the cluster's founding triangle, which stay as
      // they are while normal_sum and area grow.
      if (dot3(c.normal, u) > 0.98f && std::fabs(d - c.offset) < dist_tol) {
        for (int k = 0; k < 3; ++k) c.normal_sum[k] += u[k] * a;
        c.area += a;
        joined = true;
        break;
      }
    }
    // Once the list is full, a triangle that fits no cluster is dropped, while later ones can
    // still join.
    if (!joined && clusters.size() < static_cast<size_t>(render::kMaxClusters))
      clusters.push_back(FaceCluster{{u[0], u[1], u[2]}, {u[0] * a, u[1] * a, u[2] * a}, d, a, 0});
  }
  return clusters;
}

// A NaN product loses the comparison and is passed over; a model without triangles gives
// -kFloatMax.
float hull_maximum(const Model& m, const float n[3]) {
  float best = -render::kFloatMax;
  for (int32_t i = 0; i < m.count; ++i) {
    const Triangle& t = m.items[i];
    for (const float* v : {t.p0, t.p1, t.p2}) {
      float d = v[0] * n[0] + v[1] * n[1] + v[2] * n[2];
      if (d > best) best = d;
    }
  }
  return best;
}

void auto_orient_model(Model& m) {
  if (m.count == 0 || m.count > render::kOrientMaxTriangles) return;
  const float D = render::orient_diagonal(m);
  if (!(D >= 1e-6f) || !std::isfinite(D)) return;
  std::vector<FaceCluster> clusters = reference::build_face_clusters(m, 0.01f * D);
  if (clusters.empty()) return;
  render::finish_face_clusters(clusters);
  // Tolerances scale with the diagonal: for D = 10, offsets less than 0.1 apart can share a
  // cluster, and a plane less than 0.3 from the farthest vertex counts as on the hull.
  for (size_t k = 0; k < clusters.size() && k < static_cast<size_t>(render::kHullTested); ++k)
    clusters[k].on_hull = std::fabs(hull_maximum(m, clusters[k].normal) - clusters[k].offset) < 0.03f * D;
  render::rotate_to_down(m, clusters[static_cast<size_t>(render::choose_resting_cluster(clusters))].normal);
}

static uint8_t clamp8(float v) {
  if (!(v >= 0.0f)) return 0;
  if (v > 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

void shade(const float n[3], const render::Lights& L, uint8_t* rg, uint8_t* b) {
  // A normal turned away from every light keeps 0.18: 175 * 0.18 = 31.5 is cut to 31 and 178 *
  // 0.18 = 32.04 to 32.
  float intensity = 0.18f + 0.55f * std::max(0.0f, dot3(n, L.key)) + 0.25f * std::max(0.0f, dot3(n, L.fill)) +
                    0.15f * std::max(0.0f, dot3(n, L.rim));
  if (intensity < 0.0f) intensity = 0.0f;
  if (intensity > 1.0f) intensity = 1.0f;
  float h = std::pow(std::max(0.0f, dot3(n, L.highlight)), 32.0f) * 0.3f * 255.0f;
  *rg = clamp8(175.0f * intensity + h);
  *b = clamp8(178.0f * intensity + h);
}

void render_thumbnail(const Model& m, render::Framebuffer& fb) {
  const render::Lights& L = render::default_lights();
  const int W = fb.width, H = fb.height;
  float c[3], ext[3];
  render::model_center(m, c);
  render::model_bbox(m, ext);
  float E = std::max(ext[0], std::max(ext[1], ext[2]));
  if (E < 1e-6f) E = 1.0f;
  const float scale = 0.68f * static_cast<float>(W) / E;
  const float half = 0.5f * static_cast<float>(W);
  for (int32_t ti = 0; ti < m.count; ++ti) {
    const Triangle& t = m.items[ti];
    float sx[3], sy[3], dz[3], vx[3], vy[3];
    bool finite = true;
    const float* p[3] = {t.p0, t.p1, t.p2};
    for (int k = 0; k < 3; ++k) {
      float X = p[k][0] - c[0], Y = p[k][1] - c[1], Z = p[k][2] - c[2];
      float x1 = 0.70710677f * X - 0.70710677f * Z;
      float z1 = 0.70710677f * X + 0.70710677f * Z;
      vy[k] = 0.819152f * Y - 0.5735765f * z1;
      dz[k] = 0.5735765f * Y + 0.819152f * z1;
      vx[k] = x1;
      sx[k] = half + scale * x1;
      sy[k] = half - scale * vy[k];
      finite = finite && std::isfinite(sx[k]) && std::isfinite(sy[k]) && std::isfinite(dz[k]);
    }
    if (!finite) continue;
    float e1[3] = {vx[1] - vx[0], vy[1] - vy[0], dz[1] - dz[0]};
    float e2[3] = {vx[2] - vx[0], vy[2] - vy[0], dz[2] - dz[0]};
    float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len > 1e-10f)
      for (float& v : n) v /= len;
    // Turning the normal towards the viewer makes both windings shade alike.
    if (n[2] < 0.0f)
      for (float& v : n) v = -v;
    uint8_t rg, blue;
    shade(n, L, &rg, &blue);
    float a2 = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
    if (!(std::fabs(a2) >= 0.01f)) continue;
    float root = std::sqrt(std::fabs(a2));
    // For a2 = 100 the root is 10 and tol is -0.075, so pixel centres a little outside an edge are
    // drawn too.
    float tol = root > 0.1f ? -0.75f / root : -0.5f;
    // Clamping happens in float, before the casts to int, because a far vertex could exceed the
    // int range.
    float y0 = std::max(0.0f, std::floor(std::min({sy[0], sy[1], sy[2]})));
    float y1 = std::min(static_cast<float>(H - 1), std::ceil(std::max({sy[0], sy[1], sy[2]})));
    float x0 = std::max(0.0f, std::floor(std::min({sx[0], sx[1], sx[2]})));
    float x1 = std::min(static_cast<float>(W - 1), std::ceil(std::max({sx[0], sx[1], sx[2]})));
    if (y0 > y1 || x0 > x1) continue;
    for (int j = static_cast<int>(y0); j <= static_cast<int>(y1); ++j)
      for (int k = static_cast<int>(x0); k <= static_cast<int>(x1); ++k) {
        float px = static_cast<float>(k) + 0.5f, py = static_cast<float>(j) + 0.5f;
        float b1 = ((sy[2] - sy[0]) * (px - sx[0]) - (sx[2] - sx[0]) * (py - sy[0])) / a2;
        float b2 = ((sx[1] - sx[0]) * (py - sy[0]) - (sy[1] - sy[0]) * (px - sx[0])) / a2;
        float b0 = 1.0f - b1 - b2;
        if (b0 >= tol && b1 >= tol && b2 >= tol) {
          float z = b0 * dz[0] + b1 * dz[1] + b2 * dz[2];
          size_t idx = static_cast<size_t>(j) * static_cast<size_t>(W) + static_cast<size_t>(k);
          // Larger z is nearer. With a strict >, the earlier triangle stays on equal depth.
          if (z > fb.depth[idx]) {
            fb.depth[idx] = z;
            fb.rgba[idx * 4] = rg;
            fb.rgba[idx * 4 + 1] = rg;
            fb.rgba[idx * 4 + 2] = blue;
          }
        }
      }
  }
}

}  // namespace reference
