/*
 * Writes an RGBA image as a PNG whose pixel data is wrapped but not compressed. write_png first
 * builds all rows in memory, each behind a filter byte, then sends the signature, IHDR, IDAT and
 * IEND through one PngFile, which keeps the running CRC and whether a write has failed. Chunk
 * lengths go out before their data, so the IDAT size is computed up front and must match the
 * blocks written later. Write errors are checked once, after closing.
 */
#include "renderers/png.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace render {

namespace {

// crc_table[0] is the usual byte table; crc_table[k] advances a byte k more
// places, so that eight bytes can be taken in one step ("slicing by 8").
struct CrcTable {
  uint32_t crc_table[8][256];
  CrcTable() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // Each step shifts out one bit and folds in the polynomial when that bit was 1. For n = 128,
      // seven plain shifts leave 1 and the eighth gives 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      crc_table[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
      for (int k = 1; k < 8; ++k) crc_table[k][n] = crc_table[0][crc_table[k - 1][n] & 0xFF] ^ (crc_table[k - 1][n] >> 8);
  }
};

// Filled on first use (a function-local static, so also safe across threads).
const CrcTable& crc_tables() {
  static const CrcTable table;
  return table;
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A file being written, remembering the first failure and the running chunk CRC.
struct PngFile {
  FILE* f = nullptr;
  bool ok = true;
  uint32_t crc = 0;

  void raw(const void* data, size_t len) {
    if (ok && len > 0 && std::fwrite(data, 1, len, f) != len) ok = false;
  }
  // Bytes that belong to the current chunk's CRC.
  void chunk_bytes(const void* data, size_t len) {
    crc = crc32_update(crc, static_cast<const uint8_t*>(data), len);
    raw(data, len);
  }
  // The length counts only the data, and the CRC restarts after it because it covers the type and
  // data but not the length.
  void begin_chunk(uint32_t length, const char type[4]) {
    uint8_t len_be[4];
    put_be32(len_be, length);
    raw(len_be, 4);
    crc = 0;
    chunk_bytes(type, 4);
  }
  void end_chunk() {
    uint8_t crc_be[4];
    put_be32(crc_be, crc);
    raw(crc_be, 4);
  }
};

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) {
  const auto& t = crc_tables().crc_table;
  uint32_t c = crc ^ 0xFFFFFFFFu;
  for (; len >= 8; len -= 8, data += 8) {
    const uint32_t lo = c ^ (uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                             uint32_t{data[3]} << 24);
    // The earliest byte has seven more behind it in this step, so it uses t[7], and the last uses
    // t[0].
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][data[4]] ^
        t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  }
  for (size_t i = 0; i < len; ++i) c = t[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t adler32_update(uint32_t adler, const uint8_t* data, size_t len) {
  constexpr uint32_t kBase = 65521;
  constexpr size_t kMaxRun = 5552;  // largest run whose sums cannot overflow 32 bits
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
  while (len > 0) {
    size_t run = len < kMaxRun ? len : kMaxRun;
    len -= run;
    // s2 sums the successive values of s1, which makes the result depend on byte order. From adler
    // = 1, the single byte 97 gives s1 = s2 = 98, or 0x00620062.
    for (size_t i = 0; i < run; ++i) {
      s1 += data[i];
      s2 += s1;
    }
    data += run;
    s1 %= kBase;
    s2 %= kBase;
  }
  return (s2 << 16) | s1;
}

int write_png(const char* path, const uint8_t* rgba, int width, int height) {
  if (width <= 0 || height <= 0) return -1;
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  const size_t raw_len = static_cast<size_t>(height) * (row_bytes + 1);
  if (raw_len > 0xFFFFFFFFu - 5 * (raw_len / 65535 + 1) - 6) return -1;  // IDAT length is 32 bits

  uint8_t* raw = static_cast<uint8_t*>(std::malloc(raw_len));
  if (raw == nullptr) return -1;
  for (int y = 0; y < height; ++y) {
    uint8_t* dst = raw + static_cast<size_t>(y) * (row_bytes + 1);
    dst[0] = 0;  // filter type None
    std::memcpy(dst + 1, rgba + static_cast<size_t>(y) * row_bytes, row_bytes);
  }

  PngFile png;
  png.f = std::fopen(path, "wb");
  if (png.f == nullptr) {
    std::free(raw);
    return -1;
  }

  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  png.raw(kSignature, 8);

  uint8_t ihdr[13];
  put_be32(ihdr, static_cast<uint32_t>(width));
  put_be32(ihdr + 4, static_cast<uint32_t>(height));
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // RGBA
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  png.begin_chunk(13, "IHDR");
  png.chunk_bytes(ihdr, 13);
  png.end_chunk();

  // Rounds up. A 256 x 256 image has 256 * 1025 = 262400 raw bytes, so 5 blocks and a chunk length
  // of 262400 + 25 + 6 = 262431.
  const size_t blocks = (raw_len + 65534) / 65535;
  png.begin_chunk(static_cast<uint32_t>(raw_len + 5 * blocks + 6), "IDAT");
  static const uint8_t kZlibHeader[2] = {0x78, 0x01};
  png.chunk_bytes(kZlibHeader, 2);
  uint32_t adler = 1;
  size_t pos = 0;
  while (pos < raw_len) {
    size_t remaining = raw_len - pos;
    // A remainder of exactly 65535 is still the last block, so no empty block follows and the
    // count matches blocks.
    bool last = remaining < 65536;
    uint16_t len = static_cast<uint16_t>(last ? remaining : 65535);
    uint16_t nlen = static_cast<uint16_t>(~len);
    uint8_t head[5] = {static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(len & 0xFF),
                       static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(nlen & 0xFF),
                       static_cast<uint8_t>(nlen >> 8)};
    png.chunk_bytes(head, 5);
    png.chunk_bytes(raw + pos, len);
    // Adler-32 covers the raw rows with their filter bytes, not the block headers, whereas the
    // chunk CRC covers both.
    adler = adler32_update(adler, raw + pos, len);
    pos += len;
  }
  uint8_t adler_be[4];
  put_be32(adler_be, adler);
  png.chunk_bytes(adler_be, 4);
  png.end_chunk();

  png.begin_chunk(0, "IEND");
  png.end_chunk();
  std::free(raw);

  struct stat st {};
  // Asked before fclose, which gives up the descriptor; fclose also flushes buffered bytes, so its
  // result can reveal a late write error.
  bool regular = fstat(fileno(png.f), &st) == 0 && S_ISREG(st.st_mode);
  bool closed = std::fclose(png.f) == 0;
  if (!png.ok || !closed) {
    if (regular) unlink(path);  // never leave a truncated image behind (but never unlink a device)
    return -1;
  }
  return 0;
}

}  // namespace render
