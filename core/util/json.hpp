#pragma once
// JSON values as they cross a process or file boundary: ordered objects (insertion
// order kept), the IPC frame form, the two-space file form, and the value semantics
// (truthiness, text form) that the system's peers rely on.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace core {

using Json = nlohmann::ordered_json;

// Truth value: null, false, 0, 0.0, "", [] and {} are false; everything else true.
bool truthy(const Json& v) noexcept;

// Text form of a value: None, True, False, 1, 1.0, the string itself, ['a', 1],
// {'k': None}.
std::string py_str(const Json& v);
// Like py_str, but strings are quoted ('a'), as they appear inside a list.
std::string py_repr_value(const Json& v);

// One IPC frame without its line end: members separated by ", ", key and value by
// ": ", non-ASCII written raw, \" \\ \b \t \n \f \r and \u00XX for other control
// characters; floats in their shortest form (0.0, 41.5, 1e-05); NaN, Infinity.
// Bytes that are not valid UTF-8 pass through unchanged: the stream decides.
std::string dumps_frame(const Json& v);
void dump_frame_to(std::string& out, const Json& v);

// The file form: two-space indentation, "," at line ends, ": " after keys, "[]" and
// "{}" for empty containers, no final line break; strings escaped as in a frame.
std::string dumps_indented(const Json& v);

// A JSON string literal for s (with its quotation marks), escaped as in a frame.
void append_json_string(std::string& out, std::string_view s);

// Parses one JSON value. Throws JsonDecodeError for text that is not valid JSON (a
// byte-order mark included) and for nesting deeper than 1000 levels.
Json parse_json(std::string_view text);

}  // namespace core
