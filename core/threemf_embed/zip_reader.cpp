#include "core/threemf_embed/zip_reader.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/threemf_embed/threemf_embed.hpp"
#include "core/util/pytext.hpp"

namespace core::threemf_embed::detail {

namespace {
constexpr std::size_t kEndRecord = 22;   // end of central directory record
constexpr std::size_t kLocator = 20;     // ZIP64 end of central directory locator
constexpr std::size_t kEndRecord64 = 56; // ZIP64 end of central directory record
constexpr std::size_t kCentral = 46;     // central directory record, without its texts
constexpr std::size_t kLocal = 30;       // local file header, without its texts
// The comment's length is a 16-bit field, so the end record cannot begin further from the end of
// the file than this plus its own 22 bytes.
constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kInSize = 256 * 1024;
constexpr std::size_t kOutSize = 256 * 1024;
// Room reserved for a member before its bytes have shown that its stated size is real.
constexpr std::uint64_t kTrustedReserve = 64u << 20;
// A 32-bit field holding this value says that the real one is in the ZIP64 extra field.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

// Reads n bytes, at most 8, as a little-endian number: 34 12 gives 0x12 first, then 0x1234. The
// cast to unsigned char keeps bytes above 0x7F from being sign-extended.
std::uint64_t le(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

bool signature(const char* p, const char* sig) { return std::memcmp(p, sig, 4) == 0; }

struct Inflater {
  z_stream zs{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
  void end() {
    ready = false;
    int rc = inflateEnd(&zs);
    if (rc != Z_OK) throw core::Error("inflate failed to end (" + std::to_string(rc) + ")");
  }
};

class AppendSink : public ChunkSink {
 public:
  AppendSink(std::string& out, std::uint64_t size) : out_(out), size_(size) {
    out_.reserve(static_cast<std::size_t>(std::min(size, kTrustedReserve)));
  }
  void put(const char* data, std::size_t n) override {
    // For a stated size of 200 MiB, 64 MiB are reserved at first. Once the real data outgrows
    // that, the full 200 MiB are reserved in one step, which spares repeated growing and copying.
    if (out_.size() + n > out_.capacity() && out_.size() + n <= size_) out_.reserve(static_cast<std::size_t>(size_));
    out_.append(data, n);
  }

 private:
  std::string& out_;
  std::uint64_t size_;
};

// The values of a ZIP64 extended information field that the record's saturated
// fields stand for, in their order.
void apply_zip64(const char* extra, std::size_t len, Entry& e, std::uint64_t& offset) {
  std::size_t q = 0;
  // q never passes len, because n is checked against what remains, so the unsigned subtraction
  // cannot wrap. Fewer than 4 bytes at the end cannot hold a field header and are ignored.
  while (len - q >= 4) {
    unsigned id = static_cast<unsigned>(le(extra + q, 2));
    std::size_t n = static_cast<std::size_t>(le(extra + q + 2, 2));
    if (n > len - q - 4) {
      char msg[64];
      std::snprintf(msg, sizeof msg, "Corrupt extra field %04x (size=%zu)", id, n);
      throw BadZipFile(msg);
    }
    if (id == 0x0001) {
      const char* v = extra + q + 4;
      std::size_t left = n;
      auto take = [&](std::uint64_t& field) {
        if (left < 8) throw BadZipFile("Corrupt zip64 extra field");
        field = le(v, 8);
        v += 8;
        left -= 8;
      };
      // Only saturated fields have a value here, packed without gaps. If size and offset are
      // saturated but comp_size is not, bytes 0-7 are the size and bytes 8-15 the offset.
      if (e.size == kMax32) take(e.size);
      if (e.comp_size == kMax32) take(e.comp_size);
      if (offset == kMax32) take(offset);
    }
    q += 4 + n;
  }
}
}  // namespace

ZipReader::ZipReader(const std::filesystem::path& path, Lock lock) : path_(path) {
  for (;;) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw OsError(errno, path.string());
    try {
      struct stat st;
      if (::fstat(fd_, &st) != 0) throw OsError(errno, path.string());
      if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, path.string());
      if (!S_ISREG(st.st_mode)) throw BadZipFile("File is not a zip file");
      if (lock == Lock::exclusive && !lock_current_file(st)) {
        ::close(fd_);
        continue;
      }
      mode_ = st.st_mode & 07777;
      size_ = static_cast<std::uint64_t>(st.st_size);
      read_directory();
      return;
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
}

// Whether the lock is held (or cannot be had at all) on the file the path still names.
// The file that was locked is never changed in place: a rewrite replaces it by rename,
// so the one that waited must read the new file. Once locked, `st` is taken anew: the
// file as it is now that no cooperating writer can replace it.
bool ZipReader::lock_current_file(struct stat& st) const {
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return true;  // no advisory locks here (ENOLCK, EOPNOTSUPP, ...)
  struct stat named;
  if (::fstat(fd_, &st) != 0) throw OsError(errno, path_.string());
  if (::stat(path_.c_str(), &named) != 0) throw OsError(errno, path_.string());
  return st.st_dev == named.st_dev && st.st_ino == named.st_ino;
}

ZipReader::~ZipReader() { ::close(fd_); }

// Returns false when the file ends before n bytes are read and throws OsError when the system call
// fails, so callers can name the damage themselves.
bool ZipReader::read_at(char* p, std::size_t n, std::uint64_t off) const {
  while (n > 0) {
    if (off > static_cast<std::uint64_t>(INT64_MAX)) return false;
    ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw OsError(errno, path_.string());
    if (r == 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

void ZipReader::read_directory() {
  if (size_ < kEndRecord) throw BadZipFile("File is not a zip file");
  // The end record is the last one whose 22 bytes fit; a comment may follow it.
  std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kMaxComment + kEndRecord));
  std::string tail(tail_len, '\0');
  if (!read_at(tail.data(), tail_len, size_ - tail_len)) throw BadZipFile("File is not a zip file");
  std::size_t at = tail_len - kEndRecord + 1;
  do {
    --at;
  } while (at > 0 && !signature(tail.data() + at, "PK\x05\x06"));
  if (!signature(tail.data() + at, "PK\x05\x06")) throw BadZipFile("File is not a zip file");
  const std::uint64_t end_at = size_ - tail_len + at;
  const char* r = tail.data() + at;
  std::uint64_t disk = le(r + 4, 2), cd_disk = le(r + 6, 2);
  std::uint64_t cd_size = le(r + 12, 4), cd_offset = le(r + 16, 4);
  std::uint64_t before_end = 0;  // the ZIP64 records between directory and end record

  char loc[kLocator];
  if (end_at >= kLocator && read_at(loc, kLocator, end_at - kLocator) && signature(loc, "PK\x06\x07")) {
    if (le(loc + 4, 4) != 0 || le(loc + 16, 4) > 1) throw BadZipFile("zipfiles that span multiple disks are not supported");
    char rec[kEndRecord64];
    if (end_at < kLocator + kEndRecord64 || !read_at(rec, kEndRecord64, end_at - kLocator - kEndRecord64) ||
        !signature(rec, "PK\x06\x06")) {
      throw BadZipFile("Bad zip64 end of central directory record");
    }
    disk = le(rec + 16, 4);
    cd_disk = le(rec + 20, 4);
    cd_size = le(rec + 40, 8);
    cd_offset = le(rec + 48, 8);
    before_end = kLocator + kEndRecord64;
  }
  if (disk != 0 || cd_disk != 0) throw BadZipFile("zipfiles that span multiple disks are not supported");
  // The directory ends where the end records begin; bytes in front of the archive (a
  // self-extracting stub) shift every offset it states by the same amount.
  const std::uint64_t cd_end = end_at - before_end;
  if (cd_size > cd_end || cd_offset > cd_end - cd_size) throw BadZipFile("Bad central directory");
  const std::uint64_t shift = cd_end - cd_size - cd_offset;

  std::string cd(static_cast<std::size_t>(cd_size), '\0');
  if (!read_at(cd.data(), cd.size(), cd_end - cd_size)) throw BadZipFile("Truncated central directory");
  entries_.reserve(std::min<std::size_t>(cd.size() / kCentral, 65536));
  std::size_t p = 0;
  while (p < cd.size()) {
    if (cd.size() - p < kCentral) throw BadZipFile("Truncated central directory");
    const char* c = cd.data() + p;
    if (!signature(c, "PK\x01\x02")) throw BadZipFile("Bad magic number for central directory");
    std::size_t name_len = le(c + 28, 2), extra_len = le(c + 30, 2), comment_len = le(c + 32, 2);
    std::size_t record = kCentral + name_len + extra_len + comment_len;
    if (record > cd.size() - p) throw BadZipFile("Truncated central directory");
    Entry e;
    e.flag = static_cast<unsigned>(le(c + 8, 2));
    e.method = static_cast<int>(le(c + 10, 2));
    e.crc = static_cast<std::uint32_t>(le(c + 16, 4));
    e.comp_size = le(c + 20, 4);
    e.size = le(c + 24, 4);
    std::uint64_t offset = le(c + 42, 4);
    e.name.assign(c + kCentral, name_len);
    apply_zip64(c + kCentral + name_len, extra_len, e, offset);
    if (offset > UINT64_MAX - shift) throw BadZipFile("Bad central directory");
    e.header_offset = offset + shift;
    std::size_t nul = e.name.find('\0');
    if (nul != std::string::npos) {
      e.raw_name = e.name;
      e.name.resize(nul);
    }
    entries_.push_back(std::move(e));
    p += record;
  }
  set_data_limits(cd_end - cd_size);
}

namespace {
std::string overlapped(const Entry& e) { return "Overlapped entries: " + py_repr(e.name) + " (possible zip bomb)"; }
}  // namespace

// Members whose data overlap can make a small archive inflate to gigabytes, every
// member re-reading the ones after it; such sizes and offsets lie like any others.
// Checked here with the shortest local header a member can have (its name is the
// directory's), and exactly once the header is read (stream()).
void ZipReader::set_data_limits(std::uint64_t cd_start) {
  const std::size_t n = entries_.size();
  auto by_offset = [&](std::size_t a, std::size_t b) { return entries_[a].header_offset < entries_[b].header_offset; };
  // Writers store members in directory order, so the sort is usually not needed.
  std::vector<std::size_t> order;
  bool in_order = true;
  for (std::size_t i = 1; i < n && in_order; ++i) in_order = entries_[i - 1].header_offset <= entries_[i].header_offset;
  if (!in_order) {
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), by_offset);
  }
  auto nth = [&](std::size_t k) -> Entry& { return entries_[in_order ? k : order[k]]; };
  std::uint64_t limit = cd_start;
  for (std::size_t k = n; k-- > 0;) {
    Entry& e = nth(k);
    // Entries of one header share the limit of the next header beyond it.
    if (k + 1 < n && nth(k + 1).header_offset == e.header_offset) {
      e.data_limit = nth(k + 1).data_limit;
    } else {
      e.data_limit = limit;
      limit = e.header_offset;
    }
    std::uint64_t header = kLocal + e.stored_name().size();
    if (e.header_offset > e.data_limit || header > e.data_limit - e.header_offset ||
        e.comp_size > e.data_limit - e.header_offset - header) {
      throw BadZipFile(overlapped(e));
    }
  }
}

std::vector<std::string> ZipReader::namelist() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const Entry& e : entries_) names.push_back(e.name);
  return names;
}

