#pragma once
// The process's standard streams. Standard error is written a whole line per write(2),
// as UTF-8 bytes whatever the locale. Standard output is modelled as a replaceable
// process-wide text-stream object, so that a tee can wrap it and a child's IPC
// connection can keep it for protocol lines while console output goes to stderr.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace core {

// Writes all of `text` to fd, retrying partial writes and EINTR. Throws OsError.
void write_all_fd(int fd, std::string_view text);

// Writes all of `text` to fd 2 with as few write(2) calls as the kernel allows (one for
// a line). Throws OsError on failure.
void write_stderr(std::string_view text);
// write_stderr(line + "\n").
void eprint(std::string_view line);

// A text stream, as a process's standard output is one.
class TextStream {
 public:
  virtual ~TextStream() = default;
  // Throws OsError for an I/O error, UnicodeEncodeError for text the stream cannot
  // encode, ValueError when the stream is closed.
  virtual void write(std::string_view text) = 0;
  virtual void flush() = 0;
  virtual int fileno() = 0;
  virtual bool isatty() = 0;
  virtual std::string encoding() = 0;
};

// A buffered strict-UTF-8 text stream over a file descriptor, like a standard stream
// on a pipe: write() collects text, flush() hands it to the descriptor, so a broken
// pipe surfaces at the flush. Text that is not valid UTF-8 is refused with
// UnicodeEncodeError before anything is buffered. Thread-safe.
class FdTextStream : public TextStream {
 public:
  explicit FdTextStream(int fd);
  void write(std::string_view text) override;
  void flush() override;
  int fileno() override;
  bool isatty() override;
  std::string encoding() override { return "utf-8"; }
  // Moves the stream to another descriptor (pending text goes to the new one).
  void set_fd(int fd);
  void close();

 private:
  void write_out_locked();
  std::mutex mu_;
  int fd_;
  bool closed_ = false;
  std::string pending_;
};

// The process's standard output object: initially an FdTextStream on fd 1 (null when
// fd 1 was not open at start-up). Replacing it changes where console output goes.
std::shared_ptr<TextStream> stdout_object();
void set_stdout_object(std::shared_ptr<TextStream> s);
// The FdTextStream that wrote to fd 1 at start-up (null when fd 1 was not open).
std::shared_ptr<FdTextStream> original_stdout_stream();
// An unbuffered-at-line-end text stream on fd 2.
std::shared_ptr<TextStream> stderr_object();

// Writes text to the current standard output object; does nothing without one.
void console_write(std::string_view text);

}  // namespace core
