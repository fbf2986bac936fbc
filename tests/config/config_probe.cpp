// Starts the configuration module as a program would and reports what the tests ask
// for on stderr: `env` (QUILLMESH_RESTARTED afterwards), `uptime`, `tee-pipe` (a
// protocol-like write and flush through the standard-output object), `config` (the
// record load_config returns, as one frame).
#include <csignal>
#include <cstdlib>
#include <string>

#include "core/config/config.hpp"
#include "core/util/errors.hpp"
#include "core/util/stdio.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    core::config::initialize();
    for (int i = 1; i < argc; ++i) {
      std::string cmd = argv[i];
      if (cmd == "env") {
        const char* v = std::getenv("QUILLMESH_RESTARTED");
        core::eprint(std::string("RESTARTED=") + (v ? v : "<unset>"));
      } else if (cmd == "uptime") {
        core::eprint("uptime=" + std::to_string(core::config::_get_uptime()));
      } else if (cmd == "config") {
        core::eprint("config=" + core::dumps_frame(core::config::load_config()));
      } else if (cmd == "tee-pipe") {
        auto out = core::stdout_object();
        out->write("{\"evt\": \"ready\"}\n");
        core::eprint("write returned");
        try {
          out->flush();
          core::eprint("flush ok");
        } catch (const core::OsError& e) {
          core::eprint(std::string("flush failed: ") + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    core::eprint(core::describe_exception(e));
    return 1;
  }
  return 0;
}
