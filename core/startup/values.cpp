/*
 * Reads configuration and database values by Python's conventions: truth values, type names in
 * messages, and lookups that give null for an absent key. The start-up routines test a record
 * through get_key, and repair_config turns table columns into JSON through to_json and truthy. The
 * text helpers format counts and times for messages and entries.
 */
#include "core/startup/values.hpp"

#include <charconv>
#include <ctime>

#include "core/util/errors.hpp"

namespace core::startup::detail {

const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "dict";
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::null: return "NoneType";
    default: return "object";
  }
}

// Returns a copy. A stored null and an absent key look alike here; a caller that must tell them
// apart asks contains().
Json get_key(const Json& cfg, std::string_view key) {
  if (!cfg.is_object()) throw TypeError(std::string("'") + type_name(cfg) + "' object has no attribute 'get'");
  auto it = cfg.find(key);
  return it == cfg.end() ? Json() : *it;
}

Json to_json(const database::Value& v) {
  using T = database::Value::Type;
  switch (v.type()) {
    case T::Null: return Json();
    case T::Integer: return Json(v.integer());
    case T::Real: return Json(v.real());
    case T::Text: return Json(v.text());
    case T::Blob: break;
  }
  throw TypeError("Object of type bytes is not JSON serializable");
}

bool truthy(const database::Value& v) {
  using T = database::Value::Type;
  switch (v.type()) {
    case T::Null: return false;
    case T::Integer: return v.integer() != 0;
    case T::Real: return v.real() != 0.0;
    // Only the length counts, so the text "0" is true.
    case T::Text: return !v.text().empty();
    case T::Blob: return !v.blob().bytes.empty();
  }
  return false;
}

std::string decimal(std::size_t n) {
  // Room for the 20 digits of the largest 64-bit count; to_chars adds no terminating NUL, so r.ptr
  // marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::tzset();  // localtime_r alone may keep a zone read before TZ changed
  ::localtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace core::startup::detail
