#pragma once

// Helpers shared by the report fixtures.

#include <rym/numeric/diagnostics.hpp>

#include <stdexcept>
#include <utility>
#include <variant>

namespace rym::driver {

// Returns the handle a constructor built; a Diagnostic throws
// std::runtime_error("invalid report fixture") without reporting the diagnostic itself.
template <class T>
[[nodiscard]] T require_fixture_value(Result<T>&& result) {
  if (T* value = std::get_if<0>(&result)) {
    return std::move(*value);
  }
  throw std::runtime_error("invalid report fixture");
}

template <class T>
[[nodiscard]] T require_fixture_value(const Result<T>& result) {
  if (const T* value = std::get_if<0>(&result)) {
    return *value;
  }
  throw std::runtime_error("invalid report fixture");
}

}  // namespace rym::driver
