// Writes the benchmark meshes as binary STL: a tessellated sphere or torus of about
// the requested number of triangles, in scan order, with optional radial noise
// (deterministic), so orientation meets as many clusters as a real scan.
//   qm_gen_mesh sphere|torus <triangles> <noise> <out.stl>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct V3 {
  float x, y, z;
};

V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

void put_tri(std::vector<unsigned char>& out, V3 a, V3 b, V3 c) {
  V3 n = cross(sub(b, a), sub(c, a));
  float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  if (len > 0) n = {n.x / len, n.y / len, n.z / len};
  float rec[12] = {n.x, n.y, n.z, a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z};
  size_t at = out.size();
  out.resize(at + 50, 0);
  std::memcpy(out.data() + at, rec, 48);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s sphere|torus <triangles> <noise> <out.stl>\n", argv[0]);
    return 1;
  }
  const std::string kind = argv[1];
  const double want = std::atof(argv[2]);
  const float noise = static_cast<float>(std::atof(argv[3]));
  // rows x cols quads, two triangles each, cols = 2 rows.
  const int rows = static_cast<int>(std::sqrt(want / 4.0));
  const int cols = 2 * rows;
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> jitter(-noise, noise);
  // Grid of vertices with noise, so shared vertices stay shared (a closed mesh).
  std::vector<V3> grid(static_cast<size_t>(rows + 1) * static_cast<size_t>(cols));
  for (int i = 0; i <= rows; ++i)
    for (int j = 0; j < cols; ++j) {
      double u = 2.0 * M_PI * j / cols;
      V3 p;
      if (kind == "torus") {
        double v = 2.0 * M_PI * i / rows;
        double r = 10.0 + jitter(rng);
        p = {static_cast<float>((40.0 + r * std::cos(v)) * std::cos(u)),
             static_cast<float>((40.0 + r * std::cos(v)) * std::sin(u)), static_cast<float>(r * std::sin(v))};
      } else {
        double v = M_PI * i / rows;
        double r = 50.0 + ((i == 0 || i == rows) ? 0.0f : jitter(rng));
        p = {static_cast<float>(r * std::sin(v) * std::cos(u)), static_cast<float>(r * std::sin(v) * std::sin(u)),
             static_cast<float>(r * std::cos(v))};
      }
      grid[static_cast<size_t>(i) * static_cast<size_t>(cols) + static_cast<size_t>(j)] = p;
    }
  auto at = [&](int i, int j) { return grid[static_cast<size_t>(i) * static_cast<size_t>(cols) + static_cast<size_t>(j % cols)]; };
  std::vector<unsigned char> body;
  body.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols) * 100);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      put_tri(body, at(i, j), at(i + 1, j), at(i + 1, j + 1));
      put_tri(body, at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
  FILE* f = std::fopen(argv[4], "wb");
  if (f == nullptr) return 2;
  unsigned char head[84] = {0};
  std::memcpy(head, "quillmesh benchmark mesh", 24);
  uint32_t count = static_cast<uint32_t>(body.size() / 50);
  std::memcpy(head + 80, &count, 4);
  bool ok = std::fwrite(head, 1, 84, f) == 84 && std::fwrite(body.data(), 1, body.size(), f) == body.size();
  ok = std::fclose(f) == 0 && ok;
  std::printf("%u\n", count);
  return ok ? 0 : 2;
}
