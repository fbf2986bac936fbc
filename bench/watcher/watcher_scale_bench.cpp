// How one polling pass of the watcher scales with the number of configured folders and
// with the number of path locks, on a generated tree of model files (wall time, best
// of several passes):
//   - the tree configured as one library folder, and as one library folder per
//     sub-folder, each pass finding nothing changed;
//   - a pass that meets moved files whose old and new paths are all locked, against an
//     unchanged pass over the same tree without locks.
// Usage: watcher_scale_bench <tree folder> [folders] [files per folder] [moved per folder] [passes]
// The tree is generated unless <tree>/.complete says it was, with these dimensions.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "watcher_main/watcher.hpp"

namespace {

using core::Json;
using clock_type = std::chrono::steady_clock;

struct Tree {
  std::filesystem::path root;
  int folders, files, moved;
  std::string folder(int f) const {
    char name[32];
    std::snprintf(name, sizeof name, "/f%04d", f);
    return root.string() + name;
  }
  std::string file(int f, int i, bool after_move = false) const {
    static const char* exts[] = {"stl", "3mf", "obj", "step", "gcode", "f3d", "stp"};
    char name[48];
    std::snprintf(name, sizeof name, "/part%03d%s.%s", i, after_move ? "-moved" : "", exts[i % 7]);
    return folder(f) + name;
  }
};

void generate(const Tree& t) {
  std::filesystem::remove_all(t.root);
  for (int f = 0; f < t.folders; ++f) {
    std::filesystem::create_directories(t.folder(f));
    for (int i = 0; i < t.files; ++i) {
      int fd = ::open(t.file(f, i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  std::FILE* stamp = std::fopen((t.root / ".complete").c_str(), "w");
  if (stamp) {
    std::fprintf(stamp, "%d %d\n", t.folders, t.files);
    std::fclose(stamp);
  }
}

// Whether the tree was generated completely with these dimensions.
bool generated(const Tree& t) {
  std::FILE* stamp = std::fopen((t.root / ".complete").c_str(), "r");
  if (!stamp) return false;
  int folders = 0, files = 0;
  bool same = std::fscanf(stamp, "%d %d", &folders, &files) == 2 && folders == t.folders && files == t.files;
  std::fclose(stamp);
  return same;
}

void move_files(const Tree& t, bool forward) {
  for (int f = 0; f < t.folders; ++f)
    for (int i = 0; i < t.moved; ++i) {
      std::string a = t.file(f, i), b = t.file(f, i, true);
      if (!forward) std::swap(a, b);
      std::filesystem::rename(a, b);
    }
}

Json locked_paths(const Tree& t) {
  Json paths = Json::array();
  for (int f = 0; f < t.folders; ++f)
    for (int i = 0; i < t.moved; ++i) {
      paths.push_back(t.file(f, i));
      paths.push_back(t.file(f, i, true));
    }
  return paths;
}

void configure(const std::vector<std::string>& folders) {
  Json cfg = Json::object();
  cfg["library_folders"] = folders;
  cfg["watcher_interval"] = 60;
  core::config::save_config(cfg);
}

double seconds_of(const std::function<void()>& fn) {
  auto t0 = clock_type::now();
  fn();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Best unchanged pass of a poller started on the current tree and configuration.
double best_unchanged_pass(int passes) {
  watcher::LibraryPoller poller(core::config::DB_PATH(), core::config::THUMB_DIR());
  poller.start();
  double best = 1e9;
  for (int i = 0; i < passes; ++i) best = std::min(best, seconds_of([&] { poller.cycle(); }));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tree folder> [folders] [files per folder] [moved per folder] [passes]\n", argv[0]);
    return 1;
  }
  Tree t{argv[1], argc > 2 ? std::atoi(argv[2]) : 1000, argc > 3 ? std::atoi(argv[3]) : 70,
         argc > 4 ? std::atoi(argv[4]) : 15};
  int passes = argc > 5 ? std::atoi(argv[5]) : 5;
  if (!generated(t)) {
    std::fprintf(stderr, "Generating %s (%d folders x %d files)...\n", t.root.c_str(), t.folders, t.files);
    generate(t);
  }
  char tmpl[] = "/tmp/qm-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("QUILLMESH_DATA_DIR", tmpl, 1);
  int saved = ::dup(2);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);  // the start-up lines are not what is measured
  core::config::initialize();
  ::dup2(saved, 2);

  std::vector<std::string> each;
  for (int f = 0; f < t.folders; ++f) each.push_back(t.folder(f));
  configure({t.root.string()});
  double one = best_unchanged_pass(passes);
  configure(each);
  double many = best_unchanged_pass(passes);
  std::printf("model files: %d in %d folders\n", t.folders * t.files, t.folders);
  std::printf("unchanged pass, one library folder (best of %d): %.3f s\n", passes, one);
  std::printf("unchanged pass, %d library folders (best of %d): %.3f s\n", t.folders, passes, many);
  std::printf("ratio many folders / one folder: %.2f (target: at most 1.2)\n", many / one);

  // Moves under locks: each pass starts from the known map of the tree before the move.
  configure({t.root.string()});
  Json paths = locked_paths(t);
  double locked = 1e9;
  for (int i = 0; i < passes; ++i) {
    watcher::LibraryPoller poller(core::config::DB_PATH(), core::config::THUMB_DIR());
    poller.start();
    watcher::_lock_paths(paths);
    move_files(t, true);
    locked = std::min(locked, seconds_of([&] { poller.cycle(); }));
    watcher::_unlock_paths(paths);
    move_files(t, false);
  }
  move_files(t, true);
  double plain = best_unchanged_pass(passes);
  move_files(t, false);
  std::printf("moved files: %d, locked paths: %zu\n", t.folders * t.moved, paths.size());
  std::printf("pass over the moved files under their locks (best of %d): %.3f s\n", passes, locked);
  std::printf("unchanged pass over the same tree without locks (best of %d): %.3f s\n", passes, plain);
  std::printf("ratio locked / without locks: %.2f (target: at most 1.2)\n", locked / plain);
  std::fflush(stdout);
  std::string cleanup = std::string("rm -rf ") + tmpl;
  (void)std::system(cleanup.c_str());
  ::_exit(0);
}
