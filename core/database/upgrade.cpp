// Phase two of init_db, at every start: columns that later versions added, the
// numbering of library_folders.position, and the default category keywords.
#include <array>
#include <string>

#include "core/database/schema_probe.hpp"
#include "core/util/stdio.hpp"

namespace core::database::detail {

namespace {

struct ColumnType {
  std::string_view column, type;
};

struct FixedColumn {
  std::string_view column, type, line;
};

// An entry is added when the table lacks the column, so a new entry reaches existing databases at
// their next start. Editing the type or default of an entry changes nothing where the column
// already exists.
constexpr std::array<FixedColumn, 5> kLaterFileColumns{{
    {"geometry_parsed", "INTEGER DEFAULT 1", "    + Added 'geometry_parsed' column"},
    {"mesh_errors", "TEXT DEFAULT ''", "    + Added 'mesh_errors' column"},
    {"voxel_grid", "INTEGER DEFAULT 0", "    + Added 'voxel_grid' column"},
    {"hidden", "INTEGER DEFAULT 0", "    + Added 'hidden' column"},
    {"last_viewed_at", "TEXT DEFAULT NULL", "    + Added 'last_viewed_at' column"},
}};

// print_log.object_count defaults to 0, unlike stl_files.object_count.
constexpr std::array<ColumnType, 28> kPrintLogMigrations{{
    {"gcode_path", "TEXT DEFAULT ''"},
    {"plate_thumbnail", "TEXT DEFAULT ''"},
    {"printer_model", "TEXT DEFAULT ''"},
    {"slicer_version", "TEXT DEFAULT ''"},
    {"nozzle_diameter", "REAL DEFAULT 0"},
    {"filament_type", "TEXT DEFAULT ''"},
    {"filament_color", "TEXT DEFAULT ''"},
    {"filament_length_mm", "REAL DEFAULT 0"},
    {"filament_weight_g", "REAL DEFAULT 0"},
    {"estimated_time_min", "INTEGER DEFAULT 0"},
    {"total_layers", "INTEGER DEFAULT 0"},
    {"max_z_height", "REAL DEFAULT 0"},
    {"layer_height_gcode", "REAL DEFAULT 0"},
    {"wall_loops", "INTEGER DEFAULT 0"},
    {"infill_pattern", "TEXT DEFAULT ''"},
    {"support_enabled", "INTEGER DEFAULT 0"},
    {"bed_type", "TEXT DEFAULT ''"},
    {"print_profile", "TEXT DEFAULT ''"},
    {"outer_wall_speed", "REAL DEFAULT 0"},
    {"inner_wall_speed", "REAL DEFAULT 0"},
    {"travel_speed", "REAL DEFAULT 0"},
    {"retraction_length", "REAL DEFAULT 0"},
    {"acceleration", "REAL DEFAULT 0"},
    {"nozzle_temp", "INTEGER DEFAULT 0"},
    {"object_count", "INTEGER DEFAULT 0"},
    {"metadata_json", "TEXT DEFAULT '{}'"},
    {"embedded_in_3mf", "INTEGER DEFAULT 0"},
    {"gcode_version", "INTEGER DEFAULT 0"},
}};

// words is one comma-separated list, stored as it stands in categories.keywords; category must
// equal categories.name, or the update matches no row.
struct Keywords {
  std::string_view category, words;
};

// "Sonstiges" has none.
constexpr std::array<Keywords, 7> kDefaultKw{{
    {"Mechanisch",
     "gear,gears,zahnrad,bracket,halter,halterung,mount,mounting,clamp,klemme,hinge,scharnier,bearing,lager,pulley,"
     "rolle,axle,achse,spring,feder,lever,hebel,joint,gelenk,coupling,kupplung,adapter,spacer,abstandshalter,washer,"
     "unterlegscheibe,clip,hook,haken"},
    {"Deko",
     "vase,vasen,lamp,lampe,lampshade,ornament,deko,decoration,lithophane,lithophanie,litho,sign,schild,planter,"
     "blumentopf,coaster,untersetzer,candle,kerze,frame,rahmen,keychain,schluesselanhaenger,magnet,bookmark,"
     "lesezeichen,coin,muenze,token,trophy,pokal"},
    {"Figuren",
     "bust,bueste,figurine,figur,figure,statue,skulptur,sculpture,miniature,mini,character,animal,tier,dragon,drache,"
     "robot,roboter,chess,schach,toy,spielzeug,doll,puppe,model"},
    {"Werkzeug",
     "wrench,schraubenschluessel,tool,werkzeug,screwdriver,schraubenzieher,hammer,pliers,zange,ruler,lineal,gauge,"
     "lehre,jig,schablone,funnel,trichter,spool,spule,holder"},
    {"Gehäuse",
     "case,gehaeuse,box,kiste,enclosure,housing,shell,schale,cover,deckel,abdeckung,lid,container,behaelter,tray,"
     "ablage,drawer,schublade,organizer,bin"},
    {"Ersatzteile",
     "replacement,ersatz,spare,ersatzteil,knob,knopf,drehknopf,cap,kappe,plug,stecker,stopfen,foot,fuss,feet,fuesse,"
     "button,taste,handle,griff,latch,riegel,nozzle,duese"},
    {"Prototyp", "prototype,prototyp,test,testdruck,benchy,calibration,kalibrierung,sample,muster,draft,entwurf"},
}};

// Numbers existing folders from 0 in the order they were added, right after creating the column.
// The transaction is left open here; the commit in run_upgrade_phase makes column and numbering
// permanent together.
void add_folder_positions(Connection& conn) {
  // The column and its numbering go into one transaction: committed apart, a failure
  // in between would leave every folder at position 0 for good, since later starts
  // find the column and number nothing.
  if (!conn.in_transaction()) conn.execute("BEGIN");
  // A false result skips both the numbering and the message.
  if (!add_column(conn, "library_folders", "position", "INTEGER DEFAULT 0")) return;
  // The ids are all fetched before the first update, so the updates cannot disturb the query.
  // Folders with equal added_at have no defined order between them.
  const Rows ids = conn.execute("SELECT id FROM library_folders ORDER BY added_at ASC");
  // With ids 7, 2 and 5 in order of added_at, folder 7 gets position 0, folder 2 gets 1 and folder
  // 5 gets 2.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    conn.execute("UPDATE library_folders SET position = ? WHERE id = ?", {Value(i), ids[i][0]});
  }
  eprint("    + Added 'position' column to library_folders");
}

}  // namespace

