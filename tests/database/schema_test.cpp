// The schema that init_db leaves behind, as another process reads it from the file,
// and the lines each start writes.
#include <algorithm>

#include "tests/database/db_fixture.hpp"

namespace {

using Lines = std::vector<std::string>;

// Checks the tables, columns, indexes, default categories and log lines that init_db produces on
// new, existing and partly built databases. The lists and helpers at the top spell out the
// expected schema as '|'-joined text, the form in which Peer returns rows, so that a whole result
// can be compared at once. The tests run init_db through the fixture, often several times on the
// same file, because some indexes appear only at the second start and later starts must leave the
// user's changes alone. The last test uses the statement hook to let a peer change the schema in
// the middle of a start.
std::string col(const std::string& name, const std::string& type, const std::string& dflt = "NULL", int notnull = 0,
                int pk = 0) {
  return name + "|" + type + "|" + std::to_string(notnull) + "|" + dflt + "|" + std::to_string(pk);
}

// The order counts twice: it is that of the log lines and, as ALTER TABLE appends at the end, that
// of the columns in print_log.
const Lines kPrintLogAdded = {
    "gcode_path",       "plate_thumbnail",  "printer_model",      "slicer_version",     "nozzle_diameter",
    "filament_type",    "filament_color",   "filament_length_mm", "filament_weight_g",  "estimated_time_min",
    "total_layers",     "max_z_height",     "layer_height_gcode", "wall_loops",         "infill_pattern",
    "support_enabled",  "bed_type",         "print_profile",      "outer_wall_speed",   "inner_wall_speed",
    "travel_speed",     "retraction_length", "acceleration",      "nozzle_temp",        "object_count",
    "metadata_json",    "embedded_in_3mf",  "gcode_version"};

// 4 lines, 28 print_log columns and 2 category lines, 34 in all. A new database already has
// position, geometry_parsed, voxel_grid and hidden, so the lines that a migrated one writes for
// them are absent.
Lines first_start_lines() {
  Lines l = {"  ✓ Database initialized", "    + Added 'seen' column (existing files marked as seen)",
             "    + Added 'mesh_errors' column", "    + Added 'last_viewed_at' column"};
  for (const auto& c : kPrintLogAdded) l.push_back("    + Added column: print_log." + c);
  l.push_back("    + Added column: categories.keywords");
  l.push_back("    + Default keywords ensured for categories");
  return l;
}

// The keywords line comes at each start, whether or not a category needed keywords, so it does not
// signal a change.
const Lines kLaterStartLines = {"  ✓ Database initialized", "    + Default keywords ensured for categories"};

// Keyed by table name, so iterating gives the same order as ORDER BY name in SQLite. The columns
// stand in their physical order, which is why those added after creation, such as seen and
// mesh_errors, come last in stl_files. The last field of a column is its place in the primary key
// counted from 1, hence 1 and 2 in file_tags. An explicit DEFAULT NULL and no default both read
// NULL.
const std::map<std::string, Lines>& expected_columns() {
  static const std::map<std::string, Lines> m = {
      {"library_folders",
       {col("id", "INTEGER", "NULL", 0, 1), col("dirpath", "TEXT", "NULL", 1), col("name", "TEXT", "NULL", 1),
        col("enabled", "INTEGER", "1"), col("file_count", "INTEGER", "0"), col("total_size", "INTEGER", "0"),
        col("last_scan", "TEXT"), col("added_at", "TEXT", "NULL", 1), col("position", "INTEGER", "0")}},
      {"stl_files",
       {col("id", "INTEGER", "NULL", 0, 1), col("filepath", "TEXT", "NULL", 1), col("filename", "TEXT", "NULL", 1),
        col("directory", "TEXT", "NULL", 1), col("library_folder", "TEXT", "''"), col("filesize", "INTEGER", "0"),
        col("file_hash", "TEXT"), col("is_binary", "INTEGER", "1"), col("file_type", "TEXT", "'stl'"),
        col("triangle_count", "INTEGER", "0"), col("vertex_count", "INTEGER", "0"),
        col("object_count", "INTEGER", "1"), col("bbox_x", "REAL", "0"), col("bbox_y", "REAL", "0"),
        col("bbox_z", "REAL", "0"), col("center_x", "REAL", "0"), col("center_y", "REAL", "0"),
        col("center_z", "REAL", "0"), col("tmf_title", "TEXT", "''"), col("tmf_author", "TEXT", "''"),
        col("tmf_description", "TEXT", "''"), col("tmf_objects", "TEXT", "'[]'"),
        col("tmf_profiles", "TEXT", "'[]'"), col("thumbnail_path", "TEXT"), col("tags", "TEXT", "'[]'"),
        col("favorite", "INTEGER", "0"), col("rating", "INTEGER", "0"), col("color_label", "TEXT", "''"),
        col("notes", "TEXT", "''"), col("file_created_at", "TEXT"), col("file_modified_at", "TEXT"),
        col("indexed_at", "TEXT", "datetime('now')"), col("geometry_parsed", "INTEGER", "1"),
        col("voxel_grid", "INTEGER", "0"), col("hidden", "INTEGER", "0"), col("seen", "INTEGER", "1"),
        col("mesh_errors", "TEXT", "''"), col("last_viewed_at", "TEXT", "NULL")}},
      {"tags", {col("id", "INTEGER", "NULL", 0, 1), col("name", "TEXT", "NULL", 1), col("color", "TEXT", "''")}},
      {"categories",
       {col("id", "INTEGER", "NULL", 0, 1), col("name", "TEXT", "NULL", 1), col("icon", "TEXT", "'📁'"),
        col("keywords", "TEXT", "''")}},
      {"file_tags", {col("file_id", "INTEGER", "NULL", 1, 1), col("tag_id", "INTEGER", "NULL", 1, 2)}},
      {"file_categories", {col("file_id", "INTEGER", "NULL", 1, 1), col("category_id", "INTEGER", "NULL", 1, 2)}},
      {"print_log",
       [] {
         Lines l = {col("id", "INTEGER", "NULL", 0, 1), col("file_id", "INTEGER", "NULL", 1),
                    col("printer", "TEXT", "''"), col("slicer", "TEXT", "''"), col("status", "TEXT", "'printed'"),
                    col("material", "TEXT", "''"), col("layer_height", "REAL", "0"), col("infill", "INTEGER", "0"),
                    col("duration_min", "INTEGER", "0"), col("notes", "TEXT", "''"),
                    col("printed_at", "TEXT", "NULL", 1)};
         // Only a lookup of type and default by name; the order of the columns comes from
         // kPrintLogAdded.
         const std::map<std::string, std::pair<std::string, std::string>> added = {
             {"gcode_path", {"TEXT", "''"}},        {"plate_thumbnail", {"TEXT", "''"}},
             {"printer_model", {"TEXT", "''"}},     {"slicer_version", {"TEXT", "''"}},
             {"nozzle_diameter", {"REAL", "0"}},    {"filament_type", {"TEXT", "''"}},
             {"filament_color", {"TEXT", "''"}},    {"filament_length_mm", {"REAL", "0"}},
             {"filament_weight_g", {"REAL", "0"}},  {"estimated_time_min", {"INTEGER", "0"}},
             {"total_layers", {"INTEGER", "0"}},    {"max_z_height", {"REAL", "0"}},
             {"layer_height_gcode", {"REAL", "0"}}, {"wall_loops", {"INTEGER", "0"}},
             {"infill_pattern", {"TEXT", "''"}},    {"support_enabled", {"INTEGER", "0"}},
             {"bed_type", {"TEXT", "''"}},          {"print_profile", {"TEXT", "''"}},
             {"outer_wall_speed", {"REAL", "0"}},   {"inner_wall_speed", {"REAL", "0"}},
             {"travel_speed", {"REAL", "0"}},       {"retraction_length", {"REAL", "0"}},
             {"acceleration", {"REAL", "0"}},       {"nozzle_temp", {"INTEGER", "0"}},
             {"object_count", {"INTEGER", "0"}},    {"metadata_json", {"TEXT", "'{}'"}},
             {"embedded_in_3mf", {"INTEGER", "0"}}, {"gcode_version", {"INTEGER", "0"}}};
         // at throws for a name without an entry above, so a column added to one list but not to
         // the other is noticed.
         for (const auto& c : kPrintLogAdded) l.push_back(col(c, added.at(c).first, added.at(c).second));
         return l;
       }()},
      {"folder_pins",
       {col("id", "INTEGER", "NULL", 0, 1), col("path", "TEXT", "NULL", 1), col("position", "INTEGER", "0"),
        col("created_at", "TEXT", "datetime('now')")}},
      {"pending_prints",
       {col("id", "INTEGER", "NULL", 0, 1), col("file_id", "INTEGER", "NULL", 1), col("slicer_name", "TEXT", "''"),
        col("gcode_path", "TEXT", "''"), col("metadata_json", "TEXT", "'{}'"), col("thumb_url", "TEXT", "''"),
        col("created_at", "TEXT", "datetime('now')")}},
      {"file_change_log",
       {col("id", "INTEGER", "NULL", 0, 1), col("file_id", "INTEGER", "NULL", 1), col("action", "TEXT", "NULL", 1),
        col("changed_at", "TEXT", "datetime('now')")}},
  };
  return m;
}

// One line per indexed column, such as "idx_files_hash stl_files.file_hash". The name filter
// leaves out the sqlite_autoindex entries that SQLite makes for UNIQUE and primary keys; those are
// checked by their own query.
Lines index_lines(dbtest::Peer& peer) {
  return peer.rows(
      "SELECT m.name || ' ' || m.tbl_name || '.' || ii.name FROM sqlite_master m, pragma_index_info(m.name) ii "
      "WHERE m.type = 'index' AND m.name LIKE 'idx%' ORDER BY m.name");
}

// Works on its own copy, so the expected lists can be written in any order and a constant can be
// passed in.
Lines sorted(Lines l) {
  std::sort(l.begin(), l.end());
  return l;
}

// idx_files_seen is missing on purpose: it comes at the second start, and the test adds it to a
// copy of this list.
const Lines kFirstStartIndexes = sorted({
    "idx_files_filepath stl_files.filepath",
    "idx_files_filename stl_files.filename",
    "idx_files_directory stl_files.directory",
    "idx_files_favorite stl_files.favorite",
    "idx_files_hash stl_files.file_hash",
    "idx_file_tags_file file_tags.file_id",
    "idx_file_tags_tag file_tags.tag_id",
    "idx_file_cats_file file_categories.file_id",
    "idx_print_log_file print_log.file_id",
    "idx_print_log_date print_log.printed_at",
    "idx_folder_pins_position folder_pins.position",
    "idx_files_indexed_at stl_files.indexed_at",
    "idx_file_change_log_changed_at file_change_log.changed_at",
    "idx_file_change_log_file_id file_change_log.file_id",
    "idx_files_library stl_files.library_folder",
    "idx_files_rating stl_files.rating",
    "idx_files_color stl_files.color_label",
    "idx_files_file_type stl_files.file_type",
    "idx_files_modified stl_files.file_modified_at",
    "idx_files_hidden stl_files.hidden",
    "idx_files_filesize stl_files.filesize",
    "idx_files_triangles stl_files.triangle_count",
});

// Each entry is id|name|icon|keywords, with the neighbouring literals joined by the compiler; only
// a comma outside the quotes ends an entry. The last category has no keywords, so its line ends in
// '|'.
const Lines kDefaultCategories = {
    "1|Mechanisch|⚙️|gear,gears,zahnrad,bracket,halter,halterung,mount,mounting,clamp,klemme,hinge,scharnier,"
    "bearing,lager,pulley,rolle,axle,achse,spring,feder,lever,hebel,joint,gelenk,coupling,kupplung,adapter,spacer,"
    "abstandshalter,washer,unterlegscheibe,clip,hook,haken",
    "2|Deko|🎨|vase,vasen,lamp,lampe,lampshade,ornament,deko,decoration,lithophane,lithophanie,litho,sign,schild,"
    "planter,blumentopf,coaster,untersetzer,candle,kerze,frame,rahmen,keychain,schluesselanhaenger,magnet,bookmark,"
    "lesezeichen,coin,muenze,token,trophy,pokal",
    "3|Figuren|🧸|bust,bueste,figurine,figur,figure,statue,skulptur,sculpture,miniature,mini,character,animal,tier,"
    "dragon,drache,robot,roboter,chess,schach,toy,spielzeug,doll,puppe,model",
    "4|Werkzeug|🔧|wrench,schraubenschluessel,tool,werkzeug,screwdriver,schraubenzieher,hammer,pliers,zange,ruler,"
    "lineal,gauge,lehre,jig,schablone,funnel,trichter,spool,spule,holder",
    "5|Gehäuse|📦|case,gehaeuse,box,kiste,enclosure,housing,shell,schale,cover,deckel,abdeckung,lid,container,"
    "behaelter,tray,ablage,drawer,schublade,organizer,bin",
    "6|Ersatzteile|🔩|replacement,ersatz,spare,ersatzteil,knob,knopf,drehknopf,cap,kappe,plug,stecker,stopfen,foot,"
    "fuss,feet,fuesse,button,taste,handle,griff,latch,riegel,nozzle,duese",
    "7|Prototyp|🧪|prototype,prototyp,test,testdruck,benchy,calibration,kalibrierung,sample,muster,draft,entwurf",
    "8|Sonstiges|📎|",
};

struct SchemaTest : dbtest::DbTest {};

TEST_F(SchemaTest, NewDatabaseFirstAndSecondStart) {
  EXPECT_EQ(init_db_lines(), first_start_lines());
  dbtest::Peer peer(db_path());
  EXPECT_EQ(peer.one("PRAGMA journal_mode"), "wal");

  Lines tables;
  for (const auto& [name, cols] : expected_columns()) {
    tables.push_back(name);
    EXPECT_EQ(peer.rows("SELECT name || '|' || type || '|' || \"notnull\" || '|' || coalesce(dflt_value, 'NULL') || "
                        "'|' || pk FROM pragma_table_info('" +
                        name + "')"),
              cols)
        << name;
  }
  // Finds tables that nobody listed, which the loop above would miss. sqlite_sequence is left out
  // because SQLite creates it by itself for AUTOINCREMENT.
  EXPECT_EQ(peer.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY name"),
            tables);
  // With AUTOINCREMENT the id of a deleted row is not given out again. The two link tables are
  // absent because their key is a pair of ids.
  EXPECT_EQ(peer.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%' ORDER BY "
                      "name"),
            (Lines{"categories", "file_change_log", "folder_pins", "library_folders", "pending_prints", "print_log",
                   "stl_files", "tags"}));
  // Origin 'u' selects the indexes that stem from UNIQUE constraints, not those from CREATE INDEX
  // or a primary key.
  EXPECT_EQ(peer.rows("SELECT m.name || '.' || ii.name FROM sqlite_master m, pragma_index_list(m.name) il, "
                      "pragma_index_info(il.name) ii WHERE m.type = 'table' AND il.origin = 'u' ORDER BY 1"),
            (Lines{"categories.name", "folder_pins.path", "library_folders.dirpath", "stl_files.filepath",
                   "tags.name"}));
  // This checks the declarations only; whether a delete cascades also depends on the foreign_keys
  // setting of the connection that runs it. file_change_log.file_id has no reference, so its rows
  // are not tied to an existing file.
  EXPECT_EQ(peer.rows("SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '.' || f.\"to\" || ' ' || "
                      "f.on_delete FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
                      "ORDER BY 1"),
            (Lines{"file_categories.category_id -> categories.id CASCADE",
                   "file_categories.file_id -> stl_files.id CASCADE", "file_tags.file_id -> stl_files.id CASCADE",
                   "file_tags.tag_id -> tags.id CASCADE", "pending_prints.file_id -> stl_files.id CASCADE",
                   "print_log.file_id -> stl_files.id CASCADE"}));
  EXPECT_EQ(peer.rows("SELECT id, name, icon, keywords FROM categories ORDER BY id"), kDefaultCategories);
  // The bytes pin down one spelling: ä as the single character C3A4, and below it the gear
  // followed by its variation selector EFB88F. Text that looks the same but has other bytes would
  // count as a different name under the UNIQUE constraint and add a second category.
  EXPECT_EQ(peer.one("SELECT hex(name) FROM categories WHERE id = 5"), "476568C3A4757365");
  EXPECT_EQ(peer.one("SELECT hex(icon) FROM categories WHERE id = 1"), "E29A99EFB88F");
  // The creation script has no seen column yet when its indexes are made.
  EXPECT_EQ(index_lines(peer), kFirstStartIndexes);

