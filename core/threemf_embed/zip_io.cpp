/*
 * Lets minizip write through a file descriptor that is already open. Each callback receives the
 * same FdIo as its stream, and seeks only move a position in memory. write_cb gathers consecutive
 * bytes in a buffer and passes them on with pwrite when the run breaks or the buffer is full. The
 * first errno stays in the state and makes later writes fail, unless discard is set.
 */
#include "core/threemf_embed/zip_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace core::threemf_embed::detail {

namespace {
// minizip calls these from C: nothing here may throw.

FdIo* io_of(voidpf stream) { return static_cast<FdIo*>(stream); }

voidpf open_cb(voidpf opaque, const void*, int) { return opaque; }

// Writes out what is still buffered; the descriptor stays open for its owner.
int close_cb(voidpf, voidpf stream) { return io_of(stream)->flush() ? 0 : -1; }

int error_cb(voidpf, voidpf stream) { return io_of(stream)->error; }

ZPOS64_T tell_cb(voidpf, voidpf stream) { return io_of(stream)->pos; }

long seek_cb(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  FdIo* io = io_of(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = io->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = io->size; break;
    default: return -1;
  }
  // Compared this way round so that the sum cannot wrap. A position past the end is accepted.
  if (offset > UINT64_MAX - base) return -1;
  io->pos = base + offset;
  return 0;
}

// One pread, retried on EINTR; -1 with io->error set on failure.
ssize_t pread_once(FdIo* io, char* buf, std::size_t n, std::uint64_t off) {
  if (off > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  for (;;) {
    ssize_t r = ::pread(io->fd, buf, n, static_cast<off_t>(off));
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (!io->error) io->error = errno;
    return -1;
  }
}

bool pwrite_all(FdIo* io, const char* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pwrite(io->fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (!io->error) io->error = errno;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

uLong write_cb(voidpf, voidpf stream, const void* buf, uLong n) {
  FdIo* io = io_of(stream);
  // Reports success without moving pos or size, so minizip carries on while nothing reaches the
  // file.
  if (io->discard) return n;
  if (io->error) return 0;
  const char* src = static_cast<const char*>(buf);
  // minizip goes back to complete each local header; while that header is still
  // collected here it is completed in place.
  const std::uint64_t out_end = io->out_off + io->out_len;
  // With out_off 1000, out_len 500 and pos 1014, a 12-byte write lands at index 14 of the buffer.
  // The file size is unchanged, as these bytes were already counted.
  if (io->out_len > 0 && io->pos >= io->out_off && io->pos < out_end && n <= out_end - io->pos) {
    std::memcpy(io->out.get() + (io->pos - io->out_off), src, n);
    io->pos += n;
    return n;
  }
  // Any other jump ends the run collected.
  if (io->out_len > 0 && io->pos != out_end && !io->flush()) return 0;
  if (io->out_len + n > io->out_cap && !io->flush()) return 0;
  // A write as large as the buffer bypasses it; the run before it has been flushed by now, so the
  // order holds.
  if (n >= io->out_cap) {
    if (!pwrite_all(io, src, n, io->pos)) return 0;
  } else {
    if (io->out_len == 0) io->out_off = io->pos;
    std::memcpy(io->out.get() + io->out_len, src, n);
    io->out_len += n;
  }
  io->pos += n;
  io->size = std::max(io->size, io->pos);
  return n;
}

uLong no_read_cb(voidpf, voidpf, void*, uLong) { return 0; }
}  // namespace

bool FdIo::flush() noexcept {
  if (discard || out_len == 0) {
    out_len = 0;
    return error == 0;
  }
  bool ok = pwrite_all(this, out.get(), out_len, out_off);
  // Emptied on failure too: the bytes are not tried again, and the recorded error reports the
  // loss.
  out_len = 0;
  return ok;
}

// Reads the file alone, so bytes still collected in out are not seen until a flush.
bool FdIo::read_at(char* p, std::size_t n, std::uint64_t off) noexcept {
  while (n > 0) {
    ssize_t r = pread_once(this, p, n, off);
    if (r == 0) ended_early = true;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

bool FdIo::write_at(const char* p, std::size_t n, std::uint64_t off) noexcept {
  bool ok = pwrite_all(this, p, n, off);
  size = std::max(size, off + n);
  return ok;
}

zlib_filefunc64_def writer_functions(FdIo* io) {
  zlib_filefunc64_def f{};
  f.zopen64_file = open_cb;
  f.zread_file = no_read_cb;
  f.zwrite_file = write_cb;
  f.ztell64_file = tell_cb;
  f.zseek64_file = seek_cb;
  f.zclose_file = close_cb;
  f.zerror_file = error_cb;
  f.opaque = io;
  return f;
}

}  // namespace core::threemf_embed::detail
