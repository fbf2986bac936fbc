/*
 * Streams a ZIP archive through minizip, whose file access goes through io_. An entry is opened by
 * begin, filled by write and finished by end, or takes begin_raw and end_raw when its data is
 * already deflated; add does the deflating itself and then goes the raw way. check turns minizip's
 * codes into exceptions, preferring an errno held in io_. close comes last: it writes the
 * directory and, from 65535 entries on, may rewrite the archive's end.
 */
#include "core/threemf_embed/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>

#include "core/threemf_embed/parallel_deflate.hpp"
#include "core/threemf_embed/threemf_embed.hpp"

namespace core::threemf_embed::detail {

namespace {
constexpr std::size_t kOutBuffer = 1u << 20;
constexpr std::size_t kPiece = 16u << 20;  // minizip takes lengths as unsigned int
constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFu;

// Whether deflating `size` bytes may reach the 32-bit limit (deflate's worst case
// adds a few bytes per 16 KB block).
bool deflated_may_need_zip64(std::uint64_t size) {
  // Follows the shape of zlib's compressBound with a larger constant. A size of 4294000000 is
  // below the limit, but its first shift alone adds 1048339 and carries the bound past 4294967295,
  // so the entry gets ZIP64.
  std::uint64_t bound = size + (size >> 12) + (size >> 14) + (size >> 25) + 64;
  return bound >= kZip32Limit;
}

tm_zip zip_time(std::time_t now) {
  struct tm lt {};
  localtime_r(&now, &lt);
  tm_zip t{};
  // MS-DOS dates span 1980 to 2107. Outside them the whole date becomes 1 January at midnight of
  // the nearer end, so 1975 gives 1980-01-01 rather than a 1980 date with a leftover month and
  // day.
  int year = std::clamp(lt.tm_year + 1900, 1980, 2107);
  bool clamped = year != lt.tm_year + 1900;
  t.tm_year = static_cast<uInt>(year);
  t.tm_mon = clamped ? 0 : static_cast<uInt>(lt.tm_mon);
  t.tm_mday = clamped ? 1 : static_cast<uInt>(lt.tm_mday);
  t.tm_hour = clamped ? 0 : static_cast<uInt>(lt.tm_hour);
  t.tm_min = clamped ? 0 : static_cast<uInt>(lt.tm_min);
  t.tm_sec = clamped ? 0 : static_cast<uInt>(lt.tm_sec);
  return t;
}
}  // namespace

ZipWriter::ZipWriter(int fd, const std::filesystem::path& path, std::time_t now)
    : path_(path), threads_(deflate_threads()) {
  io_.fd = fd;
  io_.out.reset(new char[kOutBuffer]);
  io_.out_cap = kOutBuffer;
  info_.tmz_date = zip_time(now);
  zlib_filefunc64_def funcs = writer_functions(&io_);
  zf_ = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &funcs);
  if (!zf_) {
    if (io_.error) throw OsError(io_.error, path_.string());
    throw MemoryError("out of memory");
  }
}

ZipWriter::~ZipWriter() {
  if (!zf_) return;
  // zipClose is needed to free minizip's handle but also writes a directory, so discarding is
  // switched on first. Its result is ignored because a destructor must not throw.
  io_.discard = true;
  zipClose(zf_, nullptr);
}

void ZipWriter::check(int rc) const {
  if (rc == ZIP_OK) return;
  if (io_.error) throw OsError(io_.error, path_.string());
  if (rc == ZIP_INTERNALERROR) throw MemoryError("out of memory");
  throw core::Error("ZIP writer failed with code " + std::to_string(rc));
}

void ZipWriter::open_entry(const std::string& name, bool raw, bool zip64, bool utf8_name) {
  zip_fileinfo info = info_;
  bool folder = !name.empty() && name.back() == '/';
  // Unix modes: rw-r--r-- files, rwxr-xr-x folders (with the MS-DOS folder bit).
  info.external_fa = folder ? ((040755ul << 16) | 0x10ul) : (0100644ul << 16);
  // Host 3 is Unix, which makes readers take the upper half of external_fa as a file mode; the low
  // byte is the format version, 4.5 for ZIP64 and 2.0 otherwise.
  uLong made_by = (3ul << 8) | (zip64 ? 45ul : 20ul);
  uLong flags = utf8_name ? 0x800ul : 0ul;
  int rc = zipOpenNewFileInZip4_64(zf_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, made_by, flags, zip64 ? 1 : 0);
  check(rc);
  in_entry_ = true;
  ++entries_;
}

void ZipWriter::begin(const std::string& name, std::uint64_t size, bool utf8_name) {
  open_entry(name, false, deflated_may_need_zip64(size), utf8_name);
}

