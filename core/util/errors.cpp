/*
 * Supplies the message text and kind names of OsError and DbError. Kinds are worked out from the
 * stored errno or SQLite code on each call, and describe_exception puts kind and message together.
 */
#include "core/util/errors.hpp"

#include <sqlite3.h>

#include <cstring>

#include "core/util/pytext.hpp"

namespace core {

namespace {
// Error 2 on a.txt reads "[Errno 2] No such file or directory: 'a.txt'"; an empty filename drops
// the part from the colon on.
std::string errno_message(int err, const std::string& filename) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!filename.empty()) msg += ": " + py_repr(filename);
  return msg;
}
}  // namespace

OsError::OsError(int err, const std::string& filename)
    : Error(errno_message(err, filename)), errno_(err), filename_(filename) {}

// The third parameter only selects this overload; its value is ignored, and filename() stays
// empty.
OsError::OsError(int err, const std::string& message, bool /*verbatim*/)
    : Error(message), errno_(err) {}

const char* OsError::kind() const noexcept {
  switch (errno_) {
    case ENOENT: return "FileNotFoundError";
    case EEXIST: return "FileExistsError";
    case EACCES:
    case EPERM: return "PermissionError";
    case ENOTDIR: return "NotADirectoryError";
    case EISDIR: return "IsADirectoryError";
    case EPIPE: return "BrokenPipeError";
    case EINTR: return "InterruptedError";
    default: return "OSError";
  }
}

bool DbError::operational() const noexcept {
  // Extended result codes keep the primary code in the low byte: SQLITE_IOERR_READ is 266, and 266
  // & 0xff is 10, SQLITE_IOERR.
  switch (code_ & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

const char* DbError::kind() const noexcept {
  switch (code_ & 0xff) {
    case SQLITE_CONSTRAINT: return "sqlite3.IntegrityError";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return "sqlite3.DatabaseError";
    case SQLITE_MISUSE: return "sqlite3.ProgrammingError";
    case SQLITE_NOMEM: return "MemoryError";
    default: return operational() ? "sqlite3.OperationalError" : "sqlite3.DatabaseError";
  }
}

std::string describe_exception(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    return std::string(err->kind()) + ": " + err->what();
  }
  // Exceptions from outside the core hierarchy, such as std::bad_alloc, have no kind().
  return std::string("Exception: ") + e.what();
}

}  // namespace core
