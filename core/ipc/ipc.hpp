#pragma once
// The JSON-Lines channel between the Supervisor and its children.
//
// Frame (both directions): one JSON object per line, written by core::dumps_frame
// (", " and ": " separators, keys in insertion order, non-ASCII raw, floats in their
// shortest form), UTF-8, one "\n", flushed per line. Commands carry `cmd`, events `evt`
// as their first key. A reader strips each line, skips blank ones and parses the rest.
//
// Child side: ParentConnection. Parent side: ChildProcess. Every log record of this
// module goes through the logger "ipc" (_logger()). Programs using either side must
// ignore SIGPIPE, so that a write into a closed pipe fails as an I/O error.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/logging.hpp"
#include "core/util/json.hpp"
#include "core/util/stdio.hpp"

namespace core::ipc {

#ifdef _WIN32
inline constexpr bool _IS_WINDOWS = true;
#else
inline constexpr bool _IS_WINDOWS = false;
#endif
// Creation flags for spawning a child; none in this build.
inline constexpr int _SUBPROCESS_FLAGS = 0;

// The logger "ipc". It has no handlers of its own: its records reach the root's.
logging::Logger& _logger();

// True exactly when QUILLMESH_IPC_CHILD is set to the text "1".
bool is_ipc_child();

// Gives the root logger, at level INFO, a file handler for "<name>.log" in log_dir
// (appending; "%(asctime)s [%(name)s] %(levelname)s: %(message)s", dates as
// "%Y-%m-%d %H:%M:%S") and then a stderr handler ("[%(name)s] %(message)s"). Without
// log_dir the folder is "data" beside the running executable (symbolic links resolved),
// whatever QUILLMESH_DATA_DIR says; an empty log_dir is the working directory. Missing
// folders are created. Throws OsError when the folder or the file fails; no handler is
// added then. A second call adds a second pair of handlers. Call it once, first, on the
// main thread.
void setup_child_logging(const std::string& name, const std::optional<std::filesystem::path>& log_dir = std::nullopt);

// The child's end of the channel: events out on the process's protocol stream,
// commands in from standard input. A process has one; it is never copied or moved.
class ParentConnection {
 public:
  using CommandHandler = std::function<void(const Json& msg)>;

  // Keeps the current standard-output object as the protocol stream (the console tee
  // when the configuration module was initialised first). The start-up stream is moved
  // to a private close-on-exec duplicate of fd 1, fd 1 is pointed at stderr, and the
  // standard-output object becomes stderr: stray output from anywhere reaches stderr.
  explicit ParentConnection(CommandHandler on_command = nullptr);
  ParentConnection(const ParentConnection&) = delete;
  ParentConnection& operator=(const ParentConnection&) = delete;

  // Writes msg as one frame line and flushes it, under the stdout lock (thread-safe;
  // lines never interleave). An OsError of the write or the flush ends the connection
  // (connected() false) and is not raised; the next send tries again all the same.
  // Other errors (UnicodeEncodeError for text that is not UTF-8 on a plain stream,
  // ValueError for a closed stream) reach the caller and leave connected() as it was.
  void send(const Json& msg);
  // {"evt": "ready", "pid": <getpid()>, ...extra}. Extra fields named like a fixed key
  // replace its value in place; others are appended in order. extra must be an object.
  void send_ready(const Json& extra = Json::object());
  // {"evt": "progress", ...fields}.
  void send_progress(const Json& fields = Json::object());
  // {"evt": "log", "channel": channel, "level": level, "msg": msg_text}.
  void send_log(const std::string& channel, const std::string& msg_text, const std::string& level = "info");
  // {"evt": "error", "msg": msg_text, "fatal": fatal}.
  void send_error(const std::string& msg_text, bool fatal = false);
  // {"evt": "status", "state": state, ...extra}. Throws TypeError when extra has "state".
  void send_status(const std::string& state, const Json& extra = Json::object());

  // Blocks on the calling thread reading standard input line by line until the
  // connection ends. Before each line it stops if connected() is false. Blank lines,
  // text that is not JSON and JSON that is not an object are skipped silently.
  // {"cmd": "shutdown"} ends the connection, goes to the handler (unguarded: an
  // OsError from it ends listen, any other error reaches the caller), and listen
  // returns. Every other object goes to the handler; a failure there is logged as
  // "on_command callback error" with its details and reading goes on. End of input
  // or a read error ends the connection and listen returns.
  void listen();

  // True from construction until the connection ends; never true again. Lock-free.
  bool connected() const noexcept { return _running.load(); }

  // Ends the connection and points console output (the standard-output object and
  // fd 1) back at the protocol stream. Flushes and closes nothing.
  void close();

  // Called by listen() with each message; not changed while listen() runs.
  CommandHandler on_command;

 private:
  std::mutex _stdout_lock;
  std::atomic<bool> _running{true};
  std::shared_ptr<TextStream> _real_stdout;
};

// A parent's handle on one child process: spawn with pipes as the leader of a new
// process group, read its events and stderr on two detached threads, restart it after
// an unexpected end with exponential back-off, stop it gracefully or by force.
//
// Thread-safe. The destructor stops a running child (as stop() does), cancels a pending
// automatic restart and waits for a running callback; no callback runs after it. The
// reader threads themselves end with the child's output.
class ChildProcess {
 public:
  // Called on the reader thread with each JSON value the child writes (any kind).
  using MessageCallback = std::function<void(const std::string& name, const Json& value)>;
  // Called on the reader thread when the child's output ends without a stop; the exit
  // code (-N for signal N), or nullopt when the child had not ended within a second.
  using CrashCallback = std::function<void(const std::string& name, std::optional<int> exit_code)>;

  ChildProcess(std::vector<std::string> exe_args, std::string name, MessageCallback on_message = nullptr,
               CrashCallback on_crash = nullptr, bool restart = true, int max_backoff = 30);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Spawns the child unless the current one still runs (then nothing happens). Clears
  // the stop request; keeps auto_restart and the back-off. A program that cannot be
  // started throws OsError ("[Errno 2] No such file or directory: 'prog'").
  void start();
  // Asks the child to shut down ({"cmd": "shutdown"} on its stdin), waits up to
  // `timeout` seconds (the write included), then kills its process group and waits up
  // to 3 seconds more. Sets the stop request and clears auto_restart first. Blocks;
  // holds the object's lock throughout.
  void stop(double timeout = 5);
  // stop(), then spawns anew with the earlier auto_restart and the back-off at 1.
  void restart();
  // Writes msg as one frame line to the child's stdin. False (with a warning) when no
  // child runs, when the pipe is broken, or when the child has not taken the line
  // within 5 seconds. Throws UnicodeEncodeError for text that is not valid UTF-8.
  bool send(const Json& msg);
  // Sets the back-off of the next automatic restart to 1 second.
  void reset_backoff();

  // True while the most recently spawned child has not ended (collects its status).
  bool is_alive();
  // Process id of the most recently spawned child, also after it ended.
  std::optional<int> pid();

  const std::vector<std::string>& exe_args() const;
  const std::string& name() const;
  int max_backoff() const;
  bool auto_restart() const;
  void set_auto_restart(bool on);
  // Seconds the next automatic restart will wait.
  int backoff() const;
  // Whether a stop has been asked for since the last start or restart.
  bool stop_requested() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace core::ipc
