// One polling pass of the watcher over a library tree: wall time of the initial
// snapshot and of an unchanged cycle (best of several), and the heap bytes the known
// map costs per file. Usage: watcher_poll_bench <library folder> [cycles]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config/config.hpp"
#include "watcher_main/watcher.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <library folder> [cycles]\n", argv[0]);
    return 1;
  }
  int cycles = argc > 2 ? std::atoi(argv[2]) : 5;
  char tmpl[] = "/tmp/qm-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("QUILLMESH_DATA_DIR", tmpl, 1);
  int saved = ::dup(2);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);  // the start-up lines are not what is measured
  core::config::initialize();
  ::dup2(saved, 2);
  core::Json cfg = core::Json::object();
  cfg["library_folders"] = core::Json::array({argv[1]});
  core::config::save_config(cfg);

  using clock = std::chrono::steady_clock;
  struct mallinfo2 before = ::mallinfo2();
  auto t0 = clock::now();
  watcher::LibraryPoller poller(core::config::DB_PATH(), core::config::THUMB_DIR());
  poller.start();
  double start_s = std::chrono::duration<double>(clock::now() - t0).count();
  struct mallinfo2 after = ::mallinfo2();
  std::size_t files = poller.known_count();

  double best = 1e9;
  for (int i = 0; i < cycles; ++i) {
    auto c0 = clock::now();
    poller.cycle();
    best = std::min(best, std::chrono::duration<double>(clock::now() - c0).count());
  }
  double bytes = files ? static_cast<double>(after.uordblks - before.uordblks) / static_cast<double>(files) : 0;
  std::printf("files known: %zu\ninitial snapshot: %.3f s\npolling pass (best of %d): %.3f s\nknown map: %.0f bytes per file\n",
              files, start_s, cycles, best, bytes);
  std::fflush(stdout);
  std::string cleanup = std::string("rm -rf ") + tmpl;
  (void)std::system(cleanup.c_str());
  ::_exit(0);
}
