// The child program the IPC tests spawn. The first argument picks the behaviour:
//
//   driver [--config] [--log] [--log-dir DIR]...
//       a ParentConnection whose command handler performs the commands it receives
//       (send_*, print, fail, close, seq, threads, metrics, busy, log, sleep) and
//       reports each one on stderr as "handled <cmd> connected=<0|1>"
//   echo            writes {"evt": "ready"}, answers each command (env, exit, close_stdin)
//                   or echoes it; on shutdown writes {"evt": "bye"} and exits 0
//   linger          like echo, but its shutdown leaves a grandchild holding stdout 1.5 s
//   exit-once FILE  exits 3 when FILE is missing (creating it), else behaves like echo
//   emit OUT ERR CODE   writes OUT to stdout and ERR to stderr, exits with CODE
//   stubborn        starts a grandchild in its group, reports it, ignores shutdown
//   noread          writes {"evt": "ready"} and never reads its stdin
//   closeout SECS   closes stdout and stderr, sleeps SECS, exits 3
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/ipc/ipc.hpp"
#include "core/ipc/line_reader.hpp"
#include "core/ipc/metrics.hpp"
#include "core/util/errors.hpp"
#include "core/util/json.hpp"
#include "core/util/stdio.hpp"

using core::Json;

namespace {

// Acts out one behaviour chosen by the first argument, so that a test can watch start-up, traffic,
// shutdown and exit code from outside. Driver mode sends and receives through a ParentConnection,
// with Driver::handle called for each command. The simpler modes write straight to fd 1 through
// write_out and, where they read at all, use a LineReader on fd 0. Modes leave through finish with
// the exit code the test expects. The variable below is set in main before SIGPIPE is ignored and
// is reported by the env command.
bool g_sigpipe_was_default = false;

// _exit skips static destructors, exit handlers and the flushing of stdio buffers. A forked
// grandchild can therefore leave without repeating its parent's clean-up, and only bytes already
// passed to write reach the pipe.
[[noreturn]] void finish(int code) { ::_exit(code); }

// Continues after a partial write: if 4 of 10 bytes are taken, the next call starts at offset 4
// with 6 left. When write fails or returns 0 the rest is dropped silently, so a closed reader does
// not stop the child.
void write_out(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void emit_event(const Json& msg) { write_out(core::dumps_frame(msg) + "\n"); }

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Listing the folder opens a descriptor of its own, which is left out: with 0, 1 and 2 open and
// the listing on 3, the result is [0, 1, 2]. Sorting is needed because readdir promises no order.
// If the folder cannot be opened the array is empty.
Json open_fds() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  return Json(fds);
}

// ---- echo and its variants --------------------------------------------------------

int run_echo(bool linger) {
  emit_event({{"evt", "ready"}, {"pid", ::getpid()}});
  core::ipc::detail::LineReader in(0);
  while (auto line = in.next()) {
    Json msg;
    try {
      msg = core::parse_json(*line);
    } catch (const core::JsonDecodeError&) {
      continue;
    }
    // JSON that is not an object gets an empty command and falls through to the echo branch, so 42
    // comes back as {"evt": "echo", "msg": 42}. Only text that fails to parse is skipped without
    // an answer.
    std::string cmd = msg.is_object() ? msg.value("cmd", "") : "";
    if (cmd == "shutdown") {
      emit_event({{"evt", "bye"}});
      // The forked process inherits stdout and keeps the write end open, so the parent sees no end
      // of output until 1.5 s after this process has exited.
      if (linger && ::fork() == 0) {
        sleep_s(1.5);
        finish(0);
      }
      finish(0);
    } else if (cmd == "exit") {
      finish(msg.value("code", 0));
    } else if (cmd == "close_stdin") {
      ::close(0);
      // Sent after the close, so a parent that has read it knows this process no longer holds the
      // read end of stdin. The sleep keeps the process alive with stdout still open.
      emit_event({{"evt", "stdin_closed"}});
      sleep_s(30);
      finish(0);
    } else if (cmd == "env") {
      const char* v = std::getenv("QUILLMESH_IPC_CHILD");
      // An unset variable is reported as null and an empty one as "". If pgid equals pid, the
      // child leads a process group of its own.
      emit_event({{"evt", "env"},
                  {"value", v ? Json(v) : Json()},
                  {"pid", ::getpid()},
                  {"pgid", ::getpgid(0)},
                  {"fds", open_fds()},
                  {"sigpipe_default", g_sigpipe_was_default}});
    } else {
      emit_event({{"evt", "echo"}, {"msg", msg}});
    }
  }
  finish(0);
}

int run_stubborn() {
  // fork keeps the process group, so a signal to the group reaches this grandchild too, while one
  // sent only to the child does not.
  pid_t g = ::fork();
  if (g == 0) {
    sleep_s(60);
    finish(0);
  }
  emit_event({{"evt", "grandchild"}, {"pid", g}});
  core::ipc::detail::LineReader in(0);
  // Lines are read and thrown away, shutdown included. Even the end of stdin does not end the
  // process, which then sleeps another 60 s.
  while (in.next()) {
  }
  sleep_s(60);
  finish(0);
}

// ---- driver: the child side of the connection ----------------------------------------

struct Driver {
  // Not owned. run_driver sets it before listen, and handle and report dereference it without a
  // check.
  core::ipc::ParentConnection* conn = nullptr;

