// First-run detection of installed slicer programs. The detection belongs to the
// server's routes.slicers, which keeps its own cache for the set-up wizard.
#include <mutex>
#include <string>

#include "core/config/config.hpp"
#include "core/outside/outside.hpp"
#include "core/startup/startup.hpp"
#include "core/startup/values.hpp"
#include "core/util/errors.hpp"
#include "core/util/stdio.hpp"
#include "core/util/threads.hpp"

namespace core::startup {

namespace {
Json detect() {
  auto slicers = outside::load<outside::RoutesSlicers>();
  const auto& detect_all = outside::require(*slicers, slicers->detect_all_slicers, "detect_all_slicers");
  Json detected = detect_all();
  // Other JSON types answer size() too, so the type is checked before _detect counts, stores and
  // joins the result.
  if (!detected.is_array()) {
    throw TypeError(std::string("detect_all_slicers returned a '") + detail::type_name(detected) + "', not a list");
  }
  return detected;
}

// Stores the list unless the process stored one since the first look.
void store_unless_present(const Json& detected) {
  // The lock is taken only now, not during detection, so other updates can proceed meanwhile; that
  // is why the record is loaded and tested again.
  std::lock_guard<std::mutex> update(config::config_update_lock());
  Json cfg = config::load_config();
  if (truthy(detail::get_key(cfg, "slicers"))) return;
  cfg["slicers"] = detected;
  config::save_config(cfg);
}

// Records named A and B give "A, B"; an empty list gives "". The first record that is no object or
// lacks a text name throws, and no partial text is returned.
std::string joined_names(const Json& detected) {
  std::string out;
  for (std::size_t i = 0; i < detected.size(); ++i) {
    const Json& record = detected[i];
    if (!record.is_object()) {
      throw TypeError(std::string("'") + detail::type_name(record) + "' object is not subscriptable");
    }
    auto it = record.find("name");
    if (it == record.end()) throw KeyError("'name'");
    if (!it->is_string()) {
      throw TypeError("sequence item " + detail::decimal(i) + ": expected str instance, " + detail::type_name(*it) +
                      " found");
    }
    if (i) out += ", ";
    out += it->get_ref<const std::string&>();
  }
  return out;
}
}  // namespace

void _detect() {
  try {
    // Spares the detection once a list is stored; the deciding test is the one
    // store_unless_present makes under the lock.
    if (truthy(detail::get_key(config::load_config(), "slicers"))) return;
    const Json detected = detect();
    // An empty result is not stored, so the next call detects again. Storing precedes
    // joined_names, so a record without a name affects only the line printed.
    if (!detected.empty()) store_unless_present(detected);
    eprint("  Slicer: " + detail::decimal(detected.size()) + " erkannt: " + joined_names(detected));
  } catch (const std::exception& e) {
    eprint(std::string("  Slicer-Erkennung fehlgeschlagen: ") + e.what());
  }
}

void detect_slicers_background() { start_daemon_thread("slicer-detect", _detect); }

}  // namespace core::startup
