/*
 * Turns command-line arguments into render options, then takes a loaded model through orientation,
 * decimation and thumbnail output, and returns an exit status. The model is changed in place on
 * the way, so the info callback runs before orientation and the triangle count is saved before
 * decimation. The JSON helpers append to a caller's string and add no enclosing braces. Errors and
 * the timing line both go to stderr, which leaves stdout to the metadata.
 */
#include "renderers/pipeline.hpp"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "core/util/stdio.hpp"
#include "renderers/orient.hpp"

namespace render {

int32_t parse_int_arg(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // The cap is one above the int32 maximum so that -2147483648 stays reachable. Once capped,
    // another digit gives at most 21474836489, well within int64, and is capped again.
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) v = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

void parse_render_options(int argc, char** argv, int first, RenderOptions* opt) {
  for (int i = first; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--info") == 0) {
      opt->info = true;
    } else if (std::strcmp(a, "--max-tris") == 0 && i + 1 < argc) {
      int32_t v = parse_int_arg(argv[++i]);
      opt->max_tris = v < 1000 ? 1000 : v;
    } else {
      // Words, and a trailing --max-tris without a value, parse as 0, fall outside the range and
      // leave the size as it was; 512px counts as 512.
      int32_t v = parse_int_arg(a);
      if (v >= 32 && v <= 2048) opt->size = v;
    }
  }
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Formatting consumes a va_list, so the measuring pass works on a copy and leaves ap for the
  // writing pass.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

void print_error(const std::string& line) {
  try {
    core::write_stderr(line);
  } catch (...) {
  }
}

bool print_stdout(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // The flush is where a full disk or a closed pipe shows.
  return std::fflush(stdout) == 0 && written && !std::ferror(stdout);
}

void exit_program(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void json_number4(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The widest finite float needs a sign, 39 digits, a point and four decimals, 45 characters in
  // all, so nothing is cut and n is the length stored.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(v));
  out.append(buf, static_cast<size_t>(n));
}

static void json_vec3(std::string& out, const char* key, const float v[3]) {
  out += '"';
  out += key;
  out += "\":[";
  for (int a = 0; a < 3; ++a) {
    if (a > 0) out += ',';
    json_number4(out, v[a]);
  }
  out += ']';
}

void json_box(std::string& out, const Model& m) {
  float bbox[3], center[3];
  model_bbox(m, bbox);
  model_center(m, center);
  json_vec3(out, "bbox", bbox);
  out += ',';
  json_vec3(out, "center", center);
  out += ',';
  json_vec3(out, "mins", m.mins);
  out += ',';
  json_vec3(out, "maxs", m.maxs);
}

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would otherwise be taken for
    // control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

int run_render_pipeline(Model& m, const std::string& input_name, const std::string& output_path,
                        const RenderOptions& opt, double t0, double t1, InfoPrinter print_info,
                        const Lights& lights) {
  if (m.count == 0) {
    print_error("ERROR: No triangles in " + input_name + "\n");
    return 3;
  }
  const int32_t read_count = m.count;
  if (opt.info && print_info != nullptr && !print_info(m)) {
    print_error(kStdoutFailed);
    return 2;
  }
  auto_orient_model(m);
  decimate_inplace(m.items, &m.count, opt.max_tris);
  const double t2 = get_time_ms();
  // thumbnail_sequence sets t3 once rasterising ends, so the write time also includes the 2x
  // downscale.
  double t3 = t2;
  int rc = thumbnail_sequence(m, opt.size, output_path, &t3, lights);
  const double t4 = get_time_ms();
  if (rc != 0) {
    print_error("ERROR: Cannot write PNG: " + output_path + "\n");
    return 2;
  }
  print_error(strprintf("OK %s: %d tris (dec %d), %dx%d, parse=%.1fms decimate=%.1fms render=%.1fms write=%.1fms "
                        "total=%.1fms\n",
                        input_name.c_str(), read_count, m.count, opt.size, opt.size, t1 - t0, t2 - t1, t3 - t2,
                        t4 - t3, t4 - t0));
  return 0;
}

}  // namespace render
