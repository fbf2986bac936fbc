// Render mode: the main thumbnail, optional per-object thumbnails and the JSON line.
#include <new>

#include "core/util/utf8.hpp"
#include "renderers/analysis.hpp"
#include "renderers/orient.hpp"
#include "renderers/pipeline.hpp"
#include "renderers/raster.hpp"
#include "renderers/threemf/thumb3mf.hpp"

namespace render::thumb3mf {

namespace {

// The thumbnail clean-up removes the companions _obj0 to _obj49; more would be left
// behind for ever.
constexpr int kMaxPerObjectImages = 50;
constexpr std::size_t kMaxPathBytes = 1023;

// Copies one object's triangles out of the merged model into a model of its own, because turning
// and thinning work in place and would otherwise spoil the ranges of the later objects and the
// main image.
void render_object(const Model& merged, const ObjectSummary& s, const std::string& path, int size, int max_tris) {
  Model part;
  if (!model_init(part)) return;
  // The sum is taken in 64 bits so that it cannot overflow, and the loop also stops at
  // merged.count. With first_triangle 10, triangle_count 5 and 12 merged triangles, only 10 and 11
  // are copied.
  const int64_t end = int64_t{s.first_triangle} + s.triangle_count;
  for (int64_t i = s.first_triangle; i < end && i < merged.count; ++i) {
    // When the part cannot grow, the triangles copied so far are still rendered.
    if (!model_push(part, merged.items[i])) break;
  }
  auto_orient_model(part);
  decimate_inplace(part.items, &part.count, max_tris);
  thumbnail_sequence(part, size, path);  // a failing extra image is not reported
}

int render_per_object(const Model& merged, const std::vector<ObjectSummary>& summaries, const std::string& prefix,
                      int size, int max_tris) {
  int made = 0;
  const int n = static_cast<int>(summaries.size());
  // The limit applies to the index, not to the images made, and the index also names the file.
  // Triangle counts of 12, 0 and 8 give _obj0 and _obj2, and the result is 2.
  for (int i = 0; i < n && i < kMaxPerObjectImages; ++i) {
    if (summaries[i].triangle_count == 0) continue;
    const std::string path = strprintf("%s_obj%d.png", prefix.c_str(), i);
    // A name cut at the limit would be some other file: skip it instead.
    if (path.size() > kMaxPathBytes) continue;
    render_object(merged, summaries[i], path, size, max_tris);
    // Counts attempts: render_object returns nothing, so a failed image is included.
    ++made;
  }
  return made;
}

}  // namespace

// The triangle count is passed separately because oriented.count has already been reduced by
// decimation when the caller gets here. The box is taken from the model as it stands after
// turning.
std::string render_json(const Model& oriented, int32_t triangles_read, const std::vector<ObjectSummary>& summaries,
                        uint64_t voxel_grid) {
  std::string json = strprintf("{\"triangle_count\":%d,\"vertex_count\":%d,\"object_count\":%d,", triangles_read,
                               oriented.vertex_count, static_cast<int>(summaries.size()));
  json_box(json, oriented);
  json += ",\"objects\":[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i) json += ',';
    json += "{\"name\":";
    // Names are raw bytes from the document, possibly cut inside a character.
    json_string(json, core::utf8::decode_replace(summaries[i].name));
    json += strprintf(",\"triangle_count\":%d,\"vertex_count\":%d}", summaries[i].triangle_count,
                      summaries[i].vertex_count);
  }
  json += strprintf("],\"voxel_grid\":%lu}\n", static_cast<unsigned long>(voxel_grid));
  return json;
}

int render_3mf_from_stdin(const std::string& output, int size, int max_tris, const std::string* prefix) {
  const double t0 = get_time_ms();
  g_use_sampling = 1;
  // The reader takes its sampling settings from these globals, so both must be set before
  // load_model_from_stdin. The floor of 1000 applies to the reading budget only; decimation below
  // still gets max_tris as passed.
  g_max_tris_budget = max_tris > 1000 ? max_tris : 1000;
  // Never released: the program ends right after.
  Model& model = *new Model;
  std::vector<ObjectSummary>& summaries = *new std::vector<ObjectSummary>;
  int n = 0;
  double t1 = t0;
  if (int status = load_model_from_stdin(model, summaries, n, t1)) return status;
  const double t2 = get_time_ms();
  int per_object = 0;
  // This has to come before the merged model is turned and thinned, since each first_triangle is
  // an index into the model as loaded.
  if (prefix && summaries.size() > 1) per_object = render_per_object(model, summaries, *prefix, size, max_tris);
  const double t3 = get_time_ms();

  // The voxel grid and the triangle count describe the model as read, so both are taken before the
  // next two calls change it.
  const uint64_t voxels = compute_voxel_grid(&model);
  const int32_t tris_read = model.count;
  auto_orient_model(model);
  decimate_inplace(model.items, &model.count, max_tris);
  const int png = thumbnail_sequence(model, size, output);
  const double t4 = get_time_ms();

  // The JSON line is printed even when the thumbnail failed; only the exit status at the end tells
  // the caller about the image.
  if (!print_stdout(render_json(model, tris_read, summaries, voxels))) {
    print_error(kStdoutFailed);
    return 2;
  }
  print_error(strprintf("3MF-render: %d obj, %d tris (dec %d), %dx%d, read=%.0fms parse=%.0fms perobj=%d(%.0fms) "
                        "render=%.0fms total=%.0fms\n",
                        n, tris_read, model.count, size, size, t1 - t0, t2 - t1, per_object, t3 - t2, t4 - t3,
                        t4 - t0));
  return png != 0 ? 2 : 0;
}

}  // namespace render::thumb3mf
