/*
 * Reads table and column names from SQLite's own catalogue and adds single columns, so that the
 * schema phases can decide what an existing database still needs.
 */
#include "core/database/schema_probe.hpp"

#include <string>

namespace core::database::detail {

std::set<std::string> table_names(Connection& conn) {
  std::set<std::string> names;
  for (const Row& row : conn.execute("SELECT name FROM sqlite_master WHERE type='table'")) names.insert(row[0].text());
  return names;
}

bool is_old_schema(const std::set<std::string>& tables) {
  return tables.count("stl_files") && !tables.count("library_folders");
}

std::set<std::string> column_names(Connection& conn, std::string_view table) {
  std::set<std::string> names;
  // Column 1 of each table_info row is the name; the table name is pasted in unquoted.
  for (const Row& row : conn.execute("PRAGMA table_info(" + std::string(table) + ")")) names.insert(row[1].text());
  return names;
}

bool add_column(Connection& conn, std::string_view table, std::string_view column, std::string_view type_text) {
  std::string sql = "ALTER TABLE ";
  sql.append(table).append(" ADD COLUMN ").append(column).append(" ").append(type_text);
  try {
    conn.execute(sql);
  } catch (const DbError& e) {
    // SQLite reports this case with its general error code, so only the start of the message tells
    // it apart.
    if (std::string_view(e.what()).rfind("duplicate column name", 0) == 0) return false;
    throw;
  }
  return true;
}

}  // namespace core::database::detail
