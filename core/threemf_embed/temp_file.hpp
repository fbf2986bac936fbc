#pragma once
// The temporary file an archive is rewritten into, and its atomic replace of the
// archive.
#include <sys/types.h>

#include <filesystem>

namespace core::threemf_embed::detail {

// The archive's path with the extension of its file name (from the last dot that is
// neither its first nor its last character) replaced by ".3mf.tmp", or ".3mf.tmp"
// appended. Throws ValueError for a path without a file name.
std::filesystem::path temp_path_for(const std::filesystem::path& archive);

class TempFile {
 public:
  // Creates `path` afresh with the permission bits `mode`: whatever had that name
  // before (a file left by an earlier failure, a symbolic link) is removed, never
  // written through. Throws OsError.
  TempFile(const std::filesystem::path& path, mode_t mode);
  // Unless committed: closes and removes the file, ignoring errors.
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Flushes the file to disk and closes it. Throws OsError.
  void sync_and_close();
  // Renames the file over `target` in one step, then flushes the folder. Throws
  // OsError when the rename fails.
  void rename_over(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool done_ = false;
};

}  // namespace core::threemf_embed::detail