  void report(const std::string& what) {
    core::eprint("handled " + what + " connected=" + (conn->connected() ? "1" : "0"));
  }

  static Json extra_of(const Json& msg, const char* key) { return msg.contains(key) ? msg[key] : Json::object(); }

  // A command that throws leaves before report, so it has no "handled" line; the exception goes up
  // to the connection. An unknown command does nothing but is still reported.
  void handle(const Json& msg) {
    std::string cmd = msg.value("cmd", "");
    if (cmd == "send") {
      conn->send(msg["msg"]);
    } else if (cmd == "send_ready") {
      conn->send_ready(extra_of(msg, "extra"));
    } else if (cmd == "send_progress") {
      conn->send_progress(extra_of(msg, "fields"));
    } else if (cmd == "send_log") {
      // Without a level in the command the shorter call is made, so that the default of send_log
      // itself is what gets tested. The same goes for fatal in send_error below.
      if (msg.contains("level"))
        conn->send_log(msg["channel"], msg["msg_text"], msg["level"].get<std::string>());
      else
        conn->send_log(msg["channel"], msg["msg_text"]);
    } else if (cmd == "send_error") {
      if (msg.contains("fatal"))
        conn->send_error(msg["msg_text"], msg["fatal"].get<bool>());
      else
        conn->send_error(msg["msg_text"]);
    } else if (cmd == "send_status") {
      conn->send_status(msg["state"], extra_of(msg, "extra"));
    } else if (cmd == "send_bytes") {
      // A text with bytes that are not UTF-8: "\xff" in the command stands for 0xFF.
      std::string text = msg["text"];
      for (std::size_t i; (i = text.find("\\xff")) != std::string::npos;) text.replace(i, 4, "\xff");
      conn->send_status(text);
    } else if (cmd == "print") {
      std::string text = msg["text"].get<std::string>();
      // The same text takes two routes, the console object and the bare descriptor, because each
      // can be redirected independently of the other.
      core::console_write(text + " (console)\n");
      write_out(text + " (fd 1)\n");
    } else if (cmd == "fail") {
      throw core::ValueError(msg["text"].get<std::string>());
    } else if (cmd == "close") {
      conn->close();
    } else if (cmd == "seq") {
      // Runs the steps inside a single handler call, so steps after a close still happen. Each
      // step reports itself, then seq does.
      for (const auto& step : msg["steps"]) handle(step);
    } else if (cmd == "threads") {
      send_from_threads(msg["threads"], msg["count"], msg["pad"]);
    } else if (cmd == "metrics") {
      core::ipc::start_metrics_thread(*conn, msg["interval"].get<double>());
    } else if (cmd == "busy") {
      burn_cpu(msg["cpu_seconds"].get<double>());
    } else if (cmd == "log") {
      auto level = static_cast<core::logging::Level>(msg["level"].get<int>());
      core::logging::get_logger(msg["logger"].get<std::string>()).log(level, msg["text"].get<std::string>());
    } else if (cmd == "sleep") {
      sleep_s(msg["seconds"].get<double>());
    }
    report(cmd);
  }

