#pragma once
// Configuration and paths: the application's folders, fixed once per process by
// initialize(); the configuration record in config.json behind a per-process cache;
// the library roots; thumbnail clean-up.
//
// Every function but initialize() requires initialize() to have completed.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.hpp"

namespace core::config {

// Runs the module's start-up once per process, in the system's order: the restart
// notice (QUILLMESH_RESTARTED removed from the environment), the uptime start, the
// console tee around standard output, APP_DIR and DATA_DIR with their stderr lines,
// the folders static/, db/, thumbnails/, icon_cache/, and the static/index.html
// report. Throws on the first failure (the module is then unusable). Later calls do
// nothing. Not thread-safe: call it from the main thread before other threads start.
void initialize();
bool initialized() noexcept;

const std::string& APP_VERSION();  // "3.10.2"
const std::filesystem::path& APP_DIR();
const std::filesystem::path& DATA_DIR();
const std::filesystem::path& STATIC_DIR();
const std::filesystem::path& DB_DIR();
const std::filesystem::path& THUMB_DIR();
const std::filesystem::path& ICON_CACHE_DIR();
const std::filesystem::path& DB_PATH();
const std::filesystem::path& CONFIG_PATH();
// The raw QUILLMESH_DATA_DIR seen at start-up; nullopt when it was not set.
const std::optional<std::string>& _data_env();

// Whole seconds since initialize(), truncated.
long long _get_uptime();
// The folder that holds the running executable, symbolic links resolved.
std::filesystem::path _resolve_base_dir();
// Always true: a built program is the packaged executable.
bool _is_compiled_build();

// Set by the start-up routines from the configuration key `debug_enabled`.
bool _debug_enabled();
void set_debug_enabled(bool on);
std::optional<std::string> _external_access_ip();
void set_external_access_ip(std::optional<std::string> ip);

// The caller's own copy of the configuration record (an ordered JSON object; a
// top-level array is returned as a copy too). Answers from the process's cache once it
// is filled; otherwise reads CONFIG_PATH under the cache lock and fills the cache. A
// missing, unreadable or non-JSON file gives a new default record, neither cached nor
// written. Throws UnicodeDecodeError for bytes that are not UTF-8, TypeError for a
// top-level value that is neither object nor array, OsError when the existence test
// fails for another reason than absence. Thread-safe.
Json load_config();

// Writes cfg to CONFIG_PATH (two-space indentation, non-ASCII raw, no final line
// break) through a temporary file in the same folder, flushed and renamed over the
// file (over a symbolic link's target), keeping the file's permission bits; then makes
// a copy of cfg the cached record. On failure the file and the cache are unchanged and
// the error reaches the caller. A record that load_config could not read back, one
// that nests deeper than 1000 levels or holds a float that is NaN, Infinity or
// -Infinity, is refused with ValueError before the file or the cache is touched; the
// check never recurses, whatever the depth. Thread-safe.
void save_config(const Json& cfg);

// Empties the cache under its lock, so the next load_config reads the file anew.
void clear_config_cache();

// The process-wide lock of read-modify-write updates of the configuration record.
// Code that loads the record, changes it and saves it back holds this lock from the
// load_config whose result it changes until its save_config has returned, so that two
// such updates in one process cannot wipe each other's change. load_config and
// save_config do not take it (they keep their own cache lock), so they may be called
// while it is held. Not re-entrant; it does not guard against other processes.
std::mutex& config_update_lock();

// Passes `ignore_hidden` (default true), `full_3mf_analysis` (default false) and
// `exclude_paths` (default []) of the record, unconverted, to the outside scanner's
// configure_scanner. Throws ModuleNotFoundError/ImportError where it is not available.
void apply_scanner_config();

// The non-empty path strings of `library_folders`, in order, duplicates kept.
std::vector<std::string> get_library_roots();

// The canonical form of the deepest root that contains target_dir, or "". Throws
// OsError for a loop of symbolic links.
std::string _resolve_library_folder(const std::string& target_dir, const std::vector<std::string>& library_roots);

// The absolute form of path as a comparison of paths needs it: made absolute against
// the working directory, symbolic links followed as far as the path exists, "." and
// ".." applied, a missing tail kept as written. Throws OsError for a loop of symbolic
// links or a link that cannot be read.
std::string _canonical_path(const std::string& path);

// Removes each main thumbnail (relative to THUMB_DIR) with its companions
// <stem>_obj0..49.png and <stem>_pic0..19.png in THUMB_DIR. Entries that are empty,
// absolute, hold a ".." component or resolve outside THUMB_DIR are skipped. Failed
// removals are ignored; a failing existence test throws.
void _delete_thumbnails_batch(const std::vector<std::string>& thumbnail_paths);

// Whether a thumbnail entry read from the database may name a file to remove: a
// relative path without a ".." component whose folder resolves inside thumb_dir.
bool _thumbnail_entry_is_safe(const std::string& entry, const std::filesystem::path& thumb_dir);

}  // namespace core::config
