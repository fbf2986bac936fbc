#include "core/util/json_depth.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace core {

namespace {

bool non_finite(const Json& v) { return v.is_number_float() && !std::isfinite(v.get<double>()); }

// One walk for both questions; json_depth leaves the floats alone.
JsonScan walk(const Json& v, int limit, bool check_floats) {
  if (!v.is_structured()) return {0, check_floats && non_finite(v)};
  // Each item is a container and its level; the explicit stack replaces the call stack.
  std::vector<std::pair<const Json*, int>> todo{{&v, 1}};
  JsonScan found;
  while (!todo.empty()) {
    auto [node, level] = todo.back();
    todo.pop_back();
    if (level > limit) return {limit + 1, false};
    if (level > found.depth) found.depth = level;
    for (const Json& child : *node) {
      if (child.is_structured()) {
        todo.emplace_back(&child, level + 1);
      } else if (check_floats && non_finite(child)) {
        found.non_finite = true;
        return found;
      }
    }
  }
  return found;
}

}  // namespace

int json_depth(const Json& v, int limit) { return walk(v, limit, false).depth; }

JsonScan scan_json(const Json& v, int limit) { return walk(v, limit, true); }

}  // namespace core
