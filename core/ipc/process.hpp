#pragma once
// Internal: the handle on one spawned child. It owns the parent's ends of the child's
// three pipes and collects the child's exit status exactly once; a handle dropped
// before its child was reaped hands the pid to a reaper thread, so no zombie is left.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::ipc::detail {

using Clock = std::chrono::steady_clock;

class Process {
 public:
  // Starts argv[0] (looked up in PATH when it names no folder) with exactly `env`, the
  // three pipes as its standard streams, no other descriptor, SIGPIPE at its default,
  // as the leader of a new process group. Throws OsError naming the program.
  static std::shared_ptr<Process> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // Exit code once the child has ended (-N for signal N), else nullopt. Never blocks.
  std::optional<int> poll();
  // Waits until the child has ended or the deadline has passed (nullopt then); a
  // deadline in the past tests once.
  std::optional<int> wait_until(Clock::time_point deadline);
  std::optional<int> wait(double seconds);
  // SIGKILL to the child alone; nothing once it has been reaped.
  void kill();
  // SIGKILL to the child's process group and the child; nothing once it has been
  // reaped (only then could its pid, and with it the group id, be reused). ESRCH and
  // EPERM from the group fall back to the child alone; other errors throw OsError.
  void kill_group();
  // Writes all of data to the child's stdin before the deadline. Throws OsError:
  // EPIPE when the child no longer reads its stdin, ETIMEDOUT at the deadline. The
  // rest of a line cut off by a time-out is ended before the next write, so that only
  // that line is lost to the child.
  void write_stdin(std::string_view data, Clock::time_point deadline);

 private:
  Process() = default;
  std::optional<int> reap_locked(bool block);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex in_mu_;  // one writer of stdin at a time
  bool torn_ = false;
  std::mutex mu_;  // guards the status below and each waitpid() of this pid
  bool reaped_ = false;
  int code_ = 0;
};

// The point `seconds` from now; a negative or NaN span is now, a huge one is capped.
Clock::time_point deadline_after(double seconds);

// The exit code form of a waitpid() status.
int exit_code_of(int status);

}  // namespace core::ipc::detail
