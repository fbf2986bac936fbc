// The start-up threads: named daemon threads that return the caller at once, end with
// the process, and configuration updates that survive each other.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/util/threads.hpp"
#include "tests/startup/startup_fixture.hpp"

namespace {

using sttest::Json;
using namespace std::chrono_literals;

const std::filesystem::path kProbe = std::filesystem::path(QM_TEST_BIN_DIR) / "startup_probe";

// Standard error into a file while a background thread writes to it.
class StderrFile {
 public:
  explicit StderrFile(const std::filesystem::path& file) : file_(file) {
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  // The lines written so far once `line` is among them, or all of them at the deadline.
  std::vector<std::string> wait_for(const std::string& line) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto lines = qmtest::lines_of(qmtest::read_file(file_));
      if (std::find(lines.begin(), lines.end(), line) != lines.end() ||
          std::chrono::steady_clock::now() > deadline)
        return lines;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  std::filesystem::path file_;
  int saved_;
};

std::string os_thread_name() {
  char buf[32] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

struct Background : sttest::StartupTest {};

TEST_F(Background, SlicerDetectionRunsOnItsOwnNamedThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::pair<std::string, std::string>> names;
  core::outside::RoutesSlicers m;
  m.detect_all_slicers = [&, released] {
    names.set_value({core::current_thread_name(), os_thread_name()});
    released.wait();
    return Json::array({Json::object({{"name", "A"}})});
  };
  core::outside::register_module(m);
  StderrFile err(tmp / "err");
  core::startup::detect_slicers_background();  // returns while the detection waits
  auto got = names.get_future().get();
  EXPECT_EQ(got.first, "slicer-detect");
  EXPECT_EQ(got.second, "slicer-detect");
  release.set_value();
  EXPECT_EQ(err.wait_for("  Slicer: 1 erkannt: A"), std::vector<std::string>{"  Slicer: 1 erkannt: A"});
  EXPECT_EQ(read_config()["slicers"], Json::array({Json::object({{"name", "A"}})}));
}

TEST_F(Background, ThumbnailCheckRunsOnItsOwnNamedThread) {
  exec("INSERT INTO stl_files (filename, filepath, directory, thumbnail_path) VALUES ('a', '/lib/a', '/lib', 'a.png')");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::pair<std::string, std::string>> names;
  bool seen_update = false;
  std::promise<void> committed;  // the thread's last statement: the hook is done with
  core::database::detail::set_statement_hook([&, released](std::string_view sql) {
    if (sql.rfind("UPDATE stl_files", 0) == 0) seen_update = true;
    if (sql == "COMMIT" && seen_update) committed.set_value();
    if (sql.rfind("DELETE FROM file_change_log", 0) != 0) return;
    names.set_value({core::current_thread_name(), os_thread_name()});
    released.wait();
  });
  StderrFile err(tmp / "err");
  core::startup::start_thumbnail_check_background();  // returns while the prune waits
  auto got = names.get_future().get();
  EXPECT_EQ(got.first, "thumb-integrity-check");
  EXPECT_EQ(got.second, "thumb-integrity");  // the OS keeps 15 bytes
  release.set_value();
  committed.get_future().wait();
  const std::string last = "  Thumbnail-Check: 1 fehlende Thumbnails erkannt — werden beim Scan regeneriert";
  EXPECT_EQ(err.wait_for(last), (std::vector<std::string>{"  Thumbnail-Check läuft im Hintergrund...", last}));
  EXPECT_EQ(peer->one("SELECT quote(thumbnail_path) FROM stl_files"), "NULL");
}

TEST(BackgroundProgram, ProcessEndsWhileAStartUpThreadIsAtWork) {
  for (const char* cmd : {"exit-in-detect", "exit-in-check"}) {
    qmtest::TempDir tmp;
    qmtest::RunOptions o;
    o.env = {{"QUILLMESH_DATA_DIR", (tmp / "data").string()}};
    o.timeout_seconds = 30;
    auto r = qmtest::run_program({kProbe.string(), cmd}, o);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
    auto lines = qmtest::lines_of(r.err);
    ASSERT_FALSE(lines.empty()) << cmd;
    EXPECT_EQ(lines.back(), "exiting") << cmd;
  }
}

struct ConfigRace : sttest::StartupTest {
  void SetUp() override {
    StartupTest::SetUp();
    exec("INSERT INTO library_folders (dirpath, name, enabled, added_at, position) VALUES "
         "('/lib/a', 'A', 1, 'x', 0), ('/lib/b', 'B', 1, 'x', 1)");
    core::outside::RoutesSlicers m;
    m.detect_all_slicers = [] { return Json::array({Json::object({{"name", "S"}})}); };
    core::outside::register_module(m);
  }
  static void reset_config() {
    write_config(Json::object({{"library_folders", Json::array()}, {"slicers", Json::array()}}));
  }
  static void expect_both_changes(const std::string& where) {
    Json cfg = read_config();
    EXPECT_EQ(cfg["library_folders"].size(), 2u) << where;
    EXPECT_EQ(cfg["slicers"].size(), 1u) << where;
    EXPECT_EQ(cfg["setup_complete"], true) << where;
  }
};

// The slicer thread saves while the repair, between its load and its save, reads the
// database: the repair's save must not bring back the record without slicers.
TEST_F(ConfigRace, SlicersSavedDuringARepairSurvive) {
  reset_config();
  std::thread detector;
  core::database::detail::set_statement_hook([&](std::string_view sql) {
    if (sql.rfind("SELECT dirpath", 0) != 0 || detector.joinable()) return;
    detector = std::thread(core::startup::_detect);
    std::this_thread::sleep_for(100ms);  // ample time to save, were it not held back
  });
  qmtest::CaptureFd quiet(2);
  core::startup::repair_config();
  detector.join();
  core::database::detail::set_statement_hook(nullptr);
  expect_both_changes("");
}

// The three routines that update the record, started together again and again: every
// order they may take leaves each one's change in place.
TEST_F(ConfigRace, RepairRegistrationAndDetectionSideBySide) {
  const std::string import_dir = (tmp / "Importiert").string();
  std::filesystem::create_directory(import_dir);
  qmtest::CaptureFd quiet(2);
  for (int round = 0; round < 40; ++round) {
    exec("DELETE FROM library_folders WHERE name = 'Importiert'");
    reset_config();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> threads;
    for (auto* routine : {&core::startup::repair_config, &core::startup::register_imported_folder_if_present,
                          &core::startup::_detect}) {
      threads.emplace_back([start, routine] {
        start.wait();
        routine();
      });
    }
    go.set_value();
    for (auto& t : threads) t.join();

    const std::string where = "round " + std::to_string(round);
    Json cfg = read_config();
    EXPECT_EQ(cfg["slicers"].size(), 1u) << where;
    int imports = 0;
    for (const Json& e : cfg["library_folders"]) imports += e["path"] == import_dir;
    EXPECT_EQ(imports, 1) << where;
    // Either the repair came first (the two folders and the import folder) or the
    // registration did, leaving a list the repair then had no cause to touch.
    const bool repaired = cfg.value("setup_complete", false);
    EXPECT_EQ(cfg["library_folders"].size(), repaired ? 3u : 1u) << where;
    if (HasFailure()) break;
  }
}

}  // namespace
