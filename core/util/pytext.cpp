/*
 * Formats doubles and strings as text and trims white space from UTF-8 views. float_repr takes the
 * shortest digits from std::to_chars and places the decimal point itself, while py_repr escapes
 * one byte or one valid sequence at a time. The strip functions share space_at, and the right-hand
 * one first steps back with prev_char_start. They return views into the caller's text, so that
 * text must outlive the result.
 */
#include "core/util/pytext.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/util/utf8.hpp"

namespace core {

std::string float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument, to_chars yields the fewest digits that read back as v. The
  // longest such form is far below 64 characters, so the error result needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // decpt counts the digits left of the decimal point. 41.5 arrives as 4.15e+01, so digits is
  // "415", exp is 1 and decpt is 2, which gives "41.5".
  int decpt = exp + 1;
  int n = static_cast<int>(digits.size());
  // 0.0001 has decpt -3 and stays positional, while 0.00001 has -4 and becomes 1e-05. At the top,
  // 1e15 has decpt 16 and is written out; 1e16 has 17 and is not.
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out.append(ebuf);
  } else if (decpt <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-decpt), '0');
    out.append(digits);
  } else if (decpt >= n) {
    out.append(digits);
    out.append(static_cast<std::size_t>(decpt - n), '0');
    // Keeps a whole number recognisable as floating point: zero has digits "0" and decpt 1, and
    // ends as "0.0".
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string py_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping. Text holding both kinds gets single
  // quotes, and its single quotes are then escaped below.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8::valid_sequence_length(s, i);
      if (n) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        // An undecodable byte shows as the surrogate that stands for it.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\udc%02x", c);
        out.append(buf);
        ++i;
      }
      continue;
    }
    ++i;
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(quote);
  return out;
}

namespace {
// Byte length of a white-space character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c < 0x80) return 0;
  std::size_t n = utf8::valid_sequence_length(s, i);
  if (n == 2) {
    // b(1) and b(2) are read only once the sequence is known to be valid, which keeps them inside
    // s.
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  } else if (n == 3) {
    unsigned cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000)
      return 3;
  }
  return 0;
}

// Start of the character that ends just before position end.
std::size_t prev_char_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  // A UTF-8 character has at most four bytes, so the search never goes back further, even through
  // a long run of stray continuation bytes.
  std::size_t lim = end >= 4 ? end - 4 : 0;
  while (i > lim && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}
}  // namespace

std::string_view py_lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = space_at(s, i);
    if (!n) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view py_rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t st = prev_char_start(s, end);
    std::size_t n = space_at(s, st);
    // The space must end exactly at end. For C2 A0 80 the step back lands on C2 and finds a
    // two-byte space, but the stray 80 remains, so nothing is trimmed.
    if (n == 0 || st + n != end) break;
    end = st;
  }
  return s.substr(0, end);
}

std::string_view py_strip(std::string_view s) { return py_rstrip(py_lstrip(s)); }

}  // namespace core
