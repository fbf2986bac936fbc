// Records prints into one archive as another process of the user's system would:
//   embed_probe <archive> <writer> <rounds>
// Each round embeds the G-code "<writer> <round>" with the print record {"writer",
// "round"} and prints "<round> <ok> <version>" on stdout.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/threemf_embed/threemf_embed.hpp"
#include "core/util/errors.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 4) return 2;
  const std::string writer = argv[2];
  const int rounds = std::atoi(argv[3]);
  try {
    for (int r = 0; r < rounds; ++r) {
      core::Json meta = core::Json::object();
      meta["writer"] = writer;
      meta["round"] = r;
      std::string gcode = "; " + writer + " " + std::to_string(r) + "\n" + std::string(20000, 'G');
      auto [ok, version] = core::threemf_embed::embed_print_data(argv[1], gcode, std::nullopt, meta);
      std::printf("%d %d %lld\n", r, ok ? 1 : 0, version);
    }
  } catch (const core::Error& e) {
    std::fprintf(stderr, "%s: %s\n", e.kind(), e.what());
    return 1;
  }
  return 0;
}
