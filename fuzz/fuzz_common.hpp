#pragma once
// Shared by the fuzz targets: hand the input to a reader through a memory file,
// then run every later stage on whatever it read, so that hostile coordinates
// (NaN, infinities, huge values) reach analysis, orientation and rasterising too.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/util/utf8.hpp"
#include "renderers/render.hpp"

namespace fuzzing {

// A memory file holding the bytes, reachable by path. Closed on destruction.
class MemFile {
 public:
  MemFile(const uint8_t* data, size_t size) {
    fd_ = memfd_create("fuzz", 0);
    if (fd_ < 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { close(fd_); }
  const char* path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

// Every line must be JSON that a strict parser accepts (when it is UTF-8 at all).
inline void check_json_line(const std::string& line) {
  if (line.empty() || line.back() != '\n') std::abort();
  if (!core::utf8::is_valid(line)) return;  // a strict JSON parser refuses other bytes
  if (!nlohmann::json::accept(line.substr(0, line.size() - 1))) std::abort();
}

inline void exercise_model(render::Model& m) {
  if (m.count < 0 || m.count > m.capacity) std::abort();
  check_json_line(render::stl_info_line(m));
  render::auto_orient_model(m);
  render::decimate_inplace(m.items, &m.count, 2000);
  render::Framebuffer fb = render::fb_create(64, 64);
  render::render_thumbnail(m, fb);
  std::vector<uint8_t> small = render::downscale_2x(fb.rgba.data(), fb.width, fb.height);
  for (size_t i = 3; i < small.size(); i += 4)
    if (small[i] != 255) std::abort();
}

}  // namespace fuzzing
