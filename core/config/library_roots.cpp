#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>

#include "core/config/config.hpp"
#include "core/config/state.hpp"
#include "core/util/errors.hpp"
#include "core/util/fs.hpp"

namespace core::config {

namespace {
std::string join(const std::string& base, const std::string& name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string dirname_of(const std::string& p) {
  std::size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// Resolves `rest` against the already canonical `resolved`, following links the way
// realpath does, but keeping components that do not exist as written. `seen` maps a
// link to its resolution (empty while it is being resolved, which marks a loop).
std::string join_real(std::string resolved, const std::string& rest, std::map<std::string, std::optional<std::string>>& seen) {
  if (!rest.empty() && rest.front() == '/') resolved = "/";
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t next = rest.find('/', pos);
    if (next == std::string::npos) next = rest.size();
    std::string name = rest.substr(pos, next - pos);
    pos = next + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      resolved = dirname_of(resolved);
      continue;
    }
    std::string candidate = join(resolved, name);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      resolved = candidate;
      continue;
    }
    auto it = seen.find(candidate);
    if (it != seen.end()) {
      if (!it->second) throw OsError(ELOOP, candidate);
      resolved = *it->second;
      continue;
    }
    seen[candidate] = std::nullopt;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) throw OsError(errno, candidate);
    target.resize(static_cast<std::size_t>(n));
    resolved = join_real(resolved, target, seen);
    seen[candidate] = resolved;
  }
  return resolved;
}

// Absolute, links resolved, "." and ".." applied, missing components kept, no doubled
// or trailing separator.
std::string canonical_form(const std::string& path) {
  std::string start = path;
  if (start.empty() || start.front() != '/') start = join(fs::getcwd().string(), start);
  std::map<std::string, std::optional<std::string>> seen;
  return join_real("/", start, seen);
}

bool contains(const std::string& root, const std::string& target) {
  if (root == "/") return true;
  return target == root || (target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
                            target[root.size()] == '/');
}

// The stem as the thumbnail naming uses it: the last extension is dropped only when
// its dot is neither the first nor the last character of the name.
std::string stem_of(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

// A database value names the thumbnail: only a plain relative path below THUMB_DIR may
// lead to a removal.
bool entry_below(const std::string& entry, const std::string& thumb_canonical) {
  if (entry.empty() || entry.front() == '/') return false;
  std::size_t pos = 0;
  while (pos <= entry.size()) {
    std::size_t next = entry.find('/', pos);
    if (next == std::string::npos) next = entry.size();
    if (entry.compare(pos, next - pos, "..") == 0 && next - pos == 2) return false;
    pos = next + 1;
  }
  // Removal acts on the directory entry, so it is the folder holding it that must lie
  // inside THUMB_DIR.
  std::string folder = dirname_of(join(thumb_canonical, entry));
  std::string resolved;
  try {
    resolved = canonical_form(folder);
  } catch (const OsError&) {
    return false;
  }
  return contains(thumb_canonical, resolved);
}

// The last component that is neither empty nor ".": "sub/a.png/" names a.png.
std::string last_component(const std::string& entry) {
  std::string last;
  std::size_t pos = 0;
  while (pos <= entry.size()) {
    std::size_t next = entry.find('/', pos);
    if (next == std::string::npos) next = entry.size();
    std::string part = entry.substr(pos, next - pos);
    if (!part.empty() && part != ".") last = part;
    pos = next + 1;
  }
  return last;
}

void remove_if_present(const std::filesystem::path& p) {
  if (!fs::exists(p)) return;
  ::unlink(p.c_str());  // a failure (permission, a folder, a race) is ignored
}
}  // namespace

std::vector<std::string> get_library_roots() {
  Json cfg = load_config();
  std::vector<std::string> roots;
  if (!cfg.is_object()) return roots;
  auto it = cfg.find("library_folders");
  if (it == cfg.end() || !it->is_array()) return roots;
  for (const auto& entry : *it) {
    const Json* path = &entry;
    if (entry.is_object()) {
      auto p = entry.find("path");
      if (p == entry.end()) continue;
      path = &*p;
    }
    // Only text is a path: a null or a number must not turn into "None" or "5".
    if (path->is_string() && !path->get_ref<const std::string&>().empty()) {
      roots.push_back(path->get<std::string>());
    }
  }
  return roots;
}

std::string _resolve_library_folder(const std::string& target_dir, const std::vector<std::string>& library_roots) {
  std::string target = canonical_form(target_dir);
  std::string best;
  for (const auto& root : library_roots) {
    std::string canon = canonical_form(root);
    if (!contains(canon, target)) continue;
    if (canon.size() > best.size()) best = canon;
  }
  return best;
}

std::string _canonical_path(const std::string& path) { return canonical_form(path); }

bool _thumbnail_entry_is_safe(const std::string& entry, const std::filesystem::path& thumb_dir) {
  try {
    return entry_below(entry, canonical_form(thumb_dir.string()));
  } catch (const OsError&) {
    return false;
  }
}

void _delete_thumbnails_batch(const std::vector<std::string>& thumbnail_paths) {
  const std::filesystem::path& thumb_dir = THUMB_DIR();
  std::string thumb_canonical = canonical_form(thumb_dir.string());
  for (const auto& entry : thumbnail_paths) {
    if (!entry_below(entry, thumb_canonical)) continue;
    std::string name = last_component(entry);
    if (name.empty()) continue;  // the entry names THUMB_DIR itself
    std::filesystem::path main = thumb_dir / entry;
    std::string stem = stem_of(name);
    remove_if_present(main);
    for (int i = 0; i < 50; ++i) remove_if_present(thumb_dir / (stem + "_obj" + std::to_string(i) + ".png"));
    for (int i = 0; i < 20; ++i) remove_if_present(thumb_dir / (stem + "_pic" + std::to_string(i) + ".png"));
  }
}

}  // namespace core::config
