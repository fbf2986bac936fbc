#pragma once
// Print history inside a 3MF archive: the folder "moravexapp/" with every uploaded
// G-code as a numbered version ("moravexapp/gcode/v<N>.gcode"), a plate preview per
// version ("moravexapp/plates/v<N>.png"), "moravexapp/manifest.json" and
// "moravexapp/print_log.json". The older single-file layout ("moravexapp/latest.gcode",
// "moravexapp/latest_plate.png") is read as version 1 and converted by the writer.
//
// Member names are exact, case-sensitive byte strings. Where an archive holds a name
// more than once, reading that name yields its last entry in the archive's directory.
// Every member that is read is checked against its CRC-32 and its size.
//
// The module keeps no state: every call opens the archive, reads it and closes it on
// every path. Calls may run on any thread at the same time. embed_print_data calls for
// one archive, from threads of one process or from separate processes, take turns:
// each holds an exclusive advisory lock (flock) on the archive file from reading it to
// the rename, so each one reads the archive the call before it wrote and every print
// is kept. No lock file is created. Where the file system refuses advisory locks, the
// calls are not serialised. Readers take no lock; one running beside the writer sees
// the whole old archive or the whole new one.
//
// Errors: an archive that cannot be opened or read (any file-system error) and an
// archive the ZIP reader rejects (not a ZIP archive, a damaged directory or member
// header, data that fails its CRC or size check, members whose stated sizes make them
// overlap another member's header or data or the directory) are not errors for the
// callers: the readers answer false or nullopt, the writer (false, 0). What reaches
// the caller is a core::Error subclass: DecompressError for a member that cannot be
// decompressed, MemoryError when memory runs out, and the errors each function names
// below.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/errors.hpp"
#include "core/util/json.hpp"

namespace core::threemf_embed {

// A member that cannot be decompressed: a compression method other than stored and
// deflate, an encrypted member, or compressed data that is corrupt or ends early.
class DecompressError : public core::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "DecompressError"; }
};

// Memory for a member, a JSON value or the archive directory could not be allocated.
class MemoryError : public core::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "MemoryError"; }
};

// Whether the archive has a print-data folder: a member whose name begins with
// "moravexapp/" (a bare folder entry counts). Reads only the archive's directory.
bool has_print_data(const std::filesystem::path& threemf_path);

// The print log ("moravexapp/print_log.json") as a JSON object, with two keys added
// after its own (an existing key of that name is overwritten in its place):
// `_has_gcode` (the version count is above 0) and `_gcode_version_count`. nullopt when
// the archive has no print log or the log is not valid JSON. Throws
// UnicodeDecodeError for a log that is not valid UTF-8 and TypeError for a log whose
// top level is not an object.
std::optional<Json> read_print_data(const std::filesystem::path& threemf_path);

// The bytes of G-code version `version` when that member exists and `version` > 0;
// otherwise of the newest version (numbered with the version count); otherwise of the
// legacy "moravexapp/latest.gcode"; otherwise nullopt.
std::optional<std::string> extract_gcode(const std::filesystem::path& threemf_path, long long version = 0);

// The plate preview of G-code version `version`, by the same steps as extract_gcode
// with "moravexapp/plates/v<N>.png" and the legacy "moravexapp/latest_plate.png".
// Plates are never counted: the newest plate is the one numbered with the G-code
// version count, and no other is tried.
std::optional<std::string> extract_plate_preview(const std::filesystem::path& threemf_path, long long version = 0);

// The version count of a member-name list: the names that begin with
// "moravexapp/gcode/v" and end with ".gcode" (the numbers in them are not parsed); 1
// when there is none and "moravexapp/latest.gcode" is listed.
long long _get_gcode_version_count(const std::vector<std::string>& namelist);

// Records one print: rewrites the whole archive into "<stem>.3mf.tmp" beside it (a
// file or symbolic link of that name is replaced, never written through), flushes it
// to disk and renames it over the archive, which keeps its permission bits. When
// `threemf_path` is a symbolic link, the file it points to is rewritten. Blocks while
// another call rewrites the same archive (see above).
//
// `gcode_bytes`, when present (also when empty), is stored as the next version;
// `plate_png`, when present and not empty, as the plate of the version the print
// belongs to (not stored when there is no G-code at all). `print_meta` must be a JSON
// object: its key `gcode_version` is set to that version (before any output exists)
// and the object is appended to the print log. The manifest gets `app_version`,
// `format_version` 2, `updated_at`, `gcode_version_count` and, once, `created_at`
// (local time, "%Y-%m-%dT%H:%M:%S"); an existing manifest keeps its keys and order.
// Members outside "moravexapp/" keep their names, order and contents; every member of
// the new archive is deflated and each name occurs once.
//
// Returns (true, version) after the rename. A file-system error or an archive the ZIP
// reader rejects prints "  embed_print_data Fehler: <description>" to stderr and
// returns (false, 0); the archive is then unchanged and no temporary file is left.
// Throws, also leaving the archive unchanged and no temporary file: UnicodeDecodeError
// for an old print log or manifest that is not valid UTF-8; TypeError for an old print
// log or manifest that is not an object, a `prints` that is not a list, or a
// `print_meta` that is not an object; ValueError for a `print_meta` holding NaN or an
// infinity or nesting deeper than 998 levels (the print log, which holds it two levels
// down, could not be read back; any depth is measured, and `gcode_version` set,
// without recursion or a copy of a member, so the object then holds the key and all
// its members),
// UnicodeEncodeError for one holding text that is not valid UTF-8, or a path
// without a file name; DecompressError; MemoryError.
std::pair<bool, long long> embed_print_data(const std::filesystem::path& threemf_path,
                                            const std::optional<std::string>& gcode_bytes,
                                            const std::optional<std::string>& plate_png, Json& print_meta,
                                            const std::string& app_version = "");

}  // namespace core::threemf_embed
