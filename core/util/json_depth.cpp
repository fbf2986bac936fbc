#include "core/util/json_depth.hpp"

#include <utility>
#include <vector>

namespace core {

int json_depth(const Json& v, int limit) {
  if (!v.is_structured()) return 0;
  // Each item is a container and its level; the explicit stack replaces the call stack.
  std::vector<std::pair<const Json*, int>> todo{{&v, 1}};
  int deepest = 0;
  while (!todo.empty()) {
    auto [node, level] = todo.back();
    todo.pop_back();
    if (level > limit) return limit + 1;
    if (level > deepest) deepest = level;
    for (const Json& child : *node) {
      if (child.is_structured()) todo.emplace_back(&child, level + 1);
    }
  }
  return deepest;
}

}  // namespace core
