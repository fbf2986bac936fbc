// save_config of a record with 10,000 library folders, in a fresh data folder under
// /tmp, and the pass alone that refuses what load_config could not read back (too deep,
// NaN or Infinity). Target: the pass under 10 % of the save.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config/config.hpp"
#include "core/util/json_depth.hpp"

namespace {
constexpr int kFolders = 10000;

core::Json record() {
  core::Json cfg = core::Json::object();
  core::Json& folders = cfg["library_folders"] = core::Json::array();
  for (int i = 0; i < kFolders; ++i) {
    std::string n = std::to_string(i);
    core::Json entry = core::Json::object();
    entry["path"] = "/home/user/3D-Druck/Bibliothek/Ordner " + n;
    entry["name"] = "Ordner " + n;
    entry["enabled"] = i % 7 != 0;
    entry["added_at"] = 1735830000.25 + i;
    folders.push_back(std::move(entry));
  }
  cfg["setup_complete"] = true;
  cfg["slicers"] = core::Json::array();
  cfg["printers"] = core::Json::array();
  cfg["print_popup_minutes"] = 5;
  return cfg;
}

void BM_SaveConfig(benchmark::State& state) {
  const core::Json cfg = record();
  for (auto _ : state) core::config::save_config(cfg);
  state.counters["folders"] = kFolders;
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ScanRecord(benchmark::State& state) {
  const core::Json cfg = record();
  for (auto _ : state) benchmark::DoNotOptimize(core::scan_json(cfg, core::kMaxJsonDepth));
  state.counters["folders"] = kFolders;
}
BENCHMARK(BM_ScanRecord)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/qm-bench-config-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("QUILLMESH_DATA_DIR", tmpl, 1);
  const int saved = ::dup(2);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, 2);  // the start-up lines are not what is measured
  core::config::initialize();
  ::dup2(saved, 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
