#pragma once
// Reading a ZIP archive: the whole directory in its order (ZIP64 records included),
// members by name (the last entry of a name held twice), and member data checked
// against CRC-32 and size.
//
// The directory and member headers are read here rather than through minizip: its
// reader leaves the ZIP64 sizes and offsets of directory records unapplied on 64-bit
// Linux (it compares them with (unsigned long)-1), so members over 4 GB, and members
// stored beyond 4 GB, cannot be read through it. Inflating is zlib's.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/errors.hpp"

namespace core::threemf_embed::detail {

// The archive's reader rejects it: not a ZIP archive, a damaged directory or member
// header, data that fails its CRC-32 or size check. A handled failure.
class BadZipFile : public core::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "BadZipFile"; }
};

struct Entry {
  std::string name;      // up to the first NUL byte, as every ZIP tool lists it
  std::string raw_name;  // the stored bytes, kept only when they hold a NUL
  std::uint64_t header_offset = 0;  // of the local header, in the file
  std::uint64_t size = 0;           // uncompressed
  std::uint64_t comp_size = 0;      // as stored
  std::uint32_t crc = 0;
  // Where the member's stored data must end: the next local header in the file (of
  // another offset) or the central directory. Data reaching past it overlaps.
  std::uint64_t data_limit = 0;
  int method = 0;
  unsigned flag = 0;  // general purpose bits: 0 encrypted, 11 UTF-8 name

  const std::string& stored_name() const { return raw_name.empty() ? name : raw_name; }
  bool utf8_name() const { return (flag & 0x800u) != 0; }
};

// Receives a member's bytes piece by piece.
class ChunkSink {
 public:
  virtual void put(const char* data, std::size_t n) = 0;

 protected:
  ~ChunkSink() = default;
};

class ZipReader {
 public:
  enum class Lock {
    none,
    // An exclusive advisory lock (flock) on the archive file, held until the reader is
    // destroyed: rewrites of one archive, by threads or by processes, take turns.
    exclusive,
  };

  // Opens the archive and reads its directory. Throws OsError for a file-system
  // error (a directory is EISDIR), BadZipFile for anything that is not an intact ZIP
  // directory (also a FIFO or device, which is never read) and for members whose
  // stated sizes make them overlap another member's header or data or the directory.
  // Entries that name one local header exactly are not an overlap.
  //
  // With Lock::exclusive, blocks until the lock on the file is granted. When the path
  // names another file by then (a rewrite renamed its new archive over the old one),
  // that file is opened and locked instead. Where the file system refuses advisory
  // locks, the archive is read without one.
  explicit ZipReader(const std::filesystem::path& path, Lock lock = Lock::none);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<std::string> namelist() const;
  // The last entry of that name, or null.
  const Entry* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Permission bits of the archive file.
  mode_t mode() const { return mode_; }

  // The member's content whole. Throws BadZipFile (bad local header, data that
  // overlaps, CRC-32 or size mismatch), DecompressError, OsError.
  std::string read(const Entry& e);
  // Streams the member: `raw` gets the bytes as stored, `plain` the decompressed ones
  // (either may be null). The checks of read() apply; they end with a throw after the
  // last piece, so whatever received the pieces must be discarded then.
  void stream(const Entry& e, ChunkSink* raw, ChunkSink* plain);

 private:
  // Reads n bytes at off; false when the file ends first. Throws OsError.
  bool read_at(char* p, std::size_t n, std::uint64_t off) const;
  bool lock_current_file(struct stat& st) const;
  void read_directory();
  void set_data_limits(std::uint64_t cd_start);
  std::uint64_t data_start(const Entry& e) const;

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  mode_t mode_ = 0;
  std::vector<Entry> entries_;
  mutable std::unordered_map<std::string_view, std::size_t> last_;
  std::unique_ptr<char[]> in_, out_;  // member data as stored and as decompressed
};

}  // namespace core::threemf_embed::detail
