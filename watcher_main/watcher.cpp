/*
 * Runs the watcher process: main_routine prepares logging, configuration and database, connects to
 * the parent, starts the background threads and then stays in listen() on the main thread. The
 * connection is shared through state(); until it is set there, log text goes to standard output.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/ipc/ipc.hpp"
#include "core/ipc/metrics.hpp"
#include "core/util/stdio.hpp"
#include "core/util/threads.hpp"
#include "watcher_main/watcher.hpp"

namespace watcher {

State& state() {
  static State& s = *new State;
  return s;
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void _watcher_log(const std::string& msg, const std::string& level) {
  if (auto* conn = state().parent_conn) {
    conn->send_log("watcher", msg, level);
    return;
  }
  // An OsError from standard output is dropped, so a lost log line does not stop the caller.
  try {
    auto out = core::stdout_object();
    if (out) {
      out->write(msg + "\n");
      out->flush();
    }
  } catch (const core::OsError&) {
  }
}

int main_routine() {
  core::ipc::setup_child_logging("watcher");
  errno = 0;
  (void)::nice(10);  // a lower priority is a courtesy; failing to get it is no error
  core::config::initialize();
  core::database::init_db();
  // Never destroyed: the daemon threads use it until the process ends.
  auto* conn = new core::ipc::ParentConnection(_handle_command);
  // Set before the threads start, since they read this pointer without a lock.
  state().parent_conn = conn;
  conn->send_ready();
  Json cfg = core::config::load_config();
  if (!cfg.is_object()) throw core::TypeError("list indices must be integers or slices, not str");
  Json interval = cfg.contains("watcher_interval") ? cfg["watcher_interval"] : Json(60);
  // The interval is captured by copy, as the thread may still run after this function has
  // returned.
  core::start_daemon_thread("watcher-loop", [interval] {
    _watcher_loop(core::config::DB_PATH(), core::config::THUMB_DIR(), interval);
  });
  core::start_daemon_thread("gcode-watcher", [] { _gcode_scan_loop(); });
  core::ipc::start_metrics_thread(*conn);
  conn->listen();
  core::eprint("Watcher process exiting.");
  return 0;
}

}  // namespace watcher
