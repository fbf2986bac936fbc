/*
 * Splits a descriptor's bytes into lines: next() searches the buffer and has fill() append another
 * chunk until a newline or the end of the stream turns up.
 */
#include "core/ipc/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

namespace core::ipc::detail {

bool LineReader::fill() {
  if (eof_) return false;
  // Compacts only once at least half the buffer is consumed, so short lines do not each shift the
  // bytes behind them.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;
    return false;
  }
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    std::size_t nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = scan_ = nl + 1;
      return line;
    }
    scan_ = buf_.size();
    if (!fill()) break;
  }
  if (pos_ >= buf_.size()) return std::nullopt;
  std::string last = buf_.substr(pos_);
  pos_ = scan_ = buf_.size();
  return last;
}

}  // namespace core::ipc::detail
