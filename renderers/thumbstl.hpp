#pragma once
// The parts of the thumbstl program that are not plain option handling: its
// --info line, the raw triangle stream of --stdin mode and the batch protocol.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "renderers/model.hpp"

namespace render {

// The raw stream refuses counts above this.
inline constexpr uint32_t kStreamMaxCount = 50000000;

// The metadata line (with its line break) for a model as read: counts, box,
// quality counts and voxel mask.
std::string stl_info_line(const Model& m);
// Prints stl_info_line and flushes stdout; false when that failed.
bool print_stl_info(const Model& m);

// Reads "uint32 count + count x 9 x float32" from `in` into a fresh model, in
// chunks, so memory follows the bytes that really arrive; only complete
// triangles count, each with the face-normal rule; vertex_count = triangles
// read. A count of 0 gives an empty model. -1 when the count cannot be read, is
// above 50,000,000, or the model cannot grow.
int read_triangle_stream(FILE* in, Model* m);

// Reads one whole line (any length) without its trailing LF/CR characters.
// False at the end of input.
bool read_batch_line(FILE* in, std::string* line);

// The batch records, each with its line break. `input` is the text before the
// first tab (the whole line for no_tab).
std::string batch_no_tab_record(std::string_view line);
std::string batch_parse_failed_record(std::string_view input);
std::string batch_write_failed_record(std::string_view input, int32_t triangles);

// Batch mode: one record per line of `in` on stdout until the end of input or an
// empty line, then "BATCH: N files processed" on stderr; returns 0. When a record
// cannot be written to stdout the batch stops at once with kStdoutFailed on stderr
// and returns 2.
int run_batch(FILE* in, int size, int32_t max_tris);

}  // namespace render
