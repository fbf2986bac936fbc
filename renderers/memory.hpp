#pragma once
// Large working arrays straight from the system: fresh pages are already zero (no
// clearing pass), and they are put on huge pages where the system allows it, which
// saves most of the page faults of filling them and the TLB misses of random
// access.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace render {

// Zero-filled memory of `bytes` bytes, or null when it cannot be had. Release with
// free_pages and the same size.
void* zeroed_pages(std::size_t bytes);
void free_pages(void* p, std::size_t bytes);

// Asks for huge pages on the whole 2 MB blocks inside [p, p + bytes) (a hint: the
// memory is not touched, and nothing happens where the system says no).
void advise_huge_pages(void* p, std::size_t bytes);

// Pages of `bytes` bytes mapped in one go (MAP_POPULATE): for a buffer that is
// written all over right away, one call instead of a page fault per page. Null
// when they cannot be had. Release with free_pages.
void* populated_pages(std::size_t bytes);

// An allocator for buffers that are filled right after they are made (frame
// buffers): large ones come from populated_pages, and elements are left
// uninitialised instead of being cleared first.
template <class T>
struct FillAllocator {
  using value_type = T;
  static constexpr std::size_t kPagesFrom = std::size_t{256} << 10;
  FillAllocator() = default;
  template <class U>
  FillAllocator(const FillAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    void* p = bytes >= kPagesFrom ? populated_pages(bytes) : std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kPagesFrom) {
      free_pages(p, bytes);
    } else {
      std::free(p);
    }
  }
  // Default-initialise: no clearing pass over a buffer about to be filled.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }
  template <class U>
  bool operator==(const FillAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace render
