#include "core/threemf_embed/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/threemf_embed/threemf_embed.hpp"
#include "core/util/pytext.hpp"

namespace core::threemf_embed::detail {

namespace {
constexpr std::size_t kCacheSize = 64 * 1024;
constexpr unsigned kInSize = 64 * 1024;
constexpr std::size_t kOutSize = 256 * 1024;
// Room reserved for a member before its bytes have shown that its stated size is real.
constexpr std::uint64_t kTrustedReserve = 64u << 20;

struct CurrentFile {
  unzFile uf;
  ~CurrentFile() { unzCloseCurrentFile(uf); }
};

struct Inflater {
  z_stream zs{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

class AppendSink : public ChunkSink {
 public:
  AppendSink(std::string& out, std::uint64_t size) : out_(out), size_(size) {
    out_.reserve(static_cast<std::size_t>(std::min(size, kTrustedReserve)));
  }
  void put(const char* data, std::size_t n) override {
    if (out_.size() + n > out_.capacity() && out_.size() + n <= size_) out_.reserve(static_cast<std::size_t>(size_));
    out_.append(data, n);
  }

 private:
  std::string& out_;
  std::uint64_t size_;
};
}  // namespace

ZipReader::ZipReader(const std::filesystem::path& path) : path_(path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw OsError(errno, path.string());
  io_.fd = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw OsError(err, path.string());
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw OsError(EISDIR, path.string());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw BadZipFile("File is not a zip file");
  }
  mode_ = st.st_mode & 07777;
  io_.size = static_cast<std::uint64_t>(st.st_size);
  try {
    io_.cache.reset(new char[kCacheSize]);
    io_.cache_cap = kCacheSize;
  } catch (...) {
    ::close(fd);
    throw;
  }
  zlib_filefunc64_def funcs = reader_functions(&io_);
  uf_ = unzOpen2_64(path.c_str(), &funcs);
  if (!uf_) {
    int err = io_.error;
    ::close(fd);
    if (err) throw OsError(err, path.string());
    throw BadZipFile("File is not a zip file");
  }
  try {
    walk_directory();
    // minizip lets a directory whose last field lies past the end of the file pass.
    if (io_.ended_early) throw BadZipFile("File is not a zip file");
  } catch (...) {
    unzClose(uf_);
    ::close(fd);
    throw;
  }
}

ZipReader::~ZipReader() {
  unzClose(uf_);
  ::close(io_.fd);
}

void ZipReader::fail(const std::string& what) const {
  if (io_.error) throw OsError(io_.error, path_.string());
  throw BadZipFile(what);
}

void ZipReader::walk_directory() {
  unz_global_info64 gi;
  if (unzGetGlobalInfo64(uf_, &gi) != UNZ_OK) fail("Bad central directory");
  // Each directory record takes at least 46 bytes: a count beyond that is damage, and
  // trusting it would reserve memory for nothing.
  if (gi.number_entry > io_.size / 46) fail("Bad central directory");
  entries_.reserve(static_cast<std::size_t>(std::min<ZPOS64_T>(gi.number_entry, 65536)));
  std::unique_ptr<char[]> name(new char[65536]);
  // A count of 65535 may stand for more: writers without ZIP64 records (minizip among
  // them) put it there for any larger number. The directory then ends where the next
  // record is none.
  const bool count_saturated = gi.number_entry == 0xFFFF;
  for (ZPOS64_T i = 0;; ++i) {
    if (i > 0) {
      if (i < gi.number_entry) {
        // Counted, not run until minizip reports the end: past a count of 65535 it
        // keeps reading whatever follows.
        if (unzGoToNextFile(uf_) != UNZ_OK) fail("Bad central directory");
      } else if (count_saturated) {
        bool ended_before = io_.ended_early;
        if (unzGoToNextFile(uf_) != UNZ_OK) {
          io_.ended_early = ended_before;
          if (io_.error) fail("Bad central directory");
          break;
        }
      } else {
        break;
      }
    } else if (gi.number_entry == 0) {
      break;
    }
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(uf_, &info, name.get(), 65536, nullptr, 0, nullptr, 0) != UNZ_OK)
      fail("Bad central directory");
    Entry e;
    std::size_t len = static_cast<std::size_t>(info.size_filename);
    e.name.assign(name.get(), len);
    std::size_t nul = e.name.find('\0');
    if (nul != std::string::npos) {
      e.raw_name = e.name;
      e.name.resize(nul);
    }
    if (unzGetFilePos64(uf_, &e.pos) != UNZ_OK) fail("Bad central directory");
    e.size = info.uncompressed_size;
    e.comp_size = info.compressed_size;
    e.crc = static_cast<std::uint32_t>(info.crc);
    e.method = static_cast<int>(info.compression_method);
    e.flag = static_cast<unsigned>(info.flag);
    entries_.push_back(std::move(e));
  }
}

std::vector<std::string> ZipReader::namelist() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const Entry& e : entries_) names.push_back(e.name);
  return names;
}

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
  stream(e, nullptr, &sink);
  return out;
}

