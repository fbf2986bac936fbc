#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/config/config.hpp"
#include "core/ipc/ipc.hpp"
#include "core/util/errors.hpp"
#include "core/util/fs.hpp"
#include "core/util/stdio.hpp"
#include "watcher_main/watcher.hpp"

namespace watcher {

namespace {
// The folder path of a configuration entry, or "" when the entry is to be skipped: an
// empty path, or one that is not text (a malformed entry must not stop the polling).
std::string folder_path_of(const Json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_object()) {
    auto it = entry.find("path");
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

Json library_folders_of(const Json& cfg) {
  if (cfg.is_object()) {
    auto it = cfg.find("library_folders");
    if (it != cfg.end() && it->is_array()) return *it;
  }
  return Json::array();
}

std::string without_trailing_slashes(const std::string& p) {
  std::size_t len = p.size();
  while (len > 0 && p[len - 1] == '/') --len;
  return p.substr(0, len);
}

bool connection_alive() {
  auto* conn = state().parent_conn;
  return conn && conn->connected();
}

void report_error(const std::exception& e) {
  try {
    core::eprint("Error in thread watcher-loop: " + core::describe_exception(e));
  } catch (...) {
  }
}

// True only when the file is really gone: a file the walk could not see (an unreadable
// folder, a status error) keeps its rows.
bool confirmed_gone(const std::string& key) {
  struct stat st;
  if (::lstat(key.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}
}  // namespace

std::size_t LibraryPoller::start() {
  Json folders = library_folders_of(core::config::load_config());
  for (const auto& entry : folders) {
    std::string p = folder_path_of(entry);
    try {
      if (p.empty() || !core::fs::exists(p)) continue;
      Snapshot s = _snap_folder(p);
      for (auto& [key, st] : s.files) known_.insert_or_assign(std::move(key), st);
    } catch (const std::exception& e) {
      report_error(e);
    }
  }
  return folders.size();
}

double LibraryPoller::cycle() {
  Json cfg = core::config::load_config();
  Json folders = library_folders_of(cfg);
  double next = usable_interval(cfg.is_object() && cfg.contains("watcher_interval") ? cfg["watcher_interval"] : Json(60));
  std::vector<std::string> paths;
  active_.clear();
  for (const auto& entry : folders) {
    paths.push_back(folder_path_of(entry));
    if (!paths.back().empty()) active_.push_back(without_trailing_slashes(paths.back()));
  }
  std::vector<std::string> changed;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    try {
      poll_folder(p, changed);
    } catch (const std::exception& e) {
      report_error(e);  // this folder is skipped for the cycle; the others go on
    }
  }
  if (!changed.empty()) {
    _watcher_log("  Aenderungen erkannt in " + std::to_string(changed.size()) + " Ordner(n)");
    if (auto* conn = state().parent_conn) {
      Json evt = Json::object();
      evt["evt"] = "file_changed";
      evt["folders"] = changed;
      conn->send(evt);
    }
    for (const auto& p : changed) {
      Snapshot again = _snap_folder(p);
      if (!again.root_unreadable) refresh(p, again);
    }
  }
  forget_inactive();
  return next;
}

void LibraryPoller::poll_folder(const std::string& p, std::vector<std::string>& changed) {
  if (!core::fs::exists(p)) return;
  Snapshot snap = _snap_folder(p);
  // A folder that cannot be listed is treated like a missing one: nothing is deleted.
  if (snap.root_unreadable) return;
  bool is_changed = false;
  for (const auto& [key, st] : snap.files) {
    auto it = known_.find(key);
    if (it != known_.end() && it->second == st) continue;
    if (_is_moving_path(key)) continue;
    is_changed = true;
    break;
  }
  if (is_changed) changed.push_back(p);
  std::unordered_set<std::string_view> seen;
  seen.reserve(snap.files.size());
  for (const auto& f : snap.files) seen.insert(f.first);
  delete_vanished(p, seen);
  if (!is_changed) refresh(p, snap, &seen);
}

// Only the longest configured folder that contains a key may delete or forget it, so a
// missing or linked inner folder never loses its files to the outer one's pass.
bool LibraryPoller::owned_by(const std::string& key, const std::string& folder) const {
  std::size_t mine = without_trailing_slashes(folder).size();
  for (const auto& other : active_) {
    if (other.size() > mine && belongs_to(key, other)) return false;
  }
  return true;
}

std::vector<std::string> LibraryPoller::own_keys_missing_from(const std::string& p,
                                                              const std::unordered_set<std::string_view>& seen) const {
  std::vector<std::string> keys;
  for (const auto& [key, st] : known_) {
    if (belongs_to(key, p) && !seen.count(key) && owned_by(key, p)) keys.push_back(key);
  }
  return keys;
}

void LibraryPoller::delete_vanished(const std::string& p, const std::unordered_set<std::string_view>& seen) {
  for (const auto& key : own_keys_missing_from(p, seen)) {
    if (_is_moving_path(key) || !confirmed_gone(key)) continue;
    known_.erase(key);
    _delete_from_db(key, db_path_, thumb_dir_);
  }
}

void LibraryPoller::refresh(const std::string& p, const Snapshot& snap, const std::unordered_set<std::string_view>* seen) {
  std::unordered_set<std::string_view> local;
  if (!seen) {
    for (const auto& f : snap.files) local.insert(f.first);
    seen = &local;
  }
  for (const auto& key : own_keys_missing_from(p, *seen)) {
    if (!_is_moving_path(key)) known_.erase(key);
  }
  for (const auto& [key, st] : snap.files) known_[key] = st;
}

void LibraryPoller::forget_inactive() {
  for (auto it = known_.begin(); it != known_.end();) {
    bool active = false;
    for (const auto& a : active_) {
      if (belongs_to(it->first, a)) {
        active = true;
        break;
      }
    }
    if (active)
      ++it;
    else
      it = known_.erase(it);
  }
}

double usable_interval(const Json& value) {
  double v;
  if (value.is_boolean())
    v = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_number())
    v = value.get<double>();
  else
    return 60.0;
  // Negative, not finite, or beyond what a sleep can take: not an interval.
  if (!std::isfinite(v) || v < 0 || v > 9.2e9) return 60.0;
  return v;
}

void _watcher_loop(const std::filesystem::path& db_path, const std::filesystem::path& thumb_dir, Json interval) {
  LibraryPoller poller(db_path, thumb_dir);
  std::size_t entries = 0;
  try {
    entries = poller.start();
  } catch (const std::exception& e) {
    report_error(e);
  }
  _watcher_log("  Watcher gestartet: " + std::to_string(entries) + " Ordner, " + std::to_string(poller.known_count()) +
               " Dateien bekannt");
  if (auto* conn = state().parent_conn) conn->send_status("watching");
  double wait = usable_interval(interval);
  while (connection_alive()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    if (!connection_alive()) break;
    try {
      wait = poller.cycle();
    } catch (const std::exception& e) {
      // A failed pass (an unreadable config.json, say) is reported and polling goes on:
      // the Supervisor still counts on this thread.
      report_error(e);
    }
  }
  _watcher_log("  Watcher beendet");
}

}  // namespace watcher
