// OBJ reading: the file is taken in pieces of at most 1023 bytes, each ending after a
// line feed (a longer line continues as a new piece), which is how the format's line
// limit has always been applied.
#include "renderers/obj/obj_reader.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace render {

namespace {

constexpr std::size_t kPiece = 1023;

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(1 << 16) {}
  // Next piece, copied into `line` with a NUL after it; false at end of input.
  bool next(char* line, std::size_t* len) {
    if (len_ - pos_ < kPiece && !eof_) refill();
    const std::size_t avail = len_ - pos_;
    if (avail == 0) return false;
    const std::size_t window = avail < kPiece ? avail : kPiece;
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', window);
    const std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : window;
    std::memcpy(line, start, n);
    line[n] = '\0';
    pos_ += n;
    *len = n;
    return true;
  }

 private:
  void refill() {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    while (!eof_ && len_ < kPiece) {
      const ssize_t got = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
      if (got < 0 && errno == EINTR) continue;
      // A read error ends the input like the end of the file does.
      if (got <= 0) {
        eof_ = true;
        break;
      }
      len_ += static_cast<std::size_t>(got);
    }
  }
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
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

struct Reader {
  Model& model;
  std::vector<float> verts;
  bool too_large = false;

  int64_t vertex_total() const { return static_cast<int64_t>(verts.size() / 3); }

  void vertex(const char* p, const char* end) {
    float xyz[3];
    for (float& c : xyz) {
      if (!read_float(p, end, &c)) return;
    }
    if (vertex_total() >= kModelMaxTriangles) {
      too_large = true;
      return;
    }
    verts.insert(verts.end(), xyz, xyz + 3);
  }

  void face(const char* p) {
    int64_t refs[kObjMaxFaceRefs];
    int m = 0;
    const int64_t nv = vertex_total();
    while (m < kObjMaxFaceRefs) {
      while (*p == ' ' || *p == '\t') ++p;
      if (*p == '\0' || *p == '\n' || *p == '\r') break;
      const int64_t i = read_ref(p);
      if (i > 0) refs[m++] = i - 1;
      else if (i < 0) refs[m++] = nv + i;
      while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
      if (*p == '\0' || *p == '\n' || *p == '\r') break;
    }
    if (m < 3) return;
    for (int k = 1; k + 1 < m; ++k) {
      const int64_t a = refs[0], b = refs[k], c = refs[k + 1];
      if (a < 0 || a >= nv || b < 0 || b >= nv || c < 0 || c >= nv) continue;
      Triangle t{};
      std::memcpy(t.p0, &verts[3 * static_cast<std::size_t>(a)], sizeof t.p0);
      std::memcpy(t.p1, &verts[3 * static_cast<std::size_t>(b)], sizeof t.p1);
      std::memcpy(t.p2, &verts[3 * static_cast<std::size_t>(c)], sizeof t.p2);
      face_normal(t);
      if (!model_push(model, t)) {
        too_large = true;
        return;
      }
    }
  }

  // Sign and decimal digits, saturating at the 64-bit limits (any such value is out
  // of range anyway).
  static int64_t read_ref(const char* p) {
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
};

}  // namespace

int parse_obj(const char* path, Model& model) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = 0;
  if (!model_init(model)) {
    ::close(fd);
    return -1;
  }
  try {
    Reader r{model, {}};
    r.verts.reserve(3 * 4096);
    LineReader lines(fd);
    char line[kPiece + 1];
    std::size_t len = 0;
    while (!r.too_large && lines.next(line, &len)) {
      const char* p = line;
      const char* end = static_cast<const char*>(std::memchr(line, '\0', len + 1));
      while (*p == ' ' || *p == '\t') ++p;
      if (p[0] == 'v' && p[1] == ' ') {
        r.vertex(p + 2, end);
      } else if (p[0] == 'f' && (p[1] == ' ' || p[1] == '\t')) {
        r.face(p + 2);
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
