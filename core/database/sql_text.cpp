#include "core/database/sql_text.hpp"

#include <array>

namespace core::database::detail {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_word_char(char c) {
  // Bytes of non-ASCII UTF-8 characters extend the word, so a keyword with one attached is not
  // mistaken for the keyword.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view skip_space_and_comments(std::string_view sql) noexcept {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (is_space(sql[i])) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const std::size_t nl = sql.find('\n', i + 2);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const std::size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else {
      break;
    }
  }
  return sql.substr(i);
}

bool opens_transaction(std::string_view sql) noexcept {
  const std::string_view rest = skip_space_and_comments(sql);
  std::size_t n = 0;
  while (n < rest.size() && is_word_char(rest[n])) ++n;
  const std::string_view word = rest.substr(0, n);
  static constexpr std::array<std::string_view, 4> kWords{"insert", "update", "delete", "replace"};
  for (std::string_view w : kWords) {
    if (w.size() != word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < w.size() && same; ++i) same = lower(word[i]) == w[i];
    if (same) return true;
  }
  return false;
}

}  // namespace core::database::detail
