#pragma once

// Helpers shared by the report fixtures.

#include <rym/numeric/diagnostics.hpp>

#include <nlohmann/json.hpp>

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

// A result object built member by member, each value moved in. Unlike the
// initializer-list form of nlohmann::json it builds no intermediate [key, value] arrays to
// copy from. Members are supplied in the caller's order; the object keeps them sorted by
// key, as every JSON object of the program is written.
class ResultObject {
 public:
  ResultObject() : value_(nlohmann::json::value_t::object) {}

  template <class T>
  ResultObject& add(const char* key, T&& member) {
    value_.get_ref<nlohmann::json::object_t&>().emplace(key, std::forward<T>(member));
    return *this;
  }

  // Moves the object out; the builder is left empty.
  [[nodiscard]] nlohmann::json take() { return std::move(value_); }

 private:
  nlohmann::json value_;
};

}  // namespace rym::driver
