#pragma once
// Builders for small 3MF model documents.
#include <string>
#include <vector>

namespace qmtest {

struct V3 {
  float x, y, z;
};

inline std::string fmt_float(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

// <mesh> with the given vertices and index triples.
inline std::string mesh_xml(const std::vector<V3>& verts, const std::vector<std::vector<int>>& tris) {
  std::string s = "<mesh><vertices>";
  for (const V3& v : verts)
    s += "<vertex x=\"" + fmt_float(v.x) + "\" y=\"" + fmt_float(v.y) + "\" z=\"" + fmt_float(v.z) + "\"/>";
  s += "</vertices><triangles>";
  for (const auto& t : tris)
    s += "<triangle v1=\"" + std::to_string(t[0]) + "\" v2=\"" + std::to_string(t[1]) + "\" v3=\"" +
         std::to_string(t[2]) + "\"/>";
  return s + "</triangles></mesh>";
}

// A unit right triangle in the z = 0 plane, moved by (dx, 0, 0).
inline std::string triangle_mesh(float dx = 0) {
  return mesh_xml({{dx, 0, 0}, {dx + 1, 0, 0}, {dx, 1, 0}}, {{0, 1, 2}});
}

// A tetrahedron-ish strip of n triangles (a fan around the origin in z = 0..1).
inline std::string fan_mesh(int n) {
  std::vector<V3> v{{0, 0, 0}};
  std::vector<std::vector<int>> t;
  for (int i = 0; i <= n; ++i) v.push_back({static_cast<float>(i), 1.0f, static_cast<float>(i % 3)});
  for (int i = 0; i < n; ++i) t.push_back({0, i + 1, i + 2});
  return mesh_xml(v, t);
}

inline std::string object_xml(const std::string& attrs, const std::string& content) {
  return "<object " + attrs + ">" + content + "</object>";
}

inline std::string model_xml(const std::string& objects, const std::string& build) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\">\n<resources>" + objects +
         "</resources>\n" + build + "\n</model>\n";
}

inline std::string build_xml(const std::string& items) { return "<build>" + items + "</build>"; }

}  // namespace qmtest
