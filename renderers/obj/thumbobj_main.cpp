// thumbobj: a Wavefront OBJ file to a PNG thumbnail, with the metadata line on
// request; the steps after reading are thumbstl's file mode.
#include <csignal>
#include <string>

#include "renderers/analysis.hpp"
#include "renderers/obj/obj_reader.hpp"
#include "renderers/pipeline.hpp"

namespace {

// Only prints; main picks the exit status, 1 for missing arguments against 2 for an unreadable
// file.
void usage(const char* self) {
  render::print_error(render::strprintf(
      "OBJ Thumbnail Renderer \xe2\x80\x94 Moravex\nUsage: %s input.obj output.png [size] [--info] [--max-tris N]\n\n"
      "  size           Thumbnail pixel size (default: 256)\n"
      "  --info         Print JSON metadata to stdout\n"
      "  --max-tris     Max triangles for rendering (default: 500000)\n\n"
      "Build with -DUSE_ZLIB and link -lz for compressed PNGs.\n",
      self));
}

// Handed to the pipeline as a callback. vertex_count is the number of accepted vertex lines, not
// corners: a cube with 8 of them and 12 triangles prints 12 and 8, not 36.
bool print_obj_info(const render::Model& m) {
  std::string line = render::strprintf("{\"triangle_count\":%d,\"vertex_count\":%d,\"is_binary\":0,", m.count,
                                       m.vertex_count);
  render::json_box(line, m);
  line += render::strprintf(",\"voxel_grid\":%lu}\n", static_cast<unsigned long>(render::compute_voxel_grid(&m)));
  return render::print_stdout(line);
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    usage(argc > 0 && argv[0] ? argv[0] : "thumbobj");
    render::exit_program(1);
  }
  render::RenderOptions opt;
  // Options start at index 3, after the program name and the two paths.
  render::parse_render_options(argc, argv, 3, &opt);
  const std::string input = argv[1];
  const double t0 = render::get_time_ms();
  render::Model& model = *new render::Model;  // never released: the program ends right after
  // A file without usable faces also returns 0, so the pipeline can receive a model whose count is
  // 0.
  if (render::parse_obj(argv[1], model) != 0) {
    render::print_error("ERROR: Cannot parse " + input + "\n");
    render::exit_program(2);
  }
  // t1 - t0 covers the reading alone.
  const double t1 = render::get_time_ms();
  render::exit_program(
      render::run_render_pipeline(model, input, argv[2], opt, t0, t1, print_obj_info, render::runtime_lights()));
}
