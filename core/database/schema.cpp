// Phase one of init_db: the creation script, the default categories and the indexes.
#include <array>
#include <string>

#include "core/database/database.hpp"
#include "core/database/schema_probe.hpp"
#include "core/util/stdio.hpp"

namespace core::database {

namespace detail {

// The extern declaration in the included header gives this constant external linkage, so the
// migration can use it. printed_at has no default, so every insert must supply it. The cascade
// works only on connections with foreign_keys=ON, which get_db sets.
const std::string_view kPrintLogBody = R"((
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    printer TEXT DEFAULT '',
    slicer TEXT DEFAULT '',
    status TEXT DEFAULT 'printed',
    material TEXT DEFAULT '',
    layer_height REAL DEFAULT 0,
    infill INTEGER DEFAULT 0,
    duration_min INTEGER DEFAULT 0,
    notes TEXT DEFAULT '',
    printed_at TEXT NOT NULL,
    FOREIGN KEY (file_id) REFERENCES stl_files(id) ON DELETE CASCADE
))";

}  // namespace detail

namespace {

// Tables in the order the schema has always created them; the default categories go in
// between, so a new database numbers them 1 to 8.
std::string creation_script() {
  // The script runs at every start, so each statement must tolerate its own earlier result. IF NOT
  // EXISTS looks only at the table name: a column added to a declaration here reaches new
  // databases, while existing tables keep their old columns. The categories insert skips names
  // already present, so a changed icon survives, but a default category that was deleted or
  // renamed comes back at the next start. file_change_log has no foreign key, so its rows outlive
  // the file they name.
  std::string s = R"(
CREATE TABLE IF NOT EXISTS library_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dirpath TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    enabled INTEGER DEFAULT 1,
    file_count INTEGER DEFAULT 0,
    total_size INTEGER DEFAULT 0,
    last_scan TEXT,
    added_at TEXT NOT NULL,
    position INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS stl_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filepath TEXT UNIQUE NOT NULL,
    filename TEXT NOT NULL,
    directory TEXT NOT NULL,
    library_folder TEXT DEFAULT '',
    filesize INTEGER DEFAULT 0,
    file_hash TEXT,
    is_binary INTEGER DEFAULT 1,
    file_type TEXT DEFAULT 'stl',
    triangle_count INTEGER DEFAULT 0,
    vertex_count INTEGER DEFAULT 0,
    object_count INTEGER DEFAULT 1,
    bbox_x REAL DEFAULT 0,
    bbox_y REAL DEFAULT 0,
    bbox_z REAL DEFAULT 0,
    center_x REAL DEFAULT 0,
    center_y REAL DEFAULT 0,
    center_z REAL DEFAULT 0,
    tmf_title TEXT DEFAULT '',
    tmf_author TEXT DEFAULT '',
    tmf_description TEXT DEFAULT '',
    tmf_objects TEXT DEFAULT '[]',
    tmf_profiles TEXT DEFAULT '[]',
    thumbnail_path TEXT,
    tags TEXT DEFAULT '[]',
    favorite INTEGER DEFAULT 0,
    rating INTEGER DEFAULT 0,
    color_label TEXT DEFAULT '',
    notes TEXT DEFAULT '',
    file_created_at TEXT,
    file_modified_at TEXT,
    indexed_at TEXT DEFAULT (datetime('now')),
    geometry_parsed INTEGER DEFAULT 1,
    voxel_grid INTEGER DEFAULT 0,
    hidden INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE NOT NULL,
    color TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE NOT NULL,
    icon TEXT DEFAULT '📁'
);

CREATE TABLE IF NOT EXISTS file_tags (
    file_id INTEGER NOT NULL,
    tag_id INTEGER NOT NULL,
    PRIMARY KEY (file_id, tag_id),
    FOREIGN KEY (file_id) REFERENCES stl_files(id) ON DELETE CASCADE,
    FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS file_categories (
    file_id INTEGER NOT NULL,
    category_id INTEGER NOT NULL,
    PRIMARY KEY (file_id, category_id),
    FOREIGN KEY (file_id) REFERENCES stl_files(id) ON DELETE CASCADE,
    FOREIGN KEY (category_id) REFERENCES categories(id) ON DELETE CASCADE
);

INSERT OR IGNORE INTO categories (name, icon) VALUES
    ('Mechanisch', '⚙️'),
    ('Deko', '🎨'),
    ('Figuren', '🧸'),
    ('Werkzeug', '🔧'),
    ('Gehäuse', '📦'),
    ('Ersatzteile', '🔩'),
    ('Prototyp', '🧪'),
    ('Sonstiges', '📎');

CREATE TABLE IF NOT EXISTS print_log )";
  // The text so far ends in "print_log " and the next piece starts with the semicolon, so the
  // shared body has to supply both parentheses and nothing after them.
  s += detail::kPrintLogBody;
  s += R"(;

CREATE TABLE IF NOT EXISTS folder_pins (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT UNIQUE NOT NULL,
    position INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS pending_prints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    slicer_name TEXT DEFAULT '',
    gcode_path TEXT DEFAULT '',
    metadata_json TEXT DEFAULT '{}',
    thumb_url TEXT DEFAULT '',
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (file_id) REFERENCES stl_files(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS file_change_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    action TEXT NOT NULL,
    changed_at TEXT DEFAULT (datetime('now'))
);
)";
  return s;
}

