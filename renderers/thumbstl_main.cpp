// thumbstl: STL (or a raw triangle stream) to a square PNG thumbnail, with mesh
// metadata as JSON on request; --batch turns "input<TAB>output" lines into JSON
// records.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "renderers/model.hpp"
#include "renderers/pipeline.hpp"
#include "renderers/stl.hpp"
#include "renderers/thumbstl.hpp"

namespace {

void print_usage(const char* prog) {
  render::print_error(render::strprintf(
      "STL Thumbnail Renderer \xE2\x80\x94 Moravex\n"
      "Usage: %s input.stl output.png [size] [--info] [--max-tris N]\n"
      "       %s --stdin  output.png [size] [--max-tris N]\n"
      "       %s --batch  [size] [--max-tris N]\n"
      "\n"
      "  size           Thumbnail pixel size (default: 256)\n"
      "  --info         Print JSON metadata to stdout\n"
      "  --max-tris     Max triangles for rendering (default: 500000)\n"
      "  --stdin        Read raw triangles from stdin (for 3MF support)\n"
      "                 Format: uint32 count + count x 9 x float32\n"
      "  --batch        Read input\\toutput lines from stdin, output JSON-Lines\n"
      "\n"
      "Build with -DUSE_ZLIB and link -lz for compressed PNGs.\n",
      prog, prog, prog));
}

// The model of one run is never released: the program ends right after it.
int stdin_mode(const std::string& output, const render::RenderOptions& opt) {
  const double t0 = render::get_time_ms();
  render::Model& m = *new render::Model;
  if (render::read_triangle_stream(stdin, &m) != 0) {
    render::print_error("ERROR: Cannot parse stdin\n");
    return 2;
  }
  const double t1 = render::get_time_ms();
  return render::run_render_pipeline(m, "stdin", output, opt, t0, t1, render::print_stl_info);
}

int file_mode(const std::string& input, const std::string& output, const render::RenderOptions& opt) {
  const double t0 = render::get_time_ms();
  render::Model& m = *new render::Model;
  if (render::parse_stl(input.c_str(), &m) != 0) {
    render::print_error("ERROR: Cannot parse " + input + "\n");
    return 2;
  }
  const double t1 = render::get_time_ms();
  return render::run_render_pipeline(m, input, output, opt, t0, t1, render::print_stl_info);
}

int run(int argc, char** argv) {
  const char* prog = argc > 0 ? argv[0] : "thumbstl";
  render::RenderOptions opt;
  if (argc >= 2 && std::strcmp(argv[1], "--batch") == 0) {
    render::parse_render_options(argc, argv, 2, &opt);
    return render::run_batch(stdin, opt.size, opt.max_tris);
  }
  if (argc < 3) {
    print_usage(prog);
    return 1;
  }
  render::parse_render_options(argc, argv, 3, &opt);
  if (std::strcmp(argv[1], "--stdin") == 0) return stdin_mode(argv[2], opt);
  return file_mode(argv[1], argv[2], opt);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    render::exit_program(run(argc, argv));
  } catch (const std::bad_alloc&) {
    // The readers and the image steps report their own allocation failures; this
    // is the last resort for the small ones in between.
    const char* input = argc >= 3 && std::strcmp(argv[1], "--stdin") != 0 ? argv[1] : "stdin";
    render::print_error(std::string("ERROR: Cannot parse ") + input + "\n");
    render::exit_program(2);
  }
}
