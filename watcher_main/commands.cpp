/*
 * Dispatches one message from the parent by its "cmd" text to the configuration cache, the G-code
 * settings or the path locks. Messages that are not objects, and unknown commands, are ignored
 * without a log line.
 */
#include "core/config/config.hpp"
#include "watcher_main/watcher.hpp"

namespace watcher {

namespace {
// The fallback covers a missing key only; a key present with null yields null.
Json field_or(const Json& msg, const char* key, Json fallback) {
  auto it = msg.find(key);
  return it == msg.end() ? std::move(fallback) : *it;
}

// "  {count} Pfade gelockt (erster: {first})"; paths is known to be a list here.
std::string paths_line(const Json& paths, const char* verb) {
  std::string first = paths.empty() ? "-" : core::py_str(paths.front());
  return "  " + std::to_string(paths.size()) + " Pfade " + verb + " (erster: " + first + ")";
}
}  // namespace

void _handle_command(const Json& msg) {
  if (!msg.is_object()) return;
  Json cmd = field_or(msg, "cmd", "");
  if (!cmd.is_string()) return;
  const std::string& name = cmd.get_ref<const std::string&>();
  if (name == "config_changed") {
    core::config::clear_config_cache();
    _watcher_log("  Config neu geladen");
  } else if (name == "set_gcode_folders") {
    Json folders = field_or(msg, "folders", Json::array());
    Json enabled = field_or(msg, "enabled", false);
    _set_gcode_config(folders, enabled);
  } else if (name == "lock_paths") {
    Json paths = field_or(msg, "paths", Json::array());
    // Must precede the log line: it throws for a non-list such as 7, so paths_line never calls
    // front() on one.
    _lock_paths(paths);
    _watcher_log(paths_line(paths, "gelockt"));
  } else if (name == "unlock_paths") {
    Json paths = field_or(msg, "paths", Json::array());
    _unlock_paths(paths);
    _watcher_log(paths_line(paths, "entsperrt"));
  }
}

}  // namespace watcher
