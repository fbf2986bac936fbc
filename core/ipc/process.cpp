/*
 * Runs a child with pipes as its standard streams and a process group of its own, and tracks it
 * until its exit status is collected. Polling, waiting and killing take mu_, so no signal goes to
 * a pid this object has already collected. in_mu_ is separate and puts writers in turn, so a write
 * waiting on a full pipe does not hold up a kill. When the object goes away before the child does,
 * the pid passes to a background thread that reaps it.
 */
#include "core/ipc/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include "core/util/errors.hpp"
#include "core/util/threads.hpp"

namespace core::ipc::detail {

// SIGKILL (9) gives -9, exit(3) gives 3.
int exit_code_of(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return status;
}

namespace {

// Pids of children whose handles are gone before they were reaped. Such a pid is still
// ours (an unreaped child's pid is never reused), so waiting for it is safe.
struct Reaper {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pid_t> pids;
  bool started = false;
};

Reaper& reaper() {
  static Reaper& r = *new Reaper;
  return r;
}

void reaper_loop() {
  Reaper& r = reaper();
  std::unique_lock<std::mutex> lk(r.mu);
  for (;;) {
    if (r.pids.empty()) {
      r.cv.wait(lk);
      continue;
    }
    // WNOHANG returns 0 for a child still running, which keeps its pid in the list; a collected
    // child or ECHILD removes it.
    r.pids.erase(std::remove_if(r.pids.begin(), r.pids.end(),
                                [](pid_t pid) {
                                  int status;
                                  pid_t got = ::waitpid(pid, &status, WNOHANG);
                                  return got == pid || (got < 0 && errno == ECHILD);
                                }),
                 r.pids.end());
    r.cv.wait_for(lk, std::chrono::milliseconds(200));
  }
}

void hand_to_reaper(pid_t pid) {
  Reaper& r = reaper();
  std::lock_guard<std::mutex> lk(r.mu);
  r.pids.push_back(pid);
  if (!r.started) {
    r.started = true;
    start_daemon_thread("ipc-reaper", reaper_loop);
  }
  r.cv.notify_one();
}

// A pipe end above the standard descriptors: the child's dup2 onto 0, 1 and 2 must
// never meet one of its own sources there.
int high_fd(int fd) {
  // If out_w were 0, the dup2 of in_r onto 0 would overwrite it before it is copied to 1. A low fd
  // is closed here even when duplicating fails, with errno saved before close() can change it.
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) throw OsError(err);
  return moved;
}

struct Pipe {
  int r = -1, w = -1;
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError(errno);
    r = fds[0];
    w = fds[1];
    r = high_fd(r);
    w = high_fd(w);
  }
  void close_all() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&fa_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&fa_);
    ::posix_spawnattr_destroy(&attr_);
  }
  void configure(int in_r, int out_w, int err_w) {
    check(::posix_spawn_file_actions_adddup2(&fa_, in_r, 0));
    check(::posix_spawn_file_actions_adddup2(&fa_, out_w, 1));
    check(::posix_spawn_file_actions_adddup2(&fa_, err_w, 2));
    // Descriptors another thread opened without close-on-exec must not leak either.
    check(::posix_spawn_file_actions_addclosefrom_np(&fa_, 3));
    // Ignored signals and the signal mask survive exec, so the child would otherwise inherit a
    // SIGPIPE ignored or blocked by this process.
    sigset_t def, mask;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGXFSZ);
    sigemptyset(&mask);
    check(::posix_spawnattr_setsigdefault(&attr_, &def));
    check(::posix_spawnattr_setsigmask(&attr_, &mask));
    // Group 0 makes the child's own pid its group id, which kill_group() counts on.
    check(::posix_spawnattr_setpgroup(&attr_, 0));
    check(::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  const posix_spawn_file_actions_t* actions() const { return &fa_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  static void check(int rc) {
    if (rc != 0) throw OsError(rc);
  }
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::shared_ptr<Process> Process::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) throw ValueError("the child's command line is empty");
  Pipe in, out, err;
  try {
    in.open();
    out.open();
    err.open();
    SpawnSetup setup;
    setup.configure(in.r, out.w, err.w);
    std::vector<std::string> args = argv, envs = env;
    auto c_args = c_strings(args);
    auto c_env = c_strings(envs);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, c_args[0], setup.actions(), setup.attr(), c_args.data(), c_env.data());
    if (rc != 0) throw OsError(rc, argv[0]);
    std::shared_ptr<Process> p(new Process);
    p->pid_ = pid;
    // The object owns the parent's ends from here. The child's ends must go: a copy of out.w left
    // open here would keep out.r from ever reporting the end of the stream.
    p->in_fd_ = in.w;
    p->out_fd_ = out.r;
    p->err_fd_ = err.r;
    ::close(in.r);
    ::close(out.w);
    ::close(err.w);
    // Writes are bounded by a deadline, so they must never block in write(2) itself.
    ::fcntl(p->in_fd_, F_SETFL, ::fcntl(p->in_fd_, F_GETFL) | O_NONBLOCK);
    return p;
  } catch (...) {
    in.close_all();
    out.close_all();
    err.close_all();
    throw;
  }
}

