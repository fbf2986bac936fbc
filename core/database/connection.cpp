/*
 * Runs SQL on one SQLite handle bound to the thread that opened it. The execute family prepares a
 * single statement, checks the parameter count, issues BEGIN when no transaction is open and
 * detail::opens_transaction asks for one, reports the text to the statement hook, then binds and
 * steps. A transaction begun this way stays open until commit, rollback or executescript, which
 * commits first; after a failed statement the decision is the caller's. SQLite failures are thrown
 * as DbError, and Stmt finalizes the statement on every way out.
 */
#include <sqlite3.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>

#include "core/database/database.hpp"
#include "core/database/sql_text.hpp"
#include "core/database/state.hpp"

namespace core::database {

namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

DbError db_error(sqlite3* db, int rc) {
  // The mask reduces an extended code to its primary one: 2067 (unique constraint) becomes 19
  // (constraint). The message describes the handle's latest call, so this must run before another
  // call on db.
  return DbError(rc & 0xff, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

DbError misuse(const std::string& msg) { return DbError(SQLITE_MISUSE, msg); }

void run_hook(std::string_view sql) {
  auto& hook = detail::state().statement_hook;
  if (hook) hook(sql);
}

// Prepares the first statement of sql; *rest receives the text after it. A text of
// white space and comments only gives a null statement.
Stmt prepare(sqlite3* db, std::string_view sql, std::string_view* rest) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw misuse("query string is too large");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) throw db_error(db, rc);
  // For "SELECT 1; SELECT 2" the tail points just past the semicolon and rest becomes " SELECT 2".
  if (rest) *rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  return stmt;
}

// A statement of execute(): exactly one, with nothing but comments after it.
Stmt prepare_single(sqlite3* db, std::string_view sql) {
  std::string_view rest;
  Stmt stmt = prepare(db, sql, &rest);
  if (!detail::skip_space_and_comments(rest).empty()) throw misuse("You can only execute one statement at a time.");
  return stmt;
}

void check_param_count(sqlite3_stmt* stmt, const Params& params) {
  const int wanted = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(wanted) != params.size()) {
    throw misuse("Incorrect number of bindings supplied. The current statement uses " + std::to_string(wanted) +
                 ", and there are " + std::to_string(params.size()) + " supplied.");
  }
}

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
  // SQLite refuses to bind to a statement that is still being stepped, so executemany depends on
  // this reset between rows. An error from the previous run has already been thrown, so the result
  // is not needed.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to position 1.
    const int pos = static_cast<int>(i) + 1;
    const Value& v = params[i];
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::Null: rc = sqlite3_bind_null(stmt, pos); break;
      case Value::Type::Integer: rc = sqlite3_bind_int64(stmt, pos, v.integer()); break;
      case Value::Type::Real: rc = sqlite3_bind_double(stmt, pos, v.real()); break;
      case Value::Type::Text:
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the parameters need not outlive this
        // call.
        rc = sqlite3_bind_text64(stmt, pos, v.text().data(), v.text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Type::Blob: {
        const auto& b = v.blob().bytes;
        // A null pointer would bind NULL, so an empty blob needs its own call.
        rc = b.empty() ? sqlite3_bind_zeroblob(stmt, pos, 0)
                       : sqlite3_bind_blob64(stmt, pos, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) throw db_error(db, rc);
  }
}

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      // The text is fetched before its length, because fetching may convert the value and change
      // the byte count. Using that length keeps embedded zero bytes.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      Blob b;
      // SQLite returns a null pointer for an empty blob; the result is then an empty Blob, not a
      // null Value.
      if (p) b.bytes.assign(p, p + sqlite3_column_bytes(stmt, i));
      return Value(std::move(b));
    }
    default: return Value();
  }
}

