#pragma once
// Module state of core::config, created on first use and never destroyed (daemon
// threads may still read it while the process exits).
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/util/json.hpp"

namespace core::config::detail {

struct State {
  bool initialized = false;
  std::string app_version;
  std::optional<std::string> data_env;
  double uptime_start = 0;
  std::filesystem::path app_dir, data_dir, static_dir, db_dir, thumb_dir, icon_cache_dir, db_path, config_path;

  std::mutex config_cache_lock;  // guards config_cache_dict; not re-entrant
  std::optional<Json> config_cache_dict;
  // Held across a whole load-change-save of the record; taken before the cache lock.
  std::mutex config_update_lock;

  std::atomic<bool> debug_enabled{false};
  std::mutex external_ip_lock;
  std::optional<std::string> external_access_ip;
};

State& state();

// Throws when initialize() has not completed.
State& ready_state();

}  // namespace core::config::detail
