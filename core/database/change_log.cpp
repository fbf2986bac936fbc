// The file-change log that the web interface polls for incremental updates.
#include <charconv>
#include <cmath>
#include <string>

#include "core/database/database.hpp"
#include "core/util/pytext.hpp"

namespace core::database {

namespace {

[[noreturn]] void invalid_literal(std::string_view text) {
  throw ValueError("invalid literal for int() with base 10: " + py_repr(text));
}

// A decimal integer text as the callers' language reads one: white space around it, an
// optional sign, digits with single underscores between them.
std::int64_t parse_decimal(std::string_view raw) {
  const std::string_view s = py_strip(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  bool last_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      last_digit = true;
    } else if (c == '_' && last_digit) {
      last_digit = false;
    } else {
      invalid_literal(raw);
    }
  }
  if (digits.empty() || !last_digit) invalid_literal(raw);
  if (negative) digits.insert(digits.begin(), '-');
  std::int64_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc()) throw ValueError("Python int too large to convert to SQLite INTEGER");
  return v;
}

std::int64_t as_integer(const Value& v) {
  switch (v.type()) {
    case Value::Type::Integer: return v.integer();
    case Value::Type::Real: {
      const double d = v.real();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
        throw ValueError("Python int too large to convert to SQLite INTEGER");
      }
      return static_cast<std::int64_t>(t);
    }
    case Value::Type::Text: return parse_decimal(v.text());
    case Value::Type::Blob: {
      const auto& b = v.blob().bytes;
      return parse_decimal(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case Value::Type::Null: break;
  }
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
}

}  // namespace

void log_file_changes(Connection& conn, const std::vector<Value>& file_ids, const Value& action) {
  std::vector<Params> rows;
  for (const Value& id : file_ids) {
    if (!id.is_null()) rows.push_back({Value(as_integer(id)), action});
  }
  if (rows.empty()) return;
  conn.executemany("INSERT INTO file_change_log (file_id, action) VALUES (?, ?)", rows);
}

void prune_file_change_log(Connection& conn, const Value& max_age_days) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, as_integer(max_age_days));
  // The count is an integer by now, so writing it into the text cannot change the
  // statement. A negative one gives "--n days", which SQLite reads as no time at all
  // (NULL), so nothing is deleted.
  conn.execute("DELETE FROM file_change_log WHERE changed_at < datetime('now', '-" + std::string(buf, r.ptr) +
               " days')");
}

}  // namespace core::database
