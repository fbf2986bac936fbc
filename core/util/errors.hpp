#pragma once
// The error kinds the system tells apart. Messages read as the system's own errors
// would: "[Errno 13] Permission denied: 'path'", SQLite's message text, and so on.
#include <stdexcept>
#include <string>

namespace core {

// Base of every error raised by the core library.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
  // Name of the error kind, as it appears in a report ("OSError", "ValueError", ...).
  virtual const char* kind() const noexcept { return "Error"; }
};

// A failed operating-system call. what() is "[Errno N] <strerror>" or
// "[Errno N] <strerror>: '<filename>'".
class OsError : public Error {
 public:
  OsError(int err, const std::string& filename = {});
  // A plain message without errno formatting ("no fileno").
  OsError(int err, const std::string& message, bool verbatim);
  int error_number() const noexcept { return errno_; }
  const std::string& filename() const noexcept { return filename_; }
  const char* kind() const noexcept override;

 private:
  int errno_;
  std::string filename_;
};

// An SQLite failure: the message is sqlite3_errmsg's text, code the primary result code.
class DbError : public Error {
 public:
  DbError(int code, const std::string& msg) : Error(msg), code_(code) {}
  int code() const noexcept { return code_; }
  // The "operational" class: BUSY, LOCKED, IOERR, CANTOPEN and the others a running
  // system can meet, as opposed to constraint, misuse or corruption errors.
  bool operational() const noexcept;
  const char* kind() const noexcept override;

 private:
  int code_;
};

class ValueError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ValueError"; }
};

class TypeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "TypeError"; }
};

class IndexError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "IndexError"; }
};

class KeyError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "KeyError"; }
};

// Text that is not valid JSON. what() is the parser's description.
class JsonDecodeError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "JSONDecodeError"; }
};

// Bytes that are not valid UTF-8 where UTF-8 was required.
class UnicodeDecodeError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "UnicodeDecodeError"; }
};

// Text that a stream cannot encode (bytes that are not valid UTF-8 written to a
// strict UTF-8 stream).
class UnicodeEncodeError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "UnicodeEncodeError"; }
};

// An outside module, or an operation of it, that cannot be loaded.
class ImportError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ImportError"; }
};

class ModuleNotFoundError : public ImportError {
 public:
  using ImportError::ImportError;
  const char* kind() const noexcept override { return "ModuleNotFoundError"; }
};

// "Kind: message", the last line of a report of an error.
std::string describe_exception(const std::exception& e);

}  // namespace core
