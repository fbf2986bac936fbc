#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/config/config.hpp"
#include "core/config/state.hpp"
#include "core/outside/outside.hpp"
#include "core/util/errors.hpp"
#include "core/util/fs.hpp"
#include "core/util/json_depth.hpp"
#include "core/util/stdio.hpp"
#include "core/util/utf8.hpp"

namespace core::config {

namespace {
Json default_record() {
  Json cfg = Json::object();
  cfg["library_folders"] = Json::array();
  cfg["setup_complete"] = false;
  cfg["slicers"] = Json::array();
  cfg["printers"] = Json::array();
  cfg["print_popup_minutes"] = 5;
  return cfg;
}

// The parsed file, or nullopt when it is missing, unreadable or not JSON.
std::optional<Json> read_config_file(const std::filesystem::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  std::string text;
  try {
    text = fs::read_file(path);
  } catch (const OsError&) {
    return std::nullopt;
  }
  // Stands outside both try blocks: an error raised here reaches the caller instead of being
  // turned into defaults.
  utf8::check_strict(text);
  try {
    return parse_json(text);
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

// Writes text so that readers see either the old file or the whole new one, never a
// truncated text they would take for invalid JSON and replace with defaults.
void replace_file(const std::filesystem::path& configured, const std::string& text) {
  // The rename below goes to this path, because renaming over a symbolic link would replace the
  // link itself.
  std::filesystem::path target = fs::link_target(configured);
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }
  std::filesystem::path dir = target.parent_path();
  std::random_device rd;
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // O_EXCL refuses a name already taken, and only that case draws a new random number.
    tmp = dir / ("." + target.filename().string() + "." + std::to_string(rd()) + ".tmp");
    // 0666 and the umask give a new file the permissions a plain create would.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep_mode ? 0600 : mode);
    if (fd < 0 && errno != EEXIST) throw OsError(errno, tmp.string());
  }
  if (fd < 0) throw OsError(EEXIST, tmp.string());
  try {
    try {
      write_all_fd(fd, text);
    } catch (const OsError& e) {
      throw OsError(e.error_number(), tmp.string());
    }
    // An existing file's mode is restored only after the text is written: with 0640, the temporary
    // file starts as 0600 and becomes 0640 here, unaffected by the umask.
    if (keep_mode && ::fchmod(fd, mode) != 0) throw OsError(errno, tmp.string());
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    if (::fsync(fd) != 0) throw OsError(errno, tmp.string());
    int rc = ::close(fd);
    // Cleared before rc is examined, so the handler below cannot close the descriptor a second
    // time.
    fd = -1;
    if (rc != 0) throw OsError(errno, tmp.string());
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw OsError(errno, target.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}
}  // namespace

Json load_config() {
  auto& s = detail::ready_state();
  // Held for the whole read: a read that began before the cache was emptied must not
  // store its older record afterwards.
  std::lock_guard<std::mutex> lk(s.config_cache_lock);
  if (s.config_cache_dict) return *s.config_cache_dict;
  std::optional<Json> parsed = read_config_file(s.config_path);
  // Defaults are not cached, so a file that appears later is found by the next load.
  if (!parsed) return default_record();
  // An array passes too, so callers that need an object must check for one themselves.
  if (!parsed->is_object() && !parsed->is_array()) {
    throw TypeError(std::string("configuration file holds a JSON ") + parsed->type_name() + ", not an object");
  }
  s.config_cache_dict = *parsed;
  return std::move(*parsed);
}

void save_config(const Json& cfg) {
  auto& s = detail::ready_state();
  // A record load_config cannot parse would be replaced by the defaults at the next
  // start, so one that nests too deep or holds NaN or Infinity is refused. Scanned
  // first, because the writer and the cached copy recurse into it.
  JsonScan scan = scan_json(cfg, kMaxJsonDepth);
  if (scan.non_finite) throw ValueError("Out of range float values are not JSON compliant");
  if (scan.depth > kMaxJsonDepth) {
    throw ValueError("configuration record nests deeper than " + std::to_string(kMaxJsonDepth) +
                     " levels; load_config could not read it back");
  }
  std::string text = dumps_indented(cfg);
  if (!utf8::is_valid(text)) throw UnicodeEncodeError("configuration text is not valid UTF-8");
  std::lock_guard<std::mutex> lk(s.config_cache_lock);
  replace_file(s.config_path, text);
  s.config_cache_dict = cfg;
}

void clear_config_cache() {
  auto& s = detail::ready_state();
  std::lock_guard<std::mutex> lk(s.config_cache_lock);
  s.config_cache_dict.reset();
}

std::mutex& config_update_lock() { return detail::state().config_update_lock; }

void apply_scanner_config() {
  auto scanner = outside::load<outside::Scanner>();
  const auto& configure = outside::require(*scanner, scanner->configure_scanner, "configure_scanner");
  Json cfg = load_config();
  if (!cfg.is_object()) throw TypeError("configuration record is not an object");
  Json ignore_hidden = cfg.contains("ignore_hidden") ? cfg["ignore_hidden"] : Json(true);
  Json full_3mf = cfg.contains("full_3mf_analysis") ? cfg["full_3mf_analysis"] : Json(false);
  Json exclude = cfg.contains("exclude_paths") ? cfg["exclude_paths"] : Json::array();
  configure(ignore_hidden, full_3mf, exclude);
}

}  // namespace core::config
