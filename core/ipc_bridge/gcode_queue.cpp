// The queue of G-code notifications the web interface lists, dismisses and removes.
#include <algorithm>

#include "core/ipc_bridge/state.hpp"
#include "core/util/errors.hpp"

namespace core::ipc_bridge {

namespace {
// Whether the path is still ignored or already queued. Caller holds gcode_lock.
bool ignored_or_queued(detail::State& s, const std::string& path) {
  double now = detail::wall_now();
  auto ig = s.gcode_ignored.find(path);
  // An expiry of 0 counts as not ignored. At the exact expiry time the path is free again, which
  // matches the now >= expiry test used when old entries are dropped.
  if (ig != s.gcode_ignored.end() && ig->second != 0 && now < ig->second) return true;
  return std::any_of(s.gcode_notifications.begin(), s.gcode_notifications.end(),
                     [&](const detail::QueuedNotification& n) { return n.gcode_path == path; });
}
}  // namespace

void _handle_gcode_detected(const Json& msg) {
  if (!msg.is_object()) throw TypeError(std::string("message must be an object, not ") + msg.type_name());
  auto it = msg.find("path");
  if (it == msg.end() || !truthy(*it)) return;
  if (!it->is_string()) throw TypeError(std::string("G-code path must be text, not ") + it->type_name());
  const std::string& path = it->get_ref<const std::string&>();
  detail::State& s = detail::state();
  {
    // The inner block ends the lock before the matcher runs.
    std::lock_guard<std::mutex> lk(s.gcode_lock);
    if (ignored_or_queued(s, path)) return;
  }
  // Matching reads the database: the request threads must not wait for it.
  Json record = _match_gcode_to_library(path);
  // The id is read out first because the record is moved into the queue below.
  std::int64_t id = record["id"].get<std::int64_t>();
  // The path needs no second check after the unlocked gap: the other functions here only remove
  // entries, a dismissal can only ignore a path that is queued, and detection belongs to one
  // thread at a time.
  std::lock_guard<std::mutex> lk(s.gcode_lock);
  s.gcode_notifications.push_back({id, path, std::move(record)});
}

Json get_gcode_notifications() {
  detail::State& s = detail::state();
  Json out = Json::array();
  std::lock_guard<std::mutex> lk(s.gcode_lock);
  for (const auto& n : s.gcode_notifications) out.push_back(n.record);
  return out;
}

void dismiss_gcode_notification(std::int64_t notification_id, double ignore_hours) {
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lk(s.gcode_lock);
  auto& queue = s.gcode_notifications;
  auto first = std::find_if(queue.begin(), queue.end(),
                            [&](const detail::QueuedNotification& n) { return n.id == notification_id; });
  // The path is copied before the erase, which invalidates `first` and the entry it points to.
  std::optional<std::string> path;
  if (first != queue.end()) path = first->gcode_path;
  queue.erase(std::remove_if(queue.begin(), queue.end(),
                             [&](const detail::QueuedNotification& n) { return n.id == notification_id; }),
              queue.end());
  // With 24 hours the expiry is now + 86400 s. With 0 or less no entry is made, so the next
  // detection can queue the path again.
  if (path && !path->empty() && ignore_hours > 0) s.gcode_ignored[*path] = detail::wall_now() + ignore_hours * 3600;
  double now = detail::wall_now();
  // Expired entries are dropped only on a dismissal; until then they do no harm, since the
  // detection check compares the time itself. erase returns the next valid iterator, so only the
  // other branch advances.
  for (auto it = s.gcode_ignored.begin(); it != s.gcode_ignored.end();) {
    if (now >= it->second)
      it = s.gcode_ignored.erase(it);
    else
      ++it;
  }
}

// An ignore entry already held for the path is left as it is.
void remove_gcode_notification_by_path(const std::string& gcode_path) {
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lk(s.gcode_lock);
  auto& queue = s.gcode_notifications;
  queue.erase(std::remove_if(queue.begin(), queue.end(),
                             [&](const detail::QueuedNotification& n) { return n.gcode_path == gcode_path; }),
              queue.end());
}

}  // namespace core::ipc_bridge
