/*
 * Compresses a byte string into one raw deflate stream, handed piece by piece to a sink, and
 * returns the CRC-32 of the uncompressed bytes. The input is cut into fixed-size blocks that are
 * deflated independently and join up when written in order. Worker threads take block numbers from
 * a shared pool and leave results in a ring of slots, which the calling thread empties in block
 * order; one mutex guards the counters, slots and error. With a single block, one thread, or no
 * thread started, the caller deflates the same blocks itself.
 */
#include "core/threemf_embed/parallel_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/threemf_embed/threemf_embed.hpp"

namespace core::threemf_embed::detail {

namespace {
// Deflate back-references reach at most 32 KiB, so a block gains nothing from a longer dictionary.
constexpr std::size_t kWindow = 32 * 1024;

// Frees the stream on the paths that leave with an error.
struct DeflateEnd {
  z_stream* zs;
  bool ended = false;
  ~DeflateEnd() {
    if (!ended) deflateEnd(zs);
  }
};

// Block `i` of `data` deflated into `out`; the last block finishes the stream.
void deflate_block(std::string_view data, std::size_t i, int level, std::string& out) {
  std::size_t begin = i * kDeflateBlock;
  std::size_t len = std::min(kDeflateBlock, data.size() - begin);
  // Empty input also counts as last: block 0 gives 0 + 0 == 0 and yields a finished, empty stream.
  bool last = begin + len == data.size();
  z_stream zs{};
  // Negative window bits select raw deflate, without header or trailer, so the blocks can be
  // concatenated.
  int rc = deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc == Z_MEM_ERROR) throw MemoryError("out of memory");
  if (rc != Z_OK) throw core::Error("deflate could not start (" + std::to_string(rc) + ")");
  DeflateEnd end{&zs};
  // The dictionary is the input just before the block, not its neighbour's output, so blocks can
  // be deflated in any order.
  if (begin > 0) {
    std::size_t dict = std::min(kWindow, begin);
    rc = deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(data.data() + begin - dict), static_cast<uInt>(dict));
    // Without it the block's back-references would point at bytes it does not have.
    if (rc != Z_OK) throw core::Error("deflate could not take its dictionary (" + std::to_string(rc) + ")");
  }
  out.resize(deflateBound(&zs, static_cast<uLong>(len)) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + begin));
  zs.avail_in = static_cast<uInt>(len);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Every block but the last ends with a sync flush: byte-aligned, not final.
  int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    rc = deflate(&zs, flush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw core::Error("deflate failed (" + std::to_string(rc) + ")");
    // A flush is complete only if output space is left over; a full buffer may still have bytes
    // pending inside zlib.
    bool done = last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out > 0);
    if (done) break;
    if (zs.avail_out == 0) {
      // The buffer is full here, so its old size is the write offset; resizing may move it, hence
      // the new next_out.
      std::size_t used = out.size();
      out.resize(used * 2);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(out.size() - used);
    } else if (rc != Z_OK) {
      throw core::Error("deflate made no progress (" + std::to_string(rc) + ")");
    }
  }
  out.resize(static_cast<std::size_t>(zs.total_out));
  // Set before deflateEnd, so the guard does not end the stream again if the check below throws.
  end.ended = true;
  // A block that ends with a sync flush leaves the stream open on purpose: deflateEnd
  // says so with Z_DATA_ERROR. Only an inconsistent stream is a failure then.
  rc = deflateEnd(&zs);
  if (rc != Z_OK && !(rc == Z_DATA_ERROR && !last)) throw core::Error("deflate failed to end (" + std::to_string(rc) + ")");
}

std::uint32_t crc_of_block(std::string_view data, std::size_t i) {
  std::size_t begin = i * kDeflateBlock;
  std::size_t len = std::min(kDeflateBlock, data.size() - begin);
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data() + begin), len));
}

