#pragma once
// The software rasteriser: one fixed camera (45 degree turn, 35 degree tilt),
// three lights plus ambient and a highlight, a depth buffer, drawn at twice the
// thumbnail size and halved by averaging 2 x 2 blocks.
#include <cstdint>
#include <string>
#include <vector>

#include "renderers/memory.hpp"
#include "renderers/model.hpp"

namespace render {

struct Framebuffer {
  std::vector<uint8_t, FillAllocator<uint8_t>> rgba;  // 4 bytes per pixel, rows from the top
  std::vector<float, FillAllocator<float>> depth;     // larger is nearer to the viewer
  int32_t width = 0;
  int32_t height = 0;
};

// View-space light directions (x right, y up, z towards the viewer).
struct Lights {
  float key[3];
  float fill[3];
  float rim[3];
  float highlight[3];
};
// The directions as constants, already normalised.
const Lights& default_lights();
// The same directions normalised at run time with vec3_normalize, which may differ
// from the constants in the last binary digits (the OBJ renderer draws with these).
Lights runtime_lights();

inline constexpr uint8_t kBackground[4] = {245, 245, 245, 255};

// Both arrays filled with the background colour and the empty depth. Throws
// std::bad_alloc when they cannot be obtained.
Framebuffer fb_create(int32_t width, int32_t height);

// Draws triangles 0 .. count-1 in order, centred and scaled by the model's box
// (square frame buffers only). Triangles with a non-finite screen position or
// depth are skipped. Changes only red, green, blue and depth. On `workers` threads
// (0: workers_for(count)) the frame is drawn in bands of rows, each with the
// triangles in model order, with the same result.
void render_thumbnail(const Model& m, Framebuffer& fb, const Lights& lights = default_lights(), int workers = 0);

// Averages 2 x 2 blocks per channel (integer division); (width/2) x (height/2)
// pixels. Throws std::bad_alloc.
std::vector<uint8_t> downscale_2x(const uint8_t* rgba, int32_t width, int32_t height);

// The thumbnail sequence: frame buffer of 2S x 2S, render, halve, write_png to
// `path`. Returns write_png's result (-1 also when memory runs out). When
// `rendered_ms` is given it receives get_time_ms() right after rendering.
int thumbnail_sequence(const Model& m, int size, const std::string& path, double* rendered_ms = nullptr,
                       const Lights& lights = default_lights());

namespace detail {
// Shading of one view-space facet normal (already unit or tiny, facing the viewer):
// red = green, blue.
void shade(const float n[3], const Lights& lights, uint8_t* rg, uint8_t* b);
}  // namespace detail

}  // namespace render
