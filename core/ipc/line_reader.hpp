#pragma once
// Internal: reads a byte stream line by line from a descriptor, for listen() and the
// parent's reader threads.
#include <cstddef>
#include <optional>
#include <string>

namespace core::ipc::detail {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line with its "\n"; at the end of the stream the last piece without one.
  // nullopt at the end of the stream, and on a read error (treated alike). Blocks.
  std::optional<std::string> next();

 private:
  bool fill();
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread data in buf_
  std::size_t scan_ = 0;  // where the search for "\n" resumes
  bool eof_ = false;
};

}  // namespace core::ipc::detail
