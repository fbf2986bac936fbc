#pragma once
// Module state of core::ipc_bridge, created on first use and never destroyed: the IPC
// listener and the API's request threads may still use it while the process exits.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ipc_bridge/ipc_bridge.hpp"

namespace core::ipc_bridge::detail {

// A block of log entries stored in place, one allocation for many entries. Readers
// hold entries through pointers that share the block, so an entry lives as long as
// its block does; the channel drops a block once all of its entries are evicted.
struct LogChunk {
  static constexpr std::size_t kCapacity = 256;
  // A block is closed early once it holds this much accounted size, so the evicted
  // entries that wait for their block to go stay a small part of the budget.
  static constexpr std::int64_t kAccountedLimit = std::int64_t{1} << 20;

  LogChunk() = default;
  LogChunk(const LogChunk&) = delete;
  LogChunk& operator=(const LogChunk&) = delete;
  ~LogChunk() {
    for (std::size_t i = 0; i < count; ++i) at(i).~LogEntry();
  }
  LogEntry& at(std::size_t i) { return *std::launder(reinterpret_cast<LogEntry*>(storage + i * sizeof(LogEntry))); }

  alignas(LogEntry) unsigned char storage[kCapacity * sizeof(LogEntry)];
  std::size_t count = 0;  // entries constructed, written under the channel's lock
};

struct LogChannel {
  std::mutex lock;  // guards every field below; never held with another channel's
  std::deque<std::shared_ptr<LogChunk>> chunks;  // oldest first; none fully evicted
  std::size_t front = 0;         // first live entry of chunks.front()
  std::int64_t size = 0;         // accounted size of the live entries
  std::int64_t counter = 0;      // id of the last entry created
  std::size_t live = 0;          // number of live entries
  std::int64_t back_accounted = 0;  // accounted size appended to chunks.back()
};

inline constexpr const char* kChannelNames[] = {"scanner", "server", "api", "watcher"};
inline constexpr std::size_t kChannelCount = 4;

// A queued G-code notification with the two fields the queue searches by.
struct QueuedNotification {
  std::int64_t id;
  std::string gcode_path;
  Json record;
};

struct State {
  std::mutex parent_conn_lock;  // guards parent_conn: a request copies it under the lock
  std::shared_ptr<core::ipc::ParentConnection> parent_conn;

  std::mutex scan_state_lock;  // guards scan_state; not re-entrant, nothing else taken under it
  Json scan_state;

  std::atomic<bool> watcher_running{false};

  std::mutex process_metrics_lock;
  Json process_metrics = Json::object();
  std::mutex supervisor_status_lock;
  Json supervisor_status = Json::object();

  LogChannel channels[kChannelCount];

  std::mutex gcode_lock;  // guards gcode_notifications and gcode_ignored
  std::vector<QueuedNotification> gcode_notifications;
  std::unordered_map<std::string, double> gcode_ignored;  // path -> expiry (wall clock)
  std::atomic<std::int64_t> gcode_next_id{0};

  State();
};

State& state();

// The wall clock of set_wall_clock, or the system's: seconds since the epoch.
double wall_now();

// Characters of UTF-8 text: one per code point, and one per maximal invalid subpart
// (as the text would read once decoded with replacement).
std::size_t char_count(std::string_view s) noexcept;

// The channel of that name, or null: the set of channels never changes, so no lock.
LogChannel* find_channel(std::string_view name) noexcept;
void push_log_text(LogChannel& ch, std::string_view msg_text, const Json& level);
// A relayed log line: nothing for a name that is not a channel; for a msg that is not
// text the channel's next id is used up and TypeError thrown.
void push_log_json(std::string_view channel, const Json& msg, const Json& level);

// The full Unicode lower-case mapping of UTF-8 text (context rules such as the final
// sigma included, no locale's own rules). Ill-formed bytes pass unchanged.
std::string lower_full(std::string_view s);

}  // namespace core::ipc_bridge::detail
