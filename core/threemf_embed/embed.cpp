#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "core/threemf_embed/guard.hpp"
#include "core/threemf_embed/json_member.hpp"
#include "core/threemf_embed/layout.hpp"
#include "core/threemf_embed/temp_file.hpp"
#include "core/threemf_embed/threemf_embed.hpp"
#include "core/threemf_embed/zip_reader.hpp"
#include "core/threemf_embed/zip_writer.hpp"
#include "core/util/fs.hpp"
#include "core/util/json_depth.hpp"
#include "core/util/stdio.hpp"
#include "core/util/utf8.hpp"

namespace core::threemf_embed {

using detail::BadZipFile;
using detail::Entry;
using detail::ZipReader;
using detail::ZipWriter;

namespace {

// An old JSON member: nullopt when it is not valid JSON (the caller falls back).
// Throws UnicodeDecodeError for bytes that are not UTF-8.
std::optional<Json> read_json_member(ZipReader& zip, std::string_view name) {
  const Entry* e = zip.find(name);
  if (!e) return std::nullopt;
  return detail::parse_member(zip.read(*e));
}

// The print log holds print_meta two levels down: in the list under "prints" of the
// log's object.
constexpr int kMaxMetaDepth = kMaxJsonDepth - 2;

// Refuses what the JSON text could not carry back: the print log is read again by the
// next call, and an entry it cannot parse would cost the whole history. Recursive, so
// only called on values whose depth is known to be bounded.
void check_representable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      if (!std::isfinite(v.get<double>())) throw ValueError("Out of range float values are not JSON compliant");
      break;
    case Json::value_t::binary: throw TypeError("Object of type bytes is not JSON serializable");
    case Json::value_t::string:
      if (!utf8::is_valid(v.get_ref<const std::string&>())) throw UnicodeEncodeError("text is not valid UTF-8");
      break;
    case Json::value_t::array:
      for (const Json& e : v) check_representable(e);
      break;
    case Json::value_t::object:
      for (const auto& [k, e] : v.items()) {
        if (!utf8::is_valid(k)) throw UnicodeEncodeError("key is not valid UTF-8");
        check_representable(e);
      }
      break;
    default: break;
  }
}

// Sets "gcode_version" as assignment would (an existing member keeps its place, a new
// one goes last) without copying a member. A full ordered object grows by copying its
// pairs, whose const keys make the move throwing, and a copy of a member too deep to
// have been refused yet would recurse off the stack; so a full one is first rebuilt
// with room for one more, its values moved.
void set_gcode_version(Json& print_meta, long long version) {
  Json::object_t& members = print_meta.get_ref<Json::object_t&>();
  if (members.size() == members.capacity() && !print_meta.contains("gcode_version")) {
    Json::object_t grown;
    grown.reserve(members.size() + 1);
    // The keys are unique already: the vector's own emplace_back skips the search.
    for (auto& [key, value] : members) grown.emplace_back(key, std::move(value));
    members.swap(grown);
  }
  print_meta["gcode_version"] = version;
}

