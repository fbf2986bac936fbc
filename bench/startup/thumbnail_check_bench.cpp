// check_thumbnails over 100,000 file records of which every tenth thumbnail file is
// missing (10,000), in a fresh data folder under /tmp. Before each timed run the
// cleared references are put back, so every run clears 10,000 again.
// Target: under 1 s per run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/startup/startup.hpp"

namespace {
constexpr int kRecords = 100000;

// Built by appending: GCC 12 at -O3 warns falsely about literal + temporary chains.
std::string named(const char* head, int i, const char* tail) {
  std::string s = head;
  s += std::to_string(i);
  s += tail;
  return s;
}
std::string thumb_name(int i) { return named("t", i, ".png"); }

void build_library() {
  namespace db = core::database;
  db::db_session([](db::Connection& conn) {
    for (int i = 1; i <= kRecords; ++i) {
      conn.execute("INSERT INTO stl_files (filename, filepath, directory, thumbnail_path) VALUES (?, ?, '/lib', ?)",
                   {named("f", i, ".stl"), named("/lib/f", i, ".stl"), thumb_name(i)});
    }
    conn.commit();
  });
  for (int i = 1; i <= kRecords; ++i) {
    if (i % 10 == 0) continue;
    int fd = ::open((core::config::THUMB_DIR() / thumb_name(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

void restore_references() {
  core::database::db_session([](core::database::Connection& conn) {
    conn.execute("UPDATE stl_files SET thumbnail_path = 't' || id || '.png' WHERE thumbnail_path IS NULL");
    conn.commit();
  });
}

void BM_CheckThumbnails(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    restore_references();
    state.ResumeTiming();
    core::startup::check_thumbnails();
  }
  state.counters["records"] = kRecords;
  state.counters["missing"] = kRecords / 10;
}
BENCHMARK(BM_CheckThumbnails)->Unit(benchmark::kMillisecond)->Iterations(5);
}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/qm-bench-startup-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("QUILLMESH_DATA_DIR", tmpl, 1);
  const int saved = ::dup(2);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, 2);  // the start-up and result lines are not what is measured
  core::config::initialize();
  core::database::init_db();
  build_library();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::dup2(saved, 2);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
