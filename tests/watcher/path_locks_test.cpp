#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/util/errors.hpp"
#include "watcher_main/watcher.hpp"

using core::Json;
using namespace watcher;

TEST(PathLocks, LockLifetimeAndExactMatch) {
  const double t = 1000.0;
  _lock_paths(Json::array({"/lib/a.stl", "/lib/F"}), t);
  EXPECT_TRUE(_is_moving_path("/lib/a.stl", t + 29.9));
  EXPECT_TRUE(_is_moving_path("/lib/a.stl", t + 30.0));  // exactly at the expiry: still locked
  for (const char* other : {"/lib/F/x.stl", "/lib/F/", "/lib/f", "/lib/a.stl "})
    EXPECT_FALSE(_is_moving_path(other, t + 1)) << other;
  EXPECT_FALSE(_is_moving_path("/lib/a.stl", t + 30.001));
  EXPECT_EQ(moving_paths_size(), 0u);  // both entries were dead and are gone
}

TEST(PathLocks, RelockExtendsAndUnlockRemoves) {
  _lock_paths(Json::array({"/p"}), 0);
  _lock_paths(Json::array({"/p"}), 20);
  EXPECT_TRUE(_is_moving_path("/p", 45));
  _unlock_paths(Json::array({"/p", "/never-locked"}));
  EXPECT_FALSE(_is_moving_path("/p", 45));
  _lock_paths(Json::array(), 50);
  EXPECT_EQ(moving_paths_size(), 0u);
}

TEST(PathLocks, LockingPurgesDeadEntries) {
  for (int i = 0; i < 1000; ++i) _lock_paths(Json::array({"/p" + std::to_string(i)}), i * 100.0);
  // Only the locks of the last 30 seconds survive each lock command.
  EXPECT_EQ(moving_paths_size(), 1u);
}

TEST(PathLocks, NonTextElements) {
  // Scalars lock nothing a path could match; containers stop the command at that element.
  _lock_paths(Json::parse(R"([5, true, null])"), 0);
  EXPECT_FALSE(_is_moving_path("5", 1));
  EXPECT_FALSE(_is_moving_path("true", 1));
  EXPECT_THROW(_lock_paths(Json::parse(R"(["/before", ["x"], "/after"])"), 0), core::TypeError);
  EXPECT_TRUE(_is_moving_path("/before", 1));
  EXPECT_FALSE(_is_moving_path("/after", 1));
  for (const char* bad : {"null", "7", "\"/a\"", "{\"/a\": 1}"})
    EXPECT_THROW(_lock_paths(Json::parse(bad), 0), core::TypeError) << bad;
}

TEST(PathLocks, AgreeWithAPlainTableUnderRandomCommands) {
  // The reference: the table alone, every dead entry purged by a full scan.
  std::map<std::string, double> ref;
  auto purge = [&](double now) {
    for (auto it = ref.begin(); it != ref.end();) it = it->second < now ? ref.erase(it) : std::next(it);
  };
  std::mt19937 rng(7);
  double now = 0;
  for (int step = 0; step < 5000; ++step) {
    // The clock mostly runs forward and sometimes jumps back.
    now += rng() % 10 == 0 ? -20.0 : static_cast<double>(rng() % 4);
    std::string path = "/p" + std::to_string(rng() % 40);
    switch (rng() % 3) {
      case 0: {
        std::string other = "/p" + std::to_string(rng() % 40);
        _lock_paths(Json::array({path, other}), now);
        purge(now);
        ref[path] = ref[other] = now + 30.0;
        break;
      }
      case 1:
        _unlock_paths(Json::array({path}));
        ref.erase(path);
        break;
      default: {
        purge(now);
        ASSERT_EQ(_is_moving_path(path, now), ref.count(path) != 0) << "step " << step;
        ASSERT_EQ(moving_paths_size(), ref.size()) << "step " << step;
      }
    }
  }
}
