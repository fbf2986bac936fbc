// The polling loop's library part driven pass by pass: the vanished-file test over an
// injected status function, clean-ups the database refuses, a configuration caught
// half-written, and which folder's pass owns a key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "tests/support/test_support.hpp"
#include "watcher_main/watcher.hpp"

using core::Json;
using namespace watcher;
namespace db = core::database;

TEST(VanishedFile, NearestExistingAncestorDecides) {
  // path -> device, or -errno; paths not listed are absent.
  using Fs = std::map<std::string, long>;
  struct Case {
    const char* key;
    std::uint64_t dev;  // the device the file was seen on
    Fs fs;
    Vanished expected;
  } cases[] = {
      {"/lib/a.stl", 5, {{"/lib/a.stl", 5}, {"/lib", 5}}, Vanished::unseen},          // still there
      {"/lib/a.stl", 5, {{"/lib", 5}, {"/", 1}}, Vanished::gone},                      // deleted
      {"/nas/a.stl", 7, {{"/nas", 1}, {"/", 1}}, Vanished::drive_gone},                // the folder is the mount point
      {"/lib/drive/sub/c.stl", 7, {{"/lib/drive", 5}, {"/lib", 5}}, Vanished::drive_gone},  // mounted inside
      {"/lib/sub/deeper/c.stl", 5, {{"/lib", 5}}, Vanished::gone},                     // its folders deleted
      {"/lib//a.stl", 5, {{"/lib", 5}}, Vanished::gone},                               // doubled separator
      {"rel/x.stl", 5, {{".", 5}}, Vanished::gone},                                    // relative folder
      {"rel/x.stl", 5, {{".", 6}}, Vanished::drive_gone},
      {"/lib/a.stl", 5, {{"/lib/a.stl", -EACCES}, {"/lib", 5}}, Vanished::unseen},    // cannot tell
      {"/lib/sub/a.stl", 5, {{"/lib/sub", -EACCES}, {"/lib", 5}}, Vanished::unseen},
      {"/lib/a.stl", 5, {{"/lib/a.stl", -ENOTDIR}, {"/lib", 5}}, Vanished::gone},
      {"/lib/a.stl", 5, {}, Vanished::unseen},                                         // not even "/" answers
  };
  for (const auto& c : cases) {
    StatusFn status = [&c](const std::string& path, bool, std::uint64_t& dev) -> int {
      auto it = c.fs.find(path);
      if (it == c.fs.end()) return ENOENT;
      if (it->second < 0) return static_cast<int>(-it->second);
      dev = static_cast<std::uint64_t>(it->second);
      return 0;
    };
    EXPECT_EQ(classify_vanished(c.key, c.dev, status), c.expected) << c.key;
  }
}

namespace {
// A configured data folder with its database, a library folder and a poller over it.
class PollerTest : public ::testing::Test {
 protected:
  qmtest::TempDir tmp;
  std::filesystem::path lib = tmp / "lib";

  void SetUp() override {
    ::setenv("QUILLMESH_DATA_DIR", (tmp / "data").c_str(), 1);
    std::filesystem::create_directories(lib);
    qmtest::CaptureFd quiet(2);  // the start-up lines
    core::config::initialize();
    db::init_db();
  }

  void configure(const std::vector<std::filesystem::path>& folders, Json extra = Json::object()) {
    Json cfg = Json::object();
    cfg["library_folders"] = Json::array();
    for (const auto& f : folders) cfg["library_folders"].push_back(f.string());
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    core::config::save_config(cfg);
  }

  void add(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    qmtest::write_file(p, "x");
    db::Connection conn = db::get_db();
    conn.execute("INSERT INTO stl_files (filename, filepath, directory) VALUES (?, ?, ?)",
                 {p.filename().string(), p.string(), p.parent_path().string()});
    conn.commit();
  }

  long long rows() {
    db::Connection conn = db::get_db();
    return conn.fetch_one("SELECT count(*) FROM stl_files")->values()[0].integer();
  }

