#pragma once
// The API process's link to the rest of the system. The API process runs as a child of
// the Supervisor; its main routine registers its ParentConnection here and hands every
// relayed message to handle_supervisor_event. Requests (scans, watcher control, path
// locks, G-code folder settings) go out as events through that connection; the state
// the routes read (scan progress, watcher state, metrics, status, log buffers, G-code
// notifications) is kept from the messages that come back.
//
// Module state lives for the life of the process and is never reset.
//
// Threads: requests, getters, get_log_entries and the notification functions may be
// called from any thread at any time. handle_supervisor_event, _handle_gcode_detected
// and _match_gcode_to_library belong to one thread at a time (the IPC listener).
// Every getter returns a copy or shares only entries that never change.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/ipc.hpp"
#include "core/util/json.hpp"

namespace core::ipc_bridge {

// ---- connection and outgoing requests ---------------------------------------------
//
// Events go out as one frame each, `evt` first, through ParentConnection::send: a
// failed write is absorbed by the connection, an error of the stream itself (text that
// is not UTF-8) reaches the caller. Nothing here logs.

// Registers the connection every event goes to; nullptr unregisters. Never fails.
void set_parent_connection(std::shared_ptr<core::ipc::ParentConnection> conn);
// Hands msg unchanged to the registered connection: true when one is registered (the
// event was handed over, not necessarily delivered), false (nothing written) otherwise.
bool _send_evt(const Json& msg);
// {"evt": "scan_request", "folder": folder_path}. db_path and thumb_dir are ignored
// (the Scanner knows its own paths). Returns _send_evt's result.
bool start_scan(const std::string& folder_path = "", const std::optional<std::string>& db_path = std::nullopt,
                const std::optional<std::string>& thumb_dir = std::nullopt);
// {"evt": "scan_request", "folders": [...]}: for each element of the array `folders`,
// in order, an object's `path` value unchanged ("" when it has none), any other value's
// text form ("None", "5", ...). Nothing is filtered. Throws TypeError when `folders` is
// not an array. Returns _send_evt's result.
bool start_scan_all(const Json& folders, const std::optional<std::string>& db_path = std::nullopt,
                    const std::optional<std::string>& thumb_dir = std::nullopt);
// {"evt": "cancel_scan", "folder": folder_path}; "" cancels every scan.
bool cancel_scan(const std::string& folder_path = "");
// Both send {"evt": "config_changed"} and return true: the Supervisor starts and stops
// the Watcher; the parameters exist for call compatibility and are ignored.
bool start_watcher(const Json& folders = nullptr, const std::optional<std::string>& db_path = std::nullopt,
                   const std::optional<std::string>& thumb_dir = std::nullopt, double interval = 60);
bool stop_watcher();
// {"evt": "heartbeat"}.
void send_heartbeat();
// {"evt": "config_changed"}.
void notify_config_changed();
// {"evt": "set_gcode_folders", "folders": [...], "enabled": <gcode_watch_enabled as
// read, true when absent>}. Loads `routes.browse` first, in any case; when the setting
// is true, `folders` holds the `path` of each of its default folders, then the
// configured `gcode_watch_folders`, duplicates kept; when false it is empty and the
// defaults are not asked for. Throws (nothing sent) when routes.browse or its
// get_gcode_default_folders cannot be loaded (ModuleNotFoundError, ImportError), for an
// error of load_config or of get_gcode_default_folders, for a default item without
// `path` (KeyError) and for values of the wrong kind (TypeError).
void send_gcode_folders_config();
// With a connection: {"evt": "watcher_lock_paths" / "watcher_unlock_paths", "paths":
// [...]}. Without one (stand-alone, the Scanner's watcher in this process): edits
// `scanner.watcher`'s moving-paths record under its lock: a set gains / loses the
// paths; a map sets each path to one expiry (wall clock + 30 s) / drops it; another
// kind is left alone. A module that cannot be loaded, or has no record, is no error.
void lock_watcher_paths(const std::vector<std::string>& paths);
void unlock_watcher_paths(const std::vector<std::string>& paths);

// ---- relayed messages and status state -------------------------------------------

// Dispatches one relayed message by its name: a truthy `evt`, else `cmd`. Names:
// progress/scan_state/scan_progress (every key but `evt` merged into the scan state),
// log (push_log of `channel` "scanner", `msg` "", `level` "info" by default),
// scan_complete, service_status, status (source "watcher"), process_metrics,
// supervisor_status, gcode_detected, config_changed; others are ignored. Errors reach
// the caller with the state changed so far kept: TypeError for a message that is not
// an object, a `log` whose `msg` is not text (its id is used all the same), a
// `processes` that is not an object, a `gcode_detected` `path` that is neither text
// nor false-like; an error opening the database for the matcher.
void handle_supervisor_event(const Json& msg);
// Merges the object's keys in order into the scan state (new keys at the end, existing
// ones keep their place). Throws TypeError for a value that is not an object.
void update_scan_state(const Json& state_dict);
// A copy of the scan state: at first "running" false, "phase" "idle", "folder" "",
// "total_files" 0, "processed" 0, "current_file" "", "errors" 0, "discovery_duration" 0,
// "processing_duration" 0, "queue" [], "queue_total" 0, "queue_done" 0,
// "perf_summary" null, in this order.
Json get_scan_progress();
void set_watcher_status(bool running);
bool is_watcher_running();
// Copies: process name -> metrics object, and the merged status entries.
Json get_process_metrics();
Json get_supervisor_status();

// ---- log channel buffers ---------------------------------------------------------
//
// Four channels: "scanner", "server", "api", "watcher"; any other name is ignored.
// Each keeps its entries oldest first within detail::LOG_MAX_BYTES of accounted size
// (characters of msg, not bytes, plus 80 per entry), evicting the oldest; an entry
// larger than that on its own is kept alone. Ids count from 1 per channel.

namespace detail {
inline constexpr std::int64_t LOG_MAX_BYTES = 104857600;
inline constexpr std::int64_t LOG_ENTRY_OVERHEAD = 80;
}  // namespace detail

// Never changed once stored, so readers share the stored entries.
struct LogEntry {
  std::int64_t id;
  double ts;
  std::string msg;
  Json level;
  // {"id", "ts", "msg", "level"}, in that order.
  Json to_json() const;
};

void push_log(std::string_view channel, std::string_view msg_text, const Json& level = "info");
// The entries with an id above after_id (all of them for 0 or less), oldest first.
// Costs a binary search plus the entries returned.
std::vector<std::shared_ptr<const LogEntry>> get_log_entries(std::string_view channel, std::int64_t after_id = 0);

// ---- G-code matching and notifications -------------------------------------------

// Full Unicode lower-case mapping, then every run of + - _ space . ( ) [ ] removed.
std::string _normalize_stem(std::string_view s);
// The name lower-cased, one ".gcode.3mf" or ".gcode" ending removed, normalised.
std::string _gcode_stem(std::string_view filename);
// The last "/" component without its last extension (a dot that is neither first nor
// last), normalised.
std::string _file_stem(std::string_view filename);
// A new notification for the G-code file: {"id", "gcode_path", "gcode_filename",
// "match_type" ("pending", "library", "none"), "file_id", "file_name", "file_type",
// "thumbnail_path", "alternatives" (at most 4), "pending_id" (pending matches only)}.
// A pending print whose model stem (3 code points or more) lies inside the G-code
// stem wins; else the library files whose stems do, longest stem first, then by type
// (3mf, stl, obj, step/stp, f3d, others), then by name. Database errors inside either
// phase only lose that phase; a library row whose path cannot be resolved is skipped.
// An error opening the database reaches the caller and uses no id. Ids count from 1.
Json _match_gcode_to_library(const std::string& gcode_path);
// Queues the notification for msg's `path` unless the path is already queued or still
// ignored after a dismissal. A false-like path is ignored; another non-text one throws
// TypeError. The matcher runs without the queue lock held.
void _handle_gcode_detected(const Json& msg);
// A copy of the queue, oldest first.
Json get_gcode_notifications();
// Drops every notification with that id; when one was found and ignore_hours > 0 its
// path is ignored until now + ignore_hours * 3600 s. Then drops every ignore entry
// whose time has come (now >= expiry).
void dismiss_gcode_notification(std::int64_t notification_id, double ignore_hours = 24);
// Drops every notification for exactly that path; no ignore entry is made.
void remove_gcode_notification_by_path(const std::string& gcode_path);

// Test seam: the wall clock (seconds since the epoch) used for log time stamps, ignore
// expiries and path-lock expiries; nullptr restores the system clock.
void set_wall_clock(std::function<double()> clock);

}  // namespace core::ipc_bridge
