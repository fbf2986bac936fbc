/*
 * Turns triangle data into models and JSON lines, for single runs and for a batch that also
 * renders a PNG per input line. Both kinds of output share the same helpers for counts, box and
 * quality figures. The batch takes each line through parsing, quality analysis, turning,
 * decimation and rendering, then prints one record. Quality and the triangle count must be taken
 * before the model is changed, while the box is read afterwards. A failing input costs only its
 * own record, but a failing stdout ends the batch.
 */
#include "renderers/thumbstl.hpp"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "renderers/analysis.hpp"
#include "renderers/orient.hpp"
#include "renderers/pipeline.hpp"
#include "renderers/raster.hpp"
#include "renderers/stl.hpp"

namespace render {

namespace {

// "triangle_count":..,"vertex_count":..,"is_binary":..,<box> for a model.
void counts_and_box(std::string& out, int32_t triangles, const Model& m) {
  // The triangle count is a parameter because a batch model has already been decimated by now, so
  // m.count may be smaller than what was read.
  out += strprintf("\"triangle_count\":%d,\"vertex_count\":%d,\"is_binary\":%d,", triangles, m.vertex_count,
                   m.is_binary);
  json_box(out, m);
}

void quality_fields(std::string& out, const Model& m) {
  int non_manifold = 0, flipped = 0, degenerate = 0;
  analyze_mesh_quality(m.items, m.count, &non_manifold, &flipped, &degenerate);
  out += strprintf(",\"non_manifold_edges\":%d,\"flipped_normals\":%d,\"degenerate_tris\":%d,\"voxel_grid\":%" PRIu64,
                   non_manifold, flipped, degenerate, compute_voxel_grid(&m));
}

// Nobody would see further records: stop the batch.
int stdout_failed() {
  print_error(kStdoutFailed);
  return 2;
}

// Leaves the JSON object open; each caller continues with a comma and closes it.
std::string record_start(std::string_view input) {
  std::string out = "{\"file\":";
  json_string(out, input);
  return out;
}

}  // namespace

std::string stl_info_line(const Model& m) {
  std::string out = "{";
  counts_and_box(out, m.count, m);
  quality_fields(out, m);
  out += "}\n";
  return out;
}

bool print_stl_info(const Model& m) { return print_stdout(stl_info_line(m)); }

int read_triangle_stream(FILE* in, Model* m) {
  unsigned char head[4];
  if (std::fread(head, 1, 4, in) != 4) return -1;
  // The count is put together byte by byte as little-endian, whatever the host's order: 01 02 00
  // 00 gives 513.
  uint32_t count = uint32_t{head[0]} | (uint32_t{head[1]} << 8) | (uint32_t{head[2]} << 16) | (uint32_t{head[3]} << 24);
  // Initialised before the zero test, so that a count of 0 still hands back a usable empty model.
  if (!model_init(*m)) return -1;
  if (count == 0) return 0;
  if (count > kStreamMaxCount) return -1;

  // Never trust the count for memory: read fixed chunks and let the model grow
  // with what really arrives.
  constexpr size_t kChunk = 65536;  // triangles per read
  // A triangle takes 36 bytes, nine floats of four. The nothrow form turns a failed allocation
  // into -1 instead of an exception.
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kChunk * 36]);
  if (!buf) return -1;
  uint32_t left = count;
  while (left > 0) {
    size_t ask = left < kChunk ? left : kChunk;
    // Reading with an element size of 1 returns the bytes that arrived, so a short read keeps its
    // whole triangles: 80 bytes give 2, and the last 8 are dropped.
    size_t got = std::fread(buf.get(), 1, ask * 36, in);
    size_t tris = got / 36;
    for (size_t i = 0; i < tris; ++i) {
      const unsigned char* rec = buf.get() + i * 36;
      float v[9];
      for (int k = 0; k < 9; ++k) {
        uint32_t bits = uint32_t{rec[4 * k]} | (uint32_t{rec[4 * k + 1]} << 8) | (uint32_t{rec[4 * k + 2]} << 16) |
                        (uint32_t{rec[4 * k + 3]} << 24);
        std::memcpy(&v[k], &bits, 4);
      }
      Triangle t;
      std::memcpy(t.p0, v, 12);
      std::memcpy(t.p1, v + 3, 12);
      std::memcpy(t.p2, v + 6, 12);
      // The stream carries corners only, so the normal is computed once all three are in place.
      face_normal(t);
      if (!model_push(*m, t)) return -1;
    }
    left -= static_cast<uint32_t>(tris);
    // A stream that ends early is not an error: the model keeps what came and the result is 0.
    if (got < ask * 36) break;
  }
  m->vertex_count = m->count;
  return 0;
}

bool read_batch_line(FILE* in, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  // getc keeps NUL bytes and has no length limit; the stream buffers for us.
  while ((c = std::getc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  // An empty line has still read its line feed, so it returns true with an empty string; only a
  // read that got nothing at all reports the end. A last line without a line feed is also kept.
  if (!any) return false;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

std::string batch_no_tab_record(std::string_view line) {
  return record_start(line) + ",\"status\":\"error\",\"error\":\"no_tab_separator\"}\n";
}

std::string batch_parse_failed_record(std::string_view input) {
  return record_start(input) + ",\"status\":\"error\",\"error\":\"parse_failed\",\"triangle_count\":0}\n";
}

std::string batch_write_failed_record(std::string_view input, int32_t triangles) {
  return record_start(input) + strprintf(",\"status\":\"error\",\"error\":\"write_png_failed\",\"triangle_count\":%d}\n",
                                         triangles);
}

int run_batch(FILE* in, int size, int32_t max_tris) {
  int processed = 0;
  std::string line;
  while (read_batch_line(in, &line) && !line.empty()) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      if (!print_stdout(batch_no_tab_record(line))) return stdout_failed();
      continue;
    }
    const std::string input = line.substr(0, tab);
    // Only the first tab separates, so further tabs become part of the output path.
    const std::string output = line.substr(tab + 1);
    const double t0 = get_time_ms();
    Model m;
    // A file that parses but holds no triangles is reported as a parse failure too.
    if (parse_stl(input.c_str(), &m) != 0 || m.count == 0) {
      if (!print_stdout(batch_parse_failed_record(input))) return stdout_failed();
      continue;
    }
    const double t1 = get_time_ms();
    const int32_t read_count = m.count;
    std::string quality;
    // Kept as text until the record is written, because the next two calls change the model these
    // figures describe.
    quality_fields(quality, m);
    auto_orient_model(m);
    decimate_inplace(m.items, &m.count, max_tris);
    int rc = thumbnail_sequence(m, size, output);
    const double t2 = get_time_ms();
    // Counts the models that were parsed, including those whose image then fails; lines without a
    // tab and unreadable inputs are left out of the final total.
    ++processed;
    if (rc != 0) {
      if (!print_stdout(batch_write_failed_record(input, read_count))) return stdout_failed();
      continue;
    }
    std::string out = record_start(input) + ",\"status\":\"ok\",";
    counts_and_box(out, read_count, m);
    out += quality;
    out += strprintf(",\"parse_ms\":%.1f,\"total_ms\":%.1f}\n", t1 - t0, t2 - t0);
    if (!print_stdout(out)) return stdout_failed();
  }
  print_error(strprintf("BATCH: %d files processed\n", processed));
  return 0;
}

}  // namespace render
