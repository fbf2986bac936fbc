#pragma once
// File-system helpers with the system's rules for what counts as absent.
#include <filesystem>
#include <string>

namespace core::fs {

// Whether the path exists, following symbolic links. Absent: ENOENT, ENOTDIR and
// ELOOP. Any other failure of stat (EACCES on a folder of the path, ...) throws
// OsError naming the path.
bool exists(const std::filesystem::path& p);

// Like exists, without following a final symbolic link (lstat).
bool lexists(const std::filesystem::path& p);

// Whether the errno of a failed stat means "absent" in the sense above.
bool errno_means_absent(int err) noexcept;

// A directory and all its missing parents; an existing directory is accepted.
// Throws OsError (EEXIST when the path or a parent exists as something else).
void make_dirs(const std::filesystem::path& p);

// Removes the directory entry itself (a symbolic link, not its target). Throws OsError.
void unlink(const std::filesystem::path& p);

// The file that a write of `p` must replace: the end of its chain of symbolic links
// (relative links resolved against the folder of the link). A path that is no link,
// or does not exist, is returned as it is. Throws OsError (ELOOP after 40 links).
std::filesystem::path link_target(std::filesystem::path p);

// The whole file as bytes. Throws OsError.
std::string read_file(const std::filesystem::path& p);

// The current working directory. Throws OsError.
std::filesystem::path getcwd();

// Absolute form of the running executable with every symbolic link resolved.
std::filesystem::path executable_path();

}  // namespace core::fs
