#pragma once
// Reading the shape of a statement's text, as the transaction convention needs it.
#include <string_view>

namespace core::database::detail {

// The text after leading white space, "--" comments (to the end of the line) and
// "/* */" comments (an unclosed one runs to the end).
std::string_view skip_space_and_comments(std::string_view sql) noexcept;

// Whether the statement's first word is INSERT, UPDATE, DELETE or REPLACE, in any case:
// the statements before which a connection opens a transaction.
bool opens_transaction(std::string_view sql) noexcept;

}  // namespace core::database::detail
