// OBJ reading: the file is taken in pieces of at most 1023 bytes, each ending after a
// line feed (a longer line continues as a new piece), which is how the format's line
// limit has always been applied.
#include "renderers/obj/obj_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "renderers/parallel.hpp"

namespace render {

namespace {

constexpr std::size_t kPiece = 1023;
// Files from this size on are read in parts on several workers (an OBJ mesh takes
// about 40 bytes per triangle), each part at least kObjPartBytes.
constexpr int64_t kObjParallelFrom = int64_t{4} << 20;
constexpr int64_t kObjBytesPerTriangle = 40;
constexpr int64_t kObjPartBytes = int64_t{256} << 10;

class LineReader {
 public:
  // The file from its current position to its end.
  explicit LineReader(int fd) : fd_(fd), buf_((1 << 16) + 1) {}
  // Bytes [begin, end) of a regular file, read with pread; a range begins at the
  // start of the file or right after a line feed, so its pieces are the file's.
  LineReader(int fd, int64_t begin, int64_t end)
      : fd_(fd),
        // A short range needs no more than room for two pieces.
        buf_(static_cast<std::size_t>(std::clamp<int64_t>(end - begin, 2 * kPiece, 1 << 16)) + 1),
        ranged_(true),
        at_(begin),
        end_(end) {}
  // Next piece, NUL-terminated in place (the byte after it is put back on the next
  // call); false at end of input.
  bool next(const char** line, std::size_t* len) {
    if (pos_ < len_) buf_[pos_] = saved_;
    if (len_ - pos_ < kPiece && !eof_) refill();
    const std::size_t avail = len_ - pos_;
    if (avail == 0) return false;
    const std::size_t window = avail < kPiece ? avail : kPiece;
    char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', window);
    const std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : window;
    pos_ += n;
    saved_ = buf_[pos_];
    buf_[pos_] = '\0';
    *line = start;
    *len = n;
    return true;
  }

 private:
  void refill() {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    while (!eof_ && len_ < kPiece) {
      std::size_t room = buf_.size() - 1 - len_;
      ssize_t got;
      if (ranged_) {
        room = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(room), end_ - at_));
        if (room == 0) {
          eof_ = true;
          break;
        }
        got = ::pread(fd_, buf_.data() + len_, room, at_);
        if (got > 0) at_ += got;
        if (got <= 0 && !(got < 0 && errno == EINTR)) short_ = true;  // the file changed or failed
      } else {
        got = ::read(fd_, buf_.data() + len_, room);
      }
      if (got < 0 && errno == EINTR) continue;
      // A read error ends the input like the end of the file does.
      if (got <= 0) {
        eof_ = true;
        break;
      }
      len_ += static_cast<std::size_t>(got);
    }
  }

 public:
  // A range that ended before its end (the file shrank, or a read failed).
  bool short_read() const { return short_; }

 private:
  int fd_;
  std::vector<char> buf_;  // one byte more than is ever read, for the terminator
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  char saved_ = 0;
  bool eof_ = false;
  bool ranged_ = false;
  int64_t at_ = 0, end_ = 0;
  bool short_ = false;
};

inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common case of a plain decimal, without a library call: up to 19 digits and a
// small exponent give an exact integer and an exact power of ten, whose quotient in
// double precision is correctly rounded; rounding that to float is then exact too
// unless it lands on a midpoint between two floats, which is left to from_chars. A
// null result means "not handled here".
const char* quick_decimal(const char* s, const char* end, float* out) {
  bool negative = false;
  if (s < end && (*s == '-' || *s == '+')) negative = *s++ == '-';
  uint64_t m = 0;
  int digits = 0, frac = 0;
  while (s < end && *s >= '0' && *s <= '9') {
    m = m * 10 + static_cast<uint64_t>(*s++ - '0');
    ++digits;
  }
  if (s < end && *s == '.') {
    ++s;
    while (s < end && *s >= '0' && *s <= '9') {
      m = m * 10 + static_cast<uint64_t>(*s++ - '0');
      ++digits;
      ++frac;
    }
  }
  if (digits == 0 || digits > 19) return nullptr;
  int e10 = -frac;
  if (s < end && (*s == 'e' || *s == 'E')) {
    const char* q = s + 1;
    bool eneg = false;
    if (q < end && (*q == '-' || *q == '+')) eneg = *q++ == '-';
    if (q < end && *q >= '0' && *q <= '9') {
      int e = 0;
      while (q < end && *q >= '0' && *q <= '9') {
        if (e < 1000) e = e * 10 + (*q - '0');
        ++q;
      }
      e10 += eneg ? -e : e;
      s = q;
    }
  }
  if (s < end && (*s == 'x' || *s == 'X' || *s == 'n' || *s == 'N' || *s == 'i' || *s == 'I')) return nullptr;
  if (m == 0) {
    *out = negative ? -0.0f : 0.0f;
    return s;
  }
  if (m > (uint64_t{1} << 53) || e10 < -22 || e10 > 22) return nullptr;
  const double d = e10 < 0 ? static_cast<double>(m) / kPow10[-e10] : static_cast<double>(m) * kPow10[e10];
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  if ((bits & ((uint64_t{1} << 29) - 1)) == (uint64_t{1} << 28)) return nullptr;
  const float f = static_cast<float>(d);
  *out = negative ? -f : f;
  return s;
}

