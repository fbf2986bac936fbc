// The print-data readers and the rewrite on arbitrary bytes taken for a 3MF archive
// (archives come from the internet). Only core::Error may escape. A failed rewrite
// leaves the archive as it was and no temporary file; a successful one leaves an
// archive whose every member reads back, each name once, with the new G-code, plate
// and print entry in it. Run with -close_fd_mask=2: a handled failure prints a line.
//   build-fuzz/fuzz/fuzz_threemf_embed -close_fd_mask=2 -dict=fuzz/threemf.dict fuzz/corpus/threemf_embed
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "core/threemf_embed/threemf_embed.hpp"
#include "core/threemf_embed/zip_reader.hpp"
#include "core/util/fs.hpp"

namespace te = core::threemf_embed;

namespace {
const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    // A memory file system where there is one: the rewrite flushes to disk each time.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz_threemf_XXXXXX" : "/tmp/fuzz_threemf_XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

void put(const std::filesystem::path& p, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

template <class F>
void allowed(F&& f) {
  try {
    f();
  } catch (const core::Error&) {
  }
}

void check_rewritten(const std::filesystem::path& path, const std::optional<std::string>& gcode,
                     const std::optional<std::string>& plate, const core::Json& meta, long long version) {
  te::detail::ZipReader zip(path);
  std::set<std::string> seen;
  for (const auto& e : zip.entries()) {
    if (!seen.insert(e.name).second) __builtin_trap();  // a name written twice
    if (e.method != 8) __builtin_trap();                // a member not deflated
    zip.read(e);                                          // throws if it does not read back
  }
  if (!te::has_print_data(path)) __builtin_trap();
  if (gcode && te::extract_gcode(path, version) != gcode) __builtin_trap();
  if (plate && !plate->empty() && version > 0 && te::extract_plate_preview(path, version) != plate) __builtin_trap();
  std::optional<core::Json> log = te::read_print_data(path);
  if (!log || !(*log)["prints"].is_array() || (*log)["prints"].back() != meta) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path path = folder() / "model.3mf";
  const std::filesystem::path tmp = folder() / "model.3mf.tmp";
  put(path, data, size);
  long long version = size ? static_cast<long long>(data[size - 1] % 8) - 2 : 0;

  allowed([&] { te::has_print_data(path); });
  allowed([&] { te::read_print_data(path); });
  allowed([&] { te::extract_gcode(path); });
  allowed([&] { te::extract_gcode(path, version); });
  allowed([&] { te::extract_plate_preview(path, version); });

  const std::string before(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> gcode, plate;
  if (size == 0 || data[0] & 1) gcode = std::string("G1 X1 Y1\n");
  if (size == 0 || data[0] & 2) plate = std::string("\x89PNG fuzz plate");
  core::Json meta = core::Json::object();
  meta["printer_model"] = "fuzz";
  std::pair<bool, long long> result{false, 0};
  bool threw = false;
  try {
    result = te::embed_print_data(path, gcode, plate, meta, "fuzz");
  } catch (const core::Error&) {
    threw = true;
  }
  if (std::filesystem::exists(std::filesystem::symlink_status(tmp))) __builtin_trap();
  if (threw || !result.first) {
    if (result.second != 0 || core::fs::read_file(path) != before) __builtin_trap();
    return 0;
  }
  check_rewritten(path, gcode, plate, meta, result.second);
  return 0;
}
