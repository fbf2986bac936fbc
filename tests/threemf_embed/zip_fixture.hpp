#pragma once
// Archives built and read back with minizip itself (its own stdio file functions,
// its own CRC check), independent of the module's reader.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zipfix {

struct Member {
  std::string name;
  std::string data;
  int method = 8;       // 0 stored, 8 deflated
  bool zip64 = false;   // ZIP64 extra field in the local header
  unsigned flag = 0;    // general purpose bits to add (0x800: UTF-8 name)
};

void write_archive(const std::filesystem::path& path, const std::vector<Member>& members);

struct Listed {
  std::string name;
  std::string data;  // empty when not read (see read_archive)
  int method = 0;
  std::uint64_t size = 0;
  unsigned flag = 0;
  unsigned long dos_date = 0;
  unsigned long external_fa = 0;
};

// Every member in directory order with its content, each checked against its CRC by
// minizip; a failure is a test failure.
std::vector<Listed> read_archive(const std::filesystem::path& path);
std::vector<std::string> names(const std::filesystem::path& path);
// The content of the last entry of that name (a test failure when there is none).
std::string member(const std::filesystem::path& path, const std::string& name);

// Offset of the local header of the entry named `name` (the n-th of that name), and
// of its record in the central directory; npos when not found.
std::size_t local_header_at(const std::string& bytes, const std::string& name, int nth = 0);
std::size_t central_record_at(const std::string& bytes, const std::string& name, int nth = 0);

// Sets a 16-bit field of both headers of the entry `name`: the local header's field
// at `local_off` and the directory record's at `central_off` (method: 8 and 10,
// general purpose bits: 6 and 8).
void patch16(std::string& bytes, const std::string& name, std::size_t local_off, std::size_t central_off,
             unsigned value);

// Little-endian fields of n bytes in an archive's bytes.
std::uint64_t get_le(const std::string& bytes, std::size_t at, int n);
void set_le(std::string& bytes, std::size_t at, std::uint64_t v, int n);

// An archive whose members overlap: member i's deflate data opens with a stored block
// that quotes member i+1's local header and goes on with member i+1's data, and the
// last member's data is `zeros` zero bytes deflated, which every member thus inflates
// anew. Each member's CRC-32 and sizes are true. `names` are the members in order.
std::string quoted_overlap_archive(const std::vector<std::string>& names, std::size_t zeros);

// A copy of the directory record of `name`, inserted right after it, so that two
// entries name one local header (the end record's counts and size follow).
void duplicate_central_record(std::string& bytes, const std::string& name);

// Bytes that make a valid PNG signature and some filler (the module never inspects it).
std::string png_bytes(const std::string& tag);

}  // namespace zipfix
