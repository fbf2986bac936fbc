// Batch input lines: read whole, split at the first tab, and every record built
// from them must be one valid JSON line.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;
  std::string line;
  size_t consumed = 0;
  while (render::read_batch_line(in, &line)) {
    consumed += line.size();
    if (!line.empty() && (line.back() == '\n' || line.back() == '\r')) std::abort();
    size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      fuzzing::check_json_line(render::batch_no_tab_record(line));
      continue;
    }
    std::string input = line.substr(0, tab);
    fuzzing::check_json_line(render::batch_parse_failed_record(input));
    fuzzing::check_json_line(render::batch_write_failed_record(input, 7));
    std::string s;
    render::json_string(s, line.substr(tab + 1));
    if (s.find('\n') != std::string::npos) std::abort();
  }
  std::fclose(in);
  if (consumed > size) std::abort();
  return 0;
}
