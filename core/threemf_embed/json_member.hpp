#pragma once
// The text of a JSON member of the print-data folder.
#include <optional>
#include <string>

#include "core/util/json.hpp"

namespace core::threemf_embed::detail {

// The parsed member, or nullopt when its text is not valid JSON (a byte-order mark
// included). Throws UnicodeDecodeError for bytes that are not UTF-8.
std::optional<Json> parse_member(const std::string& bytes);

}  // namespace core::threemf_embed::detail
