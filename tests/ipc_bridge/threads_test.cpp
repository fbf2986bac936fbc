// The bridge under its real threads: one listener handling relayed messages while the
// request threads poll and change the state; requests while the connection changes;
// stand-alone path locks beside the record's owner.
#include <atomic>
#include <thread>

#include "core/outside/outside.hpp"
#include "tests/ipc_bridge/bridge_fixture.hpp"

namespace {

namespace br = core::ipc_bridge;
namespace out = core::outside;
using core::Json;

struct Threads : bridgetest::BridgeDbTest {};

TEST_F(Threads, EventsOnTheListenerWhileEightThreadsPoll) {
  // A library file for the Part_ names in the detected events to be matched against.
  add_file("Part.stl");
  constexpr int kEvents = 1500;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Pollers only count failed checks; the total is asserted once, after all of them have been
  // joined.
  auto check = [&](bool ok) {
    if (!ok) ++failures;
  };

  std::vector<std::thread> pollers;
  for (int t = 0; t < 8; ++t) {
    pollers.emplace_back([&, t] {
      // Each poller keeps its own position. last_processed starts at -1 so that a first reading of
      // 0 passes.
      std::int64_t last_log = 0, last_processed = -1;
      const char* channel = t % 2 ? "scanner" : "watcher";
      while (!done.load()) {
        // Asks only for entries after the last one seen. Message i is the i-th on its channel, so
        // ids must follow without a gap and each text must match its id; a lost, repeated or
        // half-written entry fails the check.
        for (const auto& e : br::get_log_entries(channel, last_log)) {
          check(e->id == last_log + 1 && e->msg == "line " + std::to_string(e->id));
          last_log = e->id;
        }
        Json scan = br::get_scan_progress();
        // The progress record must have its 13 fields at any moment, and processed may not go
        // back, since the writer only counts up.
        check(scan.size() == 13);
        std::int64_t processed = scan["processed"].get<std::int64_t>();
        check(processed >= last_processed);
        last_processed = processed;
        Json queue = br::get_gcode_notifications();
        for (std::size_t i = 1; i < queue.size(); ++i) check(queue[i]["id"] > queue[i - 1]["id"]);
        // Two pollers change the queue using a copy that may be out of date, so the notification
        // they name can already be gone, which must do no harm. Zero hours means that no ignore
        // entry is made.
        if (t == 0 && !queue.empty()) br::dismiss_gcode_notification(queue[0]["id"].get<std::int64_t>(), 0);
        if (t == 1 && queue.size() > 1) br::remove_gcode_notification_by_path(queue[1]["gcode_path"].get<std::string>());
        // Empty before the first such event, and afterwards just the one key, api.
        check(br::get_process_metrics().size() <= 1);
        check(br::get_supervisor_status().size() <= 1);
        (void)br::is_watcher_running();
      }
    });
  }

  // The main thread plays the listener. Every 50th round adds the rarer events, 30 times in all,
  // with the watcher state alternating: watching at 50, stopped at 100.
  for (int i = 1; i <= kEvents; ++i) {
    br::handle_supervisor_event(Json{{"evt", "progress"}, {"processed", i}});
    br::handle_supervisor_event(Json{{"evt", "log"}, {"channel", "scanner"}, {"msg", "line " + std::to_string(i)}});
    br::handle_supervisor_event(Json{{"evt", "log"}, {"channel", "watcher"}, {"msg", "line " + std::to_string(i)}});
    if (i % 50 == 0) {
      br::handle_supervisor_event(Json{{"evt", "gcode_detected"}, {"path", "/g/Part_" + std::to_string(i) + ".gcode"}});
      br::handle_supervisor_event(Json{{"evt", "process_metrics"}, {"api", {{"ram_mb", i}}}});
      br::handle_supervisor_event(Json{{"evt", "supervisor_status"}, {"processes", {{"api", {{"n", i}}}}}});
      br::handle_supervisor_event(Json{{"evt", "status"}, {"source", "watcher"}, {"state", i % 100 ? "watching" : "stopped"}});
    }
  }
  done = true;
  for (auto& p : pollers) p.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(br::get_log_entries("scanner").size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(br::get_scan_progress()["processed"], kEvents);
  // The match result draws the next id. The 30 distinct paths used 1 to 30, so 1500 / 50 + 1 = 31
  // is expected here.
  EXPECT_EQ(br::_match_gcode_to_library("/g/x.gcode")["id"], kEvents / 50 + 1);
}

TEST(ThreadsNoDb, RequestsWhileTheConnectionChanges) {
  auto a = bridgetest::make_wire();
  auto b = bridgetest::make_wire();
  std::atomic<bool> done{false};
  std::atomic<int> handed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      while (!done.load())
        if (br::start_scan("/lib/" + std::to_string(t))) ++handed;
    });
  }
  for (int i = 0; i < 300; ++i) {
    // Cycles through a, b and no connection, 100 times each, while the senders are in the middle
    // of requests.
    br::set_parent_connection(i % 3 == 0 ? a.conn : i % 3 == 1 ? b.conn : nullptr);
    std::this_thread::yield();
  }
  done = true;
  for (auto& s : senders) s.join();
  std::size_t lines = 0;
  for (auto* w : {&a, &b}) {
    for (const auto& line : w->out->lines()) {
      ++lines;
      EXPECT_EQ(line.rfind(R"({"evt": "scan_request", "folder": "/lib/)", 0), 0u) << line;
    }
  }
  // Each request that returned true must have left exactly one line on one of the two streams,
  // even if the connection was swapped during the call. The prefix check above would catch lines
  // mixed together by several senders.
  EXPECT_EQ(lines, static_cast<std::size_t>(handed.load()));
}

