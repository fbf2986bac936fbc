#pragma once
// Large working arrays straight from the system: fresh pages are already zero (no
// clearing pass), and they are put on huge pages where the system allows it, which
// saves most of the page faults of filling them and the TLB misses of random
// access.
#include <cstddef>

namespace render {

// Zero-filled memory of `bytes` bytes, or null when it cannot be had. Release with
// free_pages and the same size.
void* zeroed_pages(std::size_t bytes);
void free_pages(void* p, std::size_t bytes);

// Asks for huge pages on the whole 2 MB blocks inside [p, p + bytes) (a hint: the
// memory is not touched, and nothing happens where the system says no).
void advise_huge_pages(void* p, std::size_t bytes);

}  // namespace render
