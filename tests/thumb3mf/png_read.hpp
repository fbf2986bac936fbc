/*
 * Turns the bytes of a PNG file into an array of RGBA pixels. The decoder walks the chunks in file
 * order, gathers the size and the compressed data, inflates that data in one call and rebuilds the
 * rows from top to bottom. Input that fails a check gives an empty optional, so callers test the
 * result before they use the image.
 */
#pragma once
// A small PNG reader for the renderer tests: checks the signature and every chunk
// CRC, inflates the image data with zlib and undoes the row filters, so a test sees
// the pixels a viewer would.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qmtest {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  // Does no range check: x must be below width and y below height.
  const uint8_t* px(uint32_t x, uint32_t y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  // Pixels that differ from the renderer's background (245, 245, 245).
  size_t drawn() const {
    size_t n = 0;
    for (size_t i = 0; i < rgba.size(); i += 4) n += !(rgba[i] == 245 && rgba[i + 1] == 245 && rgba[i + 2] == 245);
    return n;
  }
};

inline uint32_t png_be32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

// The decoded 8-bit RGBA image, or nothing when the file is not such a PNG.
inline std::optional<Image> decode_png(const std::string& file) {
  static const char kSig[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), kSig, 8) != 0) return std::nullopt;
  Image img;
  std::string idat;
  bool end = false;
  for (size_t at = 8; !end;) {
    if (at + 12 > file.size()) return std::nullopt;
    const uint32_t len = png_be32(file, at);
    // The check above keeps at + 12 within the file, so this subtraction cannot wrap.
    if (len > file.size() - at - 12) return std::nullopt;
    const std::string type = file.substr(at + 4, 4);
    // The CRC covers the four type bytes and the data but not the length field, hence len + 4.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), len + 4);
    if (crc != png_be32(file, at + 8 + len)) return std::nullopt;
    const std::string data = file.substr(at + 8, len);
    if (type == "IHDR") {
      if (len != 13 || data[8] != 8 || data[9] != 6 || data[12] != 0) return std::nullopt;
      img.width = png_be32(data, 0);
      img.height = png_be32(data, 4);
    } else if (type == "IDAT") {
      // Image data may be split over several chunks that form one zlib stream, so they are joined
      // before inflating.
      idat += data;
    } else if (type == "IEND") {
      end = true;
    }
    at += 12 + len;
  }
  const size_t stride = size_t{img.width} * 4;
  std::vector<uint8_t> raw((stride + 1) * img.height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size())
    return std::nullopt;
  img.rgba.resize(stride * img.height);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* row = &raw[y * (stride + 1)];
    uint8_t* outp = &img.rgba[y * stride];
    const uint8_t* prev = y ? &img.rgba[(y - 1) * stride] : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // Left, upper and upper-left bytes, already unfiltered; neighbours outside the image count
      // as 0.
      const int a = i >= 4 ? outp[i - 4] : 0, b = prev ? prev[i] : 0, c = (prev && i >= 4) ? prev[i - 4] : 0;
      int pred = 0;
      switch (row[0]) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: {
          // Paeth: a=10, b=20, c=15 gives p=15 and distances 5, 5, 0, so c is chosen.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: return std::nullopt;
      }
      // The sum wraps modulo 256: 250 + 10 gives 4.
      outp[i] = static_cast<uint8_t>(row[1 + i] + pred);
    }
  }
  return img;
}

}  // namespace qmtest
