// thumb3mf: 3MF model XML on stdin to a binary mesh stream (--parse-3mf) or to a PNG
// thumbnail with JSON metadata (--render-3mf).
#include <csignal>
#include <cstring>
#include <new>
#include <string>

#include "renderers/pipeline.hpp"
#include "renderers/threemf/thumb3mf.hpp"

namespace {

void usage(const char* self) {
  std::string u = "3MF Thumbnail Renderer \xe2\x80\x94 Moravex\nUsage: ";
  u += self;
  u += " --parse-3mf  (reads XML or 3MF ZIP from stdin, writes binary mesh to stdout)\n       ";
  u += self;
  u += " --render-3mf output.png [size] [--max-tris N] [--per-object prefix]\n\n"
       "  size           Thumbnail pixel size (default: 256)\n"
       "  --max-tris     Max triangles for rendering (default: 500000)\n"
       "  --parse-3mf    Parse 3MF model (ZIP or XML) from stdin -> binary mesh on stdout\n"
       "  --render-3mf   Parse 3MF model (ZIP or XML) from stdin, render thumbnail, output JSON metadata\n"
       "                 --per-object prefix: also render prefix_obj0.png, prefix_obj1.png, ...\n\n"
       "Build with -DUSE_ZLIB and link -lz for 3MF ZIP (deflate) support.\n";
  render::print_error(u);
}

// The mode must be the first argument, and --parse-3mf ignores whatever follows it. The argc test
// comes first in the second condition, so argv[1] is not compared when it may be null.
int run(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--parse-3mf") == 0) return render::thumb3mf::parse_3mf_from_stdin();
  if (argc < 3 || std::strcmp(argv[1], "--render-3mf") != 0) {
    usage(argv[0] ? argv[0] : "thumb3mf");
    return 1;
  }
  int size = 256;
  int max_tris = 500000;
  std::string prefix;
  bool has_prefix = false;
  for (int i = 3; i < argc; ++i) {
    // An option given last, without its value, fails this test and ends up in the size branch.
    if (std::strcmp(argv[i], "--max-tris") == 0 && i + 1 < argc) {
      max_tris = render::parse_int_arg(argv[++i]);
      if (max_tris < 1000) max_tris = 1000;
    } else if (std::strcmp(argv[i], "--per-object") == 0 && i + 1 < argc) {
      prefix = argv[++i];
      has_prefix = true;
    } else {
      const int v = render::parse_int_arg(argv[i]);
      // A number outside 32 to 2048 leaves the earlier size in place, and the last valid one wins:
      // "64 4096" renders at 64.
      if (v >= 32 && v <= 2048) size = v;
    }
  }
  // A null pointer means no per-object images, whereas an empty prefix still counts as given.
  return render::thumb3mf::render_3mf_from_stdin(argv[2], size, max_tris, has_prefix ? &prefix : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // With the signal ignored, writing to a closed pipe returns an error that the modes can turn
  // into status 2, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    render::exit_program(run(argc, argv));
  } catch (const std::bad_alloc&) {
    render::print_error("ERROR: malloc/read failed\n");
    render::exit_program(2);
  }
}