  const std::string schema_before = peer.rows("SELECT group_concat(sql, ';') FROM sqlite_master").front();
  EXPECT_EQ(init_db_lines(), kLaterStartLines);
  Lines second = kFirstStartIndexes;
  second.push_back("idx_files_seen stl_files.seen");
  EXPECT_EQ(index_lines(peer), sorted(second));
  EXPECT_EQ(peer.rows("SELECT id, name, icon, keywords FROM categories ORDER BY id"), kDefaultCategories);
  // Nothing else changes from then on.
  const std::string schema_after = peer.rows("SELECT group_concat(sql, ';') FROM sqlite_master").front();
  EXPECT_EQ(init_db_lines(), kLaterStartLines);
  EXPECT_EQ(peer.rows("SELECT group_concat(sql, ';') FROM sqlite_master").front(), schema_after);
  // Shows that the comparison can see a change at all: the second start did alter the schema, by
  // adding idx_files_seen.
  EXPECT_NE(schema_before, schema_after);
}

TEST_F(SchemaTest, UsersCategoriesAndKeywordsAcrossStarts) {
  init_db_lines();
  dbtest::Peer peer(db_path());
  // One edit for each rule: deleted and renamed defaults come back, empty or NULL keywords are
  // filled in again, while the user's own keywords, icon and new name stay.
  ASSERT_EQ(peer.exec("DELETE FROM categories WHERE name = 'Mechanisch';"
                      "UPDATE categories SET name = 'Dekoration' WHERE name = 'Deko';"
                      "UPDATE categories SET keywords = '' WHERE name = 'Figuren';"
                      "UPDATE categories SET keywords = NULL WHERE name = 'Werkzeug';"
                      "UPDATE categories SET keywords = 'kiste' WHERE name = 'Gehäuse';"
                      "UPDATE categories SET icon = 'X' WHERE name = 'Prototyp';"
                      "DELETE FROM categories WHERE name = 'Sonstiges';"),
            "");
  EXPECT_EQ(init_db_lines(), kLaterStartLines);
  auto rows = peer.rows("SELECT id, name, icon, substr(keywords, 1, 10) FROM categories ORDER BY id");
  // The ids follow from the counter standing at 8 after the first start. The second start tries
  // all eight again: Mechanisch takes 9 and Deko 10, the five that exist use up 11 to 15, and
  // Sonstiges gets 16. Dekoration keeps id 2 and the keywords it had as Deko.
  EXPECT_EQ(rows, (Lines{"2|Dekoration|🎨|vase,vasen", "3|Figuren|🧸|bust,buest", "4|Werkzeug|🔧|wrench,sch",
                         "5|Gehäuse|📦|kiste", "6|Ersatzteile|🔩|replacemen", "7|Prototyp|X|prototype,",
                         // Re-inserted after a deletion or rename, with new ids, in table order
                         // (each ignored row of the insertion uses up an id too).
                         "9|Mechanisch|⚙️|gear,gears", "10|Deko|🎨|vase,vasen", "16|Sonstiges|📎|"}));
}

