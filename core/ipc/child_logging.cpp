/*
 * Sends a child process's log records to both a file and stderr through the root logger. The
 * folder is made first because the log file goes into it, and both handlers are ready before
 * either is attached, so a failure while creating them leaves the root logger unchanged.
 */
#include "core/ipc/ipc.hpp"
#include "core/util/fs.hpp"

namespace core::ipc {

void setup_child_logging(const std::string& name, const std::optional<std::filesystem::path>& log_dir) {
  // The packaged program always logs beside its own executable, wherever the data
  // directory lies.
  std::filesystem::path dir = log_dir ? (log_dir->empty() ? std::filesystem::path(".") : *log_dir)
                                      : fs::executable_path().parent_path() / "data";
  fs::make_dirs(dir);
  auto file = std::make_shared<logging::FileHandler>(dir / (name + ".log"));
  file->set_formatter(logging::Formatter("%(asctime)s [%(name)s] %(levelname)s: %(message)s", "%Y-%m-%d %H:%M:%S"));
  auto err = std::make_shared<logging::StderrHandler>();
  err->set_formatter(logging::Formatter("[%(name)s] %(message)s"));
  logging::Logger& root = logging::root_logger();
  root.set_level(logging::Level::INFO);
  root.add_handler(std::move(file));
  root.add_handler(std::move(err));
}

}  // namespace core::ipc
