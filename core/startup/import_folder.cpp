// Files imported over the network land in the folder Importiert beside the data folder;
// once it exists it becomes a library folder, database row first.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/startup/startup.hpp"
#include "core/startup/values.hpp"
#include "core/util/errors.hpp"
#include "core/util/fs.hpp"
#include "core/util/stdio.hpp"

namespace core::startup {

namespace {
// "Importiert" in the parent of `dir`, by text alone: repeated separators collapse,
// "." components and trailing separators go, ".." stays; a relative path without a
// parent gives the relative path "Importiert", and "/" is its own parent.
std::string import_folder_beside(const std::string& dir) {
  const bool absolute = !dir.empty() && dir.front() == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    std::string part = dir.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = slash + 1;
  }
  if (!parts.empty()) parts.pop_back();
  parts.push_back("Importiert");
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::string import_folder_path() {
  const char* env = std::getenv("QUILLMESH_DATA_DIR");
  if (env && *env) return import_folder_beside(env);
  return import_folder_beside(config::APP_DIR().string());
}

// Whether the path names a directory, symbolic links followed; an absent path is no
// directory, any other failure to tell throws.
bool is_existing_directory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (fs::errno_means_absent(errno)) return false;
    throw OsError(errno, path);
  }
  return S_ISDIR(st.st_mode);
}

// Inserts the folder's row and commits; false when the table already holds it.
bool insert_row(const std::string& target_dir) {
  return database::db_session([&](database::Connection& conn) {
    if (conn.fetch_one("SELECT id FROM library_folders WHERE dirpath = ?", {target_dir})) return false;
    conn.execute(
        "INSERT INTO library_folders (dirpath, name, enabled, added_at, position) "
        "VALUES (?, 'Importiert', 1, datetime('now'), "
        "(SELECT COALESCE(MAX(position),0)+1 FROM library_folders))",
        {target_dir});
    conn.commit();
    return true;
  });
}

bool stands_for(const Json& entry, const std::string& target_dir) {
  if (entry.is_string()) return entry.get_ref<const std::string&>() == target_dir;
  if (!entry.is_object()) return false;
  auto it = entry.find("path");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == target_dir;
}

void add_config_entry(const std::string& target_dir) {
  std::lock_guard<std::mutex> update(config::config_update_lock());
  Json cfg = config::load_config();
  Json folders = detail::get_key(cfg, "library_folders");
  if (!cfg.contains("library_folders")) folders = Json::array();
  if (!folders.is_array()) throw TypeError(std::string("'") + detail::type_name(folders) + "' object is not a list");
  for (const Json& entry : folders) {
    if (stands_for(entry, target_dir)) return;
  }
  Json entry = Json::object();
  entry["path"] = target_dir;
  entry["name"] = "Importiert";
  entry["enabled"] = true;
  entry["added_at"] = detail::local_timestamp();
  folders.push_back(std::move(entry));
  cfg["library_folders"] = std::move(folders);
  config::save_config(cfg);
}
}  // namespace

void register_imported_folder_if_present() {
  const std::string target_dir = import_folder_path();
  if (!is_existing_directory(target_dir)) return;
  try {
    if (!insert_row(target_dir)) return;
    add_config_entry(target_dir);
    eprint("  Importiert-Ordner auto-registriert: " + target_dir);
  } catch (const std::exception& e) {
    eprint(std::string("  Importiert-Ordner-Registrierung fehlgeschlagen: ") + e.what());
  }
}

}  // namespace core::startup
