// Per-channel log buffers for the debug monitor: bounded by accounted size, oldest
// entries evicted first, polled after the id a reader already has.
#include "core/ipc_bridge/state.hpp"
#include "core/util/errors.hpp"

namespace core::ipc_bridge {

namespace detail {

LogChannel* find_channel(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kChannelCount; ++i) {
    if (name == kChannelNames[i]) return &state().channels[i];
  }
  return nullptr;
}

namespace {
std::int64_t accounted_size(std::string_view msg) noexcept {
  return static_cast<std::int64_t>(char_count(msg)) + LOG_ENTRY_OVERHEAD;
}

// Caller holds ch.lock and the channel is not empty.
void evict_oldest(LogChannel& ch) {
  LogChunk& chunk = *ch.chunks.front();
  ch.size -= accounted_size(chunk.at(ch.front).msg);
  --ch.live;
  if (++ch.front == chunk.count) {
    // Drained, also when it is the block still being filled: the next entry starts a
    // new one, so evicted entries never pile up behind live ones.
    ch.chunks.pop_front();
    ch.front = 0;
    if (ch.chunks.empty()) ch.back_accounted = 0;
  }
}

void append(LogChannel& ch, LogEntry entry, std::int64_t size) {
  if (ch.chunks.empty() || ch.chunks.back()->count == LogChunk::kCapacity ||
      ch.back_accounted >= LogChunk::kAccountedLimit) {
    ch.chunks.push_back(std::make_shared<LogChunk>());
    ch.back_accounted = 0;
  }
  LogChunk& chunk = *ch.chunks.back();
  new (chunk.storage + chunk.count * sizeof(LogEntry)) LogEntry(std::move(entry));
  ++chunk.count;
  ch.back_accounted += size;
  ch.size += size;
  ++ch.live;
}
}  // namespace

void push_log_text(LogChannel& ch, std::string_view msg_text, const Json& level) {
  std::lock_guard<std::mutex> lk(ch.lock);
  LogEntry entry{++ch.counter, wall_now(), std::string(msg_text), level};
  std::int64_t size = accounted_size(msg_text);
  while (ch.live > 0 && ch.size + size > LOG_MAX_BYTES) evict_oldest(ch);
  append(ch, std::move(entry), size);
}

void push_log_json(std::string_view channel, const Json& msg, const Json& level) {
  LogChannel* ch = find_channel(channel);
  if (!ch) return;
  if (msg.is_string()) {
    push_log_text(*ch, msg.get_ref<const std::string&>(), level);
    return;
  }
  {
    // The id is used before the text is looked at, as it would be for text.
    std::lock_guard<std::mutex> lk(ch->lock);
    ++ch->counter;
  }
  throw TypeError(std::string("log message must be text, not ") + msg.type_name());
}

}  // namespace detail

Json LogEntry::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["ts"] = ts;
  j["msg"] = msg;
  j["level"] = level;
  return j;
}

void push_log(std::string_view channel, std::string_view msg_text, const Json& level) {
  if (detail::LogChannel* ch = detail::find_channel(channel)) detail::push_log_text(*ch, msg_text, level);
}

std::vector<std::shared_ptr<const LogEntry>> get_log_entries(std::string_view channel, std::int64_t after_id) {
  std::vector<std::shared_ptr<const LogEntry>> out;
  detail::LogChannel* ch = detail::find_channel(channel);
  if (!ch) return out;
  std::lock_guard<std::mutex> lk(ch->lock);
  auto& chunks = ch->chunks;
  // Ids rise strictly through the blocks and within each: first the block holding the
  // first id above after_id (by its last id), then the position inside it.
  std::size_t lo = 0, hi = chunks.size();
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (chunks[mid]->at(chunks[mid]->count - 1).id <= after_id)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == chunks.size()) return out;
  const std::size_t first_chunk = lo;
  lo = first_chunk == 0 ? ch->front : 0;
  hi = chunks[first_chunk]->count;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (chunks[first_chunk]->at(mid).id <= after_id)
      lo = mid + 1;
    else
      hi = mid;
  }
  std::size_t total = ch->live;
  if (first_chunk != 0 || lo != ch->front) {
    total = chunks[first_chunk]->count - lo;
    for (std::size_t c = first_chunk + 1; c < chunks.size(); ++c) total += chunks[c]->count;
  }
  out.reserve(total);
  for (std::size_t c = first_chunk; c < chunks.size(); ++c) {
    const std::shared_ptr<detail::LogChunk>& chunk = chunks[c];
    for (std::size_t i = c == first_chunk ? lo : 0; i < chunk->count; ++i) out.emplace_back(chunk, &chunk->at(i));
  }
  return out;
}

}  // namespace core::ipc_bridge
