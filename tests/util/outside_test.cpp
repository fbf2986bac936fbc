/*
 * Checks how optional modules are looked up at run time: load finds what register_module has put
 * in place, and require checks that one operation of a loaded module is set. Failures must carry
 * Python's import error texts. The registry outlives a single call, so the test that fills it also
 * empties it.
 */
#include <gtest/gtest.h>

#include "core/outside/outside.hpp"

namespace out = core::outside;

TEST(Outside, UnregisteredModulesAreNotFound) {
  struct Case {
    std::function<void()> load;
    const char* message;
  } cases[] = {
      {[] { out::load<out::RoutesBrowse>(); }, "No module named 'routes'"},
      {[] { out::load<out::RoutesSlicers>(); }, "No module named 'routes'"},
      {[] { out::load<out::Scanner>(); }, "No module named 'scanner'"},
      {[] { out::load<out::ScannerWatcher>(); }, "No module named 'scanner'"},
  };
  for (const auto& c : cases) {
    try {
      c.load();
      ADD_FAILURE() << c.message;
    } catch (const core::ModuleNotFoundError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Outside, RegisteredModuleAndMissingOperation) {
  out::Scanner fake;
  int calls = 0;
  // Only this operation is set; configure_scanner stays empty, which is what require must report
  // below.
  fake._push_log = [&](const std::string&, const std::string&, const std::optional<std::string>&) { ++calls; };
  out::register_module(fake);
  auto scanner = out::load<out::Scanner>();
  scanner->_push_log("server", "x", std::nullopt);
  EXPECT_EQ(calls, 1);
  try {
    out::require(*scanner, scanner->configure_scanner, "configure_scanner");
    FAIL();
  } catch (const core::ImportError& e) {
    EXPECT_STREQ(e.what(), "cannot import name 'configure_scanner' from 'scanner'");
  }
  // The package is there, its submodule is not.
  try {
    out::load<out::ScannerWatcher>();
    FAIL();
  } catch (const core::ModuleNotFoundError& e) {
    EXPECT_STREQ(e.what(), "No module named 'scanner.watcher'");
  }
  // Clears the shared registry, so that tests run later in this process find no scanner.
  out::unregister_all();
  EXPECT_THROW(out::load<out::Scanner>(), core::ModuleNotFoundError);
}
