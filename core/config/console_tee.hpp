#pragma once
// The console tee that stands in for standard output once the configuration module
// has started: text goes to the wrapped stream as before, a write the stream cannot
// take is retried with non-ASCII characters as "?", and every non-blank write is also
// offered to the server log through the outside scanner's _push_log where it exists.
#include <memory>
#include <string_view>

#include "core/util/stdio.hpp"

namespace core::config::detail {

class TeeBuffer;

class TeeStdout : public TextStream, public std::enable_shared_from_this<TeeStdout> {
 public:
  explicit TeeStdout(std::shared_ptr<TextStream> orig) : _orig(std::move(orig)) {}

  // Encoding and I/O errors of the wrapped stream are absorbed (one retry in the "?"
  // form); a closed stream's error and a failing log hook reach the caller.
  void write(std::string_view text) override;
  // Flushes the wrapped stream; its failure (a broken pipe) reaches the caller.
  void flush() override;
  // The wrapped stream's descriptor; OsError "no fileno" without one.
  int fileno() override;
  bool isatty() override { return false; }
  std::string encoding() override { return "utf-8"; }
  // A new byte-level view at every call.
  std::shared_ptr<TeeBuffer> buffer();
  const std::shared_ptr<TextStream>& wrapped() const { return _orig; }

 private:
  std::shared_ptr<TextStream> _orig;
};

// Byte-level view of a tee: bytes are decoded as UTF-8 with U+FFFD for invalid
// sequences and written as text through the tee.
class TeeBuffer {
 public:
  explicit TeeBuffer(std::shared_ptr<TeeStdout> text_stream) : _ts(std::move(text_stream)) {}
  // Returns the number of bytes passed.
  std::size_t write(std::string_view data);
  void flush() { _ts->flush(); }

 private:
  std::shared_ptr<TeeStdout> _ts;
};

}  // namespace core::config::detail
