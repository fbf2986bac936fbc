#pragma once
// Registry of the outside modules that a host program (server, API process, Scanner)
// may provide to the core library by name. The `watcher` registers none, so every
// load there fails with ModuleNotFoundError and callers treat the feature as absent.
//
// Each module is a record of optional operations; an operation left empty is "not in
// the module" and loading it throws ImportError ("cannot import name ...").
// Thread-safe; a load returns a snapshot that later registrations do not change.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/util/errors.hpp"
#include "core/util/json.hpp"

namespace core::outside {

// `routes.browse` of the server program.
struct RoutesBrowse {
  static constexpr const char* module_name = "routes.browse";
  // A sequence of records, each with a `path` string.
  std::function<Json()> get_gcode_default_folders;
  std::function<void()> start_drive_prescan;
};

// `routes.slicers` of the server program.
struct RoutesSlicers {
  static constexpr const char* module_name = "routes.slicers";
  // A list of slicer records, each with a `name` string.
  std::function<Json()> detect_all_slicers;
};

// `scanner`, the Scanner package.
struct Scanner {
  static constexpr const char* module_name = "scanner";
  // The server-log hook: channel, text and an optional level.
  std::function<void(const std::string& channel, const std::string& text, const std::optional<std::string>& level)>
      _push_log;
  // Takes its three settings as stored in the configuration record, unconverted.
  std::function<void(const Json& ignore_hidden, const Json& full_3mf_analysis, const Json& exclude_paths)>
      configure_scanner;
};

// The Scanner's in-process table of paths being moved: a set of paths, or a map from
// path to expiry time in seconds since the epoch. Its owner's threads and the API
// bridge's stand-alone path locks all use it: every access to `paths` and `expiries`
// holds `lock` (a plain mutex; hold no other lock of the record's users under it).
struct MovingPaths {
  enum class Kind { set, map, other };
  std::mutex lock;
  Kind kind = Kind::map;
  std::set<std::string> paths;
  std::map<std::string, double> expiries;
};

// `scanner.watcher`, the Scanner's file watcher.
struct ScannerWatcher {
  static constexpr const char* module_name = "scanner.watcher";
  std::shared_ptr<MovingPaths> _moving_paths;  // null: the module has no such attribute
};

namespace detail {
void register_name(const std::string& name, std::shared_ptr<const void> module);
void unregister_name(const std::string& name);
// Throws ModuleNotFoundError naming the first missing package level.
std::shared_ptr<const void> load_name(const std::string& name);
}  // namespace detail

template <class Module>
void register_module(Module m) {
  detail::register_name(Module::module_name, std::make_shared<const Module>(std::move(m)));
}

template <class Module>
void unregister_module() {
  detail::unregister_name(Module::module_name);
}

// Loads a module by its name, as an import at the moment of the call would.
template <class Module>
std::shared_ptr<const Module> load() {
  return std::static_pointer_cast<const Module>(detail::load_name(Module::module_name));
}

// An operation of a module; throws ImportError when the module lacks it.
template <class Module, class Op>
const Op& require(const Module& /*module*/, const Op& op, const char* op_name) {
  if (!op) {
    throw ImportError(std::string("cannot import name '") + op_name + "' from '" + Module::module_name + "'");
  }
  return op;
}

// Removes every registration (for tests).
void unregister_all();

}  // namespace core::outside
