#include <sys/stat.h>

#include <cerrno>

#include "core/util/fs.hpp"
#include "watcher_main/watcher.hpp"

namespace watcher {

namespace {
// The folder that holds path, by its text: "/" for a top-level entry, "." for a bare
// name; repeated and trailing separators do not count as components.
std::string parent_of(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

int real_status(const std::string& path, bool follow, std::uint64_t& dev) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
  dev = static_cast<std::uint64_t>(st.st_dev);
  return 0;
}

Vanished classify_vanished(const std::string& key, std::uint64_t dev, const StatusFn& status) {
  std::uint64_t found = 0;
  int err = status(key, false, found);
  // Only a file that is really absent may lose its rows: one the walk could not see
  // (an unreadable folder, a status error) is still there.
  if (err != ENOENT && err != ENOTDIR) return Vanished::unseen;
  for (std::string dir = parent_of(key);; dir = parent_of(dir)) {
    err = status(dir, true, found);
    if (err == 0) return found == dev ? Vanished::gone : Vanished::drive_gone;
    if (!core::fs::errno_means_absent(err) || dir == "/" || dir == ".") return Vanished::unseen;
  }
}

}  // namespace watcher
