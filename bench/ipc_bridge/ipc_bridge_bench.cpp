// The bridge's speed and memory targets: push_log on a channel at its budget, a poll for
// the last 10 entries of a full channel, the real memory of a full channel against its
// accounted size, and one G-code match against a library of 100,000 files.
//
//   build/bench/ipc_bridge/ipc_bridge_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/ipc_bridge/ipc_bridge.hpp"

namespace {

namespace br = core::ipc_bridge;

// One channel per message length, so each is filled from empty.
struct ChannelCase {
  const char* channel;
  std::size_t length;
};
constexpr ChannelCase kChannels[] = {{"scanner", 0}, {"server", 24}, {"api", 60}, {"watcher", 120}};

std::string message(std::size_t length) {
  std::string m;
  while (m.size() < length) m += "  ✓ Gearbox_0.2mm.3mf: 1234 Dreiecke ";
  // Plain ASCII, so that characters and bytes agree and the length is what is accounted.
  for (char& c : m)
    if (static_cast<unsigned char>(c) >= 0x80) c = '*';
  m.resize(length);
  return m;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Fills the channel to its budget and reports the heap it took against the accounted size.
void BM_FullChannelMemory(benchmark::State& state) {
  const ChannelCase& c = kChannels[state.range(0)];
  const std::string msg = message(c.length);
  const std::int64_t per_entry = static_cast<std::int64_t>(c.length) + br::detail::LOG_ENTRY_OVERHEAD;
  const std::int64_t entries = br::detail::LOG_MAX_BYTES / per_entry;
  for (auto _ : state) {
    std::size_t before = heap_in_use();
    for (std::int64_t i = 0; i < entries; ++i) br::push_log(c.channel, msg);
    std::size_t after = heap_in_use();
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["heap_MiB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["heap_per_accounted"] =
        static_cast<double>(after - before) / static_cast<double>(entries * per_entry);
  }
}
BENCHMARK(BM_FullChannelMemory)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every push evicts at least one entry: the channel is full from the benchmark above.
void BM_PushLogAtBudget(benchmark::State& state) {
  const ChannelCase& c = kChannels[state.range(0)];
  const std::string msg = message(c.length);
  for (auto _ : state) br::push_log(c.channel, msg);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(c.length) + " chars");
}
BENCHMARK(BM_PushLogAtBudget)->DenseRange(0, 3);

void BM_PollLast10(benchmark::State& state) {
  const ChannelCase& c = kChannels[state.range(0)];
  std::int64_t last = br::get_log_entries(c.channel).back()->id;
  std::size_t got = 0;
  for (auto _ : state) {
    auto entries = br::get_log_entries(c.channel, last - 10);
    got = entries.size();
    benchmark::DoNotOptimize(entries.data());
  }
  if (got != 10) state.SkipWithError("the poll did not return 10 entries");
  state.SetLabel(std::to_string(br::get_log_entries(c.channel).size()) + " entries held");
}
BENCHMARK(BM_PollLast10)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// ---- matching ---------------------------------------------------------------------

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

// A library of `files` rows with names like the ones slicers are fed, `pending` pending
// prints, and a few files whose stems lie inside the G-code file's stem.
void make_library(int files, int pending) {
  sqlite3* db = nullptr;
  sqlite3_open(core::config::DB_PATH().c_str(), &db);
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO stl_files (filepath, filename, directory, file_type, thumbnail_path)"
                     " VALUES (?, ?, ?, ?, ?)",
                     -1, &st, nullptr);
  const char* words[] = {"Bracket", "Hinge", "Lid", "Knob", "Benchy", "Vase", "Clip", "Spool_Holder", "Cable-Tie"};
  const char* types[] = {"stl", "3mf", "obj", "step", "stl", "3mf", "gcode", "f3d"};
  const char* exts[] = {".stl", ".3mf", ".obj", ".step", ".stl", ".3mf", ".gcode", ".f3d"};
  std::mt19937 rng(7);
  for (int i = 0; i < files; ++i) {
    int t = static_cast<int>(rng() % 8);
    std::string name = std::string(words[rng() % 9]) + "_" + std::to_string(i) + "_v" + std::to_string(rng() % 5);
    if (i % 20000 == 0) name = i % 40000 ? "Gearbox" : "Gearbox_0.2mm";
    name += exts[t];
    std::string dir = "/home/user/3D/Bibliothek/Ordner_" + std::to_string(i % 250);
    std::string path = dir + "/" + name;
    std::string thumb = "t/" + std::to_string(i) + ".png";
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, dir.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, types[t], -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, thumb.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  for (int i = 0; i < pending; ++i) {
    int row = (i * 97) % files;
    if (row % 20000 == 0) ++row;  // no pending print of a Gearbox file: the library phase runs
    std::string sql = "INSERT INTO pending_prints (file_id) VALUES (" + std::to_string(1 + row) + ")";
    exec(db, sql.c_str());
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
}

void BM_MatchGcode(benchmark::State& state) {
  static const bool ready = [] {
    make_library(100000, 1000);
    return true;
  }();
  (void)ready;
  std::string gcode = "/home/user/Slicer/Gearbox_0.2mm_PLA_2h10m.gcode";
  core::Json n;
  for (auto _ : state) n = br::_match_gcode_to_library(gcode);
  if (n["match_type"] != "library") state.SkipWithError("no library match");
  state.SetLabel(n["match_type"].get<std::string>() + " " + n["file_name"].get<std::string>() + ", " +
                 std::to_string(n["alternatives"].size()) + " alternatives");
}
BENCHMARK(BM_MatchGcode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char dir_template[] = "/tmp/qm-bridge-bench-XXXXXX";
  std::string dir = ::mkdtemp(dir_template);
  ::setenv("QUILLMESH_DATA_DIR", dir.c_str(), 1);
  core::config::initialize();
  core::database::init_db();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  _exit(0);
}
