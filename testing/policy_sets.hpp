#pragma once

// Sets the policy tests build over and over: a header, a box stated by its bounds and the
// same box as its corners, each a test failure when refused. Header-only; never installed.

#include <rym/sets/construct.hpp>
#include <testing/values.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace rym::test_sets {

inline sets::SetHeader header(std::string id, std::size_t n) { return sets::SetHeader{std::move(id), n, {}}; }

inline sets::Set box_vertices(std::string id, std::vector<double> lower, std::vector<double> upper) {
  const std::size_t n = lower.size();
  return test_values::value_of(sets::make_box_vertices(header(std::move(id), n), lower, upper));
}

inline sets::Set box(std::string id, std::vector<double> lower, std::vector<double> upper) {
  const std::size_t n = lower.size();
  return test_values::value_of(sets::make_box(header(std::move(id), n), lower, upper));
}

}  // namespace rym::test_sets
