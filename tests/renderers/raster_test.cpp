// The rasteriser: the span scan against the plain bounding-rectangle scan, and
// what an image must look like.
#include <gtest/gtest.h>

#include "mesh_fixtures.hpp"
#include "reference.hpp"
#include "renderers/raster.hpp"

namespace {

using namespace render;
using fixtures::make_model;
using fixtures::tri;
using fixtures::Tris;

void expect_same_render(const Model& m, int size, const char* what) {
  Framebuffer fast = fb_create(size, size);
  Framebuffer plain = fb_create(size, size);
  render_thumbnail(m, fast);
  reference::render_thumbnail(m, plain);
  ASSERT_EQ(fast.rgba, plain.rgba) << what << " at " << size;
  ASSERT_TRUE(fixtures::same_bits(fast.depth.data(), plain.depth.data(), fast.depth.size() * 4)) << what;
}

// Many slivers and needles, near-degenerate in screen space, at odd angles.
Tris slivers(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), tiny(-1e-4f, 1e-4f);
  Tris out;
  for (int i = 0; i < 2000; ++i) {
    float a[3] = {u(rng), u(rng), u(rng)}, b[3] = {u(rng), u(rng), u(rng)};
    float t = 0.5f + 0.5f * u(rng);
    Triangle x{};
    for (int k = 0; k < 3; ++k) {
      x.p0[k] = a[k];
      x.p1[k] = b[k];
      x.p2[k] = a[k] + t * (b[k] - a[k]) + tiny(rng);
    }
    out.push_back(x);
  }
  return out;
}

TEST(Raster, SpanScanEqualsTheBoundingRectangleScan) {
  struct Case {
    const char* name;
    Tris tris;
  } cases[] = {
      {"cube", fixtures::cube()},
      {"soup", fixtures::random_soup(11, 3000, 1.0f)},
      {"big soup", fixtures::random_soup(12, 300, 40.0f)},
      {"sphere", fixtures::noisy_sphere(13, 5000, 0.3f)},
      {"slivers", slivers(14)},
      {"adversarial", fixtures::adversarial(15)},
  };
  for (const Case& c : cases) {
    Model m = make_model(c.tris);
    for (int size : {64, 97, 512}) expect_same_render(m, size, c.name);
  }
}

// The highlight is left out where it cannot change a colour; random unit normals,
// and normals whose highlight term lies right around the cut, with both light sets.
TEST(Raster, ShadingEqualsThePlainFormula) {
  std::mt19937 rng(31);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_real_distribution<float> near_cut(0.45f, 0.55f);
  for (const Lights& lights : {default_lights(), runtime_lights()}) {
    const float* h = lights.highlight;
    for (int i = 0; i < 400000; ++i) {
      float n[3] = {g(rng), g(rng), g(rng)};
      if (i % 2) {
        // n = x h + y w with w a unit vector perpendicular to h.
        float w[3] = {n[1] * h[2] - n[2] * h[1], n[2] * h[0] - n[0] * h[2], n[0] * h[1] - n[1] * h[0]};
        vec3_normalize(w);
        const float x = near_cut(rng), y = std::sqrt(1.0f - x * x);
        for (int k = 0; k < 3; ++k) n[k] = x * h[k] + y * w[k];
      }
      vec3_normalize(n);
      uint8_t rg = 0, b = 0, want_rg = 0, want_b = 0;
      detail::shade(n, lights, &rg, &b);
      reference::shade(n, lights, &want_rg, &want_b);
      ASSERT_EQ(rg, want_rg) << n[0] << " " << n[1] << " " << n[2];
      ASSERT_EQ(b, want_b) << n[0] << " " << n[1] << " " << n[2];
    }
  }
}