std::string local_time_text(std::time_t now) {
  struct tm lt {};
  localtime_r(&now, &lt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

// A carried-over member: the name it is written under and the entry read for it.
struct Carry {
  std::string name;
  const Entry* source;
  bool utf8_name;
};

class CrcOnly : public detail::ChunkSink {
 public:
  void put(const char*, std::size_t) override {}
};

class WriteSink : public detail::ChunkSink {
 public:
  explicit WriteSink(ZipWriter& w) : w_(w) {}
  void put(const char* data, std::size_t n) override { w_.write(data, n); }

 private:
  ZipWriter& w_;
};

// Deflated members are copied in their compressed form; reading them through still
// checks them against their CRC before the new archive can replace the old one.
void copy_member(ZipReader& zip, ZipWriter& out, const Carry& c) {
  const Entry& e = *c.source;
  WriteSink sink(out);
  if (e.method == Z_DEFLATED && !(e.flag & 1u)) {
    out.begin_raw(c.name, e.size, e.comp_size, c.utf8_name);
    CrcOnly check;
    zip.stream(e, &sink, &check);
    out.end_raw(e.size, e.crc);
  } else {
    // Stored members come out deflated; other methods fail in stream().
    out.begin(c.name, e.size, c.utf8_name);
    zip.stream(e, nullptr, &sink);
    out.end();
  }
}

std::vector<Carry> carry_plan(const ZipReader& zip, bool has_legacy,
                              const std::unordered_set<std::string>& written_anew) {
  std::vector<Carry> plan;
  std::unordered_set<std::string> taken;
  auto add = [&](const std::string& name, std::string_view source) {
    if (written_anew.count(name) || !taken.insert(name).second) return;
    const Entry* e = zip.find(source);
    plan.push_back({name, e, e->utf8_name() && name == e->name});
  };
  for (const Entry& e : zip.entries()) {
    if (!detail::in_folder(e.name)) add(e.name, e.name);
  }
  if (has_legacy) {
    add(detail::gcode_member(1), detail::kLegacyGcode);
    if (zip.contains(detail::kLegacyPlate)) add(detail::plate_member(1), detail::kLegacyPlate);
  } else {
    for (const Entry& e : zip.entries()) {
      if (e.name.starts_with(detail::kGcodePrefix) || e.name.starts_with(detail::kPlatePrefix)) add(e.name, e.name);
    }
  }
  return plan;
}

std::pair<bool, long long> embed(const std::filesystem::path& threemf_path,
                                 const std::optional<std::string>& gcode_bytes,
                                 const std::optional<std::string>& plate_png, Json& print_meta,
                                 const std::string& app_version) {
  // A link is followed to the file it names, so the link stays and that file changes.
  std::filesystem::path target = fs::link_target(threemf_path);
  std::filesystem::path tmp_path = detail::temp_path_for(target);
  // The lock makes overlapping calls take turns from here to the rename, so each one
  // reads the archive the one before it wrote. It is held until `zip` goes, after the
  // rename or after the temporary file is removed on a failure.
  ZipReader zip(target, ZipReader::Lock::exclusive);

  Json prints = Json::array();
  if (std::optional<Json> log = read_json_member(zip, detail::kPrintLog)) {
    if (!log->is_object()) throw TypeError(std::string("print log holds a JSON ") + log->type_name() + ", not an object");
    if (log->contains("prints")) prints = std::move((*log)["prints"]);
  }
  Json manifest = Json::object();
  manifest["format_version"] = 1;
  manifest["source_type"] = "3mf";
  if (std::optional<Json> old = read_json_member(zip, detail::kManifest)) manifest = std::move(*old);

  auto name_of = [](const Entry& e) -> std::string_view { return e.name; };
  long long version_count = detail::version_count(zip.entries(), name_of);
  // Legacy exactly when the count came from "latest.gcode": with the plain prefix
  // test, a stray "moravexapp/gcode/v..." member dropped the legacy G-code that the
  // count had taken for version 1.
  bool any_versioned = std::any_of(zip.entries().begin(), zip.entries().end(),
                                   [](const Entry& e) { return detail::is_versioned_gcode(e.name); });
  bool has_legacy = zip.contains(detail::kLegacyGcode) && !any_versioned;
  long long new_version = gcode_bytes ? version_count + 1 : version_count;

  if (!print_meta.is_object()) throw TypeError(std::string("print_meta is a JSON ") + print_meta.type_name() + ", not an object");
  set_gcode_version(print_meta, new_version);

  // Everything that can refuse the call's own data is settled before any output.
  if (!prints.is_array()) throw TypeError(std::string("'prints' of the print log is a JSON ") + prints.type_name() + ", not a list");
  if (!manifest.is_object()) throw TypeError(std::string("manifest holds a JSON ") + manifest.type_name() + ", not an object");
  // Measured before any step that recurses into it (the checks, the copy, the writer).
  if (json_depth(print_meta, kMaxMetaDepth) > kMaxMetaDepth) {
    throw ValueError("print_meta nests deeper than " + std::to_string(kMaxMetaDepth) +
                     " levels; the print log could not be read back");
  }
  check_representable(print_meta);
  if (!utf8::is_valid(app_version)) throw UnicodeEncodeError("app_version is not valid UTF-8");
  prints.push_back(print_meta);
  Json log = Json::object();
  log["prints"] = std::move(prints);
  std::string log_text = dumps_indented(log);

  bool store_plate = plate_png && !plate_png->empty() && new_version > 0;
  std::unordered_set<std::string> written_anew;
  if (gcode_bytes) written_anew.insert(detail::gcode_member(new_version));
  if (store_plate) written_anew.insert(detail::plate_member(new_version));
  std::vector<Carry> plan = carry_plan(zip, has_legacy, written_anew);

  std::time_t now = std::time(nullptr);
  detail::TempFile tmp(tmp_path, zip.mode());
  std::optional<ZipWriter> out(std::in_place, tmp.fd(), tmp_path, now);
  for (const Carry& c : plan) copy_member(zip, *out, c);

  std::string stamp = local_time_text(std::time(nullptr));
  manifest["app_version"] = app_version;
  manifest["format_version"] = 2;
  manifest["updated_at"] = stamp;
  manifest["gcode_version_count"] = std::max(version_count, new_version);
  if (!manifest.contains("created_at")) manifest["created_at"] = stamp;

  out->add(std::string(detail::kManifest), dumps_indented(manifest));
  out->add(std::string(detail::kPrintLog), log_text);
  if (gcode_bytes) out->add(detail::gcode_member(new_version), *gcode_bytes);
  if (store_plate) out->add(detail::plate_member(new_version), *plate_png);

  out->close();
  out.reset();
  tmp.sync_and_close();
  tmp.rename_over(target);
  return {true, new_version};
}

}  // namespace

std::pair<bool, long long> embed_print_data(const std::filesystem::path& threemf_path,
                                            const std::optional<std::string>& gcode_bytes,
                                            const std::optional<std::string>& plate_png, Json& print_meta,
                                            const std::string& app_version) {
  return detail::only_core_errors([&]() -> std::pair<bool, long long> {
    std::string description;
    try {
      return embed(threemf_path, gcode_bytes, plate_png, print_meta, app_version);
    } catch (const OsError& e) {
      description = e.what();
    } catch (const BadZipFile& e) {
      description = e.what();
    }
    // The temporary file is gone by now: it is removed while the error unwinds.
    try {
      eprint("  embed_print_data Fehler: " + description);
    } catch (const OsError&) {
      // A closed stderr does not turn the handled failure into an error.
    }
    return {false, 0};
  });
}

}  // namespace core::threemf_embed