// The row stmt stands on; `names` is filled at the first row and shared by the others.
Row read_row(sqlite3_stmt* stmt, std::shared_ptr<const std::vector<std::string>>& names) {
  const int n = sqlite3_column_count(stmt);
  if (!names) {
    auto v = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      v->emplace_back(name ? name : "");
    }
    names = std::move(v);
  }
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(column_value(stmt, i));
  return Row(names, std::move(values));
}

// Steps stmt to its end (or to max_rows rows) and collects the rows.
Rows step_all(sqlite3* db, sqlite3_stmt* stmt, std::size_t max_rows) {
  Rows rows;
  std::shared_ptr<const std::vector<std::string>> names;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw db_error(db, rc);
    rows.push_back(read_row(stmt, names));
    // Tested after the row is added, so a limit of 1 stops without stepping again.
    if (rows.size() >= max_rows) break;
  }
  return rows;
}

// BEGIN, COMMIT, ROLLBACK: statements the connection issues on its own.
void exec_plain(sqlite3* db, std::string_view sql) {
  Stmt stmt = prepare(db, sql, nullptr);
  run_hook(sql);
  step_all(db, stmt.get(), SIZE_MAX);
}

std::string file_name_for_sqlite(const std::filesystem::path& path) {
  std::string name = path.string();
  // This SQLite reads every name that begins with "file:" as a URI; "./" keeps it the
  // plain (relative) file name it is. An absolute path can never begin that way.
  if (name.rfind("file:", 0) == 0) name.insert(0, "./");
  return name;
}

int timeout_ms(double seconds) {
  // 2.5 seconds gives 2500; NaN and negative values give 0, which means no waiting. The range is
  // checked before the cast, since converting an out-of-range double to int is undefined.
  if (std::isnan(seconds)) return 0;
  const double ms = seconds * 1000.0;
  if (ms >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (ms <= 0) return 0;
  return static_cast<int>(ms);
}

}  // namespace

Connection::Connection(sqlite3* db) noexcept : db_(db), owner_(std::this_thread::get_id()) {}

// The owner moves along unchanged: moving a connection to another thread does not let that thread
// use it.
Connection::Connection(Connection&& other) noexcept : db_(other.db_), owner_(other.owner_) { other.db_ = nullptr; }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    owner_ = other.owner_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  // No thread check here, since a destructor must not throw. Closing rolls back a transaction that
  // is still open.
  if (db_) sqlite3_close_v2(db_);
}

Connection Connection::open(const std::filesystem::path& path, double timeout_seconds,
                            const std::vector<std::string>& pragmas) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file_name_for_sqlite(path).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection conn(raw);  // owns the handle from here on, even when the open failed
  // raw can be null when SQLite had no memory for a handle; db_error then takes the generic text
  // for rc.
  if (rc != SQLITE_OK) throw db_error(raw, rc);
  sqlite3_busy_timeout(raw, timeout_ms(timeout_seconds));
  for (const std::string& pragma : pragmas) conn.execute(pragma);
  return conn;
}

sqlite3* Connection::handle() const {
  if (std::this_thread::get_id() != owner_) {
    throw misuse("SQLite objects created in a thread can only be used in that same thread.");
  }
  if (!db_) throw misuse("Cannot operate on a closed database.");
  return db_;
}

void Connection::begin_if_needed(std::string_view sql) {
  // Autocommit is on exactly while no transaction is open, so a second BEGIN is never nested into
  // a running one.
  if (sqlite3_get_autocommit(db_) && detail::opens_transaction(sql)) exec_plain(db_, "BEGIN");
}

Rows Connection::execute(std::string_view sql, const Params& params) {
  sqlite3* db = handle();
  Stmt stmt = prepare_single(db, sql);
  // Text holding only comments ends here, before any BEGIN or hook call.
  if (!stmt) return {};
  // Must precede begin_if_needed, or a wrong count would leave an empty transaction open.
  check_param_count(stmt.get(), params);
  begin_if_needed(sql);
  run_hook(sql);
  bind_all(db, stmt.get(), params);
  return step_all(db, stmt.get(), SIZE_MAX);
}

