/*
 * Keeps type-erased module records in one mutex-guarded map keyed by dotted name; the header's
 * templates cast them back, so a name must stand for one record type.
 */
#include "core/outside/outside.hpp"

namespace core::outside {

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const void>> modules;
};
Registry& registry() {
  // Never deleted, so calls made during static destruction still find a live map and mutex.
  static Registry& r = *new Registry;
  return r;
}
}  // namespace

namespace detail {
void register_name(const std::string& name, std::shared_ptr<const void> module) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  // Replaces an earlier record of that name; callers that already loaded it keep it alive.
  r.modules[name] = std::move(module);
}

void unregister_name(const std::string& name) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.modules.erase(name);
}

std::shared_ptr<const void> load_name(const std::string& name) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.modules.find(name);
  if (it != r.modules.end()) return it->second;
  // An import of a.b fails on "a" when no module of the package "a" is there at all.
  std::string missing = name;
  std::size_t dot = name.find('.');
  if (dot != std::string::npos) {
    std::string package = name.substr(0, dot);
    bool package_known = false;
    for (const auto& [known, mod] : r.modules) {
      // With "scanner" registered, a failed "scanner.watcher" is reported in full, otherwise as
      // "scanner"; the added dot keeps "scanner2" from counting.
      if (known == package || known.rfind(package + ".", 0) == 0) package_known = true;
    }
    if (!package_known) missing = package;
  }
  throw ModuleNotFoundError("No module named '" + missing + "'");
}
}  // namespace detail

void unregister_all() {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.modules.clear();
}

}  // namespace core::outside
