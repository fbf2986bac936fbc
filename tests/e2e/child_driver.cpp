/*
 * Runs a child program with pipes on its three standard streams and lets a test wait for what it
 * prints. Two threads read stdout and stderr into buffers guarded by one mutex and wake the
 * waiters through a condition variable. Complete stdout lines are kept for good, so a line's index
 * stays valid as a starting point for later searches. Sending, closing stdin and collecting the
 * exit status take no lock and belong to the test's own thread.
 */
#include "tests/e2e/child_driver.hpp"

#include "tests/support/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace qmtest {

ChildDriver::ChildDriver(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd) {
  Spawned child = spawn_piped(argv, env, cwd.empty() ? std::nullopt : std::optional<std::filesystem::path>(cwd));
  pid_ = child.pid;
  in_ = child.in;
  // The threads start in the body, when the mutex, condition variable and buffers declared after
  // them are already built.
  out_thread_ = std::thread([this, fd = child.out] { reader(fd, true); });
  err_thread_ = std::thread([this, fd = child.err] { reader(fd, false); });
}

// End of input asks the child to finish, and SIGKILL follows after 10 s. The readers are joined
// last because they run until their pipes reach end of file.
ChildDriver::~ChildDriver() {
  close_stdin();
  if (!wait_exit(10)) {
    ::kill(pid_, SIGKILL);
    wait_exit(10);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void ChildDriver::reader(int fd, bool is_out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after read() returns, so a silent child never blocks those who want the
    // collected output.
    std::lock_guard<std::mutex> lk(mu_);
    if (n <= 0) {
      (is_out ? out_closed_ : err_closed_) = true;
      cv_.notify_all();
      break;
    }
    if (is_out) {
      out_partial_.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      // One read may hold several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" until
      // its newline arrives.
      while ((nl = out_partial_.find('\n')) != std::string::npos) {
        out_.push_back(out_partial_.substr(0, nl));
        out_partial_.erase(0, nl + 1);
      }
    } else {
      err_.append(buf, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
  }
  ::close(fd);
}

void ChildDriver::send_line(const std::string& line) {
  std::string data = line + "\n";
  std::size_t off = 0;
  // A pipe may take only part of the data, so the rest is sent from the offset reached.
  while (off < data.size()) {
    ssize_t n = ::write(in_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to child failed");
    }
    off += static_cast<std::size_t>(n);
  }
}

void ChildDriver::close_stdin() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

// pred runs with the mutex held, so it must not call out_lines(), events() or err_text(). Lines
// that are not JSON are skipped, and each line is tested once.
int ChildDriver::wait_for(const std::function<bool(const core::Json&)>& pred, double timeout_s, int from) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  std::unique_lock<std::mutex> lk(mu_);
  std::size_t checked = static_cast<std::size_t>(from);
  for (;;) {
    for (; checked < out_.size(); ++checked) {
      core::Json v;
      try {
        v = core::parse_json(out_[checked]);
      } catch (...) {
        continue;
      }
      if (pred(v)) return static_cast<int>(checked);
    }
    // Tested after the scan, so the child's last lines are still searched before giving up.
    if (out_closed_) return -1;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && checked == out_.size()) return -1;
  }
}

int ChildDriver::wait_for_evt(const std::string& evt, double timeout_s, int from) {
  return wait_for([&](const core::Json& v) { return v.is_object() && v.value("evt", "") == evt; }, timeout_s, from);
}

int ChildDriver::wait_for_log(const std::string& msg, double timeout_s, int from) {
  return wait_for(
      [&](const core::Json& v) { return v.is_object() && v.value("evt", "") == "log" && v.value("msg", "") == msg; },
      timeout_s, from);
}

std::optional<int> ChildDriver::wait_exit(double timeout_s) {
  // waitpid() yields a child's status only once, so later calls, the destructor's included, get
  // the stored one.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives 0 to 255, a signal its negative number, such as -9 for SIGKILL.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> ChildDriver::out_lines() {
  std::lock_guard<std::mutex> lk(mu_);
  return out_;
}

std::vector<core::Json> ChildDriver::events() {
  std::vector<core::Json> evs;
  for (const auto& l : out_lines()) {
    core::Json v = core::parse_json(l);
    if (v.value("evt", "") != "metrics") evs.push_back(v);
  }
  return evs;
}

std::string ChildDriver::err_text() {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

}  // namespace qmtest