// Builds the index on the first call. Later entries overwrite earlier ones, so for the names a, b,
// a the index of a is 2. The pointer returned refers into entries_ and lives no longer than the
// reader.
const Entry* ZipReader::find(std::string_view name) const {
  if (last_.empty() && !entries_.empty()) {
    last_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) last_[entries_[i].name] = i;
  }
  auto it = last_.find(name);
  return it == last_.end() ? nullptr : &entries_[it->second];
}

std::string ZipReader::read(const Entry& e) {
  std::string out;
  AppendSink sink(out, e.size);
  // Throws unless size and CRC match, so a string that is returned has passed both checks.
  stream(e, nullptr, &sink);
  return out;
}

// Where the member's data begins, after its local header, which must name it.
std::uint64_t ZipReader::data_start(const Entry& e) const {
  char h[kLocal];
  if (!read_at(h, kLocal, e.header_offset)) throw BadZipFile("Truncated file header");
  if (!signature(h, "PK\x03\x04")) throw BadZipFile("Bad magic number for file header");
  std::size_t name_len = le(h + 26, 2), extra_len = le(h + 28, 2);
  std::string name(name_len, '\0');
  if (!read_at(name.data(), name_len, e.header_offset + kLocal)) throw BadZipFile("Truncated file header");
  if (name != e.stored_name()) {
    throw BadZipFile("File name in directory " + py_repr(e.stored_name()) + " and header " + py_repr(name) +
                     " differ.");
  }
  // The lengths come from the local header, as its extra field may differ from the directory's. A
  // header at 1000 with an 8-byte name and no extra field puts the data at 1038.
  return e.header_offset + kLocal + name_len + extra_len;
}

