/*
 * Working arrays are private anonymous mappings, so a release needs the size as well as the
 * pointer. A large zeroed block is mapped oversized, trimmed to a 2 MB start and then offered for
 * huge pages. After trimming, the caller's pointer and byte count describe what is left mapped,
 * which is what free_pages relies on.
 */
#include "renderers/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace render {

namespace {
constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
}

void advise_huge_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  // Rounds inwards so neighbouring memory is not advised: 6 MB starting at 3 MB gives 4 MB to 8
  // MB. A range without a whole block gives end <= begin and no call.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void* zeroed_pages(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes < 2 * kHuge) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // Start on a 2 MB boundary, so that every block can be a huge page: map a little
  // more and return the ends.
  const std::size_t span = bytes + kHuge;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const auto begin = (at + kHuge - 1) & ~(kHuge - 1);
  if (begin > at) munmap(raw, begin - at);
  const std::uintptr_t end = begin + bytes, raw_end = at + span;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // munmap needs a page-aligned address, so the partly used last page stays with the block.
  const std::uintptr_t page_end = (end + page - 1) & ~(page - 1);
  if (raw_end > page_end) munmap(reinterpret_cast<void*>(page_end), raw_end - page_end);
  void* p = reinterpret_cast<void*>(begin);
  advise_huge_pages(p, bytes);
  return p;
}

void* populated_pages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void free_pages(void* p, std::size_t bytes) {
  // A size of 0 was mapped as 1 byte, and munmap rejects length 0.
  if (p != nullptr) munmap(p, bytes == 0 ? 1 : bytes);
}

}  // namespace render
