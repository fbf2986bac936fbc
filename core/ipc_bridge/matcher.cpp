// Matching a detected G-code file to the library file it was sliced from, by name.
#include <algorithm>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/ipc_bridge/state.hpp"

namespace core::ipc_bridge {

namespace {
namespace db = core::database;

constexpr std::size_t kMinStemChars = 3;
constexpr std::size_t kMaxAlternatives = 4;
constexpr int kUnknownTypeRank = 99;

constexpr const char* kPendingSql =
    "SELECT pp.id, pp.file_id, sf.filename, sf.file_type, sf.thumbnail_path\n"
    "FROM pending_prints pp\n"
    "JOIN stl_files sf ON pp.file_id = sf.id";
constexpr const char* kLibrarySql =
    "SELECT id, filename, filepath, file_type, thumbnail_path FROM stl_files WHERE file_type != 'gcode'";

// A column as it was stored. A blob has no JSON form; the columns read here are text or
// null in every row the system writes.
Json json_of(const db::Value& v) {
  switch (v.type()) {
    case db::Value::Type::Integer:
      return v.integer();
    case db::Value::Type::Real:
      return v.real();
    case db::Value::Type::Text:
      return v.text();
    default:
      return nullptr;
  }
}

int type_rank(const db::Value& file_type) {
  if (file_type.type() != db::Value::Type::Text) return kUnknownTypeRank;
  const std::string& t = file_type.text();
  if (t == "3mf") return 0;
  if (t == "stl") return 1;
  if (t == "obj") return 2;
  if (t == "step" || t == "stp") return 3;
  if (t == "f3d") return 4;
  return kUnknownTypeRank;
}

// The stem's length in code points when it qualifies (3 or more, inside the G-code
// stem), else 0.
std::size_t qualifying_length(const std::string& stem, const std::string& gcode_stem) {
  if (stem.size() < kMinStemChars || gcode_stem.find(stem) == std::string::npos) return 0;
  std::size_t chars = detail::char_count(stem);
  return chars >= kMinStemChars ? chars : 0;
}

// The library stem of a row's filename; nullopt when the stored value is not text.
std::optional<std::string> row_stem(const db::Value& filename) {
  if (filename.type() != db::Value::Type::Text) return std::nullopt;
  return _file_stem(filename.text());
}

struct FileFields {
  Json file_id = nullptr, file_name = nullptr, file_type = nullptr, thumbnail_path = nullptr;
};

struct Candidate {
  FileFields fields;
  std::string name;  // sort key: the filename's bytes
  int rank;
  std::size_t stem_len;
};

struct Match {
  std::string match_type = "none";
  FileFields best;
  Json alternatives = Json::array();
  Json pending_id = nullptr;
};

// The first pending print whose model qualifies, in the database's row order.
std::optional<Match> pending_phase(db::Connection& conn, const std::string& gcode_stem) {
  for (const db::Row& row : conn.execute(kPendingSql)) {
    std::optional<std::string> stem = row_stem(row[2]);
    if (!stem || qualifying_length(*stem, gcode_stem) == 0) continue;
    Match m;
    m.match_type = "pending";
    m.pending_id = json_of(row[0]);
    m.best = {json_of(row[1]), json_of(row[2]), json_of(row[3]), json_of(row[4])};
    return m;
  }
  return std::nullopt;
}

// Whether the row names the G-code file itself, or a path that cannot be resolved: both
// are no candidates. Only qualifying rows get here, so few paths are resolved per call.
bool skip_row_path(const db::Value& filepath, const std::string& gcode_resolved) {
  if (filepath.is_null()) return false;
  if (filepath.type() != db::Value::Type::Text) return true;
  const std::string& p = filepath.text();
  if (p.empty()) return false;
  try {
    return core::config::_canonical_path(p) == gcode_resolved;
  } catch (const std::exception&) {
    return true;
  }
}

std::optional<Match> library_phase(db::Connection& conn, const std::string& gcode_path,
                                   const std::string& gcode_stem) {
  const std::string gcode_resolved = core::config::_canonical_path(gcode_path);
  std::vector<Candidate> candidates;
  // Rows are looked at as they are read: the library may hold a hundred thousand.
  conn.execute_each(kLibrarySql, {}, [&](const db::Row& row) {
    std::optional<std::string> stem = row_stem(row[1]);
    if (!stem) return;
    std::size_t len = qualifying_length(*stem, gcode_stem);
    if (len == 0 || skip_row_path(row[2], gcode_resolved)) return;
    candidates.push_back(
        {{json_of(row[0]), json_of(row[1]), json_of(row[3]), json_of(row[4])}, row[1].text(), type_rank(row[3]), len});
  });
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.stem_len != b.stem_len) return a.stem_len > b.stem_len;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.name < b.name;  // byte order of UTF-8 is code-point order
  });
  Match m;
  m.match_type = "library";
  m.best = candidates.front().fields;
  for (std::size_t i = 1; i < candidates.size() && i <= kMaxAlternatives; ++i) {
    const FileFields& f = candidates[i].fields;
    Json alt = Json::object();
    alt["file_id"] = f.file_id;
    alt["file_name"] = f.file_name;
    alt["file_type"] = f.file_type;
    alt["thumbnail_path"] = f.thumbnail_path;
    m.alternatives.push_back(std::move(alt));
  }
  return m;
}

std::string last_component(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

Json _match_gcode_to_library(const std::string& gcode_path) {
  const std::string gcode_filename = last_component(gcode_path);
  const std::string gcode_stem = _gcode_stem(gcode_filename);
  Match match;
  db::db_session([&](db::Connection& conn) {
    // An error inside a phase loses that phase only, silently: a G-code file is then
    // notified unmatched rather than not at all.
    try {
      if (auto m = pending_phase(conn, gcode_stem)) match = std::move(*m);
    } catch (const std::exception&) {
    }
    if (match.match_type != "none") return;
    try {
      if (auto m = library_phase(conn, gcode_path, gcode_stem)) match = std::move(*m);
    } catch (const std::exception&) {
    }
  });
  std::int64_t id = ++detail::state().gcode_next_id;
  Json n = Json::object();
  n["id"] = id;
  n["gcode_path"] = gcode_path;
  n["gcode_filename"] = gcode_filename;
  n["match_type"] = match.match_type;
  n["file_id"] = std::move(match.best.file_id);
  n["file_name"] = std::move(match.best.file_name);
  n["file_type"] = std::move(match.best.file_type);
  n["thumbnail_path"] = std::move(match.best.thumbnail_path);
  n["alternatives"] = std::move(match.alternatives);
  if (!match.pending_id.is_null()) n["pending_id"] = std::move(match.pending_id);
  return n;
}

}  // namespace core::ipc_bridge
