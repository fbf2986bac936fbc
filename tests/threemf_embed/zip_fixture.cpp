/*
 * Writes and lists ZIP archives with minizip, and finds and changes header fields in an archive
 * held as a string. Tests write an archive, load its bytes, locate a record by member name and
 * overwrite fields at fixed offsets from its start. The searches return npos when nothing matches,
 * and patch16 turns that into a test failure.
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

// Members are written in the given order and repeated names are kept, so archives with duplicates
// can be made. The ASSERT macros need a function that returns void, and a failure leaves only this
// function, not the calling test.
void write_archive(const std::filesystem::path& path, const std::vector<Member>& members) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr) << path;
  for (const Member& m : members) {
    zip_fileinfo info{};
    // Seconds, minutes, hours, day, month and year; months count from 0, so 4 is May.
    info.tmz_date = {0, 0, 12, 1, 4, 2024};
    int rc = zipOpenNewFileInZip4_64(zf, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, m.method,
                                     Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                     Z_DEFAULT_STRATEGY, nullptr, 0, 0, m.flag, m.zip64 ? 1 : 0);
    ASSERT_EQ(rc, ZIP_OK) << m.name;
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
  if (!uf) return out;
  unz_global_info64 gi;
  EXPECT_EQ(unzGetGlobalInfo64(uf, &gi), UNZ_OK);
  // A name length is a 16-bit field, at most 65535, which leaves room for the terminating zero.
  std::vector<char> name(65536);
  for (ZPOS64_T i = 0; i < gi.number_entry; ++i) {
    // Opening the archive already selects the first entry, so only later ones need a step.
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
      // Zero is the end of the member and a negative value an error; both must end the loop.
      if (n <= 0) break;
      l.data.append(buf.data(), static_cast<std::size_t>(n));
    }
    // minizip reports a CRC mismatch only on closing, once the member has been read to its end.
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
  // Searched from the back, so that of two entries with one name the later wins, as it does for
  // the readers under test.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->name == name) return it->data;
  }
  ADD_FAILURE() << "no member " << name << " in " << path;
  return {};
}

namespace {
std::size_t record_at(const std::string& bytes, const char* sig, std::size_t name_len_at, std::size_t name_at,
                      const std::string& name, int nth) {
  // Signature bytes may also turn up inside member data, so a hit counts only if the name matches
  // as well.
  for (std::size_t p = bytes.find(sig, 0, 4); p != std::string::npos; p = bytes.find(sig, p + 1, 4)) {
    // The length field lies before the name in both record types, so this check covers reading it
    // too.
    if (p + name_at > bytes.size()) break;
    std::size_t len = static_cast<unsigned char>(bytes[p + name_len_at]) |
                      (static_cast<std::size_t>(static_cast<unsigned char>(bytes[p + name_len_at + 1])) << 8);
    // nth goes down only when length and name match, so 0 means the first record with that name.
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

void patch16(std::string& bytes, const std::string& name, std::size_t local_off, std::size_t central_off,
             unsigned value) {
  std::size_t l = local_header_at(bytes, name), c = central_record_at(bytes, name);
  ASSERT_NE(l, std::string::npos) << name;
  ASSERT_NE(c, std::string::npos) << name;
  // Both headers get the same little-endian value so that they agree: 99 becomes the bytes 63 00.
  for (std::size_t at : {l + local_off, c + central_off}) {
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>(value >> 8);
  }
}

std::string png_bytes(const std::string& tag) { return std::string("\x89PNG\r\n\x1a\n", 8) + "plate " + tag; }

}  // namespace zipfix
