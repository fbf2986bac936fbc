#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/util/errors.hpp"
#include "core/util/stdio.hpp"
#include "watcher_main/watcher.hpp"

namespace watcher {

namespace {
std::string file_name_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the main thumbnail named by a database value. The value is outside input:
// only a plain relative path below the thumbnail folder naming a regular file is
// removed. Throws OsError when the removal itself fails.
void remove_thumbnail(const std::filesystem::path& thumb_dir, const std::string& entry) {
  if (!core::config::_thumbnail_entry_is_safe(entry, thumb_dir)) return;
  std::filesystem::path p = thumb_dir / entry;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw core::OsError(errno, p.string());
  }
  if (!S_ISREG(st.st_mode)) return;
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw core::OsError(errno, p.string());
}

void report_failure(const std::string& filepath, const std::string& error) {
  try {
    core::eprint("Clean-up of " + filepath + " failed, retried at the next pass: " + error);
  } catch (...) {
  }
}
}  // namespace

bool _delete_from_db(const std::string& filepath, const std::filesystem::path& db_path,
                     const std::filesystem::path& thumb_dir, double busy_timeout) {
  namespace db = core::database;
  db::Value thumb;
  try {
    // A connection of its own: WAL, foreign keys left off.
    db::Connection conn = db::Connection::open(db_path, busy_timeout, {"PRAGMA journal_mode=WAL"});
    // The write lock before the look-up, so the row found is the row deleted: another
    // process that moves the file gives its row the new path under that lock.
    conn.execute("BEGIN IMMEDIATE");
    std::optional<db::Row> row = conn.fetch_one("SELECT id, thumbnail_path FROM stl_files WHERE filepath = ?", {filepath});
    if (!row) return true;
    db::Value id = (*row)[0];
    thumb = (*row)[1];
    for (const char* stmt : {"DELETE FROM print_log WHERE file_id = ?", "DELETE FROM file_tags WHERE file_id = ?",
                             "DELETE FROM file_categories WHERE file_id = ?", "DELETE FROM stl_files WHERE id = ?"}) {
      conn.execute(stmt, {id});
    }
    conn.commit();
  } catch (const std::exception& e) {
    // Nothing was deleted (the connection's close rolls back): the caller keeps the
    // file and tries again.
    report_failure(filepath, core::describe_exception(e));
    return false;
  } catch (...) {
    report_failure(filepath, "unknown error");
    return false;
  }
  try {
    if (thumb.type() == db::Value::Type::Text && !thumb.text().empty()) remove_thumbnail(thumb_dir, thumb.text());
    _watcher_log("  Datei geloescht: " + file_name_of(filepath));
  } catch (const std::exception&) {
    // The rows are gone; a thumbnail that could not be removed stays behind.
  }
  return true;
}

}  // namespace watcher
