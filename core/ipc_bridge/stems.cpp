// Names reduced for fuzzy matching of G-code files to library files.
#include <unicode/ucasemap.h>

#include <climits>

#include "core/ipc_bridge/state.hpp"

namespace core::ipc_bridge {

namespace detail {

namespace {
// The root locale: the same mapping whatever the process's locale says.
const UCaseMap* case_map() {
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    return U_FAILURE(err) ? nullptr : m;
  }();
  return map;
}

bool is_ascii(std::string_view s) noexcept {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void lower_ascii_in_place(std::string& s) noexcept {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The bytes of the run set: + - _ space . ( ) [ ]. All ASCII, so they never occur
// inside a multi-byte sequence and the text can be filtered byte by byte.
bool is_separator(char c) noexcept {
  switch (c) {
    case '+': case '-': case '_': case ' ': case '.': case '(': case ')': case '[': case ']':
      return true;
    default:
      return false;
  }
}

std::string without_separators(std::string s) {
  std::size_t w = 0;
  for (char c : s)
    if (!is_separator(c)) s[w++] = c;
  s.resize(w);
  return s;
}

bool ends_with(std::string_view s, std::string_view tail) noexcept {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
}  // namespace

std::string lower_full(std::string_view s) {
  std::string out(s);
  const UCaseMap* map = case_map();
  if (is_ascii(s) || !map || s.size() > INT32_MAX / 4) {
    lower_ascii_in_place(out);
    return out;
  }
  // A lower-case form is rarely longer than its source (U+0130 grows from 2 to 3 bytes);
  // the call reports the size it needs when the first guess is short.
  out.resize(s.size() + s.size() / 2 + 16);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                   static_cast<int32_t>(s.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n));
    err = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), n, s.data(), static_cast<int32_t>(s.size()), &err);
  }
  if (U_FAILURE(err)) {
    out.assign(s);
    lower_ascii_in_place(out);
    return out;
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace detail

std::string _normalize_stem(std::string_view s) { return detail::without_separators(detail::lower_full(s)); }

std::string _gcode_stem(std::string_view filename) {
  std::string name = detail::lower_full(filename);
  if (detail::ends_with(name, ".gcode.3mf"))
    name.resize(name.size() - 10);
  else if (detail::ends_with(name, ".gcode"))
    name.resize(name.size() - 6);
  return _normalize_stem(name);
}

std::string _file_stem(std::string_view filename) {
  std::size_t slash = filename.rfind('/');
  std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) name = name.substr(0, dot);
  return _normalize_stem(name);
}

}  // namespace core::ipc_bridge
