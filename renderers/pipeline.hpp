#pragma once
// What the file-reading renderer programs share: option parsing (size and
// --max-tris rules), the analyse -> orient -> decimate -> render -> PNG pipeline
// with its timing line, the JSON pieces of the metadata lines (non-finite numbers
// written as null) and the error lines.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "renderers/model.hpp"
#include "renderers/raster.hpp"

namespace render {

struct RenderOptions {
  int size = 256;
  int32_t max_tris = 500000;
  bool info = false;
};

// Leading base-10 digits after optional spaces and sign, like atoi, but saturating
// at the int32 range; no digits gives 0.
int32_t parse_int_arg(const char* s);

// Reads argv[first..argc) left to right: "--info" sets info; "--max-tris" with a
// following argument sets max_tris (raised to 1000) and consumes both; anything
// else is a size candidate taken when 32 <= value <= 2048 (the last one wins).
void parse_render_options(int argc, char** argv, int first, RenderOptions* opt);

// printf into a string (the programs never change the C locale, so "%.4f" always
// writes a point).
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One line to stderr in one write; failures are ignored (nothing else could be
// done about them).
void print_error(const std::string& line);
// Text to stdout, then a flush. False when it could not be written (a full disk, a
// closed pipe): the caller then ends with kStdoutFailed and exit status 2, so that a
// thumbnail without its metadata never passes for a success.
[[nodiscard]] bool print_stdout(const std::string& text);
inline constexpr const char* kStdoutFailed = "ERROR: Cannot write JSON to stdout\n";

// Ends the program: flushes stdout and stderr, then _exit(status), so that nothing
// is released on the way out (returning the arrays of a large mesh to the system
// costs time and helps nobody) and no static destructor runs while worker threads
// still wait.
[[noreturn]] void exit_program(int status);

// JSON pieces. A float as "%.4f", or null when it is not finite.
void json_number4(std::string& out, float v);
// "bbox":[..],"center":[..],"mins":[..],"maxs":[..] of the model's box.
void json_box(std::string& out, const Model& m);
// A quoted JSON string: quote, backslash, LF, CR and tab escaped as \" \\ \n \r
// \t, other bytes below 0x20 as \u00XX, every other byte as it is.
void json_string(std::string& out, std::string_view s);

// Prints the --info line of one program for the model as read; false when stdout
// could not take it.
using InfoPrinter = bool (*)(const Model& m);

// File-mode steps after the mesh was read at t0..t1: "No triangles" (exit 3), the
// info line when asked for (kStdoutFailed and exit 2 when it cannot be written), auto-orientation, decimation to max_tris, the thumbnail,
// "Cannot write PNG" (exit 2) or the timing line (exit 0). Returns the exit status.
int run_render_pipeline(Model& m, const std::string& input_name, const std::string& output_path,
                        const RenderOptions& opt, double t0, double t1, InfoPrinter print_info,
                        const Lights& lights = default_lights());

}  // namespace render
