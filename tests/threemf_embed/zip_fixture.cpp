/*
 * Builds ZIP archives for the tests, reads them back and alters chosen bytes in them. Ordinary
 * archives are written and read through minizip, while the altering functions work on an archive
 * held in a string: a search by signature and name gives a header's offset, and little-endian
 * setters write fields relative to it. The overlapping archive is put together byte by byte
 * instead. Failures are reported through GoogleTest, and a failed ASSERT leaves only the helper it
 * stands in, so the calling test goes on.
 */
#include "tests/threemf_embed/zip_fixture.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

extern "C" {
#include <minizip/unzip.h>
#include <minizip/zip.h>
}

namespace zipfix {

void write_archive(const std::filesystem::path& path, const std::vector<Member>& members) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr) << path;
  for (const Member& m : members) {
    zip_fileinfo info{};
    // Noon on 1 May 2024, as months count from 0. A fixed date keeps the bytes from depending on
    // the clock.
    info.tmz_date = {0, 0, 12, 1, 4, 2024};
    // The 0 after the level turns raw mode off, so minizip compresses the data and computes the
    // CRC itself.
    int rc = zipOpenNewFileInZip4_64(zf, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, m.method,
                                     Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                     Z_DEFAULT_STRATEGY, nullptr, 0, 0, m.flag, m.zip64 ? 1 : 0);
    ASSERT_EQ(rc, ZIP_OK) << m.name;
    // Opening and closing an entry is enough to store an empty member.
    if (!m.data.empty()) {
      ASSERT_EQ(zipWriteInFileInZip(zf, m.data.data(), static_cast<unsigned>(m.data.size())), ZIP_OK);
    }
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

std::vector<Listed> read_archive(const std::filesystem::path& path) {
  std::vector<Listed> out;
  unzFile uf = unzOpen64(path.c_str());
  EXPECT_NE(uf, nullptr) << path;
  // ASSERT needs a function returning void, so the null handle is handled by hand.
  if (!uf) return out;
  unz_global_info64 gi;
  EXPECT_EQ(unzGetGlobalInfo64(uf, &gi), UNZ_OK);
  // A name's length is a 16-bit field, so every name fits.
  std::vector<char> name(65536);
  for (ZPOS64_T i = 0; i < gi.number_entry; ++i) {
    // Opening the archive already selects the first entry.
    if (i > 0) {
      EXPECT_EQ(unzGoToNextFile(uf), UNZ_OK);
    }
    unz_file_info64 fi;
    EXPECT_EQ(unzGetCurrentFileInfo64(uf, &fi, name.data(), name.size(), nullptr, 0, nullptr, 0), UNZ_OK);
    Listed l;
    l.name.assign(name.data(), fi.size_filename);
    l.method = static_cast<int>(fi.compression_method);
    l.size = fi.uncompressed_size;
    l.flag = static_cast<unsigned>(fi.flag);
    l.dos_date = fi.dosDate;
    l.external_fa = fi.external_fa;
    EXPECT_EQ(unzOpenCurrentFile(uf), UNZ_OK) << l.name;
    std::vector<char> buf(1 << 16);
    for (;;) {
      int n = unzReadCurrentFile(uf, buf.data(), static_cast<unsigned>(buf.size()));
      EXPECT_GE(n, 0) << l.name;
      if (n <= 0) break;
      l.data.append(buf.data(), static_cast<std::size_t>(n));
    }
    // minizip compares the CRC on closing, and only if the member was read to its end, as the loop
    // above does.
    EXPECT_EQ(unzCloseCurrentFile(uf), UNZ_OK) << "CRC of " << l.name;
    out.push_back(std::move(l));
  }
  unzClose(uf);
  return out;
}

std::vector<std::string> names(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const Listed& l : read_archive(path)) out.push_back(l.name);
  return out;
}

std::string member(const std::filesystem::path& path, const std::string& name) {
  std::vector<Listed> all = read_archive(path);
  // Searched from the back, so that of several entries with one name the last wins.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->name == name) return it->data;
  }
  ADD_FAILURE() << "no member " << name << " in " << path;
  return {};
}

