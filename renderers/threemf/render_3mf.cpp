// Render mode: the main thumbnail, optional per-object thumbnails and the JSON line.
#include <cmath>
#include <cstdio>
#include <new>

#include "core/util/utf8.hpp"
#include "renderers/analysis.hpp"
#include "renderers/orient.hpp"
#include "renderers/raster.hpp"
#include "renderers/threemf/thumb3mf.hpp"

namespace render::thumb3mf {

namespace {

// The thumbnail clean-up removes the companions _obj0 to _obj49; more would be left
// behind for ever.
constexpr int kMaxPerObjectImages = 50;
constexpr std::size_t kMaxPathBytes = 1023;

void append_triplet(std::string& s, const char* key, const float v[3]) {
  s += '"';
  s += key;
  s += "\":[";
  for (int a = 0; a < 3; ++a) {
    if (a) s += ',';
    append_fixed4(s, v[a]);
  }
  s += ']';
}

void append_int(std::string& s, long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", v);
  s += buf;
}

// Renders summary `s` on its own; false when no image was attempted.
bool render_object(const Model& merged, const ObjectSummary& s, const std::string& path, int size,
                   int max_tris) {
  Model part;
  if (!model_init(part)) return false;
  for (int64_t i = s.first_triangle; i < int64_t{s.first_triangle} + s.triangle_count && i < merged.count; ++i) {
    if (!model_push(part, merged.items[i])) break;
  }
  auto_orient_model(part);
  decimate_inplace(part.items, &part.count, max_tris);
  thumbnail_sequence(part, size, path);  // a failing extra image is not reported
  return true;
}

int render_per_object(const Model& merged, const std::vector<ObjectSummary>& summaries, const std::string& prefix,
                      int size, int max_tris) {
  int made = 0;
  const int n = static_cast<int>(summaries.size());
  for (int i = 0; i < n && i < kMaxPerObjectImages; ++i) {
    if (summaries[i].triangle_count == 0) continue;
    std::string path = prefix + "_obj" + std::to_string(i) + ".png";
    // A name cut at the limit would be some other file: skip it instead.
    if (path.size() > kMaxPathBytes) continue;
    if (render_object(merged, summaries[i], path, size, max_tris)) ++made;
  }
  return made;
}

}  // namespace

void append_fixed4(std::string& s, float v) {
  if (!std::isfinite(v)) {
    s += "null";
    return;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(v));
  s += buf;
}

std::string json_name(std::string_view raw) {
  const std::string name = core::utf8::decode_replace(raw);
  std::string s;
  s.reserve(name.size() + 8);
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': s += "\\t"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      default:
        if (c < 32) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          s += buf;
        } else {
          s += ch;
        }
    }
  }
  return s;
}

int render_3mf_from_stdin(const std::string& output, int size, int max_tris, const std::string* prefix) {
  const double t0 = get_time_ms();
  Input in;
  if (!read_stdin_all(in)) {
    err("ERROR: malloc/read failed\n");
    return 2;
  }
  const double t1 = get_time_ms();
  if (looks_like_zip(reinterpret_cast<const unsigned char*>(in.data), in.length)) {
    err("ERROR: ZIP input requires zlib (compile with -DUSE_ZLIB and link -lz)\n");
    return 3;
  }
  g_use_sampling = 1;
  g_max_tris_budget = max_tris > 1000 ? max_tris : 1000;
  Model model;
  std::vector<ObjectSummary> summaries;
  const int n = parse_3mf_xml_to_model(in.data, in.length, &model, &summaries);
  in.release();
  if (n == kParse3mfTooLarge) {
    err("ERROR: malloc/read failed\n");
    return 2;
  }
  if (n <= 0 || model.count == 0) {
    err("ERROR: No mesh data in 3MF XML\n");
    return 3;
  }
  const double t2 = get_time_ms();
  int per_object = 0;
  if (prefix && summaries.size() > 1) per_object = render_per_object(model, summaries, *prefix, size, max_tris);
  const double t3 = get_time_ms();

  const uint64_t voxels = compute_voxel_grid(&model);
  const int tris_read = model.count;
  auto_orient_model(model);
  decimate_inplace(model.items, &model.count, max_tris);
  const int png = thumbnail_sequence(model, size, output);
  const double t4 = get_time_ms();

  float bbox[3], center[3];
  model_bbox(model, bbox);
  model_center(model, center);
  std::string json = "{\"triangle_count\":";
  append_int(json, tris_read);
  json += ",\"vertex_count\":";
  append_int(json, model.vertex_count);
  json += ",\"object_count\":";
  append_int(json, n);
  json += ',';
  append_triplet(json, "bbox", bbox);
  json += ',';
  append_triplet(json, "center", center);
  json += ',';
  append_triplet(json, "mins", model.mins);
  json += ',';
  append_triplet(json, "maxs", model.maxs);
  json += ",\"objects\":[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i) json += ',';
    json += "{\"name\":\"";
    json += json_name(summaries[i].name);
    json += "\",\"triangle_count\":";
    append_int(json, summaries[i].triangle_count);
    json += ",\"vertex_count\":";
    append_int(json, summaries[i].vertex_count);
    json += '}';
  }
  json += "],\"voxel_grid\":";
  json += std::to_string(voxels);
  json += "}\n";
  out(json.data(), json.size());

  char line[320];
  std::snprintf(line, sizeof line,
                "3MF-render: %d obj, %d tris (dec %d), %dx%d, read=%.0fms parse=%.0fms perobj=%d(%.0fms) "
                "render=%.0fms total=%.0fms\n",
                n, tris_read, model.count, size, size, t1 - t0, t2 - t1, per_object, t3 - t2, t4 - t3, t4 - t0);
  err(line);
  return png != 0 ? 2 : 0;
}

}  // namespace render::thumb3mf
