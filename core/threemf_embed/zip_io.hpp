#pragma once
// A file descriptor behind minizip's table of file functions. minizip reports a failed
// read or write only as "error"; the state here keeps what actually happened, so that
// a file-system error (with its errno) can be told from bytes that end too early.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/util/errors.hpp"

extern "C" {
#include <minizip/ioapi.h>
}

namespace core::threemf_embed::detail {

// The archive's reader rejects it: not a ZIP archive, a damaged directory or member
// header, data that fails its CRC-32 or size check. A handled failure.
class BadZipFile : public core::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "BadZipFile"; }
};

struct FdIo {
  int fd = -1;
  std::uint64_t size = 0;  // reading: the file's size when it was opened
  std::uint64_t pos = 0;   // minizip's file position
  int error = 0;           // errno of the first failed system call
  bool ended_early = false;  // a read asked for bytes past the end of the file

  // Reading: one block of the file, so that minizip's many small reads of headers do
  // not each cost a system call.
  std::unique_ptr<char[]> cache;
  std::size_t cache_cap = 0;
  std::uint64_t cache_off = 0;
  std::size_t cache_len = 0;

  // Writing: consecutive bytes collected before one pwrite.
  std::unique_ptr<char[]> out;
  std::size_t out_cap = 0;
  std::uint64_t out_off = 0;
  std::size_t out_len = 0;
  bool discard = false;  // a failed rewrite: later writes are dropped

  // Writes the collected bytes; records the errno on failure (returns false).
  bool flush() noexcept;
  // Positional reads and writes beside minizip (the file position stays); false with
  // the errno recorded, or a read that ends early.
  bool read_at(char* p, std::size_t n, std::uint64_t off) noexcept;
  bool write_at(const char* p, std::size_t n, std::uint64_t off) noexcept;
};

// The function table for reading an archive through `io` (fd, size and cache set).
zlib_filefunc64_def reader_functions(FdIo* io);
// The function table for writing an archive through `io` (fd and out set).
zlib_filefunc64_def writer_functions(FdIo* io);

}  // namespace core::threemf_embed::detail
