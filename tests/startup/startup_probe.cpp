// A program calling the start-up routines as the server would, for what only a whole
// process shows: APP_DIR beside its executable, and an exit while a start-up thread
// is still at work. Commands:
//   register        init_db, a "---" line, register_imported_folder_if_present
//   exit-in-detect  returns from main while "slicer-detect" waits inside the detection
//   exit-in-check   returns from main while "thumb-integrity-check" waits inside a query
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "core/config/config.hpp"
#include "core/database/database.hpp"
#include "core/outside/outside.hpp"
#include "core/startup/startup.hpp"
#include "core/util/errors.hpp"
#include "core/util/stdio.hpp"

namespace {
// Never destroyed: the blocked thread still holds it while the process exits.
std::promise<void>& entered = *new std::promise<void>;

[[noreturn]] void block_forever() {
  entered.set_value();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string cmd = argc > 1 ? argv[1] : "";
  try {
    core::config::initialize();
    core::database::init_db();
    if (cmd == "register") {
      core::eprint("---");
      core::startup::register_imported_folder_if_present();
    } else if (cmd == "exit-in-detect") {
      core::outside::RoutesSlicers fake;
      fake.detect_all_slicers = []() -> core::Json { block_forever(); };
      core::outside::register_module(fake);
      core::startup::detect_slicers_background();
      entered.get_future().wait();
      core::eprint("exiting");
    } else if (cmd == "exit-in-check") {
      core::database::detail::set_statement_hook([](std::string_view sql) {
        if (sql.rfind("SELECT id, thumbnail_path", 0) == 0) block_forever();
      });
      core::startup::start_thumbnail_check_background();
      entered.get_future().wait();
      core::eprint("exiting");
    } else {
      core::eprint("unknown command");
      return 2;
    }
  } catch (const std::exception& e) {
    core::eprint(core::describe_exception(e));
    return 1;
  }
  return 0;
}
