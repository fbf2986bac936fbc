#pragma once
// STL readers (binary and ASCII) into a fresh Model. Facet normals are kept as
// stored. Both read in bounded memory: the binary reader never trusts the count
// field beyond the bytes the file holds.
#include <cstdint>

#include "renderers/model.hpp"

namespace render {

// The binary reader refuses count fields above this.
inline constexpr uint32_t kStlMaxCount = 50000000;

// 1 for binary, 0 for ASCII. A file that cannot be opened or is shorter than 84
// bytes counts as binary (whose reader then fails).
int is_binary_stl(const char* path);

// Fresh model, then the binary or ASCII reader by is_binary_stl. 0 on success, also
// with no triangles (check count); -1 when the file cannot be read, the count field
// exceeds 50,000,000, or the model cannot grow.
int parse_stl(const char* path, Model* m);

// The binary reader alone: only complete 50-byte records count. A large regular
// file is read by `workers` threads (0: workers_for(records)) with the same result.
int parse_stl_binary(const char* path, Model* m, int workers = 0);

// The ASCII reader alone, on a fresh model. Only lines starting (after spaces and
// tabs) with "facet normal", "vertex" or "endfacet" matter; lines are read in
// pieces of at most 511 bytes. -1 when the file cannot be opened or the model
// cannot grow.
int parse_stl_ascii(const char* path, Model* m);

}  // namespace render