namespace {
// Finds a header by its signature, then checks the name's length and bytes, since the signature
// may also turn up in member data. `nth` goes down only on a full match, so 1 gives the second
// entry of that name.
std::size_t record_at(const std::string& bytes, const char* sig, std::size_t name_len_at, std::size_t name_at,
                      const std::string& name, int nth) {
  for (std::size_t p = bytes.find(sig, 0, 4); p != std::string::npos; p = bytes.find(sig, p + 1, 4)) {
    // Later matches lie even further on, so the search can end. The length field lies before the
    // name, so this check covers reading it as well.
    if (p + name_at > bytes.size()) break;
    std::size_t len = static_cast<unsigned char>(bytes[p + name_len_at]) |
                      (static_cast<std::size_t>(static_cast<unsigned char>(bytes[p + name_len_at + 1])) << 8);
    if (len == name.size() && bytes.compare(p + name_at, len, name) == 0 && nth-- == 0) return p;
  }
  return std::string::npos;
}
}  // namespace

std::size_t local_header_at(const std::string& bytes, const std::string& name, int nth) {
  return record_at(bytes, "PK\x03\x04", 26, 30, name, nth);
}

std::size_t central_record_at(const std::string& bytes, const std::string& name, int nth) {
  return record_at(bytes, "PK\x01\x02", 28, 46, name, nth);
}

// Changes the first entry of that name, and only once both headers are found, so a missing one
// leaves the bytes untouched.
void patch16(std::string& bytes, const std::string& name, std::size_t local_off, std::size_t central_off,
             unsigned value) {
  std::size_t l = local_header_at(bytes, name), c = central_record_at(bytes, name);
  ASSERT_NE(l, std::string::npos) << name;
  ASSERT_NE(c, std::string::npos) << name;
  for (std::size_t at : {l + local_off, c + central_off}) {
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>(value >> 8);
  }
}