// One number as scanf's %f reads it: white space skipped, an optional sign, a decimal
// or hexadecimal number, inf or nan. False when there is none. The text ends in a NUL.
bool read_float(const char*& p, const char* end, float* out) {
  while (p < end && is_c_space(*p)) ++p;
  const char* s = p;
  if (s < end && *s == '+') {
    ++s;
    if (s < end && (*s == '+' || *s == '-')) return false;
  }
  if (const char* q = quick_decimal(p, end, out)) {
    p = q;
    return true;
  }
  const char* digits = (s < end && *s == '-') ? s + 1 : s;
  if (end - digits > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    // Hexadecimal floats are rare enough to take the slow, exact road.
    char* stop = nullptr;
    const float hv = strtof_l(p, &stop, c_locale());
    if (stop == p) return false;
    p = stop;
    *out = hv;
    return true;
  }
  float v = 0.0f;
  const std::from_chars_result r = std::from_chars(s, end, v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow and underflow: the rounded result scanf would give (inf or 0). The line
    // is NUL-terminated, so strtof cannot run past it.
    v = strtof_l(p, nullptr, c_locale());
  }
  p = r.ptr;
  *out = v;
  return true;
}

// Sign and decimal digits, saturating at the 64-bit limits (any such value is out
// of range anyway).
int64_t read_ref(const char* p) {
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 10 - 9;
  while (*p >= '0' && *p <= '9') {
    if (v < kLimit) v = v * 10 + (*p - '0');
    ++p;
  }
  return negative ? -v : v;
}

// The references of a face (the text after "f "), at most 64, with nv vertices read
// so far: i > 0 stores i - 1, i < 0 stores nv + i, 0 stores nothing. Their number.
int face_refs(const char* p, int64_t nv, int64_t refs[kObjMaxFaceRefs]) {
  int m = 0;
  while (m < kObjMaxFaceRefs) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '\n' || *p == '\r') break;
    const int64_t i = read_ref(p);
    if (i > 0) refs[m++] = i - 1;
    else if (i < 0) refs[m++] = nv + i;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    if (*p == '\0' || *p == '\n' || *p == '\r') break;
  }
  return m < 3 ? 0 : m;
}

// Fan triangle k (refs 0, k, k + 1) when all three name vertices read so far, with
// its normal from the winding.
bool fan_triangle(const int64_t* refs, int k, int64_t nv, const float* verts, Triangle* t) {
  const int64_t a = refs[0], b = refs[k], c = refs[k + 1];
  if (a < 0 || a >= nv || b < 0 || b >= nv || c < 0 || c >= nv) return false;
  *t = Triangle{};
  std::memcpy(t->p0, verts + 3 * a, sizeof t->p0);
  std::memcpy(t->p1, verts + 3 * b, sizeof t->p1);
  std::memcpy(t->p2, verts + 3 * c, sizeof t->p2);
  face_normal(*t);
  return true;
}

enum class Statement { kOther, kVertex, kFace };

// What a piece holds; *text is moved to what follows "v " or "f ". A NUL inside the
// piece ends the text there; every step stops at one.
Statement statement_of(const char** text) {
  const char* p = *text;
  while (*p == ' ' || *p == '\t') ++p;
  Statement kind = Statement::kOther;
  if (p[0] == 'v' && p[1] == ' ') kind = Statement::kVertex;
  if (p[0] == 'f' && (p[1] == ' ' || p[1] == '\t')) kind = Statement::kFace;
  if (kind != Statement::kOther) *text = p + 2;
  return kind;
}

// The three numbers of a vertex statement, or false.
bool vertex_of(const char* p, const char* end, float xyz[3]) {
  for (int k = 0; k < 3; ++k)
    if (!read_float(p, end, &xyz[k])) return false;
  return true;
}

struct Reader {
  Model& model;
  std::vector<float> verts;
  bool too_large = false;

  int64_t vertex_total() const { return static_cast<int64_t>(verts.size() / 3); }