void Connection::execute_each(std::string_view sql, const Params& params, const std::function<void(const Row&)>& fn) {
  sqlite3* db = handle();
  Stmt stmt = prepare_single(db, sql);
  if (!stmt) return;
  check_param_count(stmt.get(), params);
  begin_if_needed(sql);
  run_hook(sql);
  bind_all(db, stmt.get(), params);
  std::shared_ptr<const std::vector<std::string>> names;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw db_error(db, rc);
    // fn runs while the statement is still active, and its row is a temporary that it must copy to
    // keep. An exception from fn ends the loop and finalizes the statement.
    fn(read_row(stmt.get(), names));
  }
}

std::optional<Row> Connection::fetch_one(std::string_view sql, const Params& params) {
  sqlite3* db = handle();
  Stmt stmt = prepare_single(db, sql);
  if (!stmt) return std::nullopt;
  check_param_count(stmt.get(), params);
  begin_if_needed(sql);
  run_hook(sql);
  bind_all(db, stmt.get(), params);
  // One row is enough; further rows are never read, and finalizing the statement ends it early.
  Rows rows = step_all(db, stmt.get(), 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void Connection::executemany(std::string_view sql, const std::vector<Params>& param_rows) {
  sqlite3* db = handle();
  Stmt stmt = prepare_single(db, sql);
  if (!stmt) return;
  // Every row is checked before the first one runs, so a wrong count in the third row means
  // nothing was written.
  for (const Params& params : param_rows) check_param_count(stmt.get(), params);
  if (param_rows.empty()) return;
  begin_if_needed(sql);
  // One prepared statement serves all rows. If the third of five fails inside a transaction, the
  // first two remain pending until the caller commits or rolls back.
  for (const Params& params : param_rows) {
    run_hook(sql);
    bind_all(db, stmt.get(), params);
    step_all(db, stmt.get(), SIZE_MAX);
  }
}

void Connection::executescript(std::string_view script) {
  sqlite3* db = handle();
  // Pending work is committed first. The loop adds no BEGIN, so each script statement commits by
  // itself unless the script opens a transaction.
  commit();
  std::string_view rest = script;
  while (!detail::skip_space_and_comments(rest).empty()) {
    std::string_view after;
    Stmt stmt = prepare(db, rest, &after);
    if (stmt) {
      // The hook sees only the part just consumed: for "A; B" it gets "A;" first and " B" on the
      // next round.
      run_hook(rest.substr(0, rest.size() - after.size()));
      step_all(db, stmt.get(), SIZE_MAX);
    }
    if (after.size() == rest.size()) break;  // nothing consumed: only a stray terminator remained
    rest = after;
  }
}

void Connection::commit() {
  sqlite3* db = handle();
  // SQLite reports an error for COMMIT outside a transaction, so without one this does nothing.
  if (!sqlite3_get_autocommit(db)) exec_plain(db, "COMMIT");
}

void Connection::rollback() {
  sqlite3* db = handle();
  if (!sqlite3_get_autocommit(db)) exec_plain(db, "ROLLBACK");
}

void Connection::close() {
  // Checks the thread itself instead of calling handle, which would throw on a closed connection;
  // closing twice is allowed.
  if (std::this_thread::get_id() != owner_) {
    throw misuse("SQLite objects created in a thread can only be used in that same thread.");
  }
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool Connection::in_transaction() const { return !sqlite3_get_autocommit(handle()); }

// Counts rows of the latest finished INSERT, UPDATE or DELETE; other statements leave the number
// as it was.
std::int64_t Connection::changes() const { return sqlite3_changes64(handle()); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }

namespace detail {
// The hook sits in shared state and sees the statements of every connection; an empty function
// turns it off. run_hook reads it without a lock, so replace it only while no other thread runs
// SQL.
void set_statement_hook(std::function<void(std::string_view sql)> hook) { state().statement_hook = std::move(hook); }
}  // namespace detail

}  // namespace core::database
