#pragma once
// Shared by the IPC tests: the test child program, a log handler that keeps records,
// and waiting for an observable event instead of sleeping a fixed time.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/logging.hpp"

namespace ipctest {

inline std::string child_program() { return std::string(QM_TEST_BIN_DIR) + "/ipc_test_child"; }

// Like every program of the system, the tests ignore SIGPIPE, so a write into a closed
// pipe fails as EPIPE instead of killing the test.
inline const bool sigpipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Keeps every record that reaches it, formatted as "LEVEL message" (details on the
// following line).
class RecordingHandler : public core::logging::Handler {
 public:
  RecordingHandler() { set_formatter(core::logging::Formatter("%(levelname)s %(message)s")); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // Lines that begin with prefix.
  std::vector<std::string> matching(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::size_t count(const std::string& prefix) { return matching(prefix).size(); }

 protected:
  void emit(const std::string& text, const core::logging::Record&) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(text.substr(0, text.size() - 1));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A RecordingHandler on the root logger at level INFO.
inline std::shared_ptr<RecordingHandler> record_logs() {
  auto h = std::make_shared<RecordingHandler>();
  core::logging::root_logger().set_level(core::logging::Level::INFO);
  core::logging::root_logger().add_handler(h);
  return h;
}

// Polls pred until it holds or the time-out (generous, for sanitizer builds) passes.
inline bool eventually(const std::function<bool()>& pred, double seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ipctest
