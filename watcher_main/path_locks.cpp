/*
 * Holds time-limited locks on path texts in the shared State, twice over: a map finds a lock by
 * its text, a set ordered by expiry finds the ones to purge. Helpers ending in _locked need
 * moving_paths_lock held and keep both containers in step.
 */
#include "core/util/errors.hpp"
#include "watcher_main/watcher.hpp"

namespace watcher {

namespace {
// Paths never hold a NUL byte, so a key built from a non-text element can never match
// a file path.
std::string key_of(const Json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (element.is_array()) throw core::TypeError("unhashable type: 'list'");
  if (element.is_object()) throw core::TypeError("unhashable type: 'dict'");
  // Without the length 1 the prefix would end at its NUL and be empty.
  return std::string("\0", 1) + core::dumps_frame(element);
}

void require_list(const Json& paths) {
  if (!paths.is_array()) {
    throw core::TypeError(std::string("paths must be a list, not ") + paths.type_name());
  }
}

void purge_expired_locked(State& s, double now) {
  // With the TTL of 30, a lock set at 100 still holds at 130 and goes just after; the first live
  // entry ends the loop.
  while (!s.moving_expiry.empty() && s.moving_expiry.begin()->first < now) {
    // The map entry goes first, because its key is read from the set entry that is removed next.
    s.moving_paths.erase(s.moving_expiry.begin()->second);
    s.moving_expiry.erase(s.moving_expiry.begin());
  }
}

void set_lock_locked(State& s, std::string key, double expiry) {
  auto [it, inserted] = s.moving_paths.try_emplace(key, expiry);
  // A renewed lock must drop its old pair, or that earlier expiry would later purge the renewed
  // map entry.
  if (!inserted) {
    s.moving_expiry.erase({it->second, key});
    it->second = expiry;
  }
  s.moving_expiry.emplace(expiry, std::move(key));
}

void remove_lock_locked(State& s, const std::string& key) {
  auto it = s.moving_paths.find(key);
  if (it == s.moving_paths.end()) return;
  s.moving_expiry.erase({it->second, key});
  s.moving_paths.erase(it);
}
}  // namespace

void _lock_paths(const Json& paths, double now) {
  require_list(paths);
  State& s = state();
  std::lock_guard<std::mutex> lk(s.moving_paths_lock);
  // Purged here too, so a stream of lock commands cannot grow the table without bound.
  purge_expired_locked(s, now);
  for (const auto& p : paths) set_lock_locked(s, key_of(p), now + detail::MOVING_LOCK_TTL);
}

void _lock_paths(const Json& paths) { _lock_paths(paths, wall_now()); }

void _unlock_paths(const Json& paths) {
  require_list(paths);
  State& s = state();
  std::lock_guard<std::mutex> lk(s.moving_paths_lock);
  for (const auto& p : paths) remove_lock_locked(s, key_of(p));
}

bool _is_moving_path(const std::string& path, double now) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.moving_paths_lock);
  purge_expired_locked(s, now);
  return s.moving_paths.count(path) != 0;
}

bool _is_moving_path(const std::string& path) { return _is_moving_path(path, wall_now()); }

// Purges nothing, so expired entries still count until the next lock or query.
std::size_t moving_paths_size() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.moving_paths_lock);
  return s.moving_paths.size();
}

}  // namespace watcher
