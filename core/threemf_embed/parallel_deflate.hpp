#pragma once
// Deflate of bytes held in memory on several threads at once: the bytes are cut into
// blocks, each block is deflated on its own with the 32 KB before it as dictionary
// and ends on a byte boundary (a sync flush), so the pieces joined in order are one
// raw deflate stream that any inflater reads, compressed about as well as in one go.
#include <cstdint>
#include <string_view>

#include "core/threemf_embed/zip_reader.hpp"

namespace core::threemf_embed::detail {

// Blocks of this size are deflated by one thread each.
inline constexpr std::size_t kDeflateBlock = 1u << 20;

// Deflates `data` (raw deflate, zlib level `level`) and hands the stream to `sink` in
// order, on the calling thread. Uses up to `threads` worker threads (none for a single
// block, or when no thread can be started). Returns the CRC-32 of `data`. Whatever
// `sink` throws is rethrown after the workers have stopped; MemoryError when memory
// runs out.
std::uint32_t deflate_parallel(std::string_view data, int level, unsigned threads, ChunkSink& sink);

// The number of worker threads a large member is deflated with.
unsigned deflate_threads();

}  // namespace core::threemf_embed::detail
