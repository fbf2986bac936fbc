#pragma once
// Writing a new ZIP archive into an open file: members deflated from their bytes, or
// copied in their deflated form; ZIP64 records where sizes, offsets or the member
// count need them.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/threemf_embed/zip_io.hpp"

extern "C" {
#include <minizip/zip.h>
}

namespace core::threemf_embed::detail {

class ZipWriter {
 public:
  // Starts the archive at the beginning of `fd` (not owned). Every entry is dated
  // `now` in local time. `path` names the file in error messages.
  ZipWriter(int fd, const std::filesystem::path& path, std::time_t now);
  // Without close(): drops what is still pending (the file is going to be removed).
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A member deflated from the bytes passed to write(); `size` is the number of bytes
  // that will follow (it decides whether the member needs ZIP64 records).
  void begin(const std::string& name, std::uint64_t size, bool utf8_name);
  void write(const char* data, std::size_t n);
  void end();
  // A member whose deflate stream is copied through write() as it is; end_raw()
  // takes the uncompressed size and CRC-32 it stands for.
  void begin_raw(const std::string& name, std::uint64_t size, std::uint64_t comp_size, bool utf8_name);
  void end_raw(std::uint64_t size, std::uint32_t crc);
  // A deflated member from bytes at hand (large ones deflated on several threads).
  void add(const std::string& name, std::string_view data);
  // The number of threads add() deflates a large member with (deflate_threads() until
  // set). The bytes written are the same for every number.
  void set_deflate_threads(unsigned n) { threads_ = n; }

  // Writes the directory and every pending byte. Throws OsError.
  void close();

 private:
  void open_entry(const std::string& name, bool raw, bool zip64, bool utf8_name);
  void check(int rc) const;
  void add_zip64_end();

  std::filesystem::path path_;
  FdIo io_;
  zipFile zf_ = nullptr;
  zip_fileinfo info_{};
  bool in_entry_ = false;
  unsigned threads_;
  std::uint64_t entries_ = 0;
};

}  // namespace core::threemf_embed::detail