TEST_F(SchemaTest, FolderPositionsFollowTheirAddingTime) {
  {
    // Written before the first start, so init_db meets a library_folders without position. The
    // rows go in as c, a, b so that id order and adding order differ.
    dbtest::Peer peer(db_path());
    ASSERT_EQ(peer.exec("CREATE TABLE library_folders (id INTEGER PRIMARY KEY AUTOINCREMENT, dirpath TEXT UNIQUE NOT "
                        "NULL, name TEXT NOT NULL, enabled INTEGER DEFAULT 1, file_count INTEGER DEFAULT 0, "
                        "total_size INTEGER DEFAULT 0, last_scan TEXT, added_at TEXT NOT NULL);"
                        "INSERT INTO library_folders (dirpath, name, added_at) VALUES"
                        " ('/c', 'c', '2023-03-01 00:00:00'), ('/a', 'a', '2021-01-01 00:00:00'),"
                        " ('/b', 'b', '2022-02-01 00:00:00');"),
              "");
  }
  Lines lines = init_db_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "    + Added 'position' column to library_folders"), 1);
  dbtest::Peer peer(db_path());
  // Positions count from 0 by added_at: /a from 2021 gets 0, /b from 2022 gets 1 and /c from 2023
  // gets 2.
  EXPECT_EQ(peer.rows("SELECT dirpath, position FROM library_folders ORDER BY id"), (Lines{"/c|2", "/a|0", "/b|1"}));
  // Positions are worked out only when the column is added, so a later start must not overwrite
  // this one.
  ASSERT_EQ(peer.exec("UPDATE library_folders SET position = 7 WHERE dirpath = '/a'"), "");
  EXPECT_EQ(init_db_lines(), kLaterStartLines);
  EXPECT_EQ(peer.one("SELECT position FROM library_folders WHERE dirpath = '/a'"), "7");
}

