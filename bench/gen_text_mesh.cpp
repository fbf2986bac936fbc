// Writes the text-format benchmark meshes: a UV sphere of about the requested number
// of triangles with shared vertices and optional radial noise (deterministic), as 3MF model XML (laid out as slicers
// write it, one element per line) or as Wavefront OBJ, and prints the triangle count.
//   qm_gen_text_mesh 3mf|obj <triangles> <noise> <out>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s 3mf|obj <triangles> <noise> <out>\n", argv[0]);
    return 1;
  }
  const std::string kind = argv[1];
  const long want = std::atol(argv[2]);
  const double amplitude = std::atof(argv[3]);
  FILE* f = std::fopen(argv[4], "wb");
  if (!f || (kind != "3mf" && kind != "obj") || want < 8) {
    std::fprintf(stderr, "cannot write %s\n", argv[4]);
    return 1;
  }
  // rings x segments quads, two triangles each; the poles stay degenerate slivers,
  // which real scans have as well.
  const long n = static_cast<long>(std::sqrt(static_cast<double>(want) / 2.0)) + 1;
  const long rings = n, segs = n;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  const bool xml = kind == "3mf";
  if (xml)
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" xml:lang=\"en-US\" "
               "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n <resources>\n  <object "
               "id=\"1\" name=\"Sphere\" type=\"model\">\n   <mesh>\n    <vertices>\n",
               f);
  else
    std::fputs("# UV sphere\no Sphere\n", f);
  for (long r = 0; r <= rings; ++r) {
    const double theta = M_PI * static_cast<double>(r) / static_cast<double>(rings);
    for (long s = 0; s < segs; ++s) {
      const double phi = 2.0 * M_PI * static_cast<double>(s) / static_cast<double>(segs);
      const double rad = 40.0 * (1.0 + amplitude * noise(rng));
      const double x = rad * std::sin(theta) * std::cos(phi) + 50.0, y = rad * std::sin(theta) * std::sin(phi) + 50.0,
                   z = rad * std::cos(theta) + 40.0;
      if (xml)
        std::fprintf(f, "     <vertex x=\"%.6f\" y=\"%.6f\" z=\"%.6f\" />\n", x, y, z);
      else
        std::fprintf(f, "v %.6f %.6f %.6f\n", x, y, z);
    }
  }
  if (xml) std::fputs("    </vertices>\n    <triangles>\n", f);
  for (long r = 0; r < rings; ++r) {
    for (long s = 0; s < segs; ++s) {
      const long a = r * segs + s, b = r * segs + (s + 1) % segs, c = a + segs, d = b + segs;
      if (xml)
        std::fprintf(f,
                     "     <triangle v1=\"%ld\" v2=\"%ld\" v3=\"%ld\" />\n     <triangle v1=\"%ld\" v2=\"%ld\" "
                     "v3=\"%ld\" />\n",
                     a, c, d, a, d, b);
      else
        std::fprintf(f, "f %ld %ld %ld\nf %ld %ld %ld\n", a + 1, c + 1, d + 1, a + 1, d + 1, b + 1);
    }
  }
  if (xml)
    std::fputs("    </triangles>\n   </mesh>\n  </object>\n </resources>\n <build>\n  <item objectid=\"1\" "
               "transform=\"1 0 0 0 1 0 0 0 1 0 0 0\" printable=\"1\" />\n </build>\n</model>\n",
               f);
  if (std::fclose(f) != 0) return 1;
  std::printf("%ld\n", 2 * rings * segs);
  return 0;
}
