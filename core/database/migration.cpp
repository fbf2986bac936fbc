// The migration of a version 1.x or 2.1.x database (stl_files without library_folders).
#include <array>
#include <string>

#include "core/database/schema_probe.hpp"
#include "core/util/stdio.hpp"

namespace core::database::detail {

namespace {

struct ColumnType {
  std::string_view column, type;
};

// indexed_at comes without its default here: the back-fill below gives every old row
// a value.
constexpr std::array<ColumnType, 22> kMigrations{{
    {"library_folder", "TEXT DEFAULT ''"},
    {"file_hash", "TEXT"},
    {"is_binary", "INTEGER DEFAULT 1"},
    {"file_type", "TEXT DEFAULT 'stl'"},
    {"object_count", "INTEGER DEFAULT 1"},
    {"bbox_x", "REAL DEFAULT 0"},
    {"bbox_y", "REAL DEFAULT 0"},
    {"bbox_z", "REAL DEFAULT 0"},
    {"center_x", "REAL DEFAULT 0"},
    {"center_y", "REAL DEFAULT 0"},
    {"center_z", "REAL DEFAULT 0"},
    {"tmf_title", "TEXT DEFAULT ''"},
    {"tmf_author", "TEXT DEFAULT ''"},
    {"tmf_description", "TEXT DEFAULT ''"},
    {"tmf_objects", "TEXT DEFAULT '[]'"},
    {"tmf_profiles", "TEXT DEFAULT '[]'"},
    {"thumbnail_path", "TEXT"},
    {"rating", "INTEGER DEFAULT 0"},
    {"color_label", "TEXT DEFAULT ''"},
    {"file_created_at", "TEXT"},
    {"file_modified_at", "TEXT"},
    {"indexed_at", "TEXT"},
}};

// The table as it was first created here; the upgrade phase adds `position`.
constexpr std::string_view kOldLibraryFolders = R"(CREATE TABLE IF NOT EXISTS library_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dirpath TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    enabled INTEGER DEFAULT 1,
    file_count INTEGER DEFAULT 0,
    total_size INTEGER DEFAULT 0,
    last_scan TEXT,
    added_at TEXT NOT NULL
))";

void back_fill(Connection& conn, const std::set<std::string>& old_columns) {
  if (old_columns.count("hash")) {
    conn.execute("UPDATE stl_files SET file_hash = hash WHERE file_hash IS NULL OR file_hash = ''");
  }
  if (old_columns.count("thumbnail")) {
    conn.execute("UPDATE stl_files SET thumbnail_path = thumbnail WHERE thumbnail_path IS NULL");
  }
  if (old_columns.count("created_at")) {
    conn.execute("UPDATE stl_files SET indexed_at = created_at WHERE indexed_at IS NULL");
  }
  conn.execute("UPDATE stl_files SET indexed_at = datetime('now') WHERE indexed_at IS NULL");
  if (old_columns.count("directory")) {
    conn.execute("UPDATE stl_files SET library_folder = directory WHERE library_folder = '' OR library_folder IS NULL");
  }
}

// Copies the print history rows that print_log can hold: a file that still exists and
// a print time. A column the old table lacks takes print_log's default.
void copy_print_history(Connection& conn) {
  const std::set<std::string> have = column_names(conn, "print_history");
  if (!have.count("file_id") || !have.count("printed_at")) return;
  auto col = [&](std::string_view name, std::string_view fallback) {
    return std::string(have.count(std::string(name)) ? name : fallback);
  };
  // The unary plus keeps SQLite from walking an index, so the rows keep their order.
  conn.execute(
      "INSERT INTO print_log (file_id, printer, material, duration_min, notes, printed_at) "
      "SELECT file_id, " +
      col("printer", "''") + ", " + col("material", "''") + ", " + col("duration_min", "0") + ", " +
      col("notes", "''") +
      ", printed_at FROM print_history "
      "WHERE +printed_at IS NOT NULL AND +file_id IN (SELECT id FROM stl_files)");
}

}  // namespace

void migrate_old_schema(Connection& conn) {
  // One write transaction for all of it: a failure leaves the old database as it was,
  // so the next start migrates again; a second process starting at the same moment
  // waits here and then finds the work done.
  conn.execute("BEGIN IMMEDIATE");
  const std::set<std::string> tables = table_names(conn);
  if (!is_old_schema(tables)) {
    conn.rollback();
    return;
  }
  eprint("  ⚠ Old DB schema detected — migrating...");
  conn.execute(kOldLibraryFolders);

  const std::set<std::string> old_columns = column_names(conn, "stl_files");
  for (const ColumnType& m : kMigrations) {
    if (old_columns.count(std::string(m.column))) continue;
    if (add_column(conn, "stl_files", m.column, m.type)) {
      eprint("    + Added column: stl_files." + std::string(m.column));
    }
  }
  back_fill(conn, old_columns);

  if (tables.count("print_history") && !tables.count("print_log")) {
    conn.execute("CREATE TABLE print_log " + std::string(kPrintLogBody));
    copy_print_history(conn);
    eprint("    + Migrated print_history → print_log");
  }
  conn.commit();
  eprint("  ✓ Migration complete");
}

}  // namespace core::database::detail
