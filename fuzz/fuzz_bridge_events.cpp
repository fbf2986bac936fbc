// Relayed messages as the API process's listener receives them: each input line is
// parsed as JSON and handed to the bridge's dispatcher, its text to the stem
// functions. Errors of the bridge's own kinds are expected; anything else, a crash or a
// broken invariant is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/ipc_bridge/ipc_bridge.hpp"
#include "core/util/errors.hpp"
#include "core/util/stdio.hpp"

namespace br = core::ipc_bridge;

namespace {
const char* kScanKeys[] = {"running", "phase", "folder", "total_files", "processed", "current_file", "errors",
                           "discovery_duration", "processing_duration", "queue", "queue_total", "queue_done",
                           "perf_summary"};

bool has_separator(const std::string& s) { return s.find_first_of("+-_ .()[]") != std::string::npos; }

void check_stems(std::string_view text) {
  if (has_separator(br::_normalize_stem(text)) || has_separator(br::_gcode_stem(text)) ||
      has_separator(br::_file_stem(text)))
    std::abort();
}

void check_state() {
  core::Json scan = br::get_scan_progress();
  std::size_t i = 0;
  for (const auto& [key, value] : scan.items()) {
    if (i < 13 && key != kScanKeys[i]) std::abort();
    ++i;
  }
  if (i < 13) std::abort();
  // Polls from the last id seen, as the debug monitor does: ids only rise.
  static std::int64_t last_seen[4] = {0, 0, 0, 0};
  const char* channels[] = {"scanner", "server", "api", "watcher"};
  for (int c = 0; c < 4; ++c) {
    for (const auto& e : br::get_log_entries(channels[c], last_seen[c])) {
      if (e->id <= last_seen[c]) std::abort();
      last_seen[c] = e->id;
    }
  }
  // The queue has no bound of its own: empty it so a long run stays small.
  for (const auto& n : br::get_gcode_notifications()) br::dismiss_gcode_notification(n["id"].get<std::int64_t>(), 0);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char dir[] = "/tmp/qm-fuzz-bridge-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  std::atexit([] { std::filesystem::remove_all(dir); });
  ::setenv("QUILLMESH_DATA_DIR", dir, 1);
  core::config::initialize();
  core::database::init_db();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  while (pos <= input.size()) {
    std::size_t end = input.find('\n', pos);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(pos, end - pos);
    pos = end + 1;
    check_stems(line);
    core::Json msg;
    try {
      msg = core::parse_json(line);
    } catch (const core::JsonDecodeError&) {
      continue;
    }
    try {
      br::handle_supervisor_event(msg);
    } catch (const core::TypeError&) {
    }
  }
  check_state();
  return 0;
}
