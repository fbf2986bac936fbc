/*
 * Gives a rewritten archive a temporary name in its own folder and moves it into place once it is
 * complete. The order is temp_path_for, constructor, writing through fd(), sync_and_close,
 * rename_over; if this stops before the rename, the destructor removes the file.
 */
#include "core/threemf_embed/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/errors.hpp"
#include "core/util/pytext.hpp"

namespace core::threemf_embed::detail {

std::filesystem::path temp_path_for(const std::filesystem::path& archive) {
  std::string text = archive.string();
  // "a/b/" and "a/b/." name the file b, as the path's last component.
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      break;
    }
  }
  std::size_t slash = text.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == ".") throw ValueError(py_repr(archive.string()) + " has an empty name");
  std::size_t dot = name.rfind('.');
  // "part.gcode.3mf" loses only ".3mf" and gives "part.gcode.3mf.tmp", while ".3mf" keeps its
  // leading dot and gives ".3mf.3mf.tmp".
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) name.resize(dot);
  return std::filesystem::path(folder + name + ".3mf.tmp");
}

TempFile::TempFile(const std::filesystem::path& path, mode_t mode) : path_(path) {
  for (int attempt = 0; attempt < 5 && fd_ < 0; ++attempt) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, path.string());
    // O_EXCL and O_NOFOLLOW: a name that reappeared since the unlink is not reused.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno != EEXIST) throw OsError(errno, path.string());
  }
  if (fd_ < 0) throw OsError(EEXIST, path.string());
  // fchmod sets the exact bits, which the mode given to open would not, as the umask applies
  // there. The destructor does not run for a constructor that throws, hence the cleanup by hand.
  if (::fchmod(fd_, mode) != 0) {
    int err = errno;
    ::close(fd_);
    ::unlink(path.c_str());
    throw OsError(err, path.string());
  }
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(path_.c_str());
}

void TempFile::sync_and_close() {
  if (::fsync(fd_) != 0) throw OsError(errno, path_.string());
  int rc = ::close(fd_);
  // Cleared before the check, so the destructor does not close the descriptor a second time.
  fd_ = -1;
  if (rc != 0) throw OsError(errno, path_.string());
}

void TempFile::rename_over(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) throw OsError(errno, target.string());
  // From here on the temporary name is gone and the destructor must not unlink it.
  done_ = true;
  std::filesystem::path dir = target.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace core::threemf_embed::detail
