#pragma once
// The library database stl_index.db: short-lived connections with fixed pragmas, the
// schema's creation and migration on every start, retried writes, and the file-change
// log.
//
// Transactions follow one convention on every Connection: a connection starts in
// autocommit mode; a plain BEGIN is issued before a statement whose first word (after
// white space and SQL comments, any case) is INSERT, UPDATE, DELETE or REPLACE, and
// only when no transaction is open. Nothing else opens one: with none open, SELECT,
// PRAGMA and schema statements take effect at once. A transaction stays open until
// commit(); commit() and rollback() with none open do nothing; closing a connection
// with one open discards its changes. A script (executescript) commits first and then
// runs in autocommit mode.
//
// Errors are core::DbError (SQLite's primary result code and sqlite3_errmsg's text);
// misuse of a connection (wrong thread, closed, wrong parameter count, more than one
// statement in execute) is a DbError with SQLITE_MISUSE.
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/errors.hpp"

struct sqlite3;

namespace core::database {

// Bytes stored with SQLite's BLOB storage class.
struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// One SQLite value: null, integer, real, text (UTF-8 bytes as stored) or blob. Values
// read back keep their storage class; nothing converts by declared column type.
class Value {
 public:
  enum class Type { Null, Integer, Real, Text, Blob };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(std::nullopt_t) noexcept {}
  // bool binds as 0 or 1. An unsigned value above INT64_MAX throws ValueError.
  template <std::integral T>
  Value(T v) : v_(to_int64(v)) {}
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  // A null pointer is a null value.
  Value(const char* v) {
    if (v) v_ = std::string(v);
  }
  Value(Blob v) : v_(std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  // Each accessor throws TypeError when the value has another storage class.
  std::int64_t integer() const;
  double real() const;
  const std::string& text() const;
  const Blob& blob() const;

  bool operator==(const Value&) const = default;

 private:
  template <class T>
  static std::int64_t to_int64(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
        throw ValueError("Python int too large to convert to SQLite INTEGER");
    }
    return static_cast<std::int64_t>(v);
  }
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

// Positional parameters for the statement's question marks, in order.
using Params = std::vector<Value>;

// One result row, readable by position and by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);
  // Zero-based position; a negative one counts from the last column. Out of range
  // throws IndexError.
  const Value& operator[](std::ptrdiff_t index) const;
  // The first column whose name matches, letters A-Z compared without case. An
  // unknown name throws IndexError.
  const Value& operator[](std::string_view name) const;
  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<std::string>& keys() const noexcept { return *names_; }
  const std::vector<Value>& values() const noexcept { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

// An open SQLite connection, owned by one object and used on the thread that opened it
// only: every call from another thread, close() included, throws DbError. The
// destructor closes the connection (an open transaction is rolled back) and never
// throws, whichever thread runs it. Not copyable; a moved-from connection is closed.
class Connection {
 public:
  // Opens path as a plain file name (never as a URI: a name beginning with "file:"
  // opens the file of that name) for reading and writing, created when missing, with
  // a busy time-out of timeout_seconds; then executes each of `pragmas`, in order,
  // without reading their results. On failure the handle is closed and the DbError
  // reaches the caller.
  static Connection open(const std::filesystem::path& path, double timeout_seconds,
                         const std::vector<std::string>& pragmas = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one statement (trailing white space and comments allowed) to its end with
  // `params` bound, under the transaction convention above, and returns its rows.
  Rows execute(std::string_view sql, const Params& params = {});
  // Like execute, but hands each row to fn as it is read instead of collecting them all:
  // for large results that are looked at once. An error of fn ends the statement and
  // passes on.
  void execute_each(std::string_view sql, const Params& params, const std::function<void(const Row&)>& fn);
  // Like execute, but stops at the first row: nullopt when there is none.
  std::optional<Row> fetch_one(std::string_view sql, const Params& params = {});
  // Runs one statement once per parameter row, in order, opening at most one
  // transaction before the first (nothing at all for an empty batch). A failing row
  // stops the batch; the rows before it stay in the open transaction.
  void executemany(std::string_view sql, const std::vector<Params>& param_rows);
  // Commits an open transaction, then runs every statement of `script` in autocommit
  // mode, with no implicit BEGIN. The first failing statement stops the script; the
  // statements before it stay in effect.
  void executescript(std::string_view script);

  void commit();
  void rollback();
  // Closes the connection, discarding an open transaction. Closing twice does nothing.
  void close();

  bool closed() const noexcept { return db_ == nullptr; }
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

 private:
  explicit Connection(sqlite3* db) noexcept;
  sqlite3* handle() const;  // checks the thread and that the connection is open
  void begin_if_needed(std::string_view sql);
  sqlite3* db_ = nullptr;
  std::thread::id owner_;
};

// Whether a connection of this process has run the two first-connection pragmas
// (journal_mode=WAL and mmap_size). Set once by get_db, never reset.
bool _db_persistent_set() noexcept;

// A new connection to core::config::DB_PATH() (created when missing), with a 30 s
// time-out at open; the first connection of the process runs "PRAGMA
// journal_mode=WAL" and "PRAGMA mmap_size=268435456"; every one then runs "PRAGMA
// foreign_keys=ON", "PRAGMA busy_timeout=15000", "PRAGMA cache_size=-8000" and "PRAGMA
// temp_store=MEMORY". No transaction is open. Throws DbError; when a first-connection
// pragma failed, the next call runs both again. Requires core::config::initialize().
Connection get_db();

// Calls fn with a connection from get_db and closes it on every way out; never commits
// or rolls back, so whatever fn left uncommitted is discarded. An error of get_db
// reaches the caller before fn runs; an error of fn passes on after the close.
template <class F>
decltype(auto) db_session(F&& fn) {
  Connection conn = get_db();
  return std::invoke(std::forward<F>(fn), conn);
}

namespace detail {
// Whether an error is the "database is locked" failure that db_write_retry repeats.
bool is_locked_error(const DbError& e) noexcept;
// Throws ValueError for a max_retries below 1.
void check_max_retries(int max_retries);
// Writes the retry line to stderr and sleeps retry_delay * attempt_number seconds.
void announce_and_wait(int attempt_number, int max_retries, double retry_delay);

// Test seam: when set, it is called with the text of every statement before it runs
// on any connection of the process, and whatever it throws is that statement's
// failure. Set it only while no connection is in use on another thread.
void set_statement_hook(std::function<void(std::string_view sql)> hook);
}  // namespace detail

// Runs fn(conn) on a fresh get_db connection per attempt, at most max_retries times,
// and returns what fn returned; fn does the whole write and commits it itself. When fn
// fails with an operational DbError whose message contains "database is locked" and
// attempts remain, writes "  ⚠ DB locked (attempt n/max), retrying..." to stderr,
// sleeps retry_delay * n seconds, closes the connection and tries again; the last
// locked error reaches the caller. Every other error reaches the caller at once, and
// an error of get_db before fn is called. A max_retries below 1 throws ValueError
// without calling fn. Blocks the calling thread while it sleeps.
template <class F>
auto db_write_retry(F&& fn, int max_retries = 3, double retry_delay = 0.5)
    -> std::invoke_result_t<F&, Connection&> {
  detail::check_max_retries(max_retries);
  std::exception_ptr last_error;
  for (int attempt = 0; attempt < max_retries; ++attempt) {
    Connection conn = get_db();
    try {
      return std::invoke(fn, conn);
    } catch (const DbError& e) {
      if (!e.operational() || !detail::is_locked_error(e)) throw;
      last_error = std::current_exception();
      if (attempt + 1 >= max_retries) break;
      detail::announce_and_wait(attempt + 1, max_retries, retry_delay);
      conn.close();
    }
  }
  std::rethrow_exception(last_error);
}

// Creates the schema of a new database and brings an older one to the current schema,
// writing its progress lines to stderr: the old-schema migration (in one transaction,
// so a failure leaves the old database as it was), the tables, default categories and
// indexes ("  ✓ Database initialized"), then the added columns, the folder positions
// and the default category keywords. Safe to run at every start and by several
// processes at once. Errors other than those of index statements reach the caller.
void init_db();

// Adds one file_change_log row per non-null entry of file_ids, in order, with
// `action`; changed_at takes the column default. Entries are converted as integers
// first (a real is cut toward zero, a decimal text read as its number); one that
// cannot be converted throws ValueError or TypeError and nothing is inserted. With no
// entry left, no statement runs. Does not commit.
void log_file_changes(Connection& conn, const std::vector<Value>& file_ids, const Value& action);

// Deletes the file_change_log rows whose changed_at lies before SQLite's current UTC
// time minus max_age_days days (taken as an integer: a real is cut toward zero). A
// negative count deletes nothing. Does not commit.
void prune_file_change_log(Connection& conn, const Value& max_age_days = 7);

}  // namespace core::database
