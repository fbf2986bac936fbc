/*
 * Carries text to file descriptors and holds the process-wide output objects. Console text goes
 * from console_write to the current stream, waits in FdTextStream's buffer, and reaches
 * write_all_fd at a flush or once the buffer is large enough; stderr text goes there directly. One
 * mutex guards the choice of stdout object and each FdTextStream has its own for its buffer and
 * state.
 */
#include "core/util/stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/errors.hpp"
#include "core/util/utf8.hpp"

namespace core {

void write_all_fd(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted call has written nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    // A pipe may take only part of the text: if 4 of 10 bytes go out, the next call starts at byte
    // 4 with 6 left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

namespace {
// Standard error as a text stream: every write goes straight to fd 2.
class StderrStream : public TextStream {
 public:
  void write(std::string_view text) override { write_all_fd(2, text); }
  void flush() override {}
  int fileno() override { return 2; }
  bool isatty() override { return ::isatty(2) == 1; }
  std::string encoding() override { return "utf-8"; }
};

struct StdioState {
  std::mutex mu;
  std::shared_ptr<FdTextStream> original;
  std::shared_ptr<TextStream> current;
  std::shared_ptr<TextStream> err = std::make_shared<StderrStream>();
  StdioState() {
    // F_GETFD fails on a descriptor that is not open; both stdout pointers then stay null.
    if (::fcntl(1, F_GETFD) != -1) {
      original = std::make_shared<FdTextStream>(1);
      current = original;
    }
  }
};

StdioState& state() {
  // Built on first use and never destroyed, so detached threads can still use the streams during
  // process exit. Pending text therefore needs an explicit flush().
  static StdioState& s = *new StdioState;
  return s;
}
}  // namespace

void write_stderr(std::string_view text) { write_all_fd(2, text); }

void eprint(std::string_view line) {
  // Joining the line and its end first lets both go out in one write(2), so other threads' output
  // does not normally fall between them.
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  write_all_fd(2, buf);
}

FdTextStream::FdTextStream(int fd) : fd_(fd) {}

void FdTextStream::write(std::string_view text) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) throw ValueError("I/O operation on closed file.");
  // Each call is checked on its own, so a multi-byte character split over two calls is refused.
  // The check precedes the append, leaving earlier pending text untouched.
  if (!utf8::is_valid(text)) {
    std::size_t pos = utf8::first_invalid(text);
    throw UnicodeEncodeError("'utf-8' codec can't encode character in position " + std::to_string(pos) +
                             ": surrogates not allowed");
  }
  pending_.append(text);
  // Like a block-buffered stream: large amounts are handed on without a flush.
  if (pending_.size() >= 8192) write_out_locked();
}

// The caller must hold mu_, which stays locked during the write; a blocked descriptor thus holds
// up the stream's other users.
void FdTextStream::write_out_locked() {
  std::string data;
  data.swap(pending_);
  // The text is gone either way: a failed write may have delivered part of it.
  write_all_fd(fd_, data);
}

void FdTextStream::flush() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) throw ValueError("I/O operation on closed file.");
  if (!pending_.empty()) write_out_locked();
}

int FdTextStream::fileno() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) throw ValueError("I/O operation on closed file");
  return fd_;
}

bool FdTextStream::isatty() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) throw ValueError("I/O operation on closed file");
  return ::isatty(fd_) == 1;
}

// The old descriptor is neither flushed nor closed; flush first if pending text belongs there.
void FdTextStream::set_fd(int fd) {
  std::lock_guard<std::mutex> lk(mu_);
  fd_ = fd;
}

// Discards pending text and leaves the descriptor open. Later writes, flushes and queries throw
// ValueError.
void FdTextStream::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  pending_.clear();
}

std::shared_ptr<TextStream> stdout_object() {
  auto& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.current;
}

void set_stdout_object(std::shared_ptr<TextStream> stream) {
  auto& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.current = std::move(stream);
}

std::shared_ptr<FdTextStream> original_stdout_stream() {
  auto& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.original;
}

// Needs no lock because err is set at construction and not reassigned.
std::shared_ptr<TextStream> stderr_object() { return state().err; }

void console_write(std::string_view text) {
  // The returned shared_ptr keeps the stream alive if another thread replaces it, and the state
  // lock is already released when write() runs.
  auto out = stdout_object();
  if (out) out->write(text);
}

}  // namespace core
