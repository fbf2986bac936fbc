#include "renderers/stl.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "renderers/parallel.hpp"

namespace render {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File open_read(const char* path, const char* mode) { return File(std::fopen(path, mode)); }

// Size of a regular file; -1 when unknown (a pipe, a device).
int64_t file_size(FILE* f) {
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

uint32_t get_le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// n little-endian floats to `out` (host order); a plain copy on little-endian hosts.
void get_lefs(const unsigned char* p, void* out, int n) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, p, 4 * static_cast<size_t>(n));
  } else {
    for (int i = 0; i < n; ++i) {
      uint32_t bits = get_le32(p + 4 * i);
      std::memcpy(static_cast<unsigned char*>(out) + 4 * i, &bits, 4);
    }
  }
}

// Parses up to three floats; stops at the first that does not parse, leaving it and
// the ones after unchanged.
void parse_floats(const char* s, float out[3]) {
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    float v = std::strtof(s, &end);
    if (end == s) return;
    out[i] = v;
    s = end;
  }
}

}  // namespace

int is_binary_stl(const char* path) {
  File f = open_read(path, "rb");
  if (!f) return 1;
  unsigned char head[84];
  if (std::fread(head, 1, 84, f.get()) < 84) return 1;
  bool solid = std::memcmp(head, "solid", 5) == 0;
  if (solid) {
    char text[1024];
    std::rewind(f.get());
    size_t n = std::fread(text, 1, 1023, f.get());
    text[n] = '\0';
    // A C string: a NUL byte (common in binary headers) ends the search.
    for (size_t i = 0; i < n; ++i)
      if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
    if (std::strstr(text, "facet") != nullptr && std::strstr(text, "normal") != nullptr) return 0;
  }
  int64_t count = get_le32(head + 80);
  int64_t size = -1;
  if (std::fseek(f.get(), 0, SEEK_END) == 0) size = std::ftell(f.get());
  int64_t diff = 84 + 50 * count - size;
  if (size >= 0 && diff >= -2 && diff <= 2) return 1;
  return solid ? 0 : 1;
}

namespace {

constexpr size_t kChunk = 4096;  // records per read: 200 kB, so the copy stays in cache for decoding

// Record r of a chunk as a Triangle: p0, p1, p2 from offset 12 (contiguous in both
// layouts), the normal from offset 0.
inline void decode_record(const unsigned char* rec, Triangle* t) {
  static_assert(offsetof(Triangle, p0) == 0 && offsetof(Triangle, normal) == 36);
  get_lefs(rec + 12, t, 9);
  get_lefs(rec, t->normal, 3);
}

// Records [first, first + n) of a regular file straight into the model's array at
// the same positions, folding their vertices into `box` in order. False when the
// file holds fewer bytes than it did when its size was taken.
bool read_records(int fd, int64_t first, int64_t n, Triangle* out, Model* box) {
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kChunk * 50]);
  if (!buf) return false;
  for (int64_t done = 0; done < n;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(n - done, kChunk)) * 50;
    size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd, buf.get() + got, want - got, 84 + (first + done) * 50 + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    for (size_t r = 0; r < want / 50; ++r) {
      Triangle& t = out[done + static_cast<int64_t>(r)];
      decode_record(buf.get() + r * 50, &t);
      model_fold_point(*box, t.p0);
      model_fold_point(*box, t.p1);
      model_fold_point(*box, t.p2);
    }
    done += static_cast<int64_t>(want / 50);
  }
  return true;
}

// A large regular file is read by several workers at once, each its own range of
// records; the ranges' boxes are folded in order, which gives the box of one pass.
// False (model untouched) when the file changed under the readers.
bool read_parallel(int fd, int64_t n, Model* m, int workers) {
  const int64_t tasks = tasks_for(workers, n);
  std::vector<Model> boxes(static_cast<size_t>(tasks));
  std::vector<char> ok(static_cast<size_t>(tasks), 0);
  run_tasks(workers, tasks, [&](int64_t task) {
    int64_t b, e;
    task_range(task, tasks, n, &b, &e);
    ok[static_cast<size_t>(task)] = read_records(fd, b, e - b, m->items + b, &boxes[static_cast<size_t>(task)]);
  });
  for (char k : ok)
    if (!k) return false;
  for (const Model& box : boxes)
    for (int a = 0; a < 3; ++a) {
      m->mins[a] = box.mins[a] < m->mins[a] ? box.mins[a] : m->mins[a];
      m->maxs[a] = box.maxs[a] > m->maxs[a] ? box.maxs[a] : m->maxs[a];
    }
  m->count = static_cast<int32_t>(n);
  return true;
}

}  // namespace

int parse_stl_binary(const char* path, Model* m, int workers) {
  File f = open_read(path, "rb");
  if (!f) return -1;
  unsigned char head[84];
  if (std::fread(head, 1, 84, f.get()) < 84) return -1;
  uint32_t count = get_le32(head + 80);
  if (count == 0) return 0;
  if (count > kStlMaxCount) return -1;

  // Reserve only what the file can hold, so a lying count costs nothing.
  int64_t size = file_size(f.get());
  int64_t room = size >= 84 ? (size - 84) / 50 : 0;
  int64_t want = std::min<int64_t>(count, room);
  if (want > m->capacity && !model_reserve(*m, static_cast<int32_t>(want))) return -1;

  if (workers <= 0) workers = workers_for(want);
  if (workers > 1 && m->count == 0 && read_parallel(fileno(f.get()), want, m, workers)) {
    m->is_binary = 1;
    m->vertex_count = m->count;
    return 0;
  }

  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kChunk * 50]);
  if (!buf) return -1;
  uint32_t left = count;
  while (left > 0) {
    size_t ask = std::min<size_t>(left, kChunk);
    size_t got = std::fread(buf.get(), 1, ask * 50, f.get());
    size_t records = got / 50;
    for (size_t r = 0; r < records; ++r) {
      Triangle t;
      decode_record(buf.get() + r * 50, &t);
      if (!model_push(*m, t)) return -1;
    }
    left -= static_cast<uint32_t>(records);
    if (got < ask * 50) break;  // end of the data: a partial record does not count
  }
  m->is_binary = 1;
  m->vertex_count = m->count;
  return 0;
}

int parse_stl_ascii(const char* path, Model* m) {
  File f = open_read(path, "r");
  if (!f) return -1;
  m->is_binary = 0;
  float normal[3] = {0, 0, 0};
  float verts[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  int nverts = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (std::strncmp(p, "facet normal", 12) == 0) {
      parse_floats(p + 12, normal);
      nverts = 0;
    } else if (std::strncmp(p, "vertex", 6) == 0) {
      if (nverts < 3) parse_floats(p + 6, verts[nverts++]);
    } else if (std::strncmp(p, "endfacet", 8) == 0) {
      // The counter is reset only by the next "facet normal": a repeated
      // "endfacet" pushes the same facet again.
      if (nverts == 3) {
        Triangle t;
        std::memcpy(t.p0, verts[0], sizeof t.p0);
        std::memcpy(t.p1, verts[1], sizeof t.p1);
        std::memcpy(t.p2, verts[2], sizeof t.p2);
        std::memcpy(t.normal, normal, sizeof t.normal);
        if (!model_push(*m, t)) return -1;
      }
    }
  }
  m->vertex_count = m->count;
  return 0;
}

int parse_stl(const char* path, Model* m) {
  if (!model_init(*m)) return -1;
  if (is_binary_stl(path)) return parse_stl_binary(path, m);
  return parse_stl_ascii(path, m);
}

}  // namespace render
