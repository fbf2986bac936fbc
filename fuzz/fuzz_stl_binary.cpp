// Binary STL reader and everything after it.
#include <cstring>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::MemFile file(data, size);
  render::Model m;
  if (!render::model_init(m)) return 0;
  if (render::parse_stl_binary(file.path(), &m) == 0) {
    // Only complete records count, however large the count field is.
    if (m.count > 0 && static_cast<size_t>(m.count) > (size - 84) / 50) std::abort();
    // Read by several workers, each its own range of records: the same model.
    render::Model ranged;
    if (!render::model_init(ranged) || render::parse_stl_binary(file.path(), &ranged, 3) != 0) std::abort();
    if (ranged.count != m.count || std::memcmp(ranged.mins, m.mins, sizeof m.mins) != 0 ||
        std::memcmp(ranged.maxs, m.maxs, sizeof m.maxs) != 0 ||
        (m.count > 0 && std::memcmp(ranged.items, m.items, sizeof(render::Triangle) * static_cast<size_t>(m.count)) != 0))
      std::abort();
    fuzzing::exercise_model(m);
  }
  return 0;
}