  void vertex(const char* p, const char* end) {
    float xyz[3];
    if (!vertex_of(p, end, xyz)) return;
    if (vertex_total() >= kModelMaxTriangles) {
      too_large = true;
      return;
    }
    verts.insert(verts.end(), xyz, xyz + 3);
  }

  void face(const char* p) {
    int64_t refs[kObjMaxFaceRefs];
    const int64_t nv = vertex_total();
    const int m = face_refs(p, nv, refs);
    for (int k = 1; k + 1 < m; ++k) {
      Triangle t;
      if (!fan_triangle(refs, k, nv, verts.data(), &t)) continue;
      if (!model_push(model, t)) {
        too_large = true;
        return;
      }
    }
  }
};

// A part of the file for the parallel reading, from the start or right after a line
// feed up to the next part.
struct Part {
  int64_t begin = 0, end = 0;
  std::vector<float> verts;     // the part's accepted vertices
  std::vector<int32_t> before;  // per face statement: the part's vertices before it
  int64_t first_vertex = 0;     // vertices of the parts before
  int64_t triangles = 0, first_triangle = 0;
  std::size_t faces_seen = 0;   // face statements met in the current pass
  int64_t written = 0;
  Model box;                    // only its box is used
  bool changed = false;         // the file did not read as before
};

// Offset just after the first line feed at or after `from` - 1 (so `from` itself
// when a line ends right before it), or `size` when there is none.
int64_t next_line_start(int fd, int64_t from, int64_t size) {
  if (from <= 0) return 0;
  char buf[4096];
  for (int64_t at = from - 1; at < size;) {
    const ssize_t got = ::pread(fd, buf, static_cast<std::size_t>(std::min<int64_t>(sizeof buf, size - at)), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return size;
    const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(got));
    if (nl) return at + (static_cast<const char*>(nl) - buf) + 1;
    at += got;
  }
  return size;
}

bool fan_valid(const int64_t* refs, int k, int64_t nv) {
  const int64_t a = refs[0], b = refs[k], c = refs[k + 1];
  return a >= 0 && a < nv && b >= 0 && b < nv && c >= 0 && c < nv;
}

