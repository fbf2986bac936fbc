// Database upkeep at start-up, on a background thread so the caller's start-up does
// not wait: the change log pruned, and references to vanished thumbnails cleared so
// the next scan renders them again.
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/startup/startup.hpp"
#include "core/startup/values.hpp"
#include "core/util/errors.hpp"
#include "core/util/fs.hpp"
#include "core/util/stdio.hpp"
#include "core/util/threads.hpp"

namespace core::startup {

namespace {
constexpr std::size_t kBatchSize = 100;

struct Missing {
  std::int64_t id;
  std::string thumbnail_path;
};

bool thumbnail_exists(const std::filesystem::path& thumb_dir, const database::Value& stored) {
  using T = database::Value::Type;
  if (stored.type() == T::Blob) throw TypeError("Can't mix strings and bytes in path components");
  if (stored.type() != T::Text) {
    const char* kind = stored.type() == T::Real ? "float" : "int";
    throw TypeError(std::string("join() argument must be str, bytes, or os.PathLike object, not '") + kind + "'");
  }
  const std::string& rel = stored.text();
  // No file can carry a NUL in its name.
  if (rel.find('\0') != std::string::npos) return false;
  return fs::exists(thumb_dir / rel);  // an absolute stored path stands for itself
}

std::vector<Missing> find_missing(const database::Rows& rows) {
  const std::filesystem::path& thumb_dir = config::THUMB_DIR();
  std::vector<Missing> missing;
  for (const database::Row& row : rows) {
    const database::Value& stored = row[1];
    if (!thumbnail_exists(thumb_dir, stored)) missing.push_back({row[0].integer(), stored.text()});
  }
  return missing;
}

// One statement per batch. A record is cleared only while it still holds the path
// found missing: another process may have stored a new thumbnail since the read.
std::string clearing_statement(std::size_t n) {
  std::string ids, pairs;
  for (std::size_t i = 0; i < n; ++i) {
    ids += i ? ",?" : "?";
    pairs += i ? ",(?,?)" : "(?,?)";
  }
  return "UPDATE stl_files SET thumbnail_path = NULL WHERE id IN (" + ids + ") AND (id, thumbnail_path) IN (VALUES " +
         pairs + ")";
}

void clear_references(const std::vector<Missing>& missing) {
  database::db_session([&](database::Connection& conn) {
    for (std::size_t start = 0; start < missing.size(); start += kBatchSize) {
      const std::size_t n = std::min(kBatchSize, missing.size() - start);
      database::Params params;
      params.reserve(3 * n);
      for (std::size_t i = 0; i < n; ++i) params.emplace_back(missing[start + i].id);
      for (std::size_t i = 0; i < n; ++i) {
        params.emplace_back(missing[start + i].id);
        params.emplace_back(missing[start + i].thumbnail_path);
      }
      conn.execute(clearing_statement(n), params);
    }
    // All batches or none: a failing batch leaves every reference as it was.
    conn.commit();
  });
}
}  // namespace

void check_thumbnails() {
  try {
    database::Rows rows = database::db_session([](database::Connection& conn) {
      return conn.execute(
          "SELECT id, thumbnail_path FROM stl_files WHERE thumbnail_path IS NOT NULL AND thumbnail_path != ''");
    });
    std::vector<Missing> missing = find_missing(rows);
    if (missing.empty()) {
      eprint("  Thumbnail-Check: alle " + detail::decimal(rows.size()) + " Thumbnails OK");
      return;
    }
    clear_references(missing);
    eprint("  Thumbnail-Check: " + detail::decimal(missing.size()) +
           " fehlende Thumbnails erkannt — werden beim Scan regeneriert");
  } catch (const std::exception& e) {
    eprint(std::string("  Thumbnail-Check fehlgeschlagen: ") + e.what());
  }
}

void _run() {
  try {
    database::db_session([](database::Connection& conn) {
      database::prune_file_change_log(conn);
      conn.commit();
    });
    eprint("  Thumbnail-Check läuft im Hintergrund...");
    check_thumbnails();
  } catch (const std::exception& e) {
    eprint(std::string("  Hintergrund-Startup-Check Fehler: ") + e.what());
  }
}

void start_thumbnail_check_background() { start_daemon_thread("thumb-integrity-check", _run); }

}  // namespace core::startup
