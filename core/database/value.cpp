/*
 * Gives checked access to the values of a result row. A Value getter returns its content only if
 * the stored type is exactly the one asked for, and otherwise throws TypeError through wrong_type.
 * A Row finds a Value by position or by column name and throws IndexError if there is none.
 */
#include <string>

#include "core/database/database.hpp"

namespace core::database {

namespace {
const char* type_name(Value::Type t) {
  switch (t) {
    case Value::Type::Null: return "null";
    case Value::Type::Integer: return "integer";
    case Value::Type::Real: return "real";
    case Value::Type::Text: return "text";
    case Value::Type::Blob: return "blob";
  }
  return "?";
}

[[noreturn]] void wrong_type(Value::Type want, Value::Type have) {
  throw TypeError(std::string("expected a ") + type_name(want) + " value, got " + type_name(have));
}

// Folds only ASCII letters: "ID" equals "id", but "Ä" and "ä" differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::int64_t Value::integer() const {
  if (type() != Type::Integer) wrong_type(Type::Integer, type());
  return std::get<std::int64_t>(v_);
}

// No conversion takes place: a Value holding the integer 3 throws here.
double Value::real() const {
  if (type() != Type::Real) wrong_type(Type::Real, type());
  return std::get<double>(v_);
}

const std::string& Value::text() const {
  if (type() != Type::Text) wrong_type(Type::Text, type());
  return std::get<std::string>(v_);
}

const Blob& Value::blob() const {
  if (type() != Type::Blob) wrong_type(Type::Blob, type());
  return std::get<Blob>(v_);
}

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const Value& Row::operator[](std::ptrdiff_t index) const {
  const auto n = static_cast<std::ptrdiff_t>(values_.size());
  // With five values, -1 becomes 4, the last one; -6 becomes -1 and fails the check below.
  const std::ptrdiff_t i = index < 0 ? index + n : index;
  if (i < 0 || i >= n) throw IndexError("tuple index out of range");
  return values_[static_cast<std::size_t>(i)];
}

const Value& Row::operator[](std::string_view name) const {
  // If two columns share a name, the leftmost wins.
  for (std::size_t i = 0; i < names_->size() && i < values_.size(); ++i) {
    if (ascii_iequal((*names_)[i], name)) return values_[i];
  }
  throw IndexError("No item with that key");
}

}  // namespace core::database
