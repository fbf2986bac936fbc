#pragma once
// 3MF model XML reader: a substring scanner, not an XML parser. It finds a few fixed
// tag and attribute names, reads numbers straight from the text and ignores
// namespaces, entities and comments. Element names with a prefix ("m:object") are not
// recognised, and "<object" must be followed by a space or ">".
//
// Input contract: the buffer holds `length` bytes followed by one NUL byte, so that
// every consumer of an attribute value (which reads "as far as its own syntax goes")
// stops at the end of the input at the latest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "renderers/model.hpp"

namespace render {

// Twelve values in the order of the 3MF transform attribute: m00 m01 m02 m10 m11 m12
// m20 m21 m22 m30 m31 m32. Points are row vectors: p' = p * M3x3 + (m30, m31, m32).
struct Mat3mf {
  float m[12];
};
Mat3mf mat3mf_identity();
void mat3mf_apply(const Mat3mf& t, const float in[3], float out[3]);
// The component transform `c` followed by the parent transform `p`.
Mat3mf mat3mf_combine(const Mat3mf& c, const Mat3mf& p);

inline constexpr int kMax3mfObjects = 128;
inline constexpr int kMax3mfComponents = 32;
inline constexpr int kMax3mfDepth = 10;
inline constexpr std::size_t kMax3mfName = 255;

struct Component3mf {
  int32_t objectid = 0;
  Mat3mf transform{};
  int32_t has_transform = 0;
  int resolved = -1;  // index of the referenced retained object, -1 when none
};

struct Object3mf {
  int32_t id = 0;
  std::string name;
  int32_t is_non_model = 0;
  int32_t has_mesh = 0;
  std::vector<float> vertices;      // x, y, z per vertex
  std::vector<uint32_t> triangles;  // three vertex indices per triangle
  int32_t has_components = 0;
  std::vector<Component3mf> components;  // at most kMax3mfComponents
  int32_t vertex_count() const { return static_cast<int32_t>(vertices.size() / 3); }
  int32_t triangle_count() const { return static_cast<int32_t>(triangles.size() / 3); }
};

struct ObjectSummary {
  std::string name;
  int32_t first_triangle = 0;
  int32_t triangle_count = 0;
  int32_t vertex_count = 0;
};

// Pointers to the first character of each recognised attribute value, null when
// absent. Values are neither copied nor terminated.
struct XmlAttrs {
  const char* x = nullptr;
  const char* y = nullptr;
  const char* z = nullptr;
  const char* v1 = nullptr;
  const char* v2 = nullptr;
  const char* v3 = nullptr;
  const char* id = nullptr;
  const char* name = nullptr;
  const char* objectid = nullptr;
  const char* transform = nullptr;
  const char* type = nullptr;
};

// Program-wide settings, set before parsing. With sampling on, each object is thinned
// by a stride and the merged model stops at the budget; off, every triangle is taken.
extern int32_t g_use_sampling;
extern int32_t g_max_tris_budget;
// Hard ceiling on instancing work (triangles examined plus component instances), the
// same figure as the STL reader's count limit. Components nest 10 deep with 32 per
// object, so without it a small document could ask for 10^15 instances.
extern int64_t g_max_instanced_tris;

// 1 when the bytes are a ZIP archive (local, central-end or spanning signature).
int looks_like_zip(const unsigned char* bytes, std::size_t length);

// Decimal number at the start of the text, accumulated in single precision; no white
// space skipped, no digits gives 0. The text must end in a NUL or a non-number byte.
float fast_float(const char* text);
// Same, and tells where the number ended.
float fast_float(const char* text, const char** end);

// 1 when twelve numbers were read, 0 when the text ends (NUL or a quote) first.
int mat3mf_parse(const char* text, Mat3mf* out);

// Attributes of one start tag whose region is [start, end).
XmlAttrs scan_attrs(const char* start, const char* end);
// The same for the region from `start` to the first ">" or "<" before `limit` (a tag
// left open ends at the next one, so malformed text is still scanned in one pass).
// Returns where the scan stopped, at or before that region end.
const char* scan_tag_attrs(const char* start, const char* limit, XmlAttrs* out);

// Leading decimal digits (no sign), saturating instead of overflowing.
int32_t leading_int32(const char* text);
uint32_t leading_uint32(const char* text);

// Results of parse_3mf_xml_to_model beside a summary count.
inline constexpr int kParse3mfNoMesh = 0;
inline constexpr int kParse3mfTooLarge = -1;  // instancing cap hit or memory exhausted

// Fills `model` (made fresh) with every triangle the build places, transformed, and
// `summaries` with one entry per instantiated item (or per object in the fallback).
// Returns the summary count, 0 when no mesh was found, or kParse3mfTooLarge. The
// model's vertex_count becomes the sum of the summaries' vertex_count. Warnings go to
// stderr, each distinct line once.
int parse_3mf_xml_to_model(const char* xml, std::size_t length, Model* model,
                           std::vector<ObjectSummary>* summaries);

}  // namespace render
