/*
 * Provides the shared IPC logger, looked up once, and recognises a child process by its
 * environment variable.
 */
#include <cstdlib>
#include <cstring>

#include "core/ipc/ipc.hpp"

namespace core::ipc {

logging::Logger& _logger() {
  static logging::Logger& logger = logging::get_logger("ipc");
  return logger;
}

bool is_ipc_child() {
  const char* v = std::getenv("QUILLMESH_IPC_CHILD");
  return v && std::strcmp(v, "1") == 0;
}

}  // namespace core::ipc
