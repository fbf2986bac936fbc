/*
 * Validates, repairs and produces UTF-8. Both length functions rest on valid_prefix, which
 * compares how many bytes fit at a position with how many the lead byte calls for. first_invalid
 * walks the text with them, and is_valid and check_strict build on it, while the replacing
 * functions do their own walk and differ in how much one replacement covers.
 */
#include "core/util/utf8.hpp"

#include <cstdio>

#include "core/util/errors.hpp"

namespace core::utf8 {

namespace {
inline unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Allowed range of the second byte for lead byte b (Unicode table 3-7); the
// remaining bytes are plain continuation bytes.
bool second_range(unsigned char b, unsigned char& lo, unsigned char& hi, std::size_t& len) {
  lo = 0x80;
  hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) { len = 2; return true; }
  // A second byte below A0 would encode a value under U+0800, which fits in two bytes.
  if (b == 0xE0) { len = 3; lo = 0xA0; return true; }
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) { len = 3; return true; }
  // Second bytes from A0 up would give the surrogates U+D800 to U+DFFF.
  if (b == 0xED) { len = 3; hi = 0x9F; return true; }
  // Below 90 the value would fit in three bytes; for F4 further down, 8F is the limit because F4
  // 90 would already exceed U+10FFFF.
  if (b == 0xF0) { len = 4; lo = 0x90; return true; }
  if (b >= 0xF1 && b <= 0xF3) { len = 4; return true; }
  if (b == 0xF4) { len = 4; hi = 0x8F; return true; }
  return false;
}

// Number of bytes at i that form a valid prefix of a sequence (0 if the lead byte is
// invalid), and the full length the sequence would need.
std::size_t valid_prefix(std::string_view s, std::size_t i, std::size_t& need) {
  unsigned char b = at(s, i);
  if (b < 0x80) { need = 1; return 1; }
  unsigned char lo, hi;
  // Setting need to 1 while returning 0 keeps the two unequal, so callers see the byte as invalid.
  if (!second_range(b, lo, hi, need)) { need = 1; return 0; }
  std::size_t n = 1;
  if (i + 1 >= s.size()) return n;
  unsigned char c = at(s, i + 1);
  if (c < lo || c > hi) return n;
  ++n;
  while (n < need && i + n < s.size() && cont(at(s, i + n))) ++n;
  return n;
}
}  // namespace

// i must be less than s.size(), since the lead byte is read unchecked. For a text ending in E2 82,
// two bytes fit but three are needed, so the result is 0.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) noexcept {
  std::size_t need = 0;
  std::size_t got = valid_prefix(s, i, need);
  return got == need ? need : 0;
}

// Meant for positions where valid_sequence_length gave 0; on a valid sequence it returns the full
// length. A bad lead byte counts as 1, so a caller's loop always advances.
std::size_t invalid_subpart_length(std::string_view s, std::size_t i) noexcept {
  std::size_t need = 0;
  std::size_t got = valid_prefix(s, i, need);
  return got == 0 ? 1 : got;
}

std::size_t first_invalid(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (at(s, i) < 0x80) { ++i; continue; }
    std::size_t n = valid_sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

bool is_valid(std::string_view s) noexcept { return first_invalid(s) == std::string_view::npos; }

std::string decode_replace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = at(s, i) < 0x80 ? 1 : valid_sequence_length(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // A truncated E2 82 is skipped as one unit and yields a single U+FFFD.
      i += invalid_subpart_length(s, i);
    }
  }
  return out;
}

void check_strict(std::string_view s) {
  std::size_t pos = first_invalid(s);
  if (pos == std::string_view::npos) return;
  unsigned char b = at(s, pos);
  std::size_t need = 0;
  std::size_t got = valid_prefix(s, pos, need);
  const char* reason;
  // Three cases: no usable lead byte, a good prefix cut off by the end of the text, or a good
  // prefix followed by a wrong byte. E2 82 alone is reported as positions 0-1 with an unexpected
  // end; E2 28 names only byte 0xe2 and an invalid continuation.
  if (got == 0) {
    reason = "invalid start byte";
  } else if (pos + got >= s.size()) {
    reason = "unexpected end of data";
  } else {
    reason = "invalid continuation byte";
  }
  char buf[160];
  if (got <= 1) {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", b, pos, reason);
  } else {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", pos,
                  pos + got - 1, reason);
  }
  throw UnicodeDecodeError(buf);
}

std::string replace_non_ascii(std::string_view s, char repl) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (at(s, i) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    // Unlike decode_replace, this counts invalid bytes singly: a truncated E2 82 becomes two
    // replacements, while the complete E2 82 AC becomes one.
    std::size_t n = valid_sequence_length(s, i);
    // An invalid byte stands for one undecodable character of its own.
    i += n ? n : 1;
    out.push_back(repl);
  }
  return out;
}

// The value picks the length, then six bits go into each continuation byte: U+20AC becomes E2 82
// AC. The range is not checked, so a surrogate yields three bytes that is_valid refuses.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace core::utf8