TEST(Raster, OffScreenAndHugeTrianglesMatchToo) {
  // The box is stale on purpose (as for a decimated mesh it would not be): vertices
  // far outside the frame must be clipped, not wrapped or converted.
  Model m = make_model(fixtures::random_soup(16, 500, 1.0f));
  m.mins[0] = m.mins[1] = m.mins[2] = -0.01f;
  m.maxs[0] = m.maxs[1] = m.maxs[2] = 0.01f;
  expect_same_render(m, 128, "stale box");
  m.mins[0] = m.mins[1] = m.mins[2] = -1e-30f;
  m.maxs[0] = m.maxs[1] = m.maxs[2] = 1e-30f;
  expect_same_render(m, 128, "point box");
}

TEST(Raster, FreshFrameBufferIsBackground) {
  Framebuffer fb = fb_create(4, 3);
  ASSERT_EQ(fb.rgba.size(), 48u);
  for (size_t i = 0; i < fb.rgba.size(); i += 4)
    EXPECT_EQ(std::vector<uint8_t>(fb.rgba.begin() + static_cast<long>(i), fb.rgba.begin() + static_cast<long>(i) + 4),
              (std::vector<uint8_t>{245, 245, 245, 255}));
  EXPECT_EQ(fb.depth[0], -3.4028235e38f);
}

TEST(Raster, EdgeOnAndNonFiniteTrianglesDrawNothing) {
  // Collinear points have no screen area (below 0.01) and draw nothing.
  Tris cases[] = {
      {tri({0, 0, 0}, {1, 1, 1}, {2, 2, 2})},
      {tri({NAN, 0, 0}, {1, 0, 0}, {0, 1, 0}), tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0})},
      {tri({0, 0, 0}, {INFINITY, 0, 0}, {0, 1, 0})},
  };
  Model collinear = make_model(cases[0]);
  Framebuffer fb = fb_create(64, 64);
  render_thumbnail(collinear, fb);
  EXPECT_EQ(fb.rgba, fb_create(64, 64).rgba);

  // A NaN triangle next to a finite one: only the finite one is drawn.
  Model mixed = make_model(cases[1]);
  Model finite_only = make_model({cases[1][1]});
  Framebuffer a = fb_create(64, 64), b = fb_create(64, 64);
  render_thumbnail(mixed, a);
  render_thumbnail(finite_only, b);
  EXPECT_EQ(a.rgba, b.rgba);
  EXPECT_NE(a.rgba, fb_create(64, 64).rgba);

  Model infinite = make_model(cases[2]);
  Framebuffer c = fb_create(64, 64);
  render_thumbnail(infinite, c);
  EXPECT_EQ(c.rgba, fb_create(64, 64).rgba);
}

TEST(Raster, BackFacesShadeLikeFrontFaces) {
  Tris front = fixtures::cube();
  Tris back = front;
  for (Triangle& t : back) std::swap(t.p1, t.p2);
  Framebuffer a = fb_create(64, 64), b = fb_create(64, 64);
  render_thumbnail(make_model(front), a);
  render_thumbnail(make_model(back), b);
  EXPECT_EQ(a.rgba, b.rgba);
}

TEST(Raster, DownscaleAveragesBlocksWithTruncation) {
  // One 2x2 block per channel: 1+2+3+5 = 11 -> 2; 255*4 -> 255; 0,0,0,3 -> 0.
  std::vector<uint8_t> px = {1, 255, 0, 9, 2, 255, 0, 9, 3, 255, 0, 9, 5, 255, 3, 10};
  EXPECT_EQ(downscale_2x(px.data(), 2, 2), (std::vector<uint8_t>{2, 255, 0, 9}));
}

TEST(Raster, RuntimeLightsAreTheListedOnesToAFewUlps) {
  const Lights& listed = default_lights();
  Lights run = runtime_lights();
  const float* a[] = {listed.key, listed.fill, listed.rim, listed.highlight};
  const float* b[] = {run.key, run.fill, run.rim, run.highlight};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[i][k], b[i][k], 3e-7f);
}

}  // namespace
