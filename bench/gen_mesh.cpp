// Writes the benchmark meshes as binary STL: a tessellated sphere or torus of about
// the requested number of triangles, in scan order, with optional radial noise
// (deterministic), so orientation meets as many clusters as a real scan. Also
// writes the bundled samples: "bracket" is an L-shaped bracket of 20 triangles
// (the triangle count is ignored); a fifth argument "ascii" writes ASCII STL.
//   qm_gen_mesh sphere|torus|bracket <triangles> <noise> <out.stl> [ascii]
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

void grid_mesh(const std::string& kind, double want, float noise, std::vector<unsigned char>& body) {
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
  // The torus closes in both directions, the sphere around its axis.
  auto at = [&](int i, int j) {
    if (kind == "torus") i %= rows;
    return grid[static_cast<size_t>(i) * static_cast<size_t>(cols) + static_cast<size_t>(j % cols)];
  };
  body.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols) * 100);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      put_tri(body, at(i, j), at(i + 1, j), at(i + 1, j + 1));
      put_tri(body, at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
}

// An L profile in x/z (40 x 30, 5 thick) extruded 20 along y, closed, wound outwards.
void bracket(std::vector<unsigned char>& body) {
  const float P[6][2] = {{0, 0}, {40, 0}, {40, 5}, {5, 5}, {5, 30}, {0, 30}};
  auto at = [&](int i, float y) { return V3{P[i % 6][0], y, P[i % 6][1]}; };
  for (int i = 1; i < 5; ++i) {  // caps: a fan from the corner sees every vertex
    put_tri(body, at(0, 0), at(i, 0), at(i + 1, 0));
    put_tri(body, at(0, 20), at(i + 1, 20), at(i, 20));
  }
  for (int i = 0; i < 6; ++i) {
    put_tri(body, at(i, 0), at(i + 1, 20), at(i + 1, 0));
    put_tri(body, at(i, 0), at(i, 20), at(i + 1, 20));
  }
}

bool write_ascii(const char* path, const std::vector<unsigned char>& body) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  std::fprintf(f, "solid quillmesh_sample\n");
  for (size_t at = 0; at + 50 <= body.size(); at += 50) {
    float r[12];
    std::memcpy(r, body.data() + at, 48);
    std::fprintf(f, "  facet normal %g %g %g\n    outer loop\n", r[0], r[1], r[2]);
    for (int v = 1; v < 4; ++v) std::fprintf(f, "      vertex %g %g %g\n", r[3 * v], r[3 * v + 1], r[3 * v + 2]);
    std::fprintf(f, "    endloop\n  endfacet\n");
  }
  std::fprintf(f, "endsolid quillmesh_sample\n");
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "ascii") == 0)) {
    std::fprintf(stderr, "usage: %s sphere|torus|bracket <triangles> <noise> <out.stl> [ascii]\n", argv[0]);
    return 1;
  }
  const std::string kind = argv[1];
  const double want = std::atof(argv[2]);
  const float noise = static_cast<float>(std::atof(argv[3]));
  std::vector<unsigned char> body;
  if (kind == "bracket") {
    bracket(body);
  } else {
    grid_mesh(kind, want, noise, body);
  }
  if (argc == 6) return write_ascii(argv[4], body) ? 0 : 2;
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
