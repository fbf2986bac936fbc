#pragma once
// A file descriptor behind minizip's table of file functions, for writing. minizip
// reports a failed write only as "error"; the state here keeps the errno.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/util/errors.hpp"

extern "C" {
#include <minizip/ioapi.h>
}

namespace core::threemf_embed::detail {

struct FdIo {
  int fd = -1;
  std::uint64_t size = 0;  // bytes written so far (the file's end)
  std::uint64_t pos = 0;   // minizip's file position
  int error = 0;           // errno of the first failed system call
  bool ended_early = false;  // a read_at ran past the end of the file

  // Consecutive bytes collected before one pwrite.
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

// The function table for writing an archive through `io` (fd and out set).
zlib_filefunc64_def writer_functions(FdIo* io);

}  // namespace core::threemf_embed::detail
