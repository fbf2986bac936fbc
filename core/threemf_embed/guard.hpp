/*
 * Runs a callable and passes its result through, turning standard-library and JSON exceptions into
 * core::Error types.
 */
#pragma once
// The module's promise that only core::Error subclasses reach a caller.
#include <new>
#include <stdexcept>
#include <utility>

#include "core/threemf_embed/threemf_embed.hpp"

namespace core::threemf_embed::detail {

template <class F>
auto only_core_errors(F&& body) -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (const core::Error&) {
    // Comes first so that a core error keeps its concrete type; the std::exception handler stays
    // last because it matches the others too.
    throw;
  } catch (const std::bad_alloc&) {
    throw MemoryError("out of memory");
  } catch (const std::length_error&) {
    throw MemoryError("out of memory");
  } catch (const nlohmann::json::exception& e) {
    throw core::TypeError(e.what());
  } catch (const std::exception& e) {
    throw core::Error(e.what());
  }
}

}  // namespace core::threemf_embed::detail
