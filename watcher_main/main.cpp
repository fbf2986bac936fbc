#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "core/util/errors.hpp"
#include "core/util/stdio.hpp"
#include "watcher_main/watcher.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  try {
    watcher::main_routine();
  } catch (const std::exception& e) {
    try {
      core::eprint(core::describe_exception(e));
    } catch (...) {
    }
    status = 1;
  } catch (...) {
    status = 1;
  }
  // The daemon threads may still run: end without static destructors under them.
  std::fflush(nullptr);
  ::_exit(status);
}
