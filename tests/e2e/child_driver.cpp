#include "tests/e2e/child_driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace qmtest {

ChildDriver::ChildDriver(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (env.count(kv.substr(0, kv.find('=')))) continue;
    env_store.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (v) env_store.push_back(k + "=" + *v);
  std::vector<char*> envp, args;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_thread_ = std::thread([this, fd = out[0]] { reader(fd, true); });
  err_thread_ = std::thread([this, fd = err[0]] { reader(fd, false); });
}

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
    std::lock_guard<std::mutex> lk(mu_);
    if (n <= 0) {
      (is_out ? out_closed_ : err_closed_) = true;
      cv_.notify_all();
      break;
    }
    if (is_out) {
      out_partial_.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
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
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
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
