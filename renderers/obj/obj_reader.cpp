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
  explicit LineReader(int fd) : fd_(fd), buf_((1 << 16) + 1) {}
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
      const ssize_t got = ::read(fd_, buf_.data() + len_, buf_.size() - 1 - len_);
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
  std::vector<char> buf_;  // one byte more than is ever read, for the terminator
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  char saved_ = 0;
  bool eof_ = false;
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
    const char* line = nullptr;
    std::size_t len = 0;
    while (!r.too_large && lines.next(&line, &len)) {
      // A NUL inside the piece ends the text there; every step below stops at one.
      const char* p = line;
      const char* end = line + len;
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
