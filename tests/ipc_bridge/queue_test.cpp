// The G-code notification queue: duplicates, dismissal with its ignore time on an
// injected clock, removal by path, and what a reader's copy keeps.
#include <filesystem>

#include "core/ipc_bridge/state.hpp"
#include "tests/ipc_bridge/bridge_fixture.hpp"

namespace {

namespace br = core::ipc_bridge;
using core::Json;

// The clock starts at a fixed number of seconds and moves only when a test adds to now. The lambda
// reads the member through this on each call, so a change to now takes effect at once, with no
// need to set the clock again.
struct Queue : bridgetest::BridgeDbTest {
  double now = 1700000000.0;
  void SetUp() override {
    bridgetest::BridgeDbTest::SetUp();
    br::set_wall_clock([this] { return now; });
  }
  // Takes Json rather than a string so that tests can also pass null, numbers and lists as the
  // path. The handler runs on the test's own thread, so what it throws reaches EXPECT_THROW.
  static void detected(const Json& path) {
    Json msg = Json::object();
    msg["evt"] = "gcode_detected";
    msg["path"] = path;
    br::handle_supervisor_event(msg);
  }
  // "id:path" per queued notification, oldest first.
  static std::vector<std::string> queue() {
    std::vector<std::string> out;
    for (const auto& n : br::get_gcode_notifications())
      out.push_back(std::to_string(n["id"].get<long long>()) + ":" + n["gcode_path"].get<std::string>());
    return out;
  }
  // Counts the stored entries under the queue's own lock, including those that have expired but
  // are not purged yet. That is how the tests tell an expired entry from a removed one.
  static std::size_t ignore_entries() {
    auto& s = br::detail::state();
    std::lock_guard<std::mutex> lk(s.gcode_lock);
    return s.gcode_ignored.size();
  }
};

TEST_F(Queue, DuplicatesAndFalseLikePathsUseNoId) {
  detected("/g/a.gcode");
  detected("/g/a.gcode");
  // Empty or zero values of each JSON type are dropped without an error, as is the event below
  // that has no path at all.
  for (const char* p : {"\"\"", "null", "0", "false", "[]", "{}", "0.0"}) detected(core::parse_json(p));
  br::handle_supervisor_event(core::parse_json(R"({"evt": "gcode_detected"})"));
  // Non-empty values that are not strings throw instead. That b still gets id 2 shows that neither
  // the dropped nor the throwing events used up an id.
  for (const char* p : {"5", R"(["/g/a.gcode"])", R"({"p": 1})", "true"})
    EXPECT_THROW(detected(core::parse_json(p)), core::TypeError) << p;
  detected("/g/b.gcode");
  EXPECT_EQ(queue(), (std::vector<std::string>{"1:/g/a.gcode", "2:/g/b.gcode"}));
}

TEST_F(Queue, DismissalIgnoresThePathForItsHours) {
  detected("/g/a.gcode");
  br::dismiss_gcode_notification(1);
  EXPECT_TRUE(queue().empty());
  now += 23 * 3600;
  detected("/g/a.gcode");
  EXPECT_TRUE(queue().empty());
  now += 2 * 3600;  // 25 hours after the dismissal
  detected("/g/a.gcode");
  EXPECT_EQ(queue(), std::vector<std::string>{"2:/g/a.gcode"});

  // Half an hour; at the very moment of expiry the path is no longer ignored, and the
  // next dismissal purges the entry.
  br::dismiss_gcode_notification(2, 0.5);
  // The second dismissal of the same path leaves one entry, not two. Its half hour is 1800
  // seconds, so the path is still ignored at 1799 and free again at 1800.
  EXPECT_EQ(ignore_entries(), 1u);
  now += 1799;
  detected("/g/a.gcode");
  EXPECT_TRUE(queue().empty());
  now += 1;
  detected("/g/a.gcode");
  EXPECT_EQ(queue(), std::vector<std::string>{"3:/g/a.gcode"});
  // Detecting the path again does not remove its expired entry; the count falls only at the next
  // dismissal.
  EXPECT_EQ(ignore_entries(), 1u);
  br::dismiss_gcode_notification(99);  // no such id: only the purge
  EXPECT_EQ(ignore_entries(), 0u);
  EXPECT_EQ(queue(), std::vector<std::string>{"3:/g/a.gcode"});
}

TEST_F(Queue, NoIgnoreTimeAndDismissingTwice) {
  for (const char* p : {"/g/a.gcode", "/g/b.gcode", "/g/c.gcode"}) detected(p);
  // Zero or negative hours dismiss without an ignore entry, so both paths can return at once. They
  // get the new ids 4 and 5 and queue up behind c, because ids are not reused.
  br::dismiss_gcode_notification(1, 0);
  br::dismiss_gcode_notification(2, -1);
  EXPECT_EQ(ignore_entries(), 0u);
  detected("/g/a.gcode");
  detected("/g/b.gcode");
  EXPECT_EQ(queue(), (std::vector<std::string>{"3:/g/c.gcode", "4:/g/a.gcode", "5:/g/b.gcode"}));

  br::dismiss_gcode_notification(4);
  EXPECT_EQ(ignore_entries(), 1u);
  now += 25 * 3600;
  br::dismiss_gcode_notification(4);  // gone already: purges the expired entry only
  EXPECT_EQ(ignore_entries(), 0u);
  EXPECT_EQ(queue(), (std::vector<std::string>{"3:/g/c.gcode", "5:/g/b.gcode"}));
}

TEST_F(Queue, RemovalByPathAndTheCopiesReadersHold) {
  for (const char* p : {"/g/a.gcode", "/g/b.gcode", "/g/c.gcode"}) detected(p);
  // This copy must keep all three notifications, although the calls below take a and b out of the
  // queue.
  Json before = br::get_gcode_notifications();
  br::remove_gcode_notification_by_path("/g/b.gcode");
  br::remove_gcode_notification_by_path("/g/never.gcode");
  br::dismiss_gcode_notification(1);
  EXPECT_EQ(before.size(), 3u);
  EXPECT_EQ(before[1]["gcode_path"], "/g/b.gcode");
  EXPECT_EQ(queue(), std::vector<std::string>{"3:/g/c.gcode"});
  detected("/g/b.gcode");  // removal made no ignore entry
  EXPECT_EQ(queue(), (std::vector<std::string>{"3:/g/c.gcode", "4:/g/b.gcode"}));
  // The one entry belongs to /g/a.gcode, from the dismissal of id 1.
  EXPECT_EQ(ignore_entries(), 1u);
}

TEST_F(Queue, AFailingDatabaseQueuesNothingAndUsesNoId) {
  std::filesystem::remove(db_path());
  for (const char* extra : {"-wal", "-shm"}) std::filesystem::remove(db_path().string() + extra);
  // A directory in the place of the database file makes opening it fail. It stays empty, so the
  // plain remove below can take it away again.
  std::filesystem::create_directory(db_path());
  EXPECT_THROW(detected("/g/a.gcode"), core::DbError);
  EXPECT_TRUE(queue().empty());
  std::filesystem::remove(db_path());
  // With nothing at the database path the event succeeds, and id 1 shows that the failed attempt
  // used none.
  detected("/g/a.gcode");
  EXPECT_EQ(queue(), std::vector<std::string>{"1:/g/a.gcode"});
}

}  // namespace