// Reads a regular file in parts on several workers, with the result of one pass:
// first each part's vertices (and, per face, how many of the part's vertices come
// before it); then, with every part's first vertex known, each part's faces are
// counted, and finally written straight into the model at their place. Returns the
// parse result, or 1 when the file did not read the same way twice (the caller then
// reads it in one pass).
int read_in_parts(int fd, int64_t size, Model& model, int workers, int64_t part_bytes) {
  const int64_t count = std::max<int64_t>(1, (size + part_bytes - 1) / part_bytes);
  std::vector<Part> parts(static_cast<std::size_t>(count));
  for (int64_t k = 0; k < count; ++k) {
    Part& part = parts[static_cast<std::size_t>(k)];
    part.begin = k == 0 ? 0 : parts[static_cast<std::size_t>(k) - 1].end;
    part.end = k + 1 == count ? size : std::max(part.begin, next_line_start(fd, size * (k + 1) / count, size));
  }
  // Tasks must not throw: running out of memory is noted and reported afterwards.
  std::atomic<bool> no_memory{false};
  auto each_part = [&](auto&& body) {
    run_tasks(workers, count, [&](int64_t k) {
      Part& part = parts[static_cast<std::size_t>(k)];
      part.faces_seen = 0;
      try {
        LineReader lines(fd, part.begin, part.end);
        const char* line = nullptr;
        std::size_t len = 0;
        while (!part.changed && lines.next(&line, &len)) body(part, line, len);
        if (lines.short_read()) part.changed = true;
      } catch (const std::bad_alloc&) {
        no_memory = true;
      }
    });
    if (no_memory) return -1;
    for (const Part& part : parts)
      if (part.changed) return 1;
    return 0;
  };
  // The references of the next face statement of a part, with the vertices before
  // it; false when the file has more faces than it had before.
  auto next_face = [](Part& part, const char* p, int64_t refs[kObjMaxFaceRefs], int64_t* nv, int* m) {
    if (part.faces_seen >= part.before.size()) {
      part.changed = true;
      return false;
    }
    *nv = part.first_vertex + part.before[part.faces_seen++];
    *m = face_refs(p, *nv, refs);
    return true;
  };

  int status = each_part([](Part& part, const char* line, std::size_t len) {
    const char* p = line;
    switch (statement_of(&p)) {
      case Statement::kVertex: {
        float xyz[3];
        if (vertex_of(p, line + len, xyz)) part.verts.insert(part.verts.end(), xyz, xyz + 3);
        break;
      }
      case Statement::kFace:
        part.before.push_back(static_cast<int32_t>(std::min<std::size_t>(part.verts.size() / 3, INT32_MAX)));
        break;
      case Statement::kOther:
        break;
    }
  });
  if (status != 0) return status;
  int64_t vertices = 0;
  for (Part& part : parts) {
    part.first_vertex = vertices;
    vertices += static_cast<int64_t>(part.verts.size() / 3);
  }
  if (vertices > kModelMaxTriangles) return -1;
  std::vector<float> verts(static_cast<std::size_t>(vertices) * 3);
  run_tasks(workers, count, [&](int64_t k) {
    Part& part = parts[static_cast<std::size_t>(k)];
    std::copy(part.verts.begin(), part.verts.end(), verts.begin() + part.first_vertex * 3);
    part.verts = std::vector<float>();
  });

  status = each_part([&](Part& part, const char* line, std::size_t) {
    const char* p = line;
    int64_t refs[kObjMaxFaceRefs], nv;
    int m;
    if (statement_of(&p) != Statement::kFace || !next_face(part, p, refs, &nv, &m)) return;
    for (int k = 1; k + 1 < m; ++k) part.triangles += fan_valid(refs, k, nv);
  });
  if (status != 0) return status;
  int64_t triangles = 0;
  for (Part& part : parts) {
    part.first_triangle = triangles;
    triangles += part.triangles;
  }
  if (triangles > kModelMaxTriangles || !model_reserve(model, static_cast<int32_t>(triangles))) return -1;

  status = each_part([&](Part& part, const char* line, std::size_t) {
    const char* p = line;
    int64_t refs[kObjMaxFaceRefs], nv;
    int m;
    if (statement_of(&p) != Statement::kFace || !next_face(part, p, refs, &nv, &m)) return;
    for (int k = 1; k + 1 < m; ++k) {
      Triangle t;
      if (!fan_triangle(refs, k, nv, verts.data(), &t)) continue;
      if (part.written == part.triangles) {
        part.changed = true;  // more than counted: never write past the part's place
        return;
      }
      model.items[part.first_triangle + part.written++] = t;
      model_fold_point(part.box, t.p0);
      model_fold_point(part.box, t.p1);
      model_fold_point(part.box, t.p2);
    }
  });
  if (status != 0) return status;
  for (const Part& part : parts) {
    if (part.written != part.triangles) return 1;
    // Range boxes folded in order give the box of one pass.
    for (int a = 0; a < 3; ++a) {
      model.mins[a] = part.box.mins[a] < model.mins[a] ? part.box.mins[a] : model.mins[a];
      model.maxs[a] = part.box.maxs[a] > model.maxs[a] ? part.box.maxs[a] : model.maxs[a];
    }
  }
  model.count = static_cast<int32_t>(triangles);
  model.vertex_count = static_cast<int32_t>(vertices);
  return 0;
}

}  // namespace

int parse_obj(const char* path, Model& model, int workers, int64_t part_bytes) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = 0;
  if (!model_init(model)) {
    ::close(fd);
    return -1;
  }
  // A large regular file is read in parts on several workers.
  struct stat st {};
  const int64_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
  if (workers <= 0) workers = size >= kObjParallelFrom ? workers_for(size / kObjBytesPerTriangle) : 1;
  if (part_bytes <= 0) part_bytes = std::max<int64_t>(kObjPartBytes, size / (8 * int64_t{workers}) + 1);
  if (workers > 1 && size > 0) {
    try {
      result = read_in_parts(fd, size, model, workers, part_bytes);
    } catch (const std::bad_alloc&) {
      result = -1;
    }
    if (result != 1) {
      ::close(fd);
      return result;
    }
    // The file changed while it was read: once more, in one pass from the start.
    result = 0;
    if (::lseek(fd, 0, SEEK_SET) != 0 || !model_init(model)) {
      ::close(fd);
      return -1;
    }
  }
  try {
    Reader r{model, {}};
    r.verts.reserve(3 * 4096);
    LineReader lines(fd);
    const char* line = nullptr;
    std::size_t len = 0;
    while (!r.too_large && lines.next(&line, &len)) {
      const char* p = line;
      switch (statement_of(&p)) {
        case Statement::kVertex: r.vertex(p, line + len); break;
        case Statement::kFace: r.face(p); break;
        case Statement::kOther: break;
      }
    }
    if (r.too_large) result = -1;
    model.vertex_count = static_cast<int32_t>(r.vertex_total());
  } catch (const std::bad_alloc&) {
    result = -1;
  }
  ::close(fd);
  return result;
}

}  // namespace render
