#pragma once
// Module state of core::database, created on first use and never destroyed (daemon
// threads may still open connections while the process exits).
#include <atomic>
#include <functional>
#include <string_view>

namespace core::database::detail {

struct State {
  // Two threads opening their first connections at once may both run the
  // first-connection pragmas; that is harmless, so an atomic flag is enough.
  std::atomic<bool> db_persistent_set{false};
  // Set by tests only, before connections are in use (see set_statement_hook).
  std::function<void(std::string_view)> statement_hook;
};

State& state();

}  // namespace core::database::detail
