#pragma once
// How deeply a JSON value nests, measured without recursion, so that a value of any
// depth can be refused before a recursive step (a copy, the writers) meets it.
#include "core/util/json.hpp"

namespace core {

// The deepest nesting that parse_json reads back: a writer that produces more makes
// text that its own reader refuses.
inline constexpr int kMaxJsonDepth = 1000;

// The number of nested levels of arrays and objects in v (0 for a scalar, 1 for [] or
// [1], 2 for [[1]]), or limit + 1 as soon as it is known to exceed limit. Stops there:
// its cost is bounded by the part of v within limit levels.
int json_depth(const Json& v, int limit);

// What one walk of v finds that its JSON text could not carry back: nesting past
// limit (depth is then limit + 1), or a float that is NaN, Infinity or -Infinity,
// which the writers put out as such and parse_json refuses (non_finite). The walk
// stops at the first of the two it meets, so at most one is reported; without either,
// depth is json_depth's. Like json_depth it never recurses and visits only the part of
// v within limit levels.
struct JsonScan {
  int depth = 0;
  bool non_finite = false;
};
JsonScan scan_json(const Json& v, int limit);

}  // namespace core
