#pragma once
// Names of the print-data folder's members and the tests on them.
#include <string>
#include <string_view>

namespace core::threemf_embed::detail {

inline constexpr std::string_view kFolder = "moravexapp/";
inline constexpr std::string_view kManifest = "moravexapp/manifest.json";
inline constexpr std::string_view kPrintLog = "moravexapp/print_log.json";
inline constexpr std::string_view kGcodePrefix = "moravexapp/gcode/v";
inline constexpr std::string_view kGcodeSuffix = ".gcode";
inline constexpr std::string_view kPlatePrefix = "moravexapp/plates/v";
inline constexpr std::string_view kPlateSuffix = ".png";
inline constexpr std::string_view kLegacyGcode = "moravexapp/latest.gcode";
inline constexpr std::string_view kLegacyPlate = "moravexapp/latest_plate.png";

inline bool in_folder(std::string_view name) { return name.starts_with(kFolder); }

// A name the version count counts (its number is not parsed).
inline bool is_versioned_gcode(std::string_view name) {
  return name.starts_with(kGcodePrefix) && name.ends_with(kGcodeSuffix);
}

inline std::string gcode_member(long long version) {
  return std::string(kGcodePrefix) + std::to_string(version) + std::string(kGcodeSuffix);
}

inline std::string plate_member(long long version) {
  return std::string(kPlatePrefix) + std::to_string(version) + std::string(kPlateSuffix);
}

// The version count over any sequence of entries, `name_of` giving each one's name.
template <class Seq, class NameOf>
long long version_count(const Seq& seq, NameOf name_of) {
  long long n = 0;
  bool legacy = false;
  for (const auto& item : seq) {
    std::string_view name = name_of(item);
    if (is_versioned_gcode(name)) ++n;
    else if (name == kLegacyGcode) legacy = true;
  }
  return n == 0 && legacy ? 1 : n;
}

}  // namespace core::threemf_embed::detail
