// Parse mode: the binary mesh stream of every triangle the build places.
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include "renderers/pipeline.hpp"
#include "renderers/threemf/thumb3mf.hpp"

namespace render::thumb3mf {

// Turns a 3MF model XML on standard input into a binary triangle stream on standard output, with
// messages and timings kept off that stream. The whole input is held in one NUL-terminated buffer,
// parsed into a model plus one summary per placed object, and freed before writing starts. The
// writer then walks the summaries, each naming a run of triangles in the shared model array.
// Status 2 stands for input, memory, size or output failures, 3 for input without a usable mesh.
static_assert(std::endian::native == std::endian::little, "the mesh stream is written in host order");

// A write may take only part of the data, so the loop advances by what was accepted; an
// interrupted call is simply repeated.
bool out(const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(1, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

Input::~Input() { release(); }

void Input::release() {
  std::free(data);
  data = nullptr;
  length = 0;
}

bool read_stdin_all(Input& in) {
  in.release();
  std::size_t room = 16777216;
  // A redirected file tells its size: one buffer of the right size, no doublings.
  struct stat st{};
  if (::fstat(0, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(0, 0, SEEK_CUR);
    // Only the bytes after the current offset count. The two extra hold the final NUL and keep the
    // growth test false at the end: 100 bytes give room 102, and 100 + 1 < 102, so the last read
    // returns 0 without a doubling.
    if (at >= 0 && st.st_size >= at) room = static_cast<std::size_t>(st.st_size - at) + 2;
  }
  in.data = static_cast<char*>(std::malloc(room));
  if (!in.data) return false;
  for (;;) {
    // Growing here keeps the read request at one byte or more; a request for zero bytes would
    // return 0 and look like the end of input.
    if (in.length + 1 >= room) {
      char* grown = static_cast<char*>(std::realloc(in.data, room * 2));
      if (!grown) {
        in.release();
        return false;
      }
      in.data = grown;
      room *= 2;
    }
    const ssize_t n = ::read(0, in.data + in.length, room - 1 - in.length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.length += static_cast<std::size_t>(n);
  }
  in.data[in.length] = '\0';
  return true;
}

int load_model_from_stdin(Model& model, std::vector<ObjectSummary>& summaries, int& objects, double& t_read) {
  Input in;
  if (!read_stdin_all(in)) {
    print_error("ERROR: malloc/read failed\n");
    return 2;
  }
  t_read = get_time_ms();
  if (looks_like_zip(reinterpret_cast<const unsigned char*>(in.data), in.length)) {
    print_error("ERROR: ZIP input requires zlib (compile with -DUSE_ZLIB and link -lz)\n");
    return 3;
  }
  objects = parse_3mf_xml_to_model(in.data, in.length, &model, &summaries);
  in.release();
  // Tested before the empty-model case, because a refused model can also hold zero triangles and
  // would otherwise end with status 3.
  if (objects == kParse3mfTooLarge) {
    print_error("ERROR: malloc/read failed\n");
    return 2;
  }
  if (objects <= 0 || model.count == 0) {
    print_error("ERROR: No mesh data in 3MF XML\n");
    return 3;
  }
  return 0;
}

namespace {

// Collects output in 1 MB pieces so the stream never exists twice in memory.
class StreamWriter {
 public:
  StreamWriter() { buf_.reserve(kChunk); }
  void put(const void* data, std::size_t len) {
    if (buf_.size() + len > kChunk) flush();
    buf_.append(static_cast<const char*>(data), len);
  }
  void put_u32(uint32_t v) { put(&v, 4); }
  bool flush() {
    // After a failed write ok_ stays false: later pieces are dropped, the buffer still empties,
    // and the last flush reports the failure.
    if (!buf_.empty() && ok_) ok_ = out(buf_.data(), buf_.size());
    buf_.clear();
    return ok_;
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  std::string buf_;
  bool ok_ = true;
};

}  // namespace

bool write_mesh_stream(const Model& model, const std::vector<ObjectSummary>& summaries) {
  StreamWriter w;
  w.put_u32(static_cast<uint32_t>(summaries.size()));
  for (const ObjectSummary& s : summaries) {
    int64_t n = s.triangle_count;
    // Keeps the run inside the model's array, so the counts written match the data that follows.
    if (n > int64_t{model.count} - s.first_triangle) n = int64_t{model.count} - s.first_triangle;
    if (n < 0) n = 0;
    w.put_u32(static_cast<uint32_t>(s.name.size()));
    w.put(s.name.data(), s.name.size());
    w.put_u32(static_cast<uint32_t>(3 * n));
    for (int64_t i = 0; i < n; ++i) w.put(model.items[s.first_triangle + i].p0, 36);  // p0, p1, p2 in a row
    w.put_u32(static_cast<uint32_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      // Vertices are not shared and indices restart at 0 for each object: two triangles give 6
      // vertices and indices 0 1 2, 3 4 5.
      const uint32_t idx[3] = {static_cast<uint32_t>(3 * i), static_cast<uint32_t>(3 * i + 1),
                               static_cast<uint32_t>(3 * i + 2)};
      w.put(idx, sizeof idx);
    }
  }
  return w.flush();
}

int parse_3mf_from_stdin() {
  const double t0 = get_time_ms();
  // Must precede loading: with sampling off the stride stays 1 and the triangle budget never stops
  // the build.
  g_use_sampling = 0;
  // Never released: the program ends right after.
  Model& model = *new Model;
  std::vector<ObjectSummary>& summaries = *new std::vector<ObjectSummary>;
  int n = 0;
  double t1 = t0;
  if (int status = load_model_from_stdin(model, summaries, n, t1)) return status;
  const double t2 = get_time_ms();
  const int tris = model.count;
  if (!write_mesh_stream(model, summaries)) {
    print_error("ERROR: Cannot write binary mesh to stdout\n");
    return 2;
  }
  const double t3 = get_time_ms();
  print_error(strprintf("3MF-parse: %d objects, %d tris, read=%.0fms parse=%.0fms write=%.0fms total=%.0fms\n", n,
                        tris, t1 - t0, t2 - t1, t3 - t2, t3 - t0));
  return 0;
}

}  // namespace render::thumb3mf