// The three parts are pasted into the SQL unquoted, so they must be plain identifiers.
struct Index {
  std::string_view name, table, column;
};

// SQLite matches an existing index by name alone, so giving an entry another column under the same
// name changes nothing in databases that already have it. Keep the array size equal to the number
// of entries: a larger size would add empty ones, whose statements fail unnoticed.
constexpr std::array<Index, 14> kBaseIndexes{{
    {"idx_files_filepath", "stl_files", "filepath"},
    {"idx_files_filename", "stl_files", "filename"},
    {"idx_files_directory", "stl_files", "directory"},
    {"idx_files_favorite", "stl_files", "favorite"},
    {"idx_files_hash", "stl_files", "file_hash"},
    {"idx_file_tags_file", "file_tags", "file_id"},
    {"idx_file_tags_tag", "file_tags", "tag_id"},
    {"idx_file_cats_file", "file_categories", "file_id"},
    {"idx_print_log_file", "print_log", "file_id"},
    {"idx_print_log_date", "print_log", "printed_at"},
    {"idx_folder_pins_position", "folder_pins", "position"},
    {"idx_files_indexed_at", "stl_files", "indexed_at"},
    {"idx_file_change_log_changed_at", "file_change_log", "changed_at"},
    {"idx_file_change_log_file_id", "file_change_log", "file_id"},
}};

struct ConditionalIndex {
  Index index;
  // The index is attempted only when this column exists. For example, the creation script declares
  // no "seen" column, so a new database skips idx_files_seen in this phase.
  std::string_view guard;  // a column of stl_files
};

// idx_files_hidden has always been guarded by file_modified_at, not by its own column.
constexpr std::array<ConditionalIndex, 9> kConditionalIndexes{{
    {{"idx_files_library", "stl_files", "library_folder"}, "library_folder"},
    {{"idx_files_rating", "stl_files", "rating"}, "rating"},
    {{"idx_files_color", "stl_files", "color_label"}, "color_label"},
    {{"idx_files_seen", "stl_files", "seen"}, "seen"},
    {{"idx_files_file_type", "stl_files", "file_type"}, "file_type"},
    {{"idx_files_modified", "stl_files", "file_modified_at"}, "file_modified_at"},
    {{"idx_files_hidden", "stl_files", "hidden"}, "file_modified_at"},
    {{"idx_files_filesize", "stl_files", "filesize"}, "filesize"},
    {{"idx_files_triangles", "stl_files", "triangle_count"}, "triangle_count"},
}};

// A missing index only costs speed, and the next start tries it again.
void create_index_quietly(Connection& conn, const Index& ix) {
  std::string sql = "CREATE INDEX IF NOT EXISTS ";
  // The entry for file_hash gives "CREATE INDEX IF NOT EXISTS idx_files_hash ON
  // stl_files(file_hash)".
  sql.append(ix.name).append(" ON ").append(ix.table).append("(").append(ix.column).append(")");
  // Each index statement takes effect by itself in autocommit mode, so a failure leaves the
  // indexes made before it in place and the loop in init_db goes on.
  try {
    conn.execute(sql);
  } catch (const std::exception&) {
  }
}

}  // namespace

void init_db() {
  {
    Connection conn = get_db();
    // This has to come before the script. An old database is recognised by its missing
    // library_folders, which the script creates, so in the reverse order the migration would never
    // run. The script would also create an empty print_log, and the migration copies print_history
    // only while print_log is absent. A new database has no stl_files and goes straight to the
    // script.
    if (detail::is_old_schema(detail::table_names(conn))) detail::migrate_old_schema(conn);
    conn.executescript(creation_script());
    conn.commit();
    // Read after the script, so a new database already shows its full set of columns. A column
    // added later by the upgrade phase is not in this set, and its guarded index waits for the
    // next start.
    const std::set<std::string> file_columns = detail::column_names(conn, "stl_files");
    for (const Index& ix : kBaseIndexes) create_index_quietly(conn, ix);
    for (const ConditionalIndex& c : kConditionalIndexes) {
      if (file_columns.count(std::string(c.guard))) create_index_quietly(conn, c.index);
    }
    conn.commit();
    conn.close();
  }
  eprint("  ✓ Database initialized");
  // Runs last because it alters tables that must exist by now. A library_folders table made by the
  // migration, for instance, still lacks position here, since the script left that table alone.
  detail::run_upgrade_phase();
}

}  // namespace core::database
