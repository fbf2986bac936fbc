/*
 * Polls the configured folders for G-code files and sends the parent one gcode_detected event for
 * each file that has stopped changing. Folders and the on/off switch live in the shared state
 * under gcode_lock; _set_gcode_config writes them, both at start-up and on a command, and the scan
 * loop copies them at each pass. What has been reported is local to the loop, so a new run of it
 * reports existing files again. The loop ends once the parent connection is gone.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "core/config/config.hpp"
#include "core/ipc/ipc.hpp"
#include "core/outside/outside.hpp"
#include "core/util/errors.hpp"
#include "core/util/fs.hpp"
#include "watcher_main/watcher.hpp"

namespace watcher {

namespace {
// Only the name is folded, and only in ASCII, so the suffix must be passed in lower case.
bool ends_with_ci(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string last_component(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Records the G-code files at the top level of one folder into `current`, in listing
// order. An OS error while testing or listing the folder ends its pass quietly.
void scan_folder(const std::string& folder, std::vector<std::pair<std::string, double>>& current,
                 std::unordered_set<std::string>& seen) {
  std::string dir = normalise_folder(folder);
  try {
    if (!core::fs::exists(dir)) return;
  } catch (const core::OsError&) {
    return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;  // the end, or a read error that ends this pass
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!is_gcode_name(name)) continue;
    struct stat st;
    // Flag 0 follows links, so a link to a regular file counts and is judged by its target's time.
    if (::fstatat(dfd, e->d_name, &st, 0) != 0) {
      if (core::fs::errno_means_absent(errno)) continue;  // a broken link
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::string path = join_path(dir, name);
    if (!seen.insert(path).second) continue;  // the same folder listed twice
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    current.emplace_back(std::move(path), mtime);
  }
  ::closedir(d);
}

bool connection_alive() {
  auto* conn = state().parent_conn;
  return conn && conn->connected();
}

// The folders configured for G-code watching at start-up: the server's defaults, then
// `gcode_watch_folders`.
std::vector<std::string> startup_folders(const Json& cfg) {
  // Filled step by step outside the try block, so an exception halfway keeps the folders already
  // added.
  std::vector<std::string> folders;
  try {
    auto browse = core::outside::load<core::outside::RoutesBrowse>();
    const auto& get = core::outside::require(*browse, browse->get_gcode_default_folders, "get_gcode_default_folders");
    for (const auto& rec : get()) folders.push_back(rec.at("path").get<std::string>());
  } catch (const std::exception&) {
    // No default folders in this process; those found before an error stay.
  }
  auto it = cfg.find("gcode_watch_folders");
  if (it != cfg.end() && it->is_array()) {
    for (const auto& f : *it)
      if (f.is_string()) folders.push_back(f.get<std::string>());
  }
  return folders;
}
}  // namespace

bool is_gcode_name(std::string_view name) {
  return ends_with_ci(name, detail::GCODE_3MF_SUFFIX) || ends_with_ci(name, detail::GCODE_EXT);
}

// Works on the text alone, so one folder written in two ways gives the same paths. For "/g//./h/"
// the parts are g, an empty one, "." and h; the middle two are skipped and the result is "/g/h".
std::string normalise_folder(const std::string& folder) {
  if (folder.empty()) return ".";
  std::string out;
  std::size_t lead = 0;
  while (lead < folder.size() && folder[lead] == '/') ++lead;
  // Exactly two leading separators keep their own meaning; more collapse to one.
  if (lead == 2)
    out = "//";
  else if (lead > 0)
    out = "/";
  std::size_t pos = lead;
  // No separator goes before the first part, because the prefix already holds the leading one and
  // a relative path must not gain one.
  bool first = true;
  while (pos < folder.size()) {
    std::size_t next = folder.find('/', pos);
    if (next == std::string::npos) next = folder.size();
    std::string_view part(folder.data() + pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (!first) out.push_back('/');
    out.append(part);
    first = false;
  }
  if (out.empty()) return ".";
  return out;
}

// Replaces the whole folder list instead of adding to it. A value that is not a list throws after
// the switch is set and the old folders are dropped; elements that are not text are skipped.
void _set_gcode_config(const Json& folders, const Json& enabled, bool from_startup) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lk(s.gcode_lock);
    // A command that arrived while the scanner was still starting must not be undone
    // by the start-up's older view of the configuration.
    if (from_startup && s.gcode_set_by_command) return;
    if (!from_startup) s.gcode_set_by_command = true;
    s.gcode_enabled = core::truthy(enabled);
    s.gcode_folders.clear();
    if (!folders.is_array()) throw core::TypeError(std::string("folders must be a list, not ") + folders.type_name());
    for (const auto& f : folders)
      if (f.is_string()) s.gcode_folders.push_back(f.get<std::string>());
  }
  _watcher_log(std::string("  GCode-Ueberwachung ") + (core::truthy(enabled) ? "aktiv" : "deaktiviert") + ": " +
               std::to_string(folders.size()) + " Ordner");
}

void _gcode_scan_loop() {
  std::unordered_set<std::string> known;
  Json cfg = core::config::load_config();
  // A missing key means enabled.
  Json enabled = cfg.is_object() && cfg.contains("gcode_watch_enabled") ? cfg["gcode_watch_enabled"] : Json(true);
  if (core::truthy(enabled)) {
    std::vector<std::string> folders = startup_folders(cfg);
    if (!folders.empty()) _set_gcode_config(Json(folders), true, true);
  }
  _watcher_log("  GCode-Watcher gestartet");

  State& s = state();
  while (connection_alive()) {
    std::this_thread::sleep_for(std::chrono::seconds(detail::GCODE_POLL_INTERVAL));
    // The connection may have closed during the sleep, and the pass would end in a send on it.
    if (!connection_alive()) break;
    std::vector<std::string> folders;
    {
      std::lock_guard<std::mutex> lk(s.gcode_lock);
      if (!s.gcode_enabled) continue;
      // Copied so that the slow directory scan runs without the lock and a command need not wait
      // for it.
      folders = s.gcode_folders;
    }
    if (folders.empty()) continue;
    // Taken before the scan: a file written during it has a later time, gives a negative age and
    // waits for another pass.
    double now = wall_now();
    std::vector<std::pair<std::string, double>> current;
    std::unordered_set<std::string> seen;
    for (const auto& f : folders) scan_folder(f, current, seen);
    for (const auto& [path, mtime] : current) {
      // A file that is too fresh is not marked as known, so the next pass tests it again.
      if (known.count(path) || now - mtime < detail::GCODE_STABLE_SECS) continue;
      known.insert(path);
      _watcher_log("  GCode erkannt: " + last_component(path));
      Json evt = Json::object();
      evt["evt"] = "gcode_detected";
      evt["path"] = path;
      state().parent_conn->send(evt);
    }
    // Forgets paths this pass did not find, so a file deleted and created again is reported again.
    // The test uses seen, which also holds files still changing: a known file that is being
    // rewritten stays known and is not reported twice. Passes skipped while disabled or without
    // folders forget nothing.
    for (auto it = known.begin(); it != known.end();) {
      if (!seen.count(*it))
        it = known.erase(it);
      else
        ++it;
    }
  }
  _watcher_log("  GCode-Watcher beendet");
}

}  // namespace watcher
