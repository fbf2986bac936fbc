#pragma once
// Start-up work shared by the server program and the API process: the configuration's
// library-folder list restored from the database, the import folder registered, dangling
// thumbnail references cleared and the change log pruned in the background, installed
// slicers detected in the background on a first run, the debug flag, and the first-run
// drive pre-scan. The callers choose the order; nothing in this repository calls these.
//
// Every function requires core::config::initialize(). The routines that load, change
// and save the configuration record hold core::config::config_update_lock() from their
// load to their save; a caller must not hold it when calling them.
//
// Lines meant for the user go to stderr, one write per line.

namespace core::startup {

// Restores `library_folders` from the table library_folders when the loaded record's
// value tests false (absent, null, false, 0, "", [] or {}): one entry {path, name,
// enabled, added_at} per row in `position` order, `setup_complete` set to true, the
// record saved, then "  Config repariert: N Library-Ordner aus DB wiederhergestellt".
// A true value or an empty table changes and prints nothing. An error of load_config or
// of the first key lookup reaches the caller; any later error is reported as
// "  Config-Reparatur fehlgeschlagen: <message>" and the call returns normally.
void repair_config();

// Registers the folder Importiert beside the data folder ($QUILLMESH_DATA_DIR's parent,
// or APP_DIR's parent when the variable is unset or empty; composed lexically) once it
// exists as a directory and the table library_folders lacks it: a row (name
// 'Importiert', enabled 1, UTC added_at, position one above the highest), committed,
// then an entry appended to the configuration's `library_folders` unless one with that
// path is there (local added_at "%Y-%m-%dT%H:%M:%S"), then
// "  Importiert-Ordner auto-registriert: <path>". Errors while testing the folder reach
// the caller; later ones are reported as
// "  Importiert-Ordner-Registrierung fehlgeschlagen: <message>".
void register_imported_folder_if_present();

// Starts the daemon thread "thumb-integrity-check" running _run and returns at once.
// Only a failure to start the thread reaches the caller.
void start_thumbnail_check_background();

// Prunes file_change_log to its last 7 days (committed), writes
// "  Thumbnail-Check läuft im Hintergrund..." and calls check_thumbnails. Never throws
// an ordinary error: it reports "  Hintergrund-Startup-Check Fehler: <message>".
void _run();

// Clears stl_files.thumbnail_path of every record whose thumbnail file (relative to
// THUMB_DIR, or absolute) no longer exists, in batches of at most 100 records in one
// transaction; a record whose thumbnail_path changed since it was read keeps it. Writes
// "  Thumbnail-Check: alle R Thumbnails OK" or "  Thumbnail-Check: M fehlende Thumbnails
// erkannt — werden beim Scan regeneriert". Never throws an ordinary error: it reports
// "  Thumbnail-Check fehlgeschlagen: <message>" and leaves every reference unchanged.
void check_thumbnails();

// Starts the daemon thread "slicer-detect" running _detect and returns at once. Only a
// failure to start the thread reaches the caller.
void detect_slicers_background();

// While the configuration lists no slicers: calls routes.slicers.detect_all_slicers,
// stores a non-empty result as `slicers` unless a list was stored meanwhile, and writes
// "  Slicer: N erkannt: <names joined by ', '>". Never throws an ordinary error: it
// reports "  Slicer-Erkennung fehlgeschlagen: <message>".
void _detect();

// Sets core::config's debug flag from the record's `debug_enabled` (its truth value;
// false when absent). Errors of load_config reach the caller.
void init_debug_flag();

// Calls routes.browse.start_drive_prescan once when the record's `setup_complete`
// tests false (absent counts as false). Every error reaches the caller, the outside
// module's absence included.
void start_drive_prescan_if_needed();

}  // namespace core::startup
