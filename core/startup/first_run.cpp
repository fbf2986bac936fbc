#include "core/config/config.hpp"
#include "core/outside/outside.hpp"
#include "core/startup/startup.hpp"
#include "core/startup/values.hpp"

namespace core::startup {

void init_debug_flag() {
  // The flag is a plain boolean: a value stored in another type counts by its truth.
  config::set_debug_enabled(truthy(detail::get_key(config::load_config(), "debug_enabled")));
}

void start_drive_prescan_if_needed() {
  if (truthy(detail::get_key(config::load_config(), "setup_complete"))) return;
  auto browse = outside::load<outside::RoutesBrowse>();
  outside::require(*browse, browse->start_drive_prescan, "start_drive_prescan")();
}

}  // namespace core::startup