// Joining two checksums needs the second block's length, which may be short for the last one.
std::uint32_t combine(std::uint32_t crc, std::uint32_t next, std::string_view data, std::size_t i) {
  std::size_t len = std::min(kDeflateBlock, data.size() - i * kDeflateBlock);
  return i == 0 ? next
                : static_cast<std::uint32_t>(crc32_combine(crc, next, static_cast<z_off_t>(len)));
}

// Block i uses slot i % window. With a window of 8, block 8 shares slot 0 with block 0 and cannot
// be taken until next_write reaches 1, so no unread result is overwritten.
struct Pool {
  struct Slot {
    std::string out;
    std::uint32_t crc = 0;
    bool ready = false;
  };
  std::string_view data;
  int level;
  std::size_t blocks;
  std::size_t window;  // blocks compressed ahead of the one being written
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next_take = 0;
  std::size_t next_write = 0;
  bool stop = false;
  std::exception_ptr error;
  std::vector<Slot> slots;
  std::vector<std::thread> threads;

  Pool(std::string_view d, int l, std::size_t b, std::size_t w) : data(d), level(l), blocks(b), window(w), slots(w) {}

  // Also runs when the sink throws: workers finish their current block and are joined before the
  // members they use go away.
  ~Pool() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    cv.notify_all();
    for (std::thread& t : threads) t.join();
  }

  void work() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return stop || next_take >= blocks || next_take < next_write + window; });
        if (stop || next_take >= blocks) return;
        i = next_take++;
      }
      std::string out;
      std::uint32_t crc = 0;
      try {
        deflate_block(data, i, level, out);
        crc = crc_of_block(data, i);
      } catch (...) {
        std::lock_guard<std::mutex> lk(mu);
        // The first error is kept; the notification wakes the writer, which would otherwise wait
        // for a block that never comes.
        if (!error) error = std::current_exception();
        stop = true;
        cv.notify_all();
        return;
      }
      std::lock_guard<std::mutex> lk(mu);
      Slot& s = slots[i % window];
      s.out = std::move(out);
      s.crc = crc;
      s.ready = true;
      cv.notify_all();
    }
  }
};
}  // namespace

unsigned deflate_threads() {
  // May report 0 when unknown, which becomes 1.
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 4u);
}

std::uint32_t deflate_parallel(std::string_view data, int level, unsigned threads, ChunkSink& sink) {
  // Rounds up, with at least one block so that empty input still produces a valid stream.
  std::size_t blocks = std::max<std::size_t>(1, (data.size() + kDeflateBlock - 1) / kDeflateBlock);
  std::uint32_t crc = 0;
  if (blocks > 1 && threads > 1) {
    Pool pool(data, level, blocks, 2 * static_cast<std::size_t>(threads));
    for (unsigned t = 0; t < threads && t < blocks; ++t) {
      try {
        pool.threads.emplace_back([&pool] { pool.work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads, or none: see below
      }
    }
    if (!pool.threads.empty()) {
      for (std::size_t i = 0; i < blocks; ++i) {
        std::string out;
        std::uint32_t block_crc;
        {
          std::unique_lock<std::mutex> lk(pool.mu);
          Pool::Slot& s = pool.slots[i % pool.window];
          pool.cv.wait(lk, [&] { return s.ready || pool.error; });
          if (pool.error) std::rethrow_exception(pool.error);
          out = std::move(s.out);
          block_crc = s.crc;
          s.ready = false;
          s.out = std::string();
          ++pool.next_write;
        }
        pool.cv.notify_all();
        // Called without the lock, so a slow sink does not hold up the workers.
        sink.put(out.data(), out.size());
        crc = combine(crc, block_crc, data, i);
      }
      return crc;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < blocks; ++i) {
    deflate_block(data, i, level, out);
    sink.put(out.data(), out.size());
    crc = combine(crc, crc_of_block(data, i), data, i);
  }
  return crc;
}

}  // namespace core::threemf_embed::detail
