/*
 * Fills the module state once at start-up and serves paths, version, uptime, debug flag and
 * external address from it. initialize takes the executable's folder and the environment, derives
 * the directories, creates them and raises the initialized flag last. Path, version and uptime
 * getters go through ready_state and throw before that point, while the debug flag and external
 * address use state and work at any time. The initialized flag is a plain bool, so initialize must
 * finish before other threads use the getters.
 */
#include <chrono>
#include <cstdlib>

#include "core/config/config.hpp"
#include "core/config/console_tee.hpp"
#include "core/config/state.hpp"
#include "core/outside/outside.hpp"
#include "core/util/errors.hpp"
#include "core/util/fs.hpp"
#include "core/util/stdio.hpp"

namespace core::config {

namespace detail {
State& state() {
  // A local static is initialized exactly once even when several threads arrive together, so all
  // callers share one object.
  static State& s = *new State;
  return s;
}

State& ready_state() {
  State& s = state();
  if (!s.initialized) throw Error("core::config used before initialize()");
  return s;
}
}  // namespace detail

namespace {
double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A server restarted by its own restart sets QUILLMESH_RESTARTED; no process started
// from here may inherit it.
void restart_notice() {
  const char* raw = std::getenv("QUILLMESH_RESTARTED");
  // Copied before unsetenv, which may invalidate the pointer getenv returned. An empty value
  // counts the same as an unset one.
  std::string value = raw ? raw : "";
  ::unsetenv("QUILLMESH_RESTARTED");
  if (value.empty()) return;
  eprint("  ✅ Server wurde erfolgreich neugestartet");
  try {
    auto scanner = outside::load<outside::Scanner>();
    const auto& push = outside::require(*scanner, scanner->_push_log, "_push_log");
    push("server", "✅ Server wurde erfolgreich neugestartet", std::string("info"));
    push("scanner", "✅ Scanner bereit nach Server-Neustart", std::string("info"));
    push("watcher", "✅ Watcher bereit nach Server-Neustart", std::string("info"));
  } catch (const ImportError&) {
    // No server log in this process.
  }
}

void install_console_tee() {
  // Wraps whatever is standard output now. Running this twice would nest two tees and offer each
  // write to the log twice.
  set_stdout_object(std::make_shared<detail::TeeStdout>(stdout_object()));
}

void report_static_index(const detail::State& s) {
  std::filesystem::path index = s.static_dir / "index.html";
  if (fs::exists(index)) {
    eprint("  ✓ Found static/index.html");
    return;
  }
  eprint("  ⚠ WARNING: " + index.string() + " not found!");
  eprint("  ⚠ Make sure 'static/index.html' is next to 'server'");
  eprint("  ⚠ Current working directory: " + fs::getcwd().string());
}
}  // namespace

bool _is_compiled_build() { return true; }

// Based on the executable's location, so the working directory at start has no influence.
std::filesystem::path _resolve_base_dir() { return fs::executable_path().parent_path(); }

void initialize() {
  detail::State& s = detail::state();
  // A repeated call changes nothing, even if the environment has changed since.
  if (s.initialized) return;
  s.app_version = "3.10.2";
  restart_notice();
  s.uptime_start = wall_clock_now();
  install_console_tee();
  s.app_dir = _resolve_base_dir();
  const char* env = std::getenv("QUILLMESH_DATA_DIR");
  // data_env keeps "set but empty" apart from "unset", though both lead to the default directory
  // below. With "/srv/q" the database becomes /srv/q/db/stl_index.db; with either of the other two
  // it is data/db/stl_index.db below the application folder.
  s.data_env = env ? std::optional<std::string>(env) : std::nullopt;
  // Used as written: a relative value stays relative and follows the working directory.
  s.data_dir = (env && *env) ? std::filesystem::path(env) : s.app_dir / "data";
  eprint("  App directory: " + s.app_dir.string());
  if (_is_compiled_build()) eprint("  Data directory: " + s.data_dir.string());
  s.static_dir = s.app_dir / "static";
  s.db_dir = s.data_dir / "db";
  s.thumb_dir = s.data_dir / "thumbnails";
  s.icon_cache_dir = s.data_dir / "icon_cache";
  s.db_path = s.db_dir / "stl_index.db";
  s.config_path = s.db_dir / "config.json";
  for (const auto* dir : {&s.static_dir, &s.db_dir, &s.thumb_dir, &s.icon_cache_dir}) fs::make_dirs(*dir);
  report_static_index(s);
  {
    std::lock_guard<std::mutex> lk(s.config_cache_lock);
    s.config_cache_dict.reset();
  }
  s.debug_enabled = false;
  set_external_access_ip(std::nullopt);
  // Set last, so an exception in an earlier step leaves ready_state throwing.
  s.initialized = true;
}

bool initialized() noexcept { return detail::state().initialized; }

// These getters return references into the state, which lives until the process ends, so callers
// may keep them.
const std::string& APP_VERSION() { return detail::ready_state().app_version; }
const std::filesystem::path& APP_DIR() { return detail::ready_state().app_dir; }
const std::filesystem::path& DATA_DIR() { return detail::ready_state().data_dir; }
const std::filesystem::path& STATIC_DIR() { return detail::ready_state().static_dir; }
const std::filesystem::path& DB_DIR() { return detail::ready_state().db_dir; }
const std::filesystem::path& THUMB_DIR() { return detail::ready_state().thumb_dir; }
const std::filesystem::path& ICON_CACHE_DIR() { return detail::ready_state().icon_cache_dir; }
const std::filesystem::path& DB_PATH() { return detail::ready_state().db_path; }
const std::filesystem::path& CONFIG_PATH() { return detail::ready_state().config_path; }
const std::optional<std::string>& _data_env() { return detail::ready_state().data_env; }

long long _get_uptime() {
  // Whole seconds, cut toward zero: 59.9 gives 59. The wall clock is used, so adjusting the system
  // time shifts the result.
  return static_cast<long long>(wall_clock_now() - detail::ready_state().uptime_start);
}

bool _debug_enabled() { return detail::state().debug_enabled.load(); }
void set_debug_enabled(bool on) { detail::state().debug_enabled = on; }

std::optional<std::string> _external_access_ip() {
  auto& s = detail::state();
  std::lock_guard<std::mutex> lk(s.external_ip_lock);
  // Returned as a copy made under the lock; a reference would be read after the lock is released.
  return s.external_access_ip;
}

void set_external_access_ip(std::optional<std::string> ip) {
  auto& s = detail::state();
  std::lock_guard<std::mutex> lk(s.external_ip_lock);
  s.external_access_ip = std::move(ip);
}

}  // namespace core::config