TEST(ThreadsNoDb, StandAloneLocksBesideTheRecordsOwner) {
  auto record = std::make_shared<out::MovingPaths>();
  out::ScannerWatcher module;
  module._moving_paths = record;
  out::register_module(module);
  std::atomic<bool> done{false};
  std::thread owner([&] {
    // The owner's own use: purge what has expired, look paths up.
    while (!done.load()) {
      // The bridge changes the same map from the main thread, so this walk is sound only while the
      // record's lock is held.
      std::lock_guard<std::mutex> lk(record->lock);
      // The header has no increment: erase returns the next valid iterator, and otherwise
      // std::next moves on.
      for (auto it = record->expiries.begin(); it != record->expiries.end();)
        it = it->second < 0 ? record->expiries.erase(it) : std::next(it);
      (void)record->expiries.count("/p/1");
    }
  });
  // Even rounds lock and odd ones unlock. The names run only from /p/0 to /p/9, which gives the
  // limit of 10 below, and a call can hold the same path twice, as in round 0.
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::string> paths{"/p/" + std::to_string(i % 10), "/p/" + std::to_string(i % 7)};
    if (i % 2)
      br::unlock_watcher_paths(paths);
    else
      br::lock_watcher_paths(paths);
  }
  done = true;
  owner.join();
  std::lock_guard<std::mutex> lk(record->lock);
  EXPECT_LE(record->expiries.size(), 10u);
}

TEST(ThreadsNoDb, ReadersKeepEvictedEntriesWhileTheWriterMovesOn) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The held list must keep its entries alive and unchanged while the writer pushes more.
        // The size follows from the id: ids count from 1 in push order, so those divisible by 3
        // have the long text and the rest have 10 characters.
        auto held = br::get_log_entries("api", 0);
        for (const auto& e : held)
          if (e->msg.size() != static_cast<std::size_t>(e->id % 3 ? 10 : 35000000)) ++bad;
      }
    });
  }
  // Five of the fifteen messages are long, 175,000,000 characters together.
  for (int i = 1; i <= 15; ++i) br::push_log("api", std::string(i % 3 ? 10 : 35000000, 'm'));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