// Adds only what is missing, so a further run on an upgraded database leaves its columns alone.
// The steps share one connection and the commit comes last; an exception on the way skips it.
void run_upgrade_phase() {
  Connection conn = get_db();

  // Read once and not refreshed: the stl_files additions below have distinct names, so none
  // depends on an earlier one.
  const std::set<std::string> file_columns = column_names(conn, "stl_files");
  // The order of the test matters: add_column runs only when the column is absent. SQLite gives
  // rows that already exist the default of an added column, so files already present read as seen
  // = 1.
  if (!file_columns.count("seen") && add_column(conn, "stl_files", "seen", "INTEGER DEFAULT 1")) {
    eprint("    + Added 'seen' column (existing files marked as seen)");
  }
  if (!column_names(conn, "library_folders").count("position")) add_folder_positions(conn);
  for (const FixedColumn& c : kLaterFileColumns) {
    // The set holds std::string and its count takes no string_view, hence the copy.
    if (!file_columns.count(std::string(c.column)) && add_column(conn, "stl_files", c.column, c.type)) {
      eprint(c.line);
    }
  }

  const std::set<std::string> print_log_columns = column_names(conn, "print_log");
  for (const ColumnType& m : kPrintLogMigrations) {
    if (!print_log_columns.count(std::string(m.column)) && add_column(conn, "print_log", m.column, m.type)) {
      eprint("    + Added column: print_log." + std::string(m.column));
    }
  }

  if (!column_names(conn, "categories").count("keywords") &&
      add_column(conn, "categories", "keywords", "TEXT DEFAULT ''")) {
    eprint("    + Added column: categories.keywords");
  }
  for (const Keywords& k : kDefaultKw) {
    // Only empty keyword lists are filled, so a customised list survives a restart, while a
    // cleared one gets the defaults back. The parameters follow the order of the question marks:
    // words, then category.
    conn.execute("UPDATE categories SET keywords = ? WHERE name = ? AND (keywords IS NULL OR keywords = '')",
                 {k.words, k.category});
  }
  // Printed on every completed pass, even if no row changed.
  eprint("    + Default keywords ensured for categories");

  // An UPDATE opens a transaction on the connection, so the keyword changes need this commit
  // before the close.
  conn.commit();
  conn.close();
}

}  // namespace core::database::detail
