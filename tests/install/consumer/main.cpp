// An outside program using the installed core: configuration, database, start-up,
// frame, the bridge's stems (which need ICU) and the 3MF print-data reader (which
// brings the ZIP library along).
#include <cstdio>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/ipc_bridge/ipc_bridge.hpp"
#include "core/startup/startup.hpp"
#include "core/threemf_embed/threemf_embed.hpp"
#include "core/util/json.hpp"

int main() {
  core::config::initialize();
  core::database::init_db();
  core::startup::init_debug_flag();
  auto rows = core::database::db_session([](core::database::Connection& c) {
    return c.execute("SELECT count(*) FROM sqlite_master WHERE type='table' AND name <> 'sqlite_sequence'");
  });
  core::Json msg = core::Json::object();
  msg["evt"] = "ready";
  msg["version"] = core::config::APP_VERSION();
  msg["tables"] = rows.at(0)[0].integer();
  msg["stem"] = core::ipc_bridge::_normalize_stem("Würfel-Top ΟΔΟΣ");
  msg["print_data"] = core::threemf_embed::has_print_data(core::config::DATA_DIR() / "missing.3mf");
  std::printf("%s\n", core::dumps_frame(msg).c_str());
  return 0;
}
