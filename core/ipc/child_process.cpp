#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/ipc/ipc.hpp"
#include "core/ipc/line_reader.hpp"
#include "core/ipc/platform.hpp"  // IWYU pragma: keep
#include "core/ipc/process.hpp"
#include "core/util/errors.hpp"
#include "core/util/pytext.hpp"
#include "core/util/threads.hpp"
#include "core/util/utf8.hpp"

extern char** environ;

namespace core::ipc {

using detail::Clock;
using detail::Process;

namespace {
// How long a write into a child's stdin may block before send gives up (the default
// time-out of stop).
constexpr double kSendTimeout = 5.0;
// How long the reader waits for the exit status once the child's output has ended:
// the output usually ends a moment before the process does.
constexpr double kExitStatusWait = 1.0;
constexpr double kKillWait = 3.0;

// "%d" of a time-out, as the log line shows it: whole seconds, truncated.
std::string whole_seconds(double seconds) {
  if (!(seconds > -1e18 && seconds < 1e18)) return seconds > 0 ? "inf" : (seconds < 0 ? "-inf" : "nan");
  return std::to_string(static_cast<long long>(seconds));
}

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  static const std::string key = "QUILLMESH_IPC_CHILD=";
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, key.c_str(), key.size()) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back(key + "1");
  return env;
}

// The first n code points of valid UTF-8 text.
std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    std::size_t len = utf8::valid_sequence_length(s, i);
    i += len ? len : 1;
    --n;
  }
  return s.substr(0, i);
}

std::string decoded(std::string raw) { return utf8::is_valid(raw) ? raw : utf8::decode_replace(raw); }

std::string exit_code_text(const std::optional<int>& code) { return code ? std::to_string(*code) : "None"; }

void sleep_seconds(double seconds) {
  if (seconds < 0) throw ValueError("sleep length must be non-negative");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
}  // namespace

struct ChildProcess::State : std::enable_shared_from_this<ChildProcess::State> {
  std::vector<std::string> exe_args;
  std::string name;
  MessageCallback on_message;
  CrashCallback on_crash;
  std::atomic<bool> auto_restart;
  int max_backoff;

  std::mutex proc_mu;  // guards the pointer `proc` only; never held while blocking
  std::shared_ptr<Process> proc;
  // The stop request bound to the spawn generation, in one word: generation << 1 |
  // stop bit. A stop sets the bit of the current generation; start and restart clear
  // it only by moving on to the generation of the child they spawn. So a reader tests
  // in one load whether its own child's end was asked for: its generation has been
  // replaced, or its stop bit is set. Clearing the request and registering the new
  // child can never leave a gap in which the old child's end looks unexpected.
  std::atomic<std::uint64_t> run{0};
  std::atomic<int> backoff{1};
  std::mutex lock;  // serialises spawning, stop and writes to the child's stdin
  // Held while a callback runs; once owner_gone is set no callback starts, so none
  // runs after the owner's destructor. Recursive: a callback may destroy its owner.
  std::recursive_mutex callback_mu;
  bool owner_gone = false;

  State(std::vector<std::string> args, std::string n, MessageCallback m, CrashCallback c, bool restart, int max_b)
      : exe_args(std::move(args)),
        name(std::move(n)),
        on_message(std::move(m)),
        on_crash(std::move(c)),
        auto_restart(restart),
        max_backoff(max_b) {}

  std::shared_ptr<Process> current() {
    std::lock_guard<std::mutex> lk(proc_mu);
    return proc;
  }

  static constexpr std::uint64_t kStopBit = 1;

  // Whether the end of generation gen's child was asked for: a stop of that child, or
  // a newer child in its place.
  bool ended_on_request(std::uint64_t gen) const {
    std::uint64_t r = run.load();
    return (r >> 1) != gen || (r & kStopBit) != 0;
  }
  void request_stop() { run.fetch_or(kStopBit); }
  bool stop_requested() const { return (run.load() & kStopBit) != 0; }

