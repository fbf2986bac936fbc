#pragma once
// PNG output without a compression library: 8-bit RGBA, one IDAT chunk holding a
// zlib stream of stored deflate blocks (at most 65535 bytes each), CRC-32 and
// Adler-32 computed here. A 256 x 256 image is always 262,488 bytes.
#include <cstddef>
#include <cstdint>

namespace render {

// Continues a CRC-32 (reflected 0xEDB88320, as PNG and zlib define it) over
// `len` more bytes; start with crc = 0. Thread-safe.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len);

// Adler-32 as zlib defines it; start with adler = 1.
uint32_t adler32_update(uint32_t adler, const uint8_t* data, size_t len);

// Writes `rgba` (width x height pixels, rows from the top) to `path` and
// returns 0. Returns -1 when the file cannot be created, any write or the
// close fails, or the image is empty; a partly written file is removed then.
int write_png(const char* path, const uint8_t* rgba, int width, int height);

}  // namespace render
