// Binary STL reader and everything after it.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::MemFile file(data, size);
  render::Model m;
  if (!render::model_init(m)) return 0;
  if (render::parse_stl_binary(file.path(), &m) == 0) {
    // Only complete records count, however large the count field is.
    if (m.count > 0 && static_cast<size_t>(m.count) > (size - 84) / 50) std::abort();
    fuzzing::exercise_model(m);
  }
  return 0;
}