  // Caller holds `lock`. Moves on to the next generation with the stop request cleared,
  // before the spawn: from here on the old child's reader sees its end as asked for,
  // and a stop that comes during the spawn is one of the new child.
  std::uint64_t next_generation_cleared() {
    std::uint64_t r = run.load();
    while (!run.compare_exchange_weak(r, ((r >> 1) + 1) << 1)) {
    }
    return (r >> 1) + 1;
  }

  // Caller holds `lock`. The automatic restart of generation gen's child: the next
  // generation, unless a stop came meanwhile or another child took its place
  // (nullopt then).
  std::optional<std::uint64_t> next_generation_after(std::uint64_t gen) {
    std::uint64_t expected = gen << 1;
    if (!run.compare_exchange_strong(expected, (gen + 1) << 1)) return std::nullopt;
    return gen + 1;
  }

  // Caller holds `lock`; gen is the generation just taken for this child.
  void spawn_locked(std::uint64_t gen) {
    auto p = Process::spawn(exe_args, child_environment());
    std::shared_ptr<Process> old;
    {
      std::lock_guard<std::mutex> lk(proc_mu);
      old = std::move(proc);
      proc = p;
    }
    old.reset();
    _logger().info("[" + name + "] spawned pid=" + std::to_string(p->pid()));
    auto self = shared_from_this();
    start_daemon_thread("ipc-reader-" + name, [self, p, gen] { self->read_loop(p, gen); });
    start_daemon_thread("ipc-stderr-" + name, [self, p] { self->drain_stderr(p); });
  }

  template <class F>
  void guarded_callback(const char* which, F&& call) {
    std::lock_guard<std::recursive_mutex> lk(callback_mu);
    if (owner_gone) return;
    try {
      call();
    } catch (const std::exception& e) {
      _logger().exception("[" + name + "] " + which + " callback error", e);
    } catch (...) {
      _logger().exception("[" + name + "] " + which + " callback error");
    }
  }

  void read_loop(const std::shared_ptr<Process>& p, std::uint64_t gen) {
    detail::LineReader reader(p->stdout_fd());
    while (auto raw = reader.next()) {
      if (ended_on_request(gen)) return;
      std::string text = decoded(std::move(*raw));
      std::string_view line = py_strip(text);
      if (line.empty()) continue;
      Json value;
      try {
        value = parse_json(line);
      } catch (const JsonDecodeError&) {
        _logger().warning("[" + name + "] invalid JSON: " + std::string(first_code_points(line, 200)));
        continue;
      }
      if (on_message) guarded_callback("on_message", [&] { on_message(name, value); });
    }
    if (ended_on_request(gen)) return;
    std::optional<int> code = p->wait(kExitStatusWait);
    if (ended_on_request(gen)) return;
    _logger().warning("[" + name + "] exited code=" + exit_code_text(code));
    if (on_crash) guarded_callback("on_crash", [&] { on_crash(name, code); });
    if (auto_restart && !ended_on_request(gen)) restart_with_backoff(gen);
  }

  void drain_stderr(const std::shared_ptr<Process>& p) {
    detail::LineReader reader(p->stderr_fd());
    while (auto raw = reader.next()) {
      std::string text = decoded(std::move(*raw));
      std::string_view line = py_rstrip(text);
      if (!line.empty()) _logger().info("[" + name + ":stderr] " + std::string(line));
    }
  }

  void restart_with_backoff(std::uint64_t gen) {
    int delay = backoff.load();
    _logger().info("[" + name + "] restarting in " + std::to_string(delay) + "s...");
    sleep_seconds(delay);
    backoff = std::min(backoff.load() * 2, max_backoff);
    std::lock_guard<std::mutex> lk(lock);
    if (auto next = next_generation_after(gen)) spawn_locked(*next);
  }

