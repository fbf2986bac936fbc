// Messages the Supervisor relays to the API process, and the state kept from them.
#include "core/ipc_bridge/state.hpp"
#include "core/util/errors.hpp"

namespace core::ipc_bridge {

namespace {
// Sorts each relayed message by its name and folds it into the shared state that the getters copy
// out. Scan state, process metrics and supervisor status each have their own lock, held just for
// the merge or the copy, while the watcher flag is read and written without one. Merging works on
// top-level keys: a new value replaces the old one whole, and keys a message does not carry keep
// their last value.
bool is_text(const Json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

// The field's value, or `fallback` when the message has no such key (a null stays null).
const Json& field(const Json& msg, const char* key, const Json& fallback) {
  auto it = msg.find(key);
  // The result refers into msg or to the fallback, so both must outlive its use; a temporary as
  // fallback would dangle.
  return it == msg.end() ? fallback : *it;
}

// Constants that outlive every thread (never destroyed).
struct Defaults {
  Json empty_text = "";
  Json scanner = "scanner";
  Json info = "info";
  Json no_processes = Json::object();
};
const Defaults& defaults() {
  static const Defaults& d = *new Defaults;
  return d;
}

// A relayed message may carry its name under `evt` or, when that is empty, `cmd`.
const Json* message_name(const Json& msg) {
  // An empty `evt` does not hide `cmd`: {"evt": "", "cmd": "log"} is named "log". `cmd` itself is
  // not tested for emptiness or kind, so the caller checks that the name is text.
  auto evt = msg.find("evt");
  if (evt != msg.end() && truthy(*evt)) return &*evt;
  auto cmd = msg.find("cmd");
  return cmd == msg.end() ? nullptr : &*cmd;
}

// Touches two keys only, so counters and durations of the last scan stay readable after it ends.
void merge_scan_state(bool running, const char* phase) {
  Json update = Json::object();
  update["running"] = running;
  update["phase"] = phase;
  update_scan_state(update);
}

void handle_log(const Json& msg) {
  const Defaults& d = defaults();
  const Json& channel = field(msg, "channel", d.scanner);
  if (!channel.is_string()) return;  // no channel has such a name
  detail::push_log_json(channel.get_ref<const std::string&>(), field(msg, "msg", d.empty_text),
                        field(msg, "level", d.info));
}

void handle_service_status(const Json& msg) {
  const Json& service = field(msg, "service", defaults().empty_text);
  const Json& status = field(msg, "status", defaults().empty_text);
  // A crashed scanner sends no closing progress, so the running flag is cleared here. Other
  // scanner statuses change nothing.
  if (is_text(service, "scanner") && is_text(status, "crashed")) {
    merge_scan_state(false, "idle");
  } else if (is_text(service, "watcher")) {
    // Anything but the text "crashed", a missing status included, counts as running.
    set_watcher_status(!is_text(status, "crashed"));
  }
}

void handle_status(const Json& msg) {
  const Json& state = field(msg, "state", defaults().empty_text);
  if (is_text(field(msg, "source", defaults().empty_text), "watcher")) set_watcher_status(!is_text(state, "stopped"));
}

void handle_process_metrics(const Json& msg) {
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lk(s.process_metrics_lock);
  for (const char* name : {"api", "scanner", "watcher"}) {
    auto it = msg.find(name);
    // A value that is not an object is skipped, which leaves the last good metrics of that process
    // in place.
    if (it != msg.end() && it->is_object()) s.process_metrics[name] = *it;
  }
}

void handle_supervisor_status(const Json& msg) {
  const Json& processes = field(msg, "processes", defaults().no_processes);
  // A missing key has become an empty object and changes nothing, but an explicit null is passed
  // through and throws. The test comes before the lock and the first write, so a bad message
  // alters no entry.
  if (!processes.is_object())
    throw TypeError(std::string("'processes' must be an object, not ") + processes.type_name());
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lk(s.supervisor_status_lock);
  for (const auto& [key, value] : processes.items()) s.supervisor_status[key] = value;
}
}  // namespace

void handle_supervisor_event(const Json& msg) {
  if (!msg.is_object()) throw TypeError(std::string("message must be an object, not ") + msg.type_name());
  const Json* name_value = message_name(msg);
  if (!name_value || !name_value->is_string()) return;
  const std::string& name = name_value->get_ref<const std::string&>();
  if (name == "progress" || name == "scan_state" || name == "scan_progress") {
    Json update = Json::object();
    // Only `evt` is left out: a message named through `cmd` carries that key into the scan state
    // too.
    for (const auto& [key, value] : msg.items())
      if (key != "evt") update[key] = value;
    // Called with no lock held, because update_scan_state takes scan_state_lock itself and a
    // std::mutex must not be locked twice by one thread.
    update_scan_state(update);
  } else if (name == "log") {
    handle_log(msg);
  } else if (name == "scan_complete") {
    merge_scan_state(false, "done");
  } else if (name == "service_status") {
    handle_service_status(msg);
  } else if (name == "status") {
    handle_status(msg);
  } else if (name == "process_metrics") {
    handle_process_metrics(msg);
  } else if (name == "supervisor_status") {
    handle_supervisor_status(msg);
  } else if (name == "gcode_detected") {
    _handle_gcode_detected(msg);
  }
  // config_changed and every other name: nothing to keep.
}

void update_scan_state(const Json& state_dict) {
  if (!state_dict.is_object())
    throw TypeError(std::string("scan state must be an object, not ") + state_dict.type_name());
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lk(s.scan_state_lock);
  for (const auto& [key, value] : state_dict.items()) s.scan_state[key] = value;
}

Json get_scan_progress() {
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lk(s.scan_state_lock);
  // The copy is made before the guard releases the lock, so a reader never sees a half-merged
  // update.
  return s.scan_state;
}

void set_watcher_status(bool running) { detail::state().watcher_running.store(running); }

bool is_watcher_running() { return detail::state().watcher_running.load(); }

Json get_process_metrics() {
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lk(s.process_metrics_lock);
  return s.process_metrics;
}

Json get_supervisor_status() {
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lk(s.supervisor_status_lock);
  return s.supervisor_status;
}

}  // namespace core::ipc_bridge
