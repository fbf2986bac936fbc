#pragma once
// The thumb3mf program's two modes and the helpers they share.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "renderers/threemf/threemf_xml.hpp"

namespace render::thumb3mf {

// All of stdin, followed by one NUL byte (which the XML reader relies on). A read
// error ends the input like the end of file does.
struct Input {
  char* data = nullptr;  // malloc'd, length + 1 bytes in use; not zero-filled
  std::size_t length = 0;
  Input() = default;
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  void release();
};
// False only when memory for the buffer cannot be obtained or grown.
bool read_stdin_all(Input& in);

// The model described by the 3MF model XML on stdin, read with the reader's current
// sampling settings. Returns 0, or prints the error and returns the exit status: 2 when
// stdin cannot be buffered or the model exceeds the triangle cap, 3 for a ZIP archive
// or a document without mesh data. `objects` is the reader's object count, `t_read` the
// time at which stdin had been read.
int load_model_from_stdin(Model& model, std::vector<ObjectSummary>& summaries, int& objects, double& t_read);

// Writes all bytes to fd 1; false on a write error.
bool out(const void* data, std::size_t len);

// Writes the mesh stream of the summaries to fd 1; false on a write error.
bool write_mesh_stream(const Model& model, const std::vector<ObjectSummary>& summaries);

int parse_3mf_from_stdin();
int render_3mf_from_stdin(const std::string& output, int size, int max_tris, const std::string* prefix);

// The render-mode JSON line (with its line break).
std::string render_json(const Model& oriented, int32_t triangles_read, const std::vector<ObjectSummary>& summaries,
                        uint64_t voxel_grid);

}  // namespace render::thumb3mf
