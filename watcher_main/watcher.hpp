#pragma once
// The watcher program: a child of the Supervisor that polls the library folders,
// cleans up after vanished files, reports new G-code files and applies the path locks
// and G-code settings it is sent. Program-wide state lives in one struct, created on
// first use and never destroyed, because the daemon threads outlive main().
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/util/json.hpp"

namespace core::ipc {
class ParentConnection;
}

namespace watcher {

using core::Json;

namespace detail {
constexpr double MOVING_LOCK_TTL = 30.0;
constexpr int GCODE_POLL_INTERVAL = 10;
constexpr int GCODE_STABLE_SECS = 2;
constexpr const char* GCODE_3MF_SUFFIX = ".gcode.3mf";
constexpr const char* GCODE_EXT = ".gcode";
}  // namespace detail

struct State {
  core::ipc::ParentConnection* parent_conn = nullptr;  // set once by main, before any thread starts

  std::mutex gcode_lock;  // guards the three fields below together
  bool gcode_enabled = false;
  std::vector<std::string> gcode_folders;
  bool gcode_set_by_command = false;  // a command's settings win over the start-up's

  std::mutex moving_paths_lock;  // guards moving_paths
  std::unordered_map<std::string, double> moving_paths;
};

State& state();

// Wall-clock seconds since the epoch, with fraction.
double wall_now();

// Sends one message to the Supervisor as a `log` event on the channel "watcher"; before
// the connection exists it writes the text and a line feed to standard output.
void _watcher_log(const std::string& msg, const std::string& level = "info");

// --- path locks -----------------------------------------------------------------
// `paths` must be a JSON array; an element that is an array or object throws
// TypeError after the elements before it were applied. Other non-text elements lock
// nothing that a file path could match.
void _lock_paths(const Json& paths, double now);
void _lock_paths(const Json& paths);
void _unlock_paths(const Json& paths);
// True while an unexpired lock exists on exactly this text; purges expired entries.
bool _is_moving_path(const std::string& path, double now);
bool _is_moving_path(const std::string& path);
std::size_t moving_paths_size();

// --- commands -------------------------------------------------------------------
void _handle_command(const Json& msg);

// --- library polling ------------------------------------------------------------
struct FileStat {
  std::int64_t size;
  double mtime;
  bool operator==(const FileStat& o) const { return size == o.size && mtime == o.mtime; }
};

struct Snapshot {
  std::vector<std::pair<std::string, FileStat>> files;  // walk order
  bool root_unreadable = false;  // the folder itself could not be listed
};

// Whether a file name has one of the model extensions (last extension, lower-cased).
bool has_model_extension(std::string_view name);
// Key belongs to folder: equal to it or below it (folder taken without trailing "/").
bool belongs_to(const std::string& key, const std::string& folder);
Snapshot _snap_folder(const std::string& folder_path);

// The polling loop's picture of the library: the known map and one polling cycle.
class LibraryPoller {
 public:
  LibraryPoller(std::filesystem::path db_path, std::filesystem::path thumb_dir)
      : db_path_(std::move(db_path)), thumb_dir_(std::move(thumb_dir)) {}
  // The initial snapshot of every configured folder; returns the number of entries in
  // `library_folders`.
  std::size_t start();
  // One cycle: change test, deletion pass, refresh, report, forget pass. Returns the
  // interval for the next wait.
  double cycle();
  std::size_t known_count() const { return known_.size(); }

 private:
  void poll_folder(const std::string& p, std::vector<std::string>& changed);
  bool owned_by(const std::string& key, const std::string& folder) const;
  std::vector<std::string> own_keys_missing_from(const std::string& p,
                                                 const std::unordered_set<std::string_view>& seen) const;
  void delete_vanished(const std::string& p, const std::unordered_set<std::string_view>& seen);
  void refresh(const std::string& p, const Snapshot& snap, const std::unordered_set<std::string_view>* seen = nullptr);
  void forget_inactive();

  std::filesystem::path db_path_, thumb_dir_;
  std::unordered_map<std::string, FileStat> known_;
  std::vector<std::string> active_;  // configured folders without trailing "/"
};
void _watcher_loop(const std::filesystem::path& db_path, const std::filesystem::path& thumb_dir, Json interval);
// The interval in seconds a value from the configuration stands for (60 when unusable).
double usable_interval(const Json& value);

// --- deletion clean-up ----------------------------------------------------------
void _delete_from_db(const std::string& filepath, const std::filesystem::path& db_path,
                     const std::filesystem::path& thumb_dir);

// --- G-code scanner -------------------------------------------------------------
void _set_gcode_config(const Json& folders, const Json& enabled, bool from_startup = false);
void _gcode_scan_loop();
// Repeated separators collapsed, "." components and a trailing separator dropped;
// ".." and links kept; "" becomes ".".
std::string normalise_folder(const std::string& folder);
bool is_gcode_name(std::string_view name);

int main_routine();

}  // namespace watcher
