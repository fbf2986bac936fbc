// Drives the 3MF embedding module for bench/threemf_embed.sh.
//   threemf_embed_bench embed <archive> <gcode file> <plate file>
//     one embed_print_data call; prints its result, wall time and the process's peak
//     memory (the G-code is held in memory, as a caller holds an upload)
//   threemf_embed_bench has <archive> <runs>
//     has_print_data `runs` times; prints the best and the median time
//   threemf_embed_bench extract <archive> <version>
//     extract_gcode; prints the size and CRC-32 of what it returned
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/threemf_embed/threemf_embed.hpp"

namespace te = core::threemf_embed;

namespace {
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long peak_kb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The file in a string of its own size: the peak memory then shows the upload once.
std::string read_exactly(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) throw core::OsError(errno, path);
  std::fseek(f, 0, SEEK_END);
  std::string data(static_cast<std::size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  std::size_t n = std::fread(data.data(), 1, data.size(), f);
  std::fclose(f);
  if (n != data.size()) throw core::OsError(EIO, path);
  return data;
}

int embed(const char* archive, const char* gcode_file, const char* plate_file) {
  // Held as the optionals the call takes: passing a plain string would copy it.
  std::optional<std::string> gcode = read_exactly(gcode_file);
  std::optional<std::string> plate = read_exactly(plate_file);
  core::Json meta = core::Json::object();
  meta["printed_at"] = "2024-05-01T14:03:59";
  meta["printer_model"] = "Bench MK1";
  auto t0 = std::chrono::steady_clock::now();
  auto [ok, version] = te::embed_print_data(archive, gcode, plate, meta, "bench");
  double s = seconds_since(t0);
  std::printf("result: %s %lld\nwall: %.6f s\npeak: %.1f MB\ngcode: %.1f MB\n", ok ? "true" : "false", version, s,
              peak_kb() / 1024.0, gcode->size() / 1048576.0);
  return ok ? 0 : 2;
}

int extract(const char* archive, long long version) {
  auto t0 = std::chrono::steady_clock::now();
  std::optional<std::string> g = te::extract_gcode(archive, version);
  double s = seconds_since(t0);
  if (!g) {
    std::printf("none\n");
    return 2;
  }
  std::printf("size: %zu\ncrc: %08lx\nwall: %.3f s\n", g->size(),
              crc32_z(0, reinterpret_cast<const Bytef*>(g->data()), g->size()), s);
  return 0;
}

int has(const char* archive, int runs) {
  std::vector<double> ms;
  bool answer = false;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    answer = te::has_print_data(archive);
    ms.push_back(seconds_since(t0) * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("answer: %s\nbest: %.2f ms\nmedian: %.2f ms\n", answer ? "true" : "false", ms.front(),
              ms[ms.size() / 2]);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::strcmp(argv[1], "embed") == 0) return embed(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "extract") == 0) return extract(argv[2], std::atoll(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "has") == 0) return has(argv[2], std::max(1, std::atoi(argv[3])));
  } catch (const core::Error& e) {
    std::fprintf(stderr, "%s: %s\n", e.kind(), e.what());
    return 2;
  }
  std::fprintf(stderr, "usage: threemf_embed_bench embed <archive> <gcode> <plate> | has <archive> <runs> | extract <archive> <version>\n");
  return 1;
}