  void stop(double timeout) {
    request_stop();
    auto_restart = false;
    std::lock_guard<std::mutex> lk(lock);
    // Again under the lock: a start that held it may have moved on to a new child,
    // and that child is the one stopped now.
    request_stop();
    auto p = current();
    if (!p) return;
    auto deadline = detail::deadline_after(timeout);
    try {
      p->write_stdin(dumps_frame(Json{{"cmd", "shutdown"}}) + "\n", deadline);
    } catch (const OsError&) {
      // Gone, not reading, or hung: the wait below decides.
    }
    if (p->wait_until(deadline)) {
      _logger().info("[" + name + "] stopped gracefully");
      return;
    }
    _logger().warning("[" + name + "] kill after " + whole_seconds(timeout) +
                      "s timeout");
    kill_tree(*p);
    p->wait(kKillWait);
  }

  void kill_tree(Process& p) {
#ifdef _WIN32
    detail::kill_tree_windows(name, p.pid(), [&p] { p.kill(); });
#else
    p.kill_group();
#endif
  }
};

ChildProcess::ChildProcess(std::vector<std::string> exe_args, std::string name, MessageCallback on_message,
                           CrashCallback on_crash, bool restart, int max_backoff)
    : s_(std::make_shared<State>(std::move(exe_args), std::move(name), std::move(on_message), std::move(on_crash),
                                 restart, max_backoff)) {}

ChildProcess::~ChildProcess() {
  // The reader threads may outlive this object: a pending automatic restart must not
  // start a child that nobody owns.
  s_->request_stop();
  s_->auto_restart = false;
  try {
    if (is_alive()) s_->stop(5);
  } catch (...) {
  }
  std::lock_guard<std::recursive_mutex> lk(s_->callback_mu);
  s_->owner_gone = true;
}

void ChildProcess::start() {
  std::lock_guard<std::mutex> lk(s_->lock);
  auto p = s_->current();
  if (p && !p->poll()) return;
  s_->spawn_locked(s_->next_generation_cleared());
}

void ChildProcess::stop(double timeout) { s_->stop(timeout); }

void ChildProcess::restart() {
  bool was = s_->auto_restart.load();
  s_->stop(5);
  s_->auto_restart = was;
  s_->backoff = 1;
  std::lock_guard<std::mutex> lk(s_->lock);
  s_->spawn_locked(s_->next_generation_cleared());
}

bool ChildProcess::send(const Json& msg) {
  std::lock_guard<std::mutex> lk(s_->lock);
  auto p = s_->current();
  if (!p || p->poll()) {
    _logger().warning("[" + s_->name + "] send failed: process not running");
    return false;
  }
  std::string line = dumps_frame(msg);
  line.push_back('\n');
  if (!utf8::is_valid(line))
    throw UnicodeEncodeError("'utf-8' codec can't encode character in position " +
                             std::to_string(utf8::first_invalid(line)) + ": surrogates not allowed");
  try {
    p->write_stdin(line, detail::deadline_after(kSendTimeout));
    return true;
  } catch (const OsError&) {
    // A child that has not taken the line in time counts as unreachable, like a
    // broken pipe.
    _logger().warning("[" + s_->name + "] send failed: broken pipe");
    return false;
  }
}

void ChildProcess::reset_backoff() { s_->backoff = 1; }

bool ChildProcess::is_alive() {
  auto p = s_->current();
  return p && !p->poll();
}

std::optional<int> ChildProcess::pid() {
  auto p = s_->current();
  if (!p) return std::nullopt;
  return static_cast<int>(p->pid());
}

const std::vector<std::string>& ChildProcess::exe_args() const { return s_->exe_args; }
const std::string& ChildProcess::name() const { return s_->name; }
int ChildProcess::max_backoff() const { return s_->max_backoff; }
bool ChildProcess::auto_restart() const { return s_->auto_restart.load(); }
void ChildProcess::set_auto_restart(bool on) { s_->auto_restart = on; }
int ChildProcess::backoff() const { return s_->backoff.load(); }
bool ChildProcess::stop_requested() const { return s_->stop_requested(); }

}  // namespace core::ipc