Process::~Process() {
  for (int fd : {in_fd_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
  std::lock_guard<std::mutex> lk(mu_);
  try {
    // Nothing is killed here: a child still running goes on, and only its exit is collected later.
    if (!reaped_ && !reap_locked(false)) hand_to_reaper(pid_);
  } catch (...) {
  }
}

// Needs mu_ held. The first status is cached, since the pid may belong to another process once it
// is collected; nullopt means still running.
std::optional<int> Process::reap_locked(bool block) {
  if (reaped_) return code_;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got == pid_) {
      code_ = exit_code_of(status);
      break;
    }
    if (got == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // Someone else collected it (SIGCHLD ignored, a waitpid(-1) elsewhere): the status
    // is lost; count it as a clean exit.
    if (errno == ECHILD) {
      code_ = 0;
      break;
    }
    throw OsError(errno);
  }
  reaped_ = true;
  return code_;
}

std::optional<int> Process::poll() {
  std::lock_guard<std::mutex> lk(mu_);
  return reap_locked(false);
}

std::optional<int> Process::wait_until(Clock::time_point deadline) {
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    // Polls before looking at the clock, so an exit is reported even when the deadline has passed.
    // The pauses grow 1, 2, 4, 8, 16, 32, 50 ms, and mu_ is free during them, so kill() can act.
    if (auto code = poll()) return code;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(delay, deadline - now));
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

std::optional<int> Process::wait(double seconds) { return wait_until(deadline_after(seconds)); }

Clock::time_point deadline_after(double seconds) {
  // The negated test also turns NaN into 0. The cap keeps the conversion in range: 1e9 s is 1e18
  // ns, below the 9.2e18 a signed 64-bit count holds.
  if (!(seconds > 0)) seconds = 0;
  seconds = std::min(seconds, 1e9);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void Process::kill() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void Process::kill_group() {
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_) return;
  // The child leads the group named by its pid; while it is unreaped that group id
  // cannot belong to anyone else. The child itself is signalled as well, in case it
  // left its group.
  if (::killpg(pid_, SIGKILL) != 0) {
    int err = errno;
    if (err != ESRCH && err != EPERM) throw OsError(err);
  }
  ::kill(pid_, SIGKILL);
}

void Process::write_stdin(std::string_view data, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lk(in_mu_);
  std::string buf;
  // An earlier call broke off partway through its data; the newline ends that fragment, so the new
  // data starts on a line of its own. data then views buf, which must outlive the loop.
  if (torn_) {
    buf.reserve(data.size() + 1);
    buf.push_back('\n');
    buf.append(data);
    data = buf;
  }
  std::size_t done = 0;
  auto fail = [&](int err) {
    // A failure before any byte went out leaves the stream as it was, so torn_ keeps its value.
    if (done > 0) torn_ = true;
    throw OsError(err);
  };
  while (done < data.size()) {
    ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) fail(errno);
    auto now = Clock::now();
    if (now >= deadline) fail(ETIMEDOUT);
    // Adding 1 rounds up: 0.4 ms left would truncate to 0 and make the loop spin.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd pfd{in_fd_, POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  torn_ = false;
}

}  // namespace core::ipc::detail
