#pragma once
// Small conversions the start-up routines share: lookups in a loaded record, database
// values as JSON, counts and time stamps as text.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/database/database.hpp"
#include "core/util/json.hpp"

namespace core::startup::detail {

// The record's value under key, or null when absent. A record that is not an object
// (load_config returns a top-level array as it is) throws TypeError.
Json get_key(const Json& cfg, std::string_view key);

// The type's name as error messages give it: 'dict', 'list', 'str', 'int', ...
const char* type_name(const Json& v);

// A database value as JSON, unchanged in meaning: null, integer, real or text. A blob
// has no JSON form and throws TypeError.
Json to_json(const database::Value& v);

// Truth value of a database value: 0, 0.0, NULL, "" and an empty blob are false.
bool truthy(const database::Value& v);

std::string decimal(std::size_t n);

// The current local time as "%Y-%m-%dT%H:%M:%S".
std::string local_timestamp();

}  // namespace core::startup::detail
