#pragma once
// What init_db reads of the existing schema, and the column additions it makes.
#include <set>
#include <string>
#include <string_view>

#include "core/database/database.hpp"

namespace core::database::detail {

// Names of the tables in sqlite_master.
std::set<std::string> table_names(Connection& conn);

// Versions 1.x and 2.1.x: a stl_files table and no library_folders table.
bool is_old_schema(const std::set<std::string>& tables);

// Column names of a table, as PRAGMA table_info gives them (empty for no such table).
std::set<std::string> column_names(Connection& conn, std::string_view table);

// Runs "ALTER TABLE <table> ADD COLUMN <column> <type_text>". Returns false, without
// an error, when the column exists already: another process starting at the same
// time added it after our probe.
bool add_column(Connection& conn, std::string_view table, std::string_view column, std::string_view type_text);

// The body of print_log as the creation script declares it, from "(" to ")"; the
// migration creates the table with the same declaration.
extern const std::string_view kPrintLogBody;

// The two phases of init_db that live beside the creation script.
void migrate_old_schema(Connection& conn);
void run_upgrade_phase();

}  // namespace core::database::detail
