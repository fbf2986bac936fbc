/*
 * Wraps POSIX file and path calls so that a failure surfaces as OsError with its errno. The
 * existence tests share errno_means_absent, which separates "not there" from "cannot tell".
 */
#include "core/util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/util/errors.hpp"

namespace core::fs {

bool errno_means_absent(int err) noexcept { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

bool exists(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  int err = errno;
  if (errno_means_absent(err)) return false;
  throw OsError(err, p.string());
}

bool lexists(const std::filesystem::path& p) {
  struct stat st;
  // A dangling link counts as present here, while exists() reports it absent.
  if (::lstat(p.c_str(), &st) == 0) return true;
  int err = errno;
  if (errno_means_absent(err)) return false;
  throw OsError(err, p.string());
}

void make_dirs(const std::filesystem::path& p) {
  if (p.empty()) return;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw OsError(EEXIST, p.string());
  }
  std::filesystem::path parent = p.parent_path();
  // "a/b/" has the parent "a/b": strip trailing separators before going up.
  if (!p.has_filename()) parent = parent.parent_path();
  // An empty parent stands for the current directory and a root is its own parent; both end the
  // recursion.
  if (!parent.empty() && parent != p) make_dirs(parent);
  if (::mkdir(p.c_str(), 0777) != 0) {
    int err = errno;
    // Another process may create the directory between the stat above and this mkdir; that counts
    // as success.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw OsError(err, p.string());
  }
}

void unlink(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) != 0) throw OsError(errno, p.string());
}

std::filesystem::path link_target(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A failed lstat also ends the walk, so a dangling link yields the missing file it points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw OsError(errno, path.string());
    // readlink adds no terminating NUL; its result is the only measure of the length.
    buf.resize(static_cast<std::size_t>(n));
    std::filesystem::path next(buf);
    // A link /a/b holding "c" leads to /a/c.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  // Reached once 40 links have been followed, which also stops cycles; a chain of 39 still
  // resolves.
  throw OsError(ELOOP, path.string());
}

std::string read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, p.string());
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first because close may overwrite errno. An interrupted read (EINTR) skips this
      // branch and is tried again.
      int err = errno;
      ::close(fd);
      throw OsError(err, p.string());
    }
  }
  ::close(fd);
  return data;
}

std::filesystem::path getcwd() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::filesystem::path(buf.data());
    if (errno != ERANGE) throw OsError(errno);
    // ERANGE means the path did not fit, so the buffer doubles until it does.
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path executable_path() {
  char* real = ::realpath("/proc/self/exe", nullptr);
  if (!real) throw OsError(errno, "/proc/self/exe");
  std::filesystem::path p(real);
  // realpath allocated the string with malloc because it was given no buffer.
  std::free(real);
  return p;
}

}  // namespace core::fs