void ZipReader::stream(const Entry& e, ChunkSink* raw, ChunkSink* plain) {
  std::uint64_t at = data_start(e);
  // The local header's own extra field may be what pushes the data into the next one.
  if (at > e.data_limit || e.comp_size > e.data_limit - at) throw BadZipFile(overlapped(e));
  if (e.flag & 0x20u) throw DecompressError("compressed patched data (flag bit 5)");
  if (e.flag & 0x40u) throw DecompressError("strong encryption (flag bit 6)");
  if (e.flag & 0x01u) throw DecompressError("File " + py_repr(e.name) + " is encrypted, password required for extraction");
  if (e.method != 0 && e.method != Z_DEFLATED) throw DecompressError("That compression method is not supported");

  const bool deflated = e.method == Z_DEFLATED;
  Inflater inf;
  if (deflated) {
    int irc = inflateInit2(&inf.zs, -MAX_WBITS);
    if (irc == Z_MEM_ERROR) throw MemoryError("out of memory");
    if (irc != Z_OK) throw DecompressError("Error " + std::to_string(irc) + " while preparing to decompress data");
    inf.ready = true;
  }
  if (!in_) in_.reset(new char[kInSize]);
  if (deflated && !out_) out_.reset(new char[kOutSize]);
  char* in = in_.get();
  char* out = out_.get();
  std::uint64_t produced = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  bool ended = false;  // the deflate stream is complete
  auto take = [&](const char* p, std::size_t n) {
    if (n > e.size - produced) throw BadZipFile("Bad size for file " + py_repr(e.name));
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(p), n);
    produced += n;
    if (plain) plain->put(p, n);
  };
  std::uint64_t left = e.comp_size;
  while (left > 0) {
    // Without a raw copy to feed, the member ends with its deflate stream.
    if (ended && !raw) break;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kInSize));
    ssize_t n = at > static_cast<std::uint64_t>(INT64_MAX) ? 0 : ::pread(fd_, in, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno, path_.string());
    if (n == 0) {
      // Data cut off by the end of the file; only bytes after a complete deflate
      // stream (wanted for a raw copy) are damage of the archive instead.
      if (ended) throw BadZipFile("Truncated data for file " + py_repr(e.name));
      throw DecompressError("Compressed file ended before the end-of-stream marker was reached");
    }
    at += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
    if (raw) raw->put(in, static_cast<std::size_t>(n));
    if (!deflated) {
      take(in, static_cast<std::size_t>(n));
      continue;
    }
    if (ended) continue;  // bytes after the end of the deflate stream are not data
    inf.zs.next_in = reinterpret_cast<Bytef*>(in);
    inf.zs.avail_in = static_cast<uInt>(n);
    do {
      inf.zs.next_out = reinterpret_cast<Bytef*>(out);
      inf.zs.avail_out = static_cast<uInt>(kOutSize);
      int zrc = inflate(&inf.zs, Z_NO_FLUSH);
      if (zrc == Z_MEM_ERROR) throw MemoryError("out of memory");
      if (zrc == Z_DATA_ERROR || zrc == Z_NEED_DICT || zrc == Z_STREAM_ERROR) {
        std::string msg = inf.zs.msg ? inf.zs.msg : "invalid data";
        throw DecompressError("Error " + std::to_string(zrc == Z_NEED_DICT ? Z_DATA_ERROR : zrc) +
                              " while decompressing data: " + msg);
      }
      take(out, kOutSize - inf.zs.avail_out);
      if (zrc == Z_STREAM_END) ended = true;
      if (zrc == Z_BUF_ERROR) break;  // needs the next piece of input
    } while (!ended && (inf.zs.avail_in > 0 || inf.zs.avail_out == 0));
  }
  if (deflated && !ended) throw DecompressError("Compressed file ended before the end-of-stream marker was reached");
  if (deflated) inf.end();
  if (produced != e.size) throw BadZipFile("Bad size for file " + py_repr(e.name));
  if (static_cast<std::uint32_t>(crc) != e.crc) throw BadZipFile("Bad CRC-32 for file " + py_repr(e.name));
}

}  // namespace core::threemf_embed::detail
