/*
 * Checks UTF-8 outside the try, so bad bytes throw, and turns only a JsonDecodeError into nullopt.
 */
#include "core/threemf_embed/json_member.hpp"

#include "core/util/errors.hpp"
#include "core/util/utf8.hpp"

namespace core::threemf_embed::detail {

std::optional<Json> parse_member(const std::string& bytes) {
  utf8::check_strict(bytes);
  try {
    return parse_json(bytes);
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

}  // namespace core::threemf_embed::detail
