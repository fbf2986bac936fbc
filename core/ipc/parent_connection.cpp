#include <fcntl.h>
#include <unistd.h>

#include "core/ipc/ipc.hpp"
#include "core/ipc/line_reader.hpp"
#include "core/util/errors.hpp"
#include "core/util/pytext.hpp"
#include "core/util/utf8.hpp"

namespace core::ipc {

namespace {
// The private duplicate of fd 1 that the start-up stream writes to once a connection
// has reserved standard output; made once per process.
struct ConsoleState {
  std::mutex mu;
  int protocol_fd = -1;
};

ConsoleState& console() {
  static ConsoleState& s = *new ConsoleState;
  return s;
}

// The start-up stream keeps writing to the parent's pipe through a descriptor of its
// own, while fd 1 itself becomes stderr, so that a stray write(1, ...) from anywhere
// (C code, a library) cannot corrupt the protocol.
void reserve_fd1() {
  auto orig = original_stdout_stream();
  if (!orig) return;
  ConsoleState& c = console();
  std::lock_guard<std::mutex> lk(c.mu);
  if (c.protocol_fd < 0) {
    int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;
    orig->set_fd(fd);
    c.protocol_fd = fd;
  }
  ::dup2(2, 1);
}

void restore_fd1() {
  ConsoleState& c = console();
  std::lock_guard<std::mutex> lk(c.mu);
  if (c.protocol_fd >= 0) ::dup2(c.protocol_fd, 1);
}

// Extra fields go after the fixed ones; one named like a fixed key replaces its value
// where it stands (ordered_json keeps an assigned key's position).
void merge_fields(Json& msg, const Json& extra) {
  if (extra.is_null()) return;
  if (!extra.is_object()) throw TypeError("extra fields must be a JSON object");
  for (const auto& [key, value] : extra.items()) msg[key] = value;
}

Json event(const char* evt) {
  Json msg = Json::object();
  msg["evt"] = evt;
  return msg;
}
}  // namespace

ParentConnection::ParentConnection(CommandHandler handler) : on_command(std::move(handler)) {
  _real_stdout = stdout_object();
  reserve_fd1();
  set_stdout_object(stderr_object());
}

void ParentConnection::send(const Json& msg) {
  std::lock_guard<std::mutex> lk(_stdout_lock);
  std::string line = dumps_frame(msg);
  line.push_back('\n');
  if (!_real_stdout) throw ValueError("no standard output to write protocol lines to");
  try {
    _real_stdout->write(line);
    _real_stdout->flush();
  } catch (const OsError&) {
    _running = false;
  }
}

void ParentConnection::send_ready(const Json& extra) {
  Json msg = event("ready");
  msg["pid"] = static_cast<long long>(::getpid());
  merge_fields(msg, extra);
  send(msg);
}

void ParentConnection::send_progress(const Json& fields) {
  Json msg = event("progress");
  merge_fields(msg, fields);
  send(msg);
}

void ParentConnection::send_log(const std::string& channel, const std::string& msg_text, const std::string& level) {
  Json msg = event("log");
  msg["channel"] = channel;
  msg["level"] = level;
  msg["msg"] = msg_text;
  send(msg);
}

void ParentConnection::send_error(const std::string& msg_text, bool fatal) {
  Json msg = event("error");
  msg["msg"] = msg_text;
  msg["fatal"] = fatal;
  send(msg);
}

void ParentConnection::send_status(const std::string& state, const Json& extra) {
  if (extra.is_object() && extra.contains("state"))
    throw TypeError("send_status() got multiple values for argument 'state'");
  Json msg = event("status");
  msg["state"] = state;
  merge_fields(msg, extra);
  send(msg);
}

void ParentConnection::listen() {
  detail::LineReader reader(0);
  while (auto raw = reader.next()) {
    // Tested only once a line has arrived: a connection ended elsewhere stops here.
    if (!_running) break;
    std::string text = utf8::is_valid(*raw) ? std::move(*raw) : utf8::decode_replace(*raw);
    std::string_view stripped = py_strip(text);
    if (stripped.empty()) continue;
    Json msg;
    try {
      msg = parse_json(stripped);
    } catch (const JsonDecodeError&) {
      continue;
    }
    if (!msg.is_object()) continue;
    auto cmd = msg.find("cmd");
    if (cmd != msg.end() && cmd->is_string() && cmd->get_ref<const std::string&>() == "shutdown") {
      _running = false;
      if (on_command) {
        try {
          on_command(msg);
        } catch (const OsError&) {
        }
      }
      return;
    }
    if (!on_command) continue;
    try {
      on_command(msg);
    } catch (const std::exception& e) {
      _logger().exception("on_command callback error", e);
    } catch (...) {
      _logger().exception("on_command callback error");
    }
  }
  _running = false;
}

void ParentConnection::close() {
  _running = false;
  restore_fd1();
  set_stdout_object(_real_stdout);
}

}  // namespace core::ipc