  // All threads share one connection. Thread and seq number identify each message, so a lost or
  // reordered one shows, and pad lengthens the lines: 4 threads with count 100 send 400 lines. The
  // join ensures that all are sent before the command is reported.
  void send_from_threads(int threads, int count, int pad) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([this, t, count, pad] {
        for (int i = 0; i < count; ++i)
          conn->send({{"evt", "t"}, {"thread", t}, {"seq", i}, {"pad", std::string(static_cast<std::size_t>(pad), 'x')}});
      });
    }
    for (auto& th : ts) th.join();
  }

  void burn_cpu(double cpu_seconds) {
    // This first reading is discarded; only the one taken after the load is sent.
    core::ipc::_get_process_metrics();
    auto cpu_now = [] {
      // Processor time, not wall time, so on a crowded machine the loop runs longer but does the
      // same work. 2 s and 500000000 ns give 2.5.
      timespec ts;
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    double start = cpu_now();
    // volatile forces each addition to be carried out; otherwise the compiler could remove the
    // loop.
    volatile unsigned long sink = 0;
    while (cpu_now() - start < cpu_seconds)
      for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned long>(i);
    auto [ram, cpu] = core::ipc::_get_process_metrics();
    conn->send({{"evt", "measured"}, {"ram_mb", ram}, {"cpu_pct", cpu}});
  }
};

int run_driver(const std::vector<std::string>& args) {
  bool with_config = false;
  // Logging is set up while the flags are read, so giving --log-dir twice sets it up twice.
  // --config is only noted and takes effect after the loop, wherever it stands among the flags.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") with_config = true;
    else if (args[i] == "--log") core::ipc::setup_child_logging("driver");
    else if (args[i] == "--log-dir" && i + 1 < args.size()) core::ipc::setup_child_logging("driver", args[++i]);
  }
  if (with_config) core::config::initialize();
  // Static, so the handler can use driver without capturing it, and both objects last until the
  // process exits.
  static Driver driver;
  static core::ipc::ParentConnection conn([](const Json& msg) { driver.handle(msg); });
  driver.conn = &conn;
  core::eprint("pid=" + std::to_string(::getpid()));
  conn.listen();
  core::eprint(std::string("listen returned connected=") + (conn.connected() ? "1" : "0"));
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Passing no new action only reads the current one. This has to come before SIGPIPE is ignored,
  // or the inherited setting would be lost.
  struct sigaction old {};
  ::sigaction(SIGPIPE, nullptr, &old);
  g_sigpipe_was_default = old.sa_handler == SIG_DFL;
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  std::string mode = args[0];
  args.erase(args.begin());
  try {
    if (mode == "driver") return run_driver(args);
    if (mode == "echo") return run_echo(false);
    if (mode == "linger") return run_echo(true);
    if (mode == "exit-once" && !args.empty()) {
      struct stat st;
      // The file is the memory between two starts: the first run creates it and exits 3, the next
      // one finds it and behaves normally, as a restarted child would.
      if (::stat(args[0].c_str(), &st) != 0) {
        FILE* f = std::fopen(args[0].c_str(), "w");
        if (f) std::fclose(f);
        finish(3);
      }
      return run_echo(false);
    }
    if (mode == "emit" && args.size() == 3) {
      write_out(args[0]);
      core::write_stderr(args[1]);
      finish(std::atoi(args[2].c_str()));
    }
    if (mode == "stubborn") return run_stubborn();
    if (mode == "noread") {
      emit_event({{"evt", "ready"}, {"pid", ::getpid()}});
      sleep_s(60);
      finish(0);
    }
    if (mode == "closeout" && !args.empty()) {
      ::close(1);
      ::close(2);
      // Both outputs are closed while the process lives on, so the parent meets the end of output
      // well before there is an exit status.
      sleep_s(std::atof(args[0].c_str()));
      finish(3);
    }
  } catch (const std::exception& e) {
    // An exception that escapes a mode, such as a log folder that cannot be created, ends as one
    // description on stderr and status 1. Status 2 means an unknown mode or missing arguments.
    core::eprint(core::describe_exception(e));
    finish(1);
  }
  return 2;
}
