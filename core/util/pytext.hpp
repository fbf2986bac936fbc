#pragma once
// Text forms that the system's peers and files rely on, written once here.
#include <string>
#include <string_view>

namespace core {

// The shortest decimal that reads back as v, always with a point or an exponent:
// 0.0001, 1e-05, 1e+16, 1000000000000000.0, -0.0; nan, inf and -inf for the rest.
std::string float_repr(double v);

// A quoted text as an error message shows a file name: 'a b', "it's", with \n, \t,
// \\ and \xNN escapes.
std::string py_repr(std::string_view s);

// White space at both ends removed, by the Unicode white-space set (space, \t \n \v
// \f \r, U+001C..U+001F, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). The text is UTF-8; invalid bytes are not white space.
std::string_view py_strip(std::string_view s);
std::string_view py_rstrip(std::string_view s);
std::string_view py_lstrip(std::string_view s);

// True when the text is empty once white space is removed.
inline bool is_blank(std::string_view s) { return py_strip(s).empty(); }

}  // namespace core
