// Low-level scanning of 3MF model XML: numbers, transforms and attribute regions.
#include <cstdint>
#include <limits>

#include "renderers/threemf/threemf_xml.hpp"

namespace render {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Past this many factors of ten a float product is already inf (or 0 for 0.1) and
// stays there, so clamping the loop leaves every result unchanged.
constexpr int64_t kExponentClamp = 1000;

}  // namespace

Mat3mf mat3mf_identity() {
  Mat3mf t{};
  t.m[0] = 1.0f;
  t.m[4] = 1.0f;
  t.m[8] = 1.0f;
  return t;
}

void mat3mf_apply(const Mat3mf& t, const float in[3], float out[3]) {
  const float* m = t.m;
  const float x = in[0], y = in[1], z = in[2];
  out[0] = x * m[0] + y * m[3] + z * m[6] + m[9];
  out[1] = x * m[1] + y * m[4] + z * m[7] + m[10];
  out[2] = x * m[2] + y * m[5] + z * m[8] + m[11];
}

Mat3mf mat3mf_combine(const Mat3mf& c, const Mat3mf& p) {
  Mat3mf r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r.m[i * 3 + j] = c.m[i * 3 + 0] * p.m[0 + j] + c.m[i * 3 + 1] * p.m[3 + j] +
                       c.m[i * 3 + 2] * p.m[6 + j];
    }
  }
  for (int j = 0; j < 3; ++j) {
    r.m[9 + j] = c.m[9] * p.m[0 + j] + c.m[10] * p.m[3 + j] + c.m[11] * p.m[6 + j] + p.m[9 + j];
  }
  return r;
}

int looks_like_zip(const unsigned char* b, std::size_t length) {
  if (length < 4 || b[0] != 'P' || b[1] != 'K') return 0;
  const bool third = b[2] == 3 || b[2] == 5 || b[2] == 7;
  const bool fourth = b[3] == 4 || b[3] == 6 || b[3] == 8;
  return third && fourth ? 1 : 0;
}

// Accumulating value * 10 + digit in single precision is exact while the value stays
// at or below 2^24, so the digits are gathered as an integer up to there and only the
// rest goes through float steps: the same result, without a float multiply and add
// per digit.
constexpr uint64_t kExactFloatInt = uint64_t{1} << 24;
constexpr float kPow10f[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

float digits_as_float(const char*& s, int64_t* count) {
  uint64_t iv = 0;
  int64_t n = 0;
  while (is_digit(*s)) {
    const uint64_t next = iv * 10 + static_cast<uint64_t>(*s - '0');
    if (next > kExactFloatInt) break;
    iv = next;
    ++s;
    ++n;
  }
  float v = static_cast<float>(iv);
  while (is_digit(*s)) {
    v = v * 10.0f + static_cast<float>(*s - '0');
    ++s;
    ++n;
  }
  *count = n;
  return v;
}

float fast_float(const char* s, const char** end) {
  float sign = 1.0f;
  if (*s == '-') {
    sign = -1.0f;
    ++s;
  } else if (*s == '+') {
    ++s;
  }
  int64_t n = 0;
  float value = digits_as_float(s, &n);
  if (*s == '.') {
    ++s;
    const float frac = digits_as_float(s, &n);
    // The divisor is 10 multiplied in once per digit: exact up to 10^10, rounded
    // step by step beyond, and infinite (for good) long before 64 digits.
    float divisor = kPow10f[n < 10 ? n : 10];
    for (int64_t k = 10; k < n && k < 64; ++k) divisor *= 10.0f;
    value = value + frac / divisor;
  }
  float result = value * sign;
  if (*s == 'e' || *s == 'E') {
    const char* q = s + 1;
    bool negative = false;
    if (*q == '-') {
      negative = true;
      ++q;
    } else if (*q == '+') {
      ++q;
    }
    if (is_digit(*q)) {
      int64_t e = 0;
      while (is_digit(*q)) {
        if (e < kExponentClamp) e = e * 10 + (*q - '0');
        ++q;
      }
      if (e > kExponentClamp) e = kExponentClamp;
      if (e != 0) {
        const float step = negative ? 0.1f : 10.0f;
        float factor = 1.0f;
        for (int64_t k = 0; k < e; ++k) factor *= step;
        result *= factor;
      }
      s = q;
    }
  }
  if (end) *end = s;
  return result;
}

float fast_float(const char* text) { return fast_float(text, nullptr); }

int mat3mf_parse(const char* s, Mat3mf* out) {
  for (int i = 0; i < 12; ++i) {
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '\0' || *s == '"' || *s == '\'') return 0;
    out->m[i] = fast_float(s);
    if (*s == '+' || *s == '-') ++s;
    while (is_digit(*s) || *s == '+' || *s == '-' || *s == '.' || *s == 'E' || *s == 'e') ++s;
  }
  return 1;
}

