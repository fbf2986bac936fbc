/*
 * Writes JSON values as text in three styles and reads them back. repr_into makes the Python-like
 * form, dump_frame_to the one-line JSON form and indent_into the indented one, which leaves
 * scalars and empty containers to dump_frame_to so that both escape alike. These three call
 * themselves for nested values and set no depth limit, while parse_json refuses nesting past
 * kMaxJsonDepth. They append to a string passed in, so a throw midway leaves partial text there.
 */
#include "core/util/json.hpp"

#include <cmath>
#include <cstdio>

#include "core/util/errors.hpp"
#include "core/util/json_depth.hpp"
#include "core/util/pytext.hpp"

namespace core {

bool truthy(const Json& v) noexcept {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    // NaN differs from 0.0 and so counts as true, while -0.0 equals it and counts as false.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return !v.empty();
    default: return false;
  }
}

namespace {
void append_number(std::string& out, const Json& v, bool json_style) {
  // is_number_integer also holds for unsigned values, hence the second test. Read as signed,
  // 18446744073709551615 would come out as -1.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out.append(std::to_string(v.get<std::int64_t>()));
  } else if (v.is_number_unsigned()) {
    out.append(std::to_string(v.get<std::uint64_t>()));
  } else {
    double d = v.get<double>();
    // Only NaN differs from itself. The JSON style needs its own spellings because float_repr
    // writes nan and inf.
    if (json_style && d != d) {
      out.append("NaN");
    } else if (json_style && std::isinf(d)) {
      out.append(d < 0 ? "-Infinity" : "Infinity");
    } else {
      out.append(float_repr(d));
    }
  }
}

// top matters only for a string: "a" alone is written bare for py_str, but the nested calls pass
// false, so ["a", 1] becomes ['a', 1].
void repr_into(std::string& out, const Json& v, bool top) {
  switch (v.type()) {
    case Json::value_t::null: out.append("None"); break;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "True" : "False"); break;
    case Json::value_t::string:
      if (top)
        out.append(v.get_ref<const std::string&>());
      else
        out.append(py_repr(v.get_ref<const std::string&>()));
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.append(", ");
        first = false;
        repr_into(out, e, false);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.append(", ");
        first = false;
        out.append(py_repr(k));
        out.append(": ");
        repr_into(out, e, false);
      }
      out.push_back('}');
      break;
    }
    default: append_number(out, v, false); break;
  }
}

// level is the depth of v itself. The caller has already placed the indentation or key in front of
// v, so only the children and the closing bracket are indented here: in {"a": [1]} the 1 gets four
// spaces and its ] gets two.
void indent_into(std::string& out, const Json& v, int level) {
  if (v.is_object() && !v.empty()) {
    out.append("{\n");
    std::size_t i = 0;
    for (const auto& [k, e] : v.items()) {
      out.append(static_cast<std::size_t>(2 * (level + 1)), ' ');
      append_json_string(out, k);
      out.append(": ");
      indent_into(out, e, level + 1);
      // Counting before the test leaves the last member without a comma: with two members, i is 1
      // and then 2.
      if (++i < v.size()) out.push_back(',');
      out.push_back('\n');
    }
    out.append(static_cast<std::size_t>(2 * level), ' ');
    out.push_back('}');
  } else if (v.is_array() && !v.empty()) {
    out.append("[\n");
    std::size_t i = 0;
    for (const auto& e : v) {
      out.append(static_cast<std::size_t>(2 * (level + 1)), ' ');
      indent_into(out, e, level + 1);
      if (++i < v.size()) out.push_back(',');
      out.push_back('\n');
    }
    out.append(static_cast<std::size_t>(2 * level), ' ');
    out.push_back(']');
  } else {
    dump_frame_to(out, v);
  }
}
}  // namespace

std::string py_str(const Json& v) {
  std::string out;
  repr_into(out, v, true);
  return out;
}

std::string py_repr_value(const Json& v) {
  std::string out;
  repr_into(out, v, false);
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the
    // control-character test below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out.append(buf);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void dump_frame_to(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out.append("null"); break;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.append(", ");
        first = false;
        dump_frame_to(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.append(", ");
        first = false;
        append_json_string(out, k);
        out.append(": ");
        dump_frame_to(out, e);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary: throw TypeError("Object of type bytes is not JSON serializable");
    case Json::value_t::discarded: throw TypeError("discarded value is not JSON serializable");
    default: append_number(out, v, true); break;
  }
}

std::string dumps_frame(const Json& v) {
  std::string out;
  dump_frame_to(out, v);
  return out;
}

std::string dumps_indented(const Json& v) {
  std::string out;
  indent_into(out, v, 0);
  return out;
}

Json parse_json(std::string_view text) {
  // A container opens one level below its parent's depth: the 1001st level is the first
  // one refused, empty or not.
  auto guard = [](int depth, Json::parse_event_t event, Json&) {
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // Throws rather than returning false, which would make the parser drop the container and carry
    // on. The outermost container arrives with depth 0, so depth 999 is still accepted.
    if (opens && depth >= kMaxJsonDepth) throw JsonDecodeError("maximum nesting depth exceeded");
    return true;
  };
  // nlohmann's reader skips a byte-order mark; text that starts with one is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) throw JsonDecodeError("Unexpected UTF-8 BOM");
  try {
    return Json::parse(text.begin(), text.end(), guard, true, false);
  } catch (const nlohmann::json::exception& e) {
    // Besides syntax errors this covers numbers out of range, such as 1e400. The guard's
    // JsonDecodeError is not a nlohmann exception and passes by unchanged.
    throw JsonDecodeError(e.what());
  }
}

}  // namespace core
