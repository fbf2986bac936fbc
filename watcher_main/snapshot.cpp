#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "watcher_main/watcher.hpp"

namespace watcher {

namespace {
constexpr std::string_view kModelExts[] = {".3mf", ".step", ".gcode", ".obj", ".f3d", ".stl", ".stp"};

std::string join_key(const std::string& dir, const char* name) {
  std::string key;
  key.reserve(dir.size() + 1 + std::char_traits<char>::length(name));
  key.append(dir);
  if (key.empty() || key.back() != '/') key.push_back('/');
  key.append(name);
  return key;
}

enum class Kind { file, dir, dir_link };

// What the walk makes of an entry: a directory to descend into, a link to a directory
// (neither walked nor a file), or anything else, which counts as a file.
Kind kind_of(int dfd, const char* name, unsigned char d_type) {
  if (d_type == DT_DIR) return Kind::dir;
  if (d_type != DT_LNK && d_type != DT_UNKNOWN) return Kind::file;
  struct stat st;
  if (d_type == DT_UNKNOWN) {
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::file;
    if (S_ISDIR(st.st_mode)) return Kind::dir;
    if (!S_ISLNK(st.st_mode)) return Kind::file;
  }
  if (::fstatat(dfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode)) return Kind::dir_link;
  return Kind::file;
}

// Lists one directory (dfd, which this takes over), then walks its subdirectories in
// listing order. Returns false when the listing failed; the directory then contributes
// nothing, neither files nor subdirectories.
bool walk(int dfd, const std::string& dir_path, Snapshot& snap) {
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return false;
  }
  struct stat dir_st;
  std::uint64_t dev = ::fstat(dfd, &dir_st) == 0 ? static_cast<std::uint64_t>(dir_st.st_dev) : 0;
  std::vector<std::string> subdirs;
  std::size_t first_file = snap.files.size();
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        snap.files.resize(first_file);
        ::closedir(d);
        return false;
      }
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // Only model files need their status; the cheap name test comes first.
    bool model = has_model_extension(name);
    if (!model && e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    Kind kind = kind_of(dfd, name, e->d_type);
    if (kind == Kind::dir) {
      subdirs.emplace_back(name);
      continue;
    }
    if (kind == Kind::dir_link || !model) continue;
    struct stat st;
    if (::fstatat(dfd, name, &st, 0) != 0) continue;  // vanished, dangling or unreadable
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    snap.files.emplace_back(join_key(dir_path, name), FileStat{static_cast<std::int64_t>(st.st_size), mtime, dev});
  }
  for (const auto& sub : subdirs) {
    int sfd = ::openat(dfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sfd >= 0) walk(sfd, join_key(dir_path, sub.c_str()), snap);
  }
  ::closedir(d);
  return true;
}
}  // namespace

bool has_model_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string_view ext = name.substr(dot);
  if (ext.size() > 6) return false;
  char lower[8];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view l(lower, ext.size());
  for (auto e : kModelExts)
    if (l == e) return true;
  return false;
}

bool belongs_to(const std::string& key, const std::string& folder) {
  std::size_t len = folder.size();
  while (len > 0 && folder[len - 1] == '/') --len;
  if (key.size() < len || key.compare(0, len, folder, 0, len) != 0) return false;
  return key.size() == len || key[len] == '/';
}

Snapshot _snap_folder(const std::string& folder_path) {
  Snapshot snap;
  // The root itself is walked even when it is a link to a directory.
  int dfd = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  snap.root_unreadable = dfd < 0 || !walk(dfd, folder_path, snap);
  return snap;
}

}  // namespace watcher
