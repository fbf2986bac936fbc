// OBJ reader on arbitrary bytes, through a private temporary file (the reader takes a
// path, as the program does), in one pass and in parts on several workers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "renderers/obj/obj_reader.hpp"

namespace {
const std::string& temp_path() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/fuzz_obj_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = temp_path();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  render::Model model;
  const int result = render::parse_obj(path.c_str(), model, 1);
  // Read in small parts by three workers: the same result, triangles and box.
  render::Model parts;
  if (render::parse_obj(path.c_str(), parts, 3, 1 + static_cast<int64_t>(size % 97)) != result) __builtin_trap();
  if (result != 0) return 0;
  if (model.count < 0 || model.vertex_count < 0) __builtin_trap();
  if (parts.count != model.count || parts.vertex_count != model.vertex_count ||
      std::memcmp(parts.mins, model.mins, sizeof model.mins) != 0 ||
      std::memcmp(parts.maxs, model.maxs, sizeof model.maxs) != 0 ||
      (model.count > 0 &&
       std::memcmp(parts.items, model.items, sizeof(render::Triangle) * static_cast<size_t>(model.count)) != 0))
    __builtin_trap();
  return 0;
}