void ZipWriter::begin_raw(const std::string& name, std::uint64_t size, std::uint64_t comp_size, bool utf8_name) {
  // Both final sizes are known here, so they are compared exactly instead of through the
  // worst-case bound.
  open_entry(name, true, size >= kZip32Limit || comp_size >= kZip32Limit, utf8_name);
}

void ZipWriter::write(const char* data, std::size_t n) {
  while (n > 0) {
    std::size_t k = std::min(n, kPiece);
    check(zipWriteInFileInZip(zf_, data, static_cast<unsigned>(k)));
    data += k;
    n -= k;
  }
}

void ZipWriter::end() {
  in_entry_ = false;
  check(zipCloseFileInZip(zf_));
}

void ZipWriter::end_raw(std::uint64_t size, std::uint32_t crc) {
  in_entry_ = false;
  check(zipCloseFileInZipRaw64(zf_, size, crc));
}

namespace {
class RawSink : public ChunkSink {
 public:
  explicit RawSink(ZipWriter& w) : w_(w) {}
  void put(const char* data, std::size_t n) override { w_.write(data, n); }

 private:
  ZipWriter& w_;
};
}  // namespace

void ZipWriter::add(const std::string& name, std::string_view data) {
  // Deflated here rather than by minizip, so that a large member (an uploaded G-code)
  // is compressed on several threads.
  open_entry(name, true, deflated_may_need_zip64(data.size()), false);
  RawSink sink(*this);
  unsigned threads = data.size() > kDeflateBlock ? threads_ : 1;
  std::uint32_t crc = deflate_parallel(data, Z_DEFAULT_COMPRESSION, threads, sink);
  end_raw(data.size(), crc);
}

void ZipWriter::close() {
  zipFile zf = zf_;
  // Cleared before zipClose, which frees the handle even when it fails; otherwise the destructor
  // would close it a second time.
  zf_ = nullptr;
  int rc = zipClose(zf, nullptr);
  if (io_.error) throw OsError(io_.error, path_.string());
  check(rc);
  if (!io_.flush()) throw OsError(io_.error, path_.string());
  if (entries_ >= 0xFFFF) add_zip64_end();
}

namespace {
// Little-endian whatever the host's byte order, moving p past the bytes: 0x032D is stored as 2D
// 03.
void put16(char*& p, std::uint64_t v) {
  for (int i = 0; i < 2; ++i) *p++ = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put32(char*& p, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(char*& p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint64_t get(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

// minizip writes ZIP64 end records only for a directory beyond 4 GB; for 65535
// members or more it leaves the saturated count 0xFFFF without them, which readers
// that trust the count take for 65535. The end is rewritten here with the records.
void ZipWriter::add_zip64_end() {
  constexpr std::size_t kEnd = 22;
  if (io_.size < kEnd) throw core::Error("ZIP writer left no directory end");
  // close passes no archive comment, so the end record is exactly the last 22 bytes.
  std::uint64_t end_at = io_.size - kEnd;
  unsigned char end[kEnd];
  if (!io_.read_at(reinterpret_cast<char*>(end), kEnd, end_at) || get(end, 4) != 0x06054b50u) {
    if (io_.error) throw OsError(io_.error, path_.string());
    throw core::Error("ZIP writer left no directory end");
  }
  std::uint64_t cd_size = get(end + 12, 4), cd_offset = get(end + 16, 4);
  if (cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu) return;  // minizip wrote them
  char buf[56 + 20 + kEnd];
  char* p = buf;
  put32(p, 0x06064b50u);  // ZIP64 end of central directory record
  // The record's size field leaves out the 4-byte signature and its own 8 bytes: 56 - 12 = 44.
  put64(p, 44);
  put16(p, (3u << 8) | 45u);
  put16(p, 45);
  put32(p, 0);
  put32(p, 0);
  put64(p, entries_);
  put64(p, entries_);
  put64(p, cd_size);
  put64(p, cd_offset);
  put32(p, 0x07064b50u);  // its locator
  put32(p, 0);
  put64(p, end_at);
  put32(p, 1);
  put32(p, 0x06054b50u);  // the classic end record, counts saturated
  put16(p, 0);
  put16(p, 0);
  put16(p, 0xFFFF);
  put16(p, 0xFFFF);
  put32(p, cd_size);
  put32(p, cd_offset);
  put16(p, 0);
  // The 98 new bytes start over the old 22-byte record, so the file grows by 76 and the directory
  // itself stays in place.
  if (!io_.write_at(buf, sizeof buf, end_at)) throw OsError(io_.error, path_.string());
}

}  // namespace core::threemf_embed::detail