// minizip compares the local header's lengths with the directory, not the name
// itself; a header that names another member means the directory points elsewhere.
void ZipReader::check_local_name(const Entry& e) {
  const std::string& want = e.stored_name();
  ZPOS64_T data_at = unzGetCurrentFileZStreamPos64(uf_);
  int extra = unzGetLocalExtrafield(uf_, nullptr, 0);
  if (extra < 0 || data_at < static_cast<ZPOS64_T>(extra) + want.size()) fail("Bad local file header");
  std::uint64_t at = data_at - static_cast<ZPOS64_T>(extra) - want.size();
  std::string got(want.size(), '\0');
  std::size_t done = 0;
  while (done < got.size()) {
    ssize_t r = ::pread(io_.fd, got.data() + done, got.size() - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw OsError(errno, path_.string());
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  if (done != got.size() || got != want) {
    throw BadZipFile("File name in directory " + py_repr(want) + " and header " + py_repr(got.substr(0, done)) +
                     " differ.");
  }
}

void ZipReader::stream(const Entry& e, ChunkSink* raw, ChunkSink* plain) {
  if (e.flag & 1u) throw DecompressError("File " + py_repr(e.name) + " is encrypted, password required for extraction");
  if (e.method != 0 && e.method != Z_DEFLATED) throw DecompressError("That compression method is not supported");
  if (unzGoToFilePos64(uf_, &e.pos) != UNZ_OK) fail("Bad central directory");
  int method = 0, level = 0;
  int rc = unzOpenCurrentFile2(uf_, &method, &level, 1);
  if (rc == UNZ_INTERNALERROR) throw MemoryError("out of memory");
  if (rc != UNZ_OK) fail("Bad local file header for file " + py_repr(e.name));
  CurrentFile current{uf_};
  check_local_name(e);
  io_.ended_early = false;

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
  for (;;) {
    // Without a raw copy to feed, the member ends with its deflate stream.
    if (deflated && ended && !raw) break;
    int n = unzReadCurrentFile(uf_, in, kInSize);
    if (n == 0) break;
    if (n < 0) {
      if (io_.error) throw OsError(io_.error, path_.string());
      // Data cut off by the end of the file; only bytes after a complete deflate
      // stream (wanted for a raw copy) are damage of the archive instead.
      if (io_.ended_early && !ended) {
        throw DecompressError("Compressed file ended before the end-of-stream marker was reached");
      }
      throw BadZipFile("Truncated data for file " + py_repr(e.name));
    }
    if (raw) raw->put(in, static_cast<std::size_t>(n));
    if (!deflated) {
      take(in, static_cast<std::size_t>(n));
      continue;
    }
    if (ended) continue;  // bytes after the end of the deflate stream are not data
    inf.zs.next_in = reinterpret_cast<Bytef*>(in);
    inf.zs.avail_in = static_cast<uInt>(n);
    while (!ended && (inf.zs.avail_in > 0 || inf.zs.avail_out == 0)) {
      inf.zs.next_out = reinterpret_cast<Bytef*>(out);
      inf.zs.avail_out = static_cast<uInt>(kOutSize);
      int zrc = inflate(&inf.zs, Z_NO_FLUSH);
      std::size_t got = kOutSize - inf.zs.avail_out;
      if (zrc == Z_MEM_ERROR) throw MemoryError("out of memory");
      if (zrc == Z_DATA_ERROR || zrc == Z_NEED_DICT || zrc == Z_STREAM_ERROR) {
        std::string msg = inf.zs.msg ? inf.zs.msg : "invalid data";
        throw DecompressError("Error " + std::to_string(zrc == Z_NEED_DICT ? Z_DATA_ERROR : zrc) +
                              " while decompressing data: " + msg);
      }
      take(out, got);
      if (zrc == Z_STREAM_END) ended = true;
      if (zrc == Z_BUF_ERROR) break;  // needs the next piece of input
    }
  }
  if (deflated && !ended) throw DecompressError("Compressed file ended before the end-of-stream marker was reached");
  if (produced != e.size) throw BadZipFile("Bad size for file " + py_repr(e.name));
  if (static_cast<std::uint32_t>(crc) != e.crc) throw BadZipFile("Bad CRC-32 for file " + py_repr(e.name));
}

}  // namespace core::threemf_embed::detail
