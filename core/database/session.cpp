#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/database/state.hpp"
#include "core/util/stdio.hpp"

namespace core::database {

namespace detail {
State& state() {
  static State& s = *new State;
  return s;
}
}  // namespace detail

bool _db_persistent_set() noexcept { return detail::state().db_persistent_set.load(); }

Connection get_db() {
  Connection conn = Connection::open(config::DB_PATH(), 30.0);
  auto& flag = detail::state().db_persistent_set;
  if (!flag.load()) {
    // The journal mode is kept in the file, so later connections of the process need
    // not switch it again; the memory map applies to this connection only.
    conn.execute("PRAGMA journal_mode=WAL");
    conn.execute("PRAGMA mmap_size=268435456");
    flag.store(true);
  }
  // SQLite keeps this setting per connection, so it stays outside the flag.
  conn.execute("PRAGMA foreign_keys=ON");
  conn.execute("PRAGMA busy_timeout=15000");
  conn.execute("PRAGMA cache_size=-8000");
  conn.execute("PRAGMA temp_store=MEMORY");
  return conn;
}

namespace detail {

bool is_locked_error(const DbError& e) noexcept {
  return std::string_view(e.what()).find("database is locked") != std::string_view::npos;
}

void check_max_retries(int max_retries) {
  if (max_retries < 1) throw ValueError("max_retries must be at least 1");
}

namespace {
std::string decimal(int n) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}
}  // namespace

void announce_and_wait(int attempt_number, int max_retries, double retry_delay) {
  eprint("  ⚠ DB locked (attempt " + decimal(attempt_number) + "/" + decimal(max_retries) + "), retrying...");
  // The wait grows linearly: a retry_delay of 0.5 gives 0.5 s, 1 s, then 1.5 s.
  const double pause = retry_delay * attempt_number;
  // The negated test also catches NaN, which fails every comparison.
  if (!(pause >= 0) || std::isinf(pause)) throw ValueError("sleep length must be a non-negative finite number");
  std::this_thread::sleep_for(std::chrono::duration<double>(pause));
}

}  // namespace detail

}  // namespace core::database
