// The log channel buffers: ids, the accounted size at the budget's edges, counted in
// characters, and polls after an id, across the blocks the entries are stored in.
#include <deque>

#include "tests/ipc_bridge/bridge_fixture.hpp"

namespace {

namespace br = core::ipc_bridge;
using core::Json;
constexpr std::int64_t kBudget = br::detail::LOG_MAX_BYTES;

std::vector<std::int64_t> ids(const std::vector<std::shared_ptr<const br::LogEntry>>& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e->id);
  return out;
}

std::vector<std::int64_t> ids_of(const char* channel, std::int64_t after_id = 0) {
  return ids(br::get_log_entries(channel, after_id));
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

TEST(LogBuffers, EntriesIdsAndChannels) {
  br::set_wall_clock([] { return 1700000000.25; });
  for (int i = 0; i < 3; ++i) br::push_log("scanner", "s" + std::to_string(i));
  br::push_log("server", "Größe ✓", "warning");
  br::push_log("api", "n", Json(5));
  br::push_log("other", "x");
  br::push_log("Watcher", "x");
  EXPECT_EQ(ids_of("scanner"), range(1, 3));
  EXPECT_EQ(ids_of("server"), range(1, 1));
  EXPECT_TRUE(br::get_log_entries("other").empty());
  EXPECT_TRUE(br::get_log_entries("watcher").empty());
  EXPECT_EQ(core::dumps_frame(br::get_log_entries("server")[0]->to_json()),
            R"({"id": 1, "ts": 1700000000.25, "msg": "Größe ✓", "level": "warning"})");
  EXPECT_EQ(core::dumps_frame(br::get_log_entries("scanner", 2)[0]->to_json()),
            R"({"id": 3, "ts": 1700000000.25, "msg": "s2", "level": "info"})");
  EXPECT_EQ(br::get_log_entries("api")[0]->level, Json(5));
}

TEST(LogBuffers, PollsAfterAnId) {
  for (int i = 1; i <= 10; ++i) br::push_log("watcher", "line " + std::to_string(i));
  struct Case {
    std::int64_t after_id;
    std::vector<std::int64_t> expected;
  } cases[] = {{0, range(1, 10)}, {7, range(8, 10)}, {10, {}}, {99, {}}, {-1, range(1, 10)}, {1, range(2, 10)}};
  for (const auto& c : cases) EXPECT_EQ(ids_of("watcher", c.after_id), c.expected) << c.after_id;
  // Polls share the stored entries instead of copying them.
  auto a = br::get_log_entries("watcher"), b = br::get_log_entries("watcher", 4);
  EXPECT_EQ(a[4].get(), b[0].get());
}

TEST(LogBuffers, ExactlyAtTheBudgetIsKeptAndTheNextEntryEvicts) {
  br::push_log("api", std::string(kBudget - 80, 'x'));
  EXPECT_EQ(ids_of("api"), range(1, 1));
  br::push_log("api", "");
  EXPECT_EQ(ids_of("api"), range(2, 2));
}

TEST(LogBuffers, CharactersNotBytesAndTheEmptyTextCounts80) {
  // 80 for the empty text, then one message that brings the channel exactly to the
  // budget although its UTF-8 form is longer: nothing is evicted.
  br::push_log("scanner", "");
  std::string umlauts;
  for (int i = 0; i < 1000; ++i) umlauts += "ü€😀";
  std::int64_t fill = kBudget - 80 - 80 - 3000;
  br::push_log("scanner", umlauts + std::string(static_cast<std::size_t>(fill), 'x'));
  EXPECT_EQ(ids_of("scanner"), range(1, 2));
  // One more empty message is 80 over: exactly the oldest goes.
  br::push_log("scanner", "");
  EXPECT_EQ(ids_of("scanner"), range(2, 3));
}

TEST(LogBuffers, OneOverTheBudgetEvictsAndAHugeEntryStaysAlone) {
  br::push_log("server", "a");  // 81
  br::push_log("server", std::string(kBudget - 81 - 80 + 1, 'y'));
  EXPECT_EQ(ids_of("server"), range(2, 2));
  for (int i = 0; i < 5; ++i) br::push_log("server", "small");  // evicts the large one
  EXPECT_EQ(ids_of("server"), range(3, 7));
  br::push_log("server", std::string(kBudget + 10, 'z'));
  EXPECT_EQ(ids_of("server"), range(8, 8));
  EXPECT_EQ(br::get_log_entries("server")[0]->msg.size(), static_cast<std::size_t>(kBudget + 10));
  br::push_log("server", "after");
  EXPECT_EQ(ids_of("server"), range(9, 9));
}

TEST(LogBuffers, EvictedEntriesHeldByAReaderStayIntact) {
  br::push_log("api", "first");
  auto held = br::get_log_entries("api");
  br::push_log("api", std::string(kBudget, 'x'));
  ASSERT_EQ(ids_of("api"), range(2, 2));
  EXPECT_EQ(held[0]->msg, "first");
  EXPECT_EQ(held[0]->id, 1);
}

// Many small entries with a few large ones in between, so that evictions start in the
// middle of the storage blocks; every poll must agree with a plain list of what stays.
TEST(LogBuffers, PollsAgreeWithAPlainListAcrossEvictions) {
  const std::string large(250000, 'L');
  std::deque<std::pair<std::int64_t, std::int64_t>> kept;  // id, accounted size
  std::int64_t size = 0, id = 0;
  const int pushes = 4000;
  for (int i = 0; i < pushes; ++i) {
    bool is_large = i >= 1000 && i % 4 == 0;
    std::string_view msg = is_large ? std::string_view(large) : std::string_view("line ").substr(0, i % 6);
    br::push_log("watcher", msg);
    std::int64_t s = static_cast<std::int64_t>(msg.size()) + 80;
    ++id;
    while (!kept.empty() && size + s > kBudget) {
      size -= kept.front().second;
      kept.pop_front();
    }
    kept.emplace_back(id, s);
    size += s;
    if (i % 97 != 0 && i != pushes - 1) continue;
    for (std::int64_t after : {std::int64_t{0}, kept.front().first - 1, kept.front().first, id / 2, id - 300, id - 1, id}) {
      std::vector<std::int64_t> expected;
      for (const auto& [k, _] : kept)
        if (k > after) expected.push_back(k);
      ASSERT_EQ(ids_of("watcher", after), expected) << "after " << after << " at " << i;
    }
  }
}

}  // namespace
