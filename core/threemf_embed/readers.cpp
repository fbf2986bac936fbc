/*
 * Answers questions about the print data in an archive without changing it. Each public function
 * opens its own ZipReader, looks members up by exact name and runs inside only_core_errors.
 * Failures to open or read the archive turn into false or nullopt in open_archive and read_member,
 * while decompression errors pass through to the caller. Both extractors share one search and
 * differ only in the member names they hand to it.
 */
#include <optional>

#include "core/threemf_embed/guard.hpp"
#include "core/threemf_embed/json_member.hpp"
#include "core/threemf_embed/layout.hpp"
#include "core/threemf_embed/threemf_embed.hpp"
#include "core/threemf_embed/zip_reader.hpp"

namespace core::threemf_embed {

using detail::BadZipFile;
using detail::Entry;
using detail::ZipReader;

namespace {
// The archive, or nullopt for the failures the readers answer with false or nullopt.
std::optional<ZipReader> open_archive(const std::filesystem::path& path) {
  try {
    // Builds the reader directly inside the optional, so the object that owns the descriptor is
    // neither copied nor moved.
    return std::optional<ZipReader>(std::in_place, path);
  } catch (const OsError&) {
    return std::nullopt;
  } catch (const BadZipFile&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_member(ZipReader& zip, const Entry& e) {
  try {
    return zip.read(e);
  } catch (const OsError&) {
    return std::nullopt;
  } catch (const BadZipFile&) {
    return std::nullopt;
  }
}

long long count_of(const ZipReader& zip) {
  // The explicit return type makes the lambda yield a view of the entry's name; a deduced one
  // would copy the string.
  return detail::version_count(zip.entries(), [](const Entry& e) -> std::string_view { return e.name; });
}

// Steps shared by both extractors: the version asked for, the newest, the legacy one.
std::optional<std::string> extract(const std::filesystem::path& path, long long version,
                                   std::string (*member)(long long), std::string_view legacy) {
  // The first member found decides: if it cannot be read, the result is nullopt and no other
  // version is tried. Asked for version 7 when the count is 3 and v7 is absent, the search goes on
  // to v3, then to the legacy name.
  std::optional<ZipReader> zip = open_archive(path);
  if (!zip) return std::nullopt;
  if (version > 0) {
    if (const Entry* e = zip->find(member(version))) return read_member(*zip, *e);
  }
  // An archive with only the legacy G-code has count 1, so member(1) is looked up, not found, and
  // the legacy name follows.
  long long count = count_of(*zip);
  if (count > 0) {
    if (const Entry* e = zip->find(member(count))) return read_member(*zip, *e);
  }
  if (const Entry* e = zip->find(legacy)) return read_member(*zip, *e);
  return std::nullopt;
}
}  // namespace

long long _get_gcode_version_count(const std::vector<std::string>& namelist) {
  return detail::version_count(namelist, [](const std::string& n) -> std::string_view { return n; });
}

bool has_print_data(const std::filesystem::path& threemf_path) {
  return detail::only_core_errors([&] {
    std::optional<ZipReader> zip = open_archive(threemf_path);
    if (!zip) return false;
    for (const Entry& e : zip->entries()) {
      if (detail::in_folder(e.name)) return true;
    }
    return false;
  });
}

std::optional<Json> read_print_data(const std::filesystem::path& threemf_path) {
  return detail::only_core_errors([&]() -> std::optional<Json> {
    std::optional<ZipReader> zip = open_archive(threemf_path);
    if (!zip) return std::nullopt;
    const Entry* log = zip->find(detail::kPrintLog);
    if (!log) return std::nullopt;
    std::optional<std::string> text = read_member(*zip, *log);
    if (!text) return std::nullopt;
    std::optional<Json> parsed = detail::parse_member(*text);
    if (!parsed) return std::nullopt;
    // A reference into the optional, so the two keys added below are part of what is returned.
    Json& data = *parsed;
    if (!data.is_object()) {
      throw TypeError(std::string("print log holds a JSON ") + data.type_name() + ", not an object");
    }
    long long count = count_of(*zip);
    data["_has_gcode"] = count > 0;
    data["_gcode_version_count"] = count;
    return parsed;
  });
}

std::optional<std::string> extract_gcode(const std::filesystem::path& threemf_path, long long version) {
  return detail::only_core_errors(
      [&] { return extract(threemf_path, version, detail::gcode_member, detail::kLegacyGcode); });
}

std::optional<std::string> extract_plate_preview(const std::filesystem::path& threemf_path, long long version) {
  return detail::only_core_errors(
      [&] { return extract(threemf_path, version, detail::plate_member, detail::kLegacyPlate); });
}

}  // namespace core::threemf_embed
