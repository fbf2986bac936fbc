// The table library_folders is the durable register of library folders; config.json
// holds the copy the web interface and the Watcher read, and can lose it.
#include <mutex>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/startup/startup.hpp"
#include "core/startup/values.hpp"
#include "core/util/stdio.hpp"

namespace core::startup {

namespace {
// A blob in dirpath or name makes to_json throw TypeError; repair_config then reports it and saves
// nothing, because every row is converted before the record changes.
Json folder_entry(const database::Row& row) {
  Json entry = Json::object();
  entry["path"] = detail::to_json(row["dirpath"]);
  entry["name"] = detail::to_json(row["name"]);
  entry["enabled"] = detail::truthy(row["enabled"]);
  const database::Value& added = row["added_at"];
  // NULL and empty text both become "", so the entry never carries a null added_at.
  entry["added_at"] = detail::truthy(added) ? detail::to_json(added) : Json("");
  return entry;
}
}  // namespace

void repair_config() {
  // Held from load to save, so a change made by another holder of this lock is not overwritten by
  // an older copy.
  std::lock_guard<std::mutex> update(config::config_update_lock());
  Json cfg = config::load_config();
  if (truthy(detail::get_key(cfg, "library_folders"))) return;
  try {
    database::Rows rows = database::db_session([](database::Connection& conn) {
      return conn.execute("SELECT dirpath, name, enabled, added_at FROM library_folders ORDER BY position");
    });
    if (rows.empty()) return;
    Json folders = Json::array();
    for (const database::Row& row : rows) folders.push_back(folder_entry(row));
    cfg["library_folders"] = std::move(folders);
    // With this flag true, a later start_drive_prescan_if_needed starts no pre-scan.
    cfg["setup_complete"] = true;
    config::save_config(cfg);
    eprint("  Config repariert: " + detail::decimal(rows.size()) + " Library-Ordner aus DB wiederhergestellt");
  } catch (const std::exception& e) {
    eprint(std::string("  Config-Reparatur fehlgeschlagen: ") + e.what());
  }
}

}  // namespace core::startup
