// STL detection, the ASCII reader and everything after it.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::MemFile file(data, size);
  (void)render::is_binary_stl(file.path());
  render::Model m;
  if (!render::model_init(m)) return 0;
  if (render::parse_stl_ascii(file.path(), &m) == 0) fuzzing::exercise_model(m);
  return 0;
}
