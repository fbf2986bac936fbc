// The raw triangle stream of --stdin mode and everything after it.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;
  render::Model m;
  int rc = render::read_triangle_stream(in, &m);
  std::fclose(in);
  if (rc == 0) {
    if (static_cast<size_t>(m.count) > (size - 4) / 36) std::abort();
    fuzzing::exercise_model(m);
  }
  return 0;
}
