/*
 * Parses a whole PNG image held in memory and hands back either its size, pixels and block lengths
 * or the name of the first rule it breaks. The chunks are walked first and collected, then their
 * order is checked, then the image data is unpacked by hand as stored blocks. The hand-made bytes
 * pass the Adler-32 sum and a comparison with zlib's own output before they are split into rows of
 * pixels. The result is usable only when its error is empty.
 */
#pragma once
// A strict decoder for the PNG files our writer makes, using zlib to check the
// stream: chunk order and CRCs, the stored-block layout, Adler-32, pixels.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pngcheck {

struct Decoded {
  std::string error;  // empty when the file is sound
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> block_lengths;  // LEN of each stored block, in order
  std::vector<uint8_t> rgba;
  // No bounds check: x must be below width, y below height and ch in 0..3, on a result without an
  // error.
  uint8_t pixel(uint32_t x, uint32_t y, int ch) const { return rgba[(size_t{y} * width + x) * 4 + ch]; }
};

inline uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

inline Decoded decode(const std::string& file) {
  Decoded d;
  const std::string sig = "\x89PNG\r\n\x1a\n";
  if (file.compare(0, 8, sig) != 0) return d.error = "signature", d;
  size_t at = 8;
  std::vector<std::string> types;
  std::string idat;
  // 12 bytes are what a chunk needs besides its data: length, type and CRC, four each. A shorter
  // rest ends the loop and is reported as trailing bytes.
  while (at + 12 <= file.size()) {
    uint32_t len = be32(file, at);
    if (at + 12 + len > file.size()) return d.error = "chunk past end", d;
    std::string type = file.substr(at + 4, 4);
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), static_cast<uInt>(len + 4)));
    if (crc != be32(file, at + 8 + len)) return d.error = "crc of " + type, d;
    std::string data = file.substr(at + 8, len);
    types.push_back(type);
    if (type == "IHDR") {
      if (len != 13) return d.error = "IHDR length", d;
      d.width = be32(data, 0);
      d.height = be32(data, 4);
      if (data.substr(8) != std::string("\x08\x06\x00\x00\x00", 5)) return d.error = "IHDR fields", d;
    } else if (type == "IDAT") {
      idat = data;
    }
    at += 12 + len;
  }
  if (at != file.size()) return d.error = "trailing bytes", d;
  if (types != std::vector<std::string>{"IHDR", "IDAT", "IEND"}) return d.error = "chunk order", d;
  if (idat.size() < 6 || idat.compare(0, 2, "\x78\x01") != 0) return d.error = "zlib header", d;
  // Walk the stored blocks by hand.
  std::string raw;
  size_t p = 2;
  for (bool last = false; !last;) {
    if (p + 5 > idat.size()) return d.error = "block header", d;
    uint8_t flag = static_cast<uint8_t>(idat[p]);
    // Bit 0 marks the last block and the two type bits are 0 for a stored one, so only 0 and 1
    // pass.
    if (flag > 1) return d.error = "block type", d;
    last = flag == 1;
    uint32_t len = uint32_t{static_cast<uint8_t>(idat[p + 1])} | (uint32_t{static_cast<uint8_t>(idat[p + 2])} << 8);
    uint32_t nlen = uint32_t{static_cast<uint8_t>(idat[p + 3])} | (uint32_t{static_cast<uint8_t>(idat[p + 4])} << 8);
    if ((len ^ 0xFFFF) != nlen) return d.error = "NLEN", d;
    if (p + 5 + len > idat.size()) return d.error = "block past end", d;
    d.block_lengths.push_back(len);
    raw.append(idat, p + 5, len);
    p += 5 + len;
  }
  if (p + 4 != idat.size()) return d.error = "bytes after the last block", d;
  uint32_t adler = static_cast<uint32_t>(adler32(1, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
  if (adler != be32(idat, p)) return d.error = "adler", d;
  // zlib must agree with the hand walk.
  std::vector<uint8_t> inflated(raw.size() + 1);
  // One byte of room beyond raw lets an output that is too long show up in out_len.
  uLongf out_len = inflated.size();
  if (uncompress(inflated.data(), &out_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      out_len != raw.size() || std::memcmp(inflated.data(), raw.data(), raw.size()) != 0)
    return d.error = "zlib disagrees", d;
  const size_t row = size_t{d.width} * 4 + 1;
  if (raw.size() != row * d.height) return d.error = "raw size", d;
  for (uint32_t y = 0; y < d.height; ++y) {
    // Filter 0 leaves the bytes of a row unchanged, so they can be copied as pixels.
    if (raw[y * row] != 0) return d.error = "filter byte", d;
    d.rgba.insert(d.rgba.end(), raw.begin() + static_cast<long>(y * row + 1), raw.begin() + static_cast<long>((y + 1) * row));
  }
  return d;
}

}  // namespace pngcheck