int32_t leading_int32(const char* s) {
  int64_t v = 0;
  while (is_digit(*s)) {
    v = v * 10 + (*s - '0');
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
    ++s;
  }
  return static_cast<int32_t>(v);
}

uint32_t leading_uint32(const char* s) {
  uint64_t v = 0;
  while (is_digit(*s)) {
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    if (v > std::numeric_limits<uint32_t>::max()) v = std::numeric_limits<uint32_t>::max();
    ++s;
  }
  return static_cast<uint32_t>(v);
}

namespace {

void record_attr(XmlAttrs& a, const char* name, std::size_t len, const char* value) {
  switch (len) {
    case 1:
      if (name[0] == 'x') a.x = value;
      else if (name[0] == 'y') a.y = value;
      else if (name[0] == 'z') a.z = value;
      break;
    case 2:
      if (name[0] == 'v' && name[1] == '1') a.v1 = value;
      else if (name[0] == 'v' && name[1] == '2') a.v2 = value;
      else if (name[0] == 'v' && name[1] == '3') a.v3 = value;
      else if (name[0] == 'i' && name[1] == 'd') a.id = value;
      break;
    case 4:
      if (std::char_traits<char>::compare(name, "name", 4) == 0) a.name = value;
      else if (std::char_traits<char>::compare(name, "type", 4) == 0) a.type = value;
      break;
    case 8:
      if (std::char_traits<char>::compare(name, "objectid", 8) == 0) a.objectid = value;
      break;
    case 9:
      if (std::char_traits<char>::compare(name, "transform", 9) == 0) a.transform = value;
      break;
    default:
      break;
  }
}

}  // namespace

namespace {

// The scan of one attribute region. `at_end(p)` tells whether p has reached the end
// of the region; with a region that ends at the tag's ">" (or at a stray "<"), the
// caller need not find that end first.
template <class AtEnd>
const char* scan_attrs_impl(const char* p, AtEnd at_end, XmlAttrs& a) {
  while (!at_end(p)) {
    while (!at_end(p) && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    if (at_end(p) || *p == '/' || *p == '>') break;
    const char* name = p;
    while (!at_end(p) && *p != ' ' && *p != '\t' && *p != '/' && *p != '=' && *p != '>') ++p;
    const std::size_t name_len = static_cast<std::size_t>(p - name);
    // A name without "=" borrows the next attribute's value; that is how the scanner
    // has always read such tags.
    while (!at_end(p) && *p != '=') {
      if (*p == '/' || *p == '>') return p;
      ++p;
    }
    if (at_end(p)) break;
    ++p;
    if (!at_end(p) && (*p == '"' || *p == '\'')) {
      const char quote = *p++;
      record_attr(a, name, name_len, p);
      while (!at_end(p) && *p != quote) ++p;
      if (!at_end(p)) ++p;
    } else {
      record_attr(a, name, name_len, p);
      while (!at_end(p) && *p != ' ' && *p != '\t' && *p != '/' && *p != '>') ++p;
    }
  }
  return p;
}

}  // namespace

XmlAttrs scan_attrs(const char* p, const char* end) {
  XmlAttrs a;
  scan_attrs_impl(p, [end](const char* q) { return q >= end; }, a);
  return a;
}

const char* scan_tag_attrs(const char* p, const char* limit, XmlAttrs* out) {
  *out = XmlAttrs();
  return scan_attrs_impl(p, [limit](const char* q) { return q >= limit || *q == '>' || *q == '<'; }, *out);
}

}  // namespace render