  // One cycle; what it wrote to stdout (log lines while no connection exists) and stderr.
  struct Output {
    std::string out, err;
  };
  Output run_cycle(LibraryPoller& poller, double* interval = nullptr) {
    qmtest::CaptureFd out(1), err(2);
    double next = poller.cycle();
    if (interval) *interval = next;
    return {out.take(), err.take()};
  }
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
}  // namespace

TEST_F(PollerTest, FilesOfADriveThatIsAwayStayKnownUntilItReturns) {
  add(lib / "a.stl");
  add(lib / "sub/b.stl");
  configure({lib});
  // While `away` holds, the library folder lies on another device than its files did:
  // the drive mounted there is gone and the empty mount point shows.
  bool away = false;
  PollerOptions options;
  options.status = [&](const std::string& path, bool follow, std::uint64_t& dev) {
    int rc = real_status(path, follow, dev);
    if (rc == 0 && away && path == lib.string()) ++dev;
    return rc;
  };
  LibraryPoller poller(core::config::DB_PATH(), core::config::THUMB_DIR(), options);
  poller.start();
  struct stat st;
  ::stat((lib / "a.stl").c_str(), &st);
  std::filesystem::rename(lib, tmp / "drive-contents");
  std::filesystem::create_directories(lib);
  away = true;
  for (int pass = 0; pass < 2; ++pass) {
    Output o = run_cycle(poller);
    EXPECT_EQ(o.out, "") << pass;
    EXPECT_TRUE(poller.knows((lib / "a.stl").string()));
    EXPECT_TRUE(poller.knows((lib / "sub/b.stl").string()));
    EXPECT_EQ(rows(), 2);
  }
  // Dropped from the configuration meanwhile and taken back: still nothing forgotten.
  configure({});
  run_cycle(poller);
  EXPECT_EQ(poller.known_count(), 2u);
  configure({lib});

  // The drive returns without b.stl, which was deleted on it meanwhile.
  std::filesystem::remove(lib);
  std::filesystem::rename(tmp / "drive-contents", lib);
  std::filesystem::remove(lib / "sub/b.stl");
  away = false;
  Output o = run_cycle(poller);
  EXPECT_EQ(o.out, "  Datei geloescht: b.stl\n");  // no change reported for a.stl
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(poller.knows((lib / "a.stl").string()));
}

TEST_F(PollerTest, ACleanUpTheDatabaseRefusesIsReportedAndTriedAgain) {
  add(lib / "a.stl");
  add(lib / "b.stl");
  configure({lib});
  PollerOptions options;
  options.busy_timeout = 0.2;
  LibraryPoller poller(core::config::DB_PATH(), core::config::THUMB_DIR(), options);
  poller.start();
  std::filesystem::remove(lib / "a.stl");
  std::filesystem::remove(lib / "b.stl");
  {
    // Another process holds the write lock beyond the busy time-out.
    db::Connection peer = db::Connection::open(core::config::DB_PATH(), 1.0);
    peer.execute("BEGIN IMMEDIATE");
    Output o = run_cycle(poller);
    auto lines = qmtest::lines_of(o.err);
    ASSERT_EQ(lines.size(), 1u) << o.err;  // the second clean-up waits for the next pass
    EXPECT_TRUE(lines[0].find((lib / "a.stl").string()) != std::string::npos ||
                lines[0].find((lib / "b.stl").string()) != std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("database is locked"), std::string::npos) << lines[0];
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(poller.known_count(), 2u);
    EXPECT_EQ(rows(), 2);
  }
  Output o = run_cycle(poller);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(occurrences(o.out, "  Datei geloescht: "), 2u) << o.out;
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(poller.known_count(), 0u);
}

TEST_F(PollerTest, AConfigurationThatCannotBeParsedKeepsTheLastGoodOne) {
  add(lib / "a.stl");
  add(lib / "b.stl");
  configure({lib}, Json{{"watcher_interval", 2.5}});
  LibraryPoller poller(core::config::DB_PATH(), core::config::THUMB_DIR());
  poller.start();
  int removed = 0;
  for (const char* text : {"", "{\"library_folders\": [", "\xEF\xBB\xBF{}", "   "}) {
    qmtest::write_file(core::config::CONFIG_PATH(), text);
    core::config::clear_config_cache();
    if (removed == 0) {
      // The last good folders are still polled: a deletion is cleaned up.
      std::filesystem::remove(lib / "b.stl");
      ++removed;
    }
    double interval = 0;
    run_cycle(poller, &interval);
    EXPECT_EQ(interval, 2.5) << text;
    EXPECT_TRUE(poller.knows((lib / "a.stl").string())) << text;
    EXPECT_EQ(rows(), 1) << text;
  }
  // A valid configuration without folders is obeyed; so is a missing file.
  for (bool missing : {false, true}) {
    configure({lib});
    run_cycle(poller);
    EXPECT_EQ(poller.known_count(), 1u);
    if (missing) {
      std::filesystem::remove(core::config::CONFIG_PATH());
    } else {
      qmtest::write_file(core::config::CONFIG_PATH(), core::dumps_indented(Json{{"library_folders", Json::array()}}));
    }
    core::config::clear_config_cache();
    double interval = 0;
    run_cycle(poller, &interval);
    EXPECT_EQ(interval, 60.0);
    EXPECT_EQ(poller.known_count(), 0u) << missing;
  }
}

TEST_F(PollerTest, OnlyTheInnermostFolderCleansUpAKey) {
  std::filesystem::path inner = lib / "inner", sibling = tmp / "libx";
  add(lib / "top.stl");
  add(inner / "in.stl");
  add(sibling / "s.stl");
  // Inner first, then the outer folder, then one whose path has the outer as a prefix.
  configure({inner, lib, sibling});
  LibraryPoller poller(core::config::DB_PATH(), core::config::THUMB_DIR());
  poller.start();
  // The inner folder goes missing: its file is the inner folder's, which is skipped.
  std::filesystem::rename(inner, tmp / "elsewhere");
  std::filesystem::remove(sibling / "s.stl");
  Output o = run_cycle(poller);
  EXPECT_EQ(o.out, "  Datei geloescht: s.stl\n");
  EXPECT_TRUE(poller.knows((inner / "in.stl").string()));
  std::filesystem::rename(tmp / "elsewhere", inner);
  std::filesystem::remove(inner / "in.stl");
  std::filesystem::remove(lib / "top.stl");
  o = run_cycle(poller);
  EXPECT_EQ(occurrences(o.out, "  Datei geloescht: in.stl"), 1u) << o.out;
  EXPECT_EQ(occurrences(o.out, "  Datei geloescht: top.stl"), 1u) << o.out;
  EXPECT_EQ(rows(), 0);
}