// Indexes on columns that an older stl_files may lack: each is attempted only when its
// guard column is there, and a failing one is skipped quietly.
TEST_F(SchemaTest, ConditionalIndexesFollowTheirGuardColumn) {
  struct Case {
    // Goes straight into the CREATE TABLE text after the last column, so it has to begin with a
    // comma or be empty.
    std::string extra_columns;
    bool modified_first, hidden_first, hidden_second;
  };
  // The cases differ only in file_modified_at, yet idx_files_hidden appears at the second start
  // only where that column exists: these expectations tie both indexes to it. In the second case
  // the first start still lacks hidden when the index is tried.
  const std::vector<Case> cases = {
      {"", false, false, false},
      {", file_modified_at TEXT", true, false, true},  // hidden comes with the upgrade phase
  };
  for (const Case& c : cases) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
    {
      dbtest::Peer peer(db_path());
      // Having library_folders keeps this from being taken for an old database, so the migration
      // does not add the missing columns to stl_files.
      ASSERT_EQ(peer.exec("CREATE TABLE library_folders (id INTEGER PRIMARY KEY, dirpath TEXT, name TEXT, added_at "
                          "TEXT, position INTEGER DEFAULT 0);"
                          "CREATE TABLE stl_files (id INTEGER PRIMARY KEY AUTOINCREMENT, filepath TEXT UNIQUE NOT "
                          "NULL, filename TEXT NOT NULL, directory TEXT NOT NULL" +
                          c.extra_columns + ");"),
                "");
    }
    auto has = [&](const std::string& index) {
      return dbtest::Peer(db_path()).one("SELECT count(*) FROM sqlite_master WHERE name = '" + index + "'") == "1";
    };
    init_db_lines();
    EXPECT_EQ(has("idx_files_modified"), c.modified_first) << c.extra_columns;
    EXPECT_EQ(has("idx_files_hidden"), c.hidden_first) << c.extra_columns;
    EXPECT_FALSE(has("idx_files_favorite"));  // no such column, and nothing adds it
    EXPECT_FALSE(has("idx_files_filesize"));
    init_db_lines();
    EXPECT_EQ(has("idx_files_hidden"), c.hidden_second) << c.extra_columns;
    // True in both cases: seen is added during the first start and indexed at the second, whatever
    // other columns the table has.
    EXPECT_TRUE(has("idx_files_seen"));
  }
}

