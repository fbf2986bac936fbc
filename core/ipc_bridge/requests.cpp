// Requests of the API process, sent as events to the Supervisor, which relays them to
// the Scanner or the Watcher.
#include "core/config/config.hpp"
#include "core/ipc_bridge/state.hpp"
#include "core/outside/outside.hpp"
#include "core/util/errors.hpp"

namespace core::ipc_bridge {

namespace {
constexpr double kMovingLockTtl = 30.0;

std::shared_ptr<core::ipc::ParentConnection> registered_connection() {
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lk(s.parent_conn_lock);
  return s.parent_conn;
}

Json event(const char* name) {
  Json msg = Json::object();
  msg["evt"] = name;
  return msg;
}

Json path_list(const std::vector<std::string>& paths) {
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(p);
  return list;
}

// Elements of a configured list, which is a JSON array in every record the system
// writes; anything else is refused rather than guessed at.
const Json& require_array(const Json& v, const char* what) {
  if (!v.is_array()) throw TypeError(std::string(what) + " must be a list, not " + v.type_name());
  return v;
}

// The configured value of key, or fallback when the record lacks it.
Json config_value(const Json& cfg, const char* key, Json fallback) {
  if (!cfg.is_object()) throw TypeError(std::string("configuration record must be an object, not ") + cfg.type_name());
  auto it = cfg.find(key);
  return it == cfg.end() ? fallback : *it;
}

// Stand-alone mode: the Scanner's own watcher runs in this process and keeps the
// moving-paths record, which its threads use too; it is edited only under its lock.
void edit_moving_paths(const std::vector<std::string>& paths, bool lock) {
  std::shared_ptr<const core::outside::ScannerWatcher> module;
  try {
    module = core::outside::load<core::outside::ScannerWatcher>();
  } catch (const ImportError&) {
    return;
  }
  const std::shared_ptr<core::outside::MovingPaths>& record = module->_moving_paths;
  if (!record) return;
  using Kind = core::outside::MovingPaths::Kind;
  double expiry = lock ? detail::wall_now() + kMovingLockTtl : 0;
  std::lock_guard<std::mutex> lk(record->lock);
  if (record->kind == Kind::set) {
    for (const auto& p : paths) {
      if (lock)
        record->paths.insert(p);
      else
        record->paths.erase(p);
    }
  } else if (record->kind == Kind::map) {
    for (const auto& p : paths) {
      if (lock)
        record->expiries[p] = expiry;
      else
        record->expiries.erase(p);
    }
  }
}
}  // namespace

void set_parent_connection(std::shared_ptr<core::ipc::ParentConnection> conn) {
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lk(s.parent_conn_lock);
  s.parent_conn = std::move(conn);
}

bool _send_evt(const Json& msg) {
  // The copy keeps the connection alive for this send even if it is unregistered meanwhile.
  std::shared_ptr<core::ipc::ParentConnection> conn = registered_connection();
  if (!conn) return false;
  conn->send(msg);
  return true;
}

bool start_scan(const std::string& folder_path, const std::optional<std::string>&, const std::optional<std::string>&) {
  Json msg = event("scan_request");
  msg["folder"] = folder_path;
  return _send_evt(msg);
}

bool start_scan_all(const Json& folders, const std::optional<std::string>&, const std::optional<std::string>&) {
  Json list = Json::array();
  for (const Json& entry : require_array(folders, "folders")) {
    if (entry.is_object()) {
      auto path = entry.find("path");
      list.push_back(path == entry.end() ? Json("") : *path);
    } else {
      list.push_back(py_str(entry));
    }
  }
  Json msg = event("scan_request");
  msg["folders"] = std::move(list);
  return _send_evt(msg);
}

bool cancel_scan(const std::string& folder_path) {
  Json msg = event("cancel_scan");
  msg["folder"] = folder_path;
  return _send_evt(msg);
}

bool start_watcher(const Json&, const std::optional<std::string>&, const std::optional<std::string>&, double) {
  _send_evt(event("config_changed"));
  return true;
}

bool stop_watcher() {
  _send_evt(event("config_changed"));
  return true;
}

void send_heartbeat() { _send_evt(event("heartbeat")); }

void notify_config_changed() { _send_evt(event("config_changed")); }

void send_gcode_folders_config() {
  // The module is required even when watching is off, as the import would be.
  auto browse = core::outside::load<core::outside::RoutesBrowse>();
  const auto& get_defaults =
      core::outside::require(*browse, browse->get_gcode_default_folders, "get_gcode_default_folders");
  Json cfg = core::config::load_config();
  Json enabled = config_value(cfg, "gcode_watch_enabled", true);
  Json custom = config_value(cfg, "gcode_watch_folders", Json::array());
  Json folders = Json::array();
  if (truthy(enabled)) {
    Json defaults = get_defaults();
    for (const Json& item : require_array(defaults, "default G-code folders")) {
      if (!item.is_object()) throw TypeError(std::string("default G-code folder must be an object, not ") + item.type_name());
      auto path = item.find("path");
      if (path == item.end()) throw KeyError("'path'");
      folders.push_back(*path);
    }
    for (const Json& folder : require_array(custom, "gcode_watch_folders")) folders.push_back(folder);
  }
  Json msg = event("set_gcode_folders");
  msg["folders"] = std::move(folders);
  msg["enabled"] = std::move(enabled);
  _send_evt(msg);
}

void lock_watcher_paths(const std::vector<std::string>& paths) {
  if (auto conn = registered_connection()) {
    Json msg = event("watcher_lock_paths");
    msg["paths"] = path_list(paths);
    conn->send(msg);
    return;
  }
  edit_moving_paths(paths, true);
}

void unlock_watcher_paths(const std::vector<std::string>& paths) {
  if (auto conn = registered_connection()) {
    Json msg = event("watcher_unlock_paths");
    msg["paths"] = path_list(paths);
    conn->send(msg);
    return;
  }
  edit_moving_paths(paths, false);
}

}  // namespace core::ipc_bridge
