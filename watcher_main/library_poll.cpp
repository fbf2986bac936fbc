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
#include "core/util/utf8.hpp"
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

// The record load_config gives for a missing, unreadable or unparsable file.
const Json& default_record() {
  static const Json& cfg = *new Json(Json::parse(
      R"({"library_folders": [], "setup_complete": false, "slicers": [], "printers": [], "print_popup_minutes": 5})"));
  return cfg;
}

// config.json as it stands now, or nullopt when it exists but cannot be read or is
// not a configuration text (empty, cut off, not UTF-8, with a byte-order mark).
std::optional<Json> reread_existing_config() {
  const auto& path = core::config::CONFIG_PATH();
  std::string text;
  try {
    text = core::fs::read_file(path);
  } catch (const core::OsError&) {
    return std::nullopt;
  }
  if (!core::utf8::is_valid(text)) return std::nullopt;
  try {
    return core::parse_json(text);
  } catch (const core::JsonDecodeError&) {
    return std::nullopt;
  }
}

// What load_config gives, or nullopt when that is only the stand-in for a file that
// exists but could not be read or parsed: another program rewriting it in place was
// caught half-way.
std::optional<Json> read_config() {
  Json cfg = core::config::load_config();
  if (cfg != default_record() || !core::fs::exists(core::config::CONFIG_PATH())) return cfg;
  // A valid file holding just the default record reads the same; the file tells.
  return reread_existing_config();
}

Json interval_of(const Json& cfg) {
  return cfg.is_object() && cfg.contains("watcher_interval") ? cfg["watcher_interval"] : Json(60);
}
}  // namespace

LibraryPoller::LibraryPoller(std::filesystem::path db_path, std::filesystem::path thumb_dir, PollerOptions options)
    : db_path_(std::move(db_path)), thumb_dir_(std::move(thumb_dir)), options_(std::move(options)) {}

Json LibraryPoller::pass_config() {
  if (std::optional<Json> cfg = read_config()) {
    last_good_config_ = *cfg;
    return std::move(*cfg);
  }
  return last_good_config_ ? *last_good_config_ : default_record();
}

std::size_t LibraryPoller::start() {
  Json folders = library_folders_of(pass_config());
  for (const auto& entry : folders) {
    std::string p = folder_path_of(entry);
    try {
      if (p.empty() || !core::fs::exists(p)) continue;
      Snapshot s = _snap_folder(p);
      for (auto& [key, st] : s.files) known_.insert_or_assign(std::move(key), Known{st});
    } catch (const std::exception& e) {
      report_error(e);
    }
  }
  return folders.size();
}

double LibraryPoller::cycle() {
  Json cfg = pass_config();
  Json folders = library_folders_of(cfg);
  double next = usable_interval(interval_of(cfg));
  std::vector<std::string> paths;
  active_.clear();
  for (const auto& entry : folders) {
    paths.push_back(folder_path_of(entry));
    if (!paths.back().empty()) active_.insert(without_trailing_slashes(paths.back()));
  }
  index_owners();
  cleanup_failed_ = false;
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
      if (again.root_unreadable) continue;
      Seen seen;
      seen.reserve(again.files.size());
      for (const auto& f : again.files) seen.insert(f.first);
      refresh(p, again, seen);
    }
  }
  forget_inactive();
  return next;
}

// The longest configured folder that holds the key, found among the key's own
// ancestors: the key itself, then each text before one of its "/", longest first.
// So the cost follows the depth of the key, not the number of folders.
const std::string* LibraryPoller::owner_of(std::string_view key) const {
  if (auto it = active_.find(key); it != active_.end()) return &*it;
  for (std::size_t i = key.size(); i-- > 0;) {
    if (key[i] != '/') continue;
    if (auto it = active_.find(key.substr(0, i)); it != active_.end()) return &*it;
  }
  return nullptr;
}

// Only the longest configured folder that holds a key may delete or forget it, so a
// missing or linked inner folder never loses its files to the outer one's pass.
void LibraryPoller::index_owners() {
  owned_.clear();
  unowned_.clear();
  for (const auto& [key, k] : known_) {
    if (const std::string* owner = owner_of(key))
      owned_[owner].push_back(key);
    else
      unowned_.push_back(key);
  }
}

void LibraryPoller::note_new_key(const std::string& key) {
  if (const std::string* owner = owner_of(key)) owned_[owner].push_back(key);
}

void LibraryPoller::poll_folder(const std::string& p, std::vector<std::string>& changed) {
  if (!core::fs::exists(p)) return;
  Snapshot snap = _snap_folder(p);
  // A folder that cannot be listed is treated like a missing one: nothing is deleted.
  if (snap.root_unreadable) return;
  bool is_changed = false;
  for (const auto& [key, st] : snap.files) {
    auto it = known_.find(key);
    if (it != known_.end() && it->second.st == st) continue;
    if (_is_moving_path(key)) continue;
    is_changed = true;
    break;
  }
  if (is_changed) changed.push_back(p);
  Seen seen;
  seen.reserve(snap.files.size());
  for (const auto& f : snap.files) seen.insert(f.first);
  delete_vanished(owner_of(without_trailing_slashes(p)), seen);
  if (!is_changed) refresh(p, snap, seen);
}

void LibraryPoller::delete_vanished(const std::string* folder, const Seen& seen) {
  auto bucket = owned_.find(folder);
  if (bucket == owned_.end()) return;
  for (const auto& key : bucket->second) {
    auto it = known_.find(key);
    if (it == known_.end()) continue;
    Known& k = it->second;
    if (seen.count(key)) {
      k.keep = false;
      continue;
    }
    if (_is_moving_path(key)) continue;
    switch (classify_vanished(key, k.st.dev, options_.status)) {
      case Vanished::unseen:
        k.keep = false;  // the refresh forgets it; its rows stay
        break;
      case Vanished::drive_gone:
        k.keep = true;  // nothing is deleted or reported while its drive is away
        break;
      case Vanished::gone:
        // After one failure in a pass the database is likely to refuse the others
        // too: they wait for the next pass instead of each waiting out the time-out.
        if (!cleanup_failed_ && _delete_from_db(key, db_path_, thumb_dir_, options_.busy_timeout)) {
          known_.erase(it);
        } else {
          cleanup_failed_ = true;
          k.keep = true;
        }
        break;
    }
  }
}

void LibraryPoller::refresh(const std::string& p, const Snapshot& snap, const Seen& seen) {
  auto bucket = owned_.find(owner_of(without_trailing_slashes(p)));
  if (bucket != owned_.end()) {
    for (const auto& key : bucket->second) {
      auto it = known_.find(key);
      if (it == known_.end() || seen.count(key) || it->second.keep || _is_moving_path(key)) continue;
      known_.erase(it);
    }
  }
  for (const auto& [key, st] : snap.files) {
    auto [it, inserted] = known_.try_emplace(key);
    it->second = Known{st};
    if (inserted) note_new_key(key);
  }
}

// Keys of no configured folder are forgotten, except those whose drive is away: when
// it comes back, its files are not new.
void LibraryPoller::forget_inactive() {
  for (const auto& key : unowned_) {
    auto it = known_.find(key);
    if (it == known_.end()) continue;
    if (classify_vanished(key, it->second.st.dev, options_.status) != Vanished::drive_gone) known_.erase(it);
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
