// 3MF model XML reader on arbitrary bytes. The first byte picks the mode: parse mode
// (every triangle) or render mode with a small budget. The instancing ceiling is
// lowered so that runaway instancing shows up as the refusal, not as memory.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderers/threemf/threemf_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  render::g_use_sampling = data[0] & 1;
  render::g_max_tris_budget = 1000 + (data[0] >> 1) * 100;
  render::g_max_instanced_tris = 50000;
  std::vector<char> buf(data + 1, data + size);
  buf.push_back('\0');
  render::Model model;
  std::vector<render::ObjectSummary> summaries;
  const int n = render::parse_3mf_xml_to_model(buf.data(), size - 1, &model, &summaries);
  if (n > 0) {
    int64_t total = 0;
    for (const auto& s : summaries) {
      if (s.first_triangle < 0 || s.triangle_count < 0 ||
          int64_t{s.first_triangle} + s.triangle_count > model.count)
        __builtin_trap();
      total += s.triangle_count;
    }
    if (total != model.count || int64_t{model.vertex_count} != 3 * total) __builtin_trap();
    if (render::g_use_sampling && model.count > render::g_max_tris_budget) __builtin_trap();
  }
  render::Mat3mf m;
  render::mat3mf_parse(buf.data(), &m);
  render::fast_float(buf.data());
  return 0;
}