// Overwrites in place, so at + n must lie within the string. 0x1234 in 2 bytes becomes 34 12.
void set_le(std::string& bytes, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint64_t get_le(const std::string& bytes, std::size_t at, int n) {
  std::uint64_t v = 0;
  // Without the cast a byte from 0x80 up could be sign-extended and set all higher bits.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

namespace {
void put_le(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Record {
  std::string name;
  std::uint32_t crc = 0;
  std::uint64_t comp_size = 0, size = 0, offset = 0;
};

// The local header (signature 'PK\3\4') or directory record ('PK\1\2') of r, deflated.
std::string header_of(const Record& r, bool central) {
  std::string h(central ? "PK\x01\x02" : "PK\x03\x04", 4);
  // These two extra bytes shift the fields that follow: the CRC is at 14 in a local header and at
  // 16 in a directory record.
  if (central) put_le(h, 20, 2);  // made by
  put_le(h, 20, 2);               // needed
  put_le(h, 0, 2);                // flags
  put_le(h, 8, 2);                // deflated
  put_le(h, 0, 4);                // time and date
  put_le(h, r.crc, 4);
  put_le(h, r.comp_size, 4);
  put_le(h, r.size, 4);
  put_le(h, r.name.size(), 2);
  put_le(h, 0, 2);  // extra
  if (central) {
    put_le(h, 0, 6);  // comment, disk, internal attributes
    put_le(h, 0, 4);  // external attributes
    put_le(h, r.offset, 4);
  }
  return h + r.name;
}
}  // namespace

std::string quoted_overlap_archive(const std::vector<std::string>& names, std::size_t zeros) {
  std::string plain(zeros, '\0');
  uLongf bound = compressBound(static_cast<uLong>(zeros));
  std::string kernel(bound, '\0');
  z_stream zs{};
  // Raw deflate, as ZIP members carry no zlib wrapper.
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_in = static_cast<uInt>(zeros);
  zs.next_out = reinterpret_cast<Bytef*>(kernel.data());
  zs.avail_out = static_cast<uInt>(bound);
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  kernel.resize(zs.total_out);
  deflateEnd(&zs);
  const std::uint32_t kernel_crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(plain.data()), zeros));

  const std::size_t n = names.size();
  const std::size_t quote = 5;  // a stored block's header: type byte, LEN, NLEN
  std::vector<Record> rec(n);
  std::uint64_t at = 0;
  // A header's length depends only on the name, so all offsets are known before any size or CRC.
  // Names "a" and "bc" put the headers at 0 and 30 + 1 + 5 = 36, and the deflated zeros at 68.
  for (std::size_t i = 0; i < n; ++i) {
    rec[i].name = names[i];
    rec[i].offset = at;
    at += 30 + names[i].size() + (i + 1 < n ? quote : 0);
  }
  const std::uint64_t end = at + kernel.size();
  // From the last member back: each member's content is the next one's header and
  // then the next one's content.
  std::vector<std::string> local(n);
  for (std::size_t i = n; i-- > 0;) {
    Record& r = rec[i];
    std::uint64_t data_at = r.offset + 30 + r.name.size();
    // Every member's data runs to the end of the deflated zeros, which is what makes them overlap.
    r.comp_size = end - data_at;
    if (i + 1 == n) {
      r.size = zeros;
      r.crc = kernel_crc;
    } else {
      const std::string& next = local[i + 1];
      // With 1000 zeros, "bc" has size 1000 and "a" has 32 + 1000 = 1032.
      r.size = next.size() + rec[i + 1].size;
      uLong head = crc32_z(0, reinterpret_cast<const Bytef*>(next.data()), next.size());
      // Combines the CRCs of both parts using the second one's length, so the inflated content is
      // never built.
      r.crc = static_cast<std::uint32_t>(crc32_combine(head, rec[i + 1].crc, static_cast<z_off_t>(rec[i + 1].size)));
    }
    // Only now are the sizes and CRC final; the member before quotes these exact bytes.
    local[i] = header_of(r, false);
  }
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += local[i];
    if (i + 1 < n) {
      // LEN is followed by its complement: 32 gives 20 00 DF FF. The quoted block ends on a byte
      // boundary, so the next member's stream can go on right after it.
      std::size_t len = local[i + 1].size();
      out.push_back('\0');  // not final, stored
      put_le(out, len, 2);
      put_le(out, ~len & 0xffff, 2);
    }
  }
  out += kernel;
  std::uint64_t cd_offset = out.size();
  for (const Record& r : rec) out += header_of(r, true);
  std::uint64_t cd_size = out.size() - cd_offset;
  out += std::string("PK\x05\x06", 4);
  put_le(out, 0, 4);
  put_le(out, n, 2);
  put_le(out, n, 2);
  put_le(out, cd_size, 4);
  put_le(out, cd_offset, 4);
  put_le(out, 0, 2);
  return out;
}

void duplicate_central_record(std::string& bytes, const std::string& name) {
  std::size_t c = central_record_at(bytes, name);
  ASSERT_NE(c, std::string::npos) << name;
  // The fixed part of a directory record, then the lengths of name, extra field and comment.
  std::size_t len = 46 + get_le(bytes, c + 28, 2) + get_le(bytes, c + 30, 2) + get_le(bytes, c + 32, 2);
  bytes.insert(c + len, bytes.substr(c, len));
  // Taken after the insertion, which moved the end record. Its last 22 bytes are the whole record
  // only without an archive comment.
  std::size_t e = bytes.size() - 22;
  ASSERT_EQ(bytes.compare(e, 4, "PK\x05\x06"), 0) << "an end record without comment";
  set_le(bytes, e + 8, get_le(bytes, e + 8, 2) + 1, 2);
  set_le(bytes, e + 10, get_le(bytes, e + 10, 2) + 1, 2);
  // The directory grows but starts where it did, so its offset stays.
  set_le(bytes, e + 12, get_le(bytes, e + 12, 4) + len, 4);
}

std::string png_bytes(const std::string& tag) { return std::string("\x89PNG\r\n\x1a\n", 8) + "plate " + tag; }

}  // namespace zipfix
