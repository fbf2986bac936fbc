#pragma once
// The watcher program: a child of the Supervisor that polls the library folders,
// cleans up after vanished files, reports new G-code files and applies the path locks
// and G-code settings it is sent. Program-wide state lives in one struct, created on
// first use and never destroyed, because the daemon threads outlive main().
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

  std::mutex moving_paths_lock;  // guards moving_paths and moving_expiry
  std::unordered_map<std::string, double> moving_paths;
  // The same entries ordered by expiry, so that purging the dead ones costs only what
  // it removes, however many locks are live.
  std::set<std::pair<double, std::string>> moving_expiry;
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
  // The device of the folder the walk listed the file in: where its directory entry
  // lies. Not part of the comparison: a drive mounted again may get another number.
  std::uint64_t dev = 0;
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

// A status query of the vanished-file test: 0 with the device of path (symbolic links
// followed when `follow`), or the errno of the failure. Replaceable for tests.
using StatusFn = std::function<int(const std::string& path, bool follow, std::uint64_t& dev)>;
int real_status(const std::string& path, bool follow, std::uint64_t& dev);

enum class Vanished {
  gone,        // deleted: its nearest existing ancestor lies on the device it lay on
  unseen,      // still there (the walk missed it), or the tests could not decide
  drive_gone,  // its nearest existing ancestor lies on another device: the file system
               // it lay on is no longer mounted there, the file itself is not gone
};
// What a known file that its folder's walk no longer found is; dev is the device it
// was seen on.
Vanished classify_vanished(const std::string& key, std::uint64_t dev, const StatusFn& status);

struct PollerOptions {
  double busy_timeout = 10.0;      // of each clean-up's database connection
  StatusFn status = real_status;  // of the vanished-file test
};

// The polling loop's picture of the library: the known map and one polling cycle.
class LibraryPoller {
 public:
  LibraryPoller(std::filesystem::path db_path, std::filesystem::path thumb_dir, PollerOptions options = {});
  // The initial snapshot of every configured folder; returns the number of entries in
  // `library_folders`.
  std::size_t start();
  // One cycle: change test, deletion pass, refresh, report, forget pass. Returns the
  // interval for the next wait.
  double cycle();
  std::size_t known_count() const { return known_.size(); }
  bool knows(const std::string& key) const { return known_.count(key) != 0; }

 private:
  struct Known {
    FileStat st;
    // Missing from the walk but kept known: its clean-up failed or waits for the next
    // pass, or its drive is not mounted. Set by the deletion pass, cleared when seen.
    bool keep = false;
  };
  struct FolderHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using FolderSet = std::unordered_set<std::string, FolderHash, std::equal_to<>>;
  using Seen = std::unordered_set<std::string_view>;

  // The configuration for this pass: the last good one while config.json cannot be
  // read or parsed.
  Json pass_config();
  const std::string* owner_of(std::string_view key) const;
  void index_owners();
  void note_new_key(const std::string& key);
  void poll_folder(const std::string& p, std::vector<std::string>& changed);
  void delete_vanished(const std::string* folder, const Seen& seen);
  void refresh(const std::string& p, const Snapshot& snap, const Seen& seen);
  void forget_inactive();

  std::filesystem::path db_path_, thumb_dir_;
  PollerOptions options_;
  std::unordered_map<std::string, Known> known_;
  std::optional<Json> last_good_config_;
  // Per cycle: the configured folders without trailing "/", and the known keys by the
  // longest of them that holds each key (keys of no folder apart).
  FolderSet active_;
  std::unordered_map<const std::string*, std::vector<std::string>> owned_;
  std::vector<std::string> unowned_;
  bool cleanup_failed_ = false;  // in this cycle: the remaining clean-ups wait
};
void _watcher_loop(const std::filesystem::path& db_path, const std::filesystem::path& thumb_dir, Json interval);
// The interval in seconds a value from the configuration stands for (60 when unusable).
double usable_interval(const Json& value);

// --- deletion clean-up ----------------------------------------------------------
// Removes the rows and the main thumbnail of a vanished file. True when done (also
// when there was no row); false when the database work failed, which is reported on
// stderr with the file and the error, and which the caller tries again later.
bool _delete_from_db(const std::string& filepath, const std::filesystem::path& db_path,
                     const std::filesystem::path& thumb_dir, double busy_timeout = 10.0);

// --- G-code scanner -------------------------------------------------------------
void _set_gcode_config(const Json& folders, const Json& enabled, bool from_startup = false);
void _gcode_scan_loop();
// Repeated separators collapsed, "." components and a trailing separator dropped;
// ".." and links kept; "" becomes ".".
std::string normalise_folder(const std::string& folder);
bool is_gcode_name(std::string_view name);

int main_routine();

}  // namespace watcher
