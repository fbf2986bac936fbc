// The module's state, its wall clock and the character count it accounts by.
#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/ipc_bridge/state.hpp"
#include "core/util/utf8.hpp"

namespace core::ipc_bridge {

namespace detail {

State::State() {
  scan_state = Json::object();
  scan_state["running"] = false;
  scan_state["phase"] = "idle";
  scan_state["folder"] = "";
  scan_state["total_files"] = 0;
  scan_state["processed"] = 0;
  scan_state["current_file"] = "";
  scan_state["errors"] = 0;
  scan_state["discovery_duration"] = 0;
  scan_state["processing_duration"] = 0;
  scan_state["queue"] = Json::array();
  scan_state["queue_total"] = 0;
  scan_state["queue_done"] = 0;
  scan_state["perf_summary"] = nullptr;
}

State& state() {
  static State& s = *new State;
  return s;
}

namespace {
using Clock = std::function<double()>;

// Readers take the clock without a lock; a replaced clock is kept (never freed), since
// another thread may still be calling it.
std::atomic<const Clock*>& current_clock() {
  static std::atomic<const Clock*>& c = *new std::atomic<const Clock*>(nullptr);
  return c;
}

struct ClockStore {
  std::mutex mu;
  std::vector<std::unique_ptr<const Clock>> kept;
};
ClockStore& clock_store() {
  static ClockStore& s = *new ClockStore;
  return s;
}
}  // namespace

double wall_now() {
  if (const Clock* c = current_clock().load(std::memory_order_acquire)) return (*c)();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0, i = 0;
  const std::size_t size = s.size();
  while (i < size) {
    // Plain ASCII runs are the common case: skip them eight bytes at a time, without
    // the sequence checks.
    std::size_t start = i;
    for (std::uint64_t word; i + 8 <= size; i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
    }
    while (i < size && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    n += i - start;
    if (i >= size) break;
    std::size_t len = utf8::valid_sequence_length(s, i);
    i += len ? len : utf8::invalid_subpart_length(s, i);
    ++n;
  }
  return n;
}

}  // namespace detail

void set_wall_clock(std::function<double()> clock) {
  detail::ClockStore& store = detail::clock_store();
  std::lock_guard<std::mutex> lk(store.mu);
  if (!clock) {
    detail::current_clock().store(nullptr, std::memory_order_release);
    return;
  }
  store.kept.push_back(std::make_unique<const detail::Clock>(std::move(clock)));
  detail::current_clock().store(store.kept.back().get(), std::memory_order_release);
}

}  // namespace core::ipc_bridge
