/*
 * Gives tests throwaway folders, child programs with piped standard streams, and a way to collect
 * what this process writes to a descriptor. spawn_piped prepares arguments and environment, forks
 * and executes; run_program builds on it, feeding input and draining both outputs in one poll loop
 * before it reaps the child. CaptureFd points a descriptor at a temporary file until take()
 * restores it and reads the file back.
 */
#include "tests/support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qmtest {

// An empty TMPDIR counts as unset. mkdtemp fills in the X's in place, so it needs a writable
// buffer ending in a null byte.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qmtest-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made unreadable must be opened again before they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before increment(), which is what descends into the folder. Links are passed
    // over because chmod would follow them to a target elsewhere.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

namespace {
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }
}  // namespace

Spawned spawn_piped(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                    const std::optional<std::filesystem::path>& cwd) {
  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe failed");
  // dup2 clears this flag on the copies made in the child. Without it the child would also hold
  // the write end of its own stdin pipe and never see end of file.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) set_cloexec(fd);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Names listed in env are skipped here even when they get a new value, so the child does not
    // see them twice.
    if (env.count(kv.substr(0, kv.find('=')))) continue;
    env_store.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (v) env_store.push_back(k + "=" + *v);
  // Pointers are taken once env_store is complete, since growing it could move the strings. All
  // this precedes the fork, so the child allocates nothing.
  std::vector<char*> envp, args;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    // 126 means cwd could not be entered, 127 that the program could not be executed. A relative
    // argv[0] is resolved after this change of folder.
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return Spawned{pid, in[1], out[0], err[0]};
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& opts) {
  Spawned child = spawn_piped(argv, opts.env, opts.cwd);
  pid_t pid = child.pid;
  int out_fd = child.out, err_fd = child.err;
  if (opts.close_stdout_early) {
    ::close(out_fd);
    out_fd = -1;
  }

  RunResult r;
  std::size_t written = 0;
  int in_fd = child.in;
  // Without input the child sees end of file at once. Otherwise the pipe must not block: a large
  // write could wait on a child that is itself waiting for its output to be read.
  if (opts.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  int open_fds = (out_fd >= 0 ? 1 : 0) + 1;
  while (open_fds > 0 || in_fd >= 0) {
    std::vector<pollfd> fds;
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (auto& p : fds) {
      // A hangup on an output pipe also lands here: the read then returns 0, which closes the pipe
      // and lowers open_fds.
      if (!p.revents) continue;
      if (p.fd == in_fd) {
        ssize_t w = ::write(in_fd, opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A child that stopped reading gives EPIPE; marking the input as written drops the rest
        // and lets the loop end.
        if (w < 0 && errno != EAGAIN) written = opts.input.size();
        if (written >= opts.input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(p.fd, buf, sizeof buf);
      if (got > 0) {
        (p.fd == out_fd ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(p.fd);
        if (p.fd == out_fd) out_fd = -1;
        else err_fd = -1;
        --open_fds;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return r;
}

std::filesystem::path copy_program(const std::filesystem::path& program, const std::filesystem::path& dir) {
  std::filesystem::path dest = dir / program.filename();
  std::filesystem::copy_file(program, dest, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(dest, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return dest;
}

void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A file takes output without needing a reader, where a pipe would block once full. Buffered
// streams must be flushed by the caller before take().
CaptureFd::CaptureFd(int fd) : fd_(fd) {
  static std::mt19937_64 rng{std::random_device{}()};
  file_ = std::filesystem::temp_directory_path() / ("qmcapture-" + std::to_string(rng()));
  int tmp = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  saved_ = ::dup(fd);
  ::dup2(tmp, fd);
  ::close(tmp);
}

// Meant to be called once: the file is removed here, and done_ keeps the destructor from reading
// it again.
std::string CaptureFd::take() {
  if (!done_) {
    ::dup2(saved_, fd_);
    ::close(saved_);
    done_ = true;
  }
  std::string data = read_file(file_);
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  return data;
}

CaptureFd::~CaptureFd() {
  if (!done_) take();
}

// "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

}  // namespace qmtest