// A second process starting at the same moment adds a column between our probe and
// our ALTER: that column counts as done, without its line.
TEST_F(SchemaTest, ColumnAddedByAnotherProcessMeanwhile) {
  // The keys must match the module's statements to the letter. If one differs, the peer does not
  // step in, the module writes its line and the comparison at the end fails.
  const std::map<std::string, std::string> racing = {
      {"ALTER TABLE stl_files ADD COLUMN seen INTEGER DEFAULT 1", "    + Added 'seen' column (existing files marked as seen)"},
      {"ALTER TABLE print_log ADD COLUMN gcode_path TEXT DEFAULT ''", "    + Added column: print_log.gcode_path"},
      {"ALTER TABLE categories ADD COLUMN keywords TEXT DEFAULT ''", "    + Added column: categories.keywords"},
  };
  bool inside = false;
  core::database::detail::set_statement_hook([&](std::string_view sql) {
    auto it = racing.find(std::string(sql));
    // inside keeps a hook call that arrives while the peer is writing from starting another write.
    if (inside || it == racing.end()) return;
    inside = true;
    // The peer runs the same ALTER first, so the module's own then meets a duplicate column. This
    // works only while init_db holds no write lock: the hook blocks init_db until it returns, so
    // the peer would wait its 5 seconds and report a locked database.
    EXPECT_EQ(dbtest::Peer(db_path()).exec(it->first), "");
    inside = false;
  });
  Lines lines = init_db_lines();
  core::database::detail::set_statement_hook(nullptr);
  Lines expected = first_start_lines();
  // Leaves 31 of the 34 lines. Each line in racing has to occur in first_start_lines, as erase
  // needs an element to remove.
  for (const auto& [sql, line] : racing) expected.erase(std::find(expected.begin(), expected.end(), line));
  EXPECT_EQ(lines, expected);
  dbtest::Peer peer(db_path());
  // The keywords are filled in even though it was the peer that added their column.
  EXPECT_EQ(peer.rows("SELECT keywords FROM categories WHERE id = 7"),
            (Lines{"prototype,prototyp,test,testdruck,benchy,calibration,kalibrierung,sample,muster,draft,entwurf"}));
}

}  // namespace
