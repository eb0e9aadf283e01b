#pragma once

// The support check of a hull reduction, shared by its tests and its fuzz target: in a
// direction d, the largest d·x over the kept points must reach the largest over all points
// within delta‖d‖ (plus the check's own round-off). Header-only; never installed.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace rym::test_hull {

// True when the kept rows of `values` (`count` rows of `n` coordinates, row-major) reach
// the support of all rows in `direction` within `delta` * |direction|. Dot products are
// taken in long double, and the slack allows their round-off relative to `largest`, the
// largest coordinate magnitude, so that the check's own error stays far below the bound.
inline bool kept_support_reaches(std::span<const double> values, std::size_t count,
                                 std::size_t n, std::span<const std::size_t> kept,
                                 std::span<const double> direction, double delta,
                                 double largest) {
  long double norm = 0.0L;
  for (const double c : direction) {
    norm += static_cast<long double>(c) * c;
  }
  norm = std::sqrt(norm);
  const auto support = [&](std::size_t i) {
    long double sum = 0.0L;
    for (std::size_t j = 0; j < n; ++j) {
      sum += static_cast<long double>(direction[j]) * values[i * n + j];
    }
    return sum;
  };
  long double all = -std::numeric_limits<long double>::infinity();
  for (std::size_t i = 0; i < count; ++i) {
    all = std::max(all, support(i));
  }
  long double reached = -std::numeric_limits<long double>::infinity();
  for (const std::size_t i : kept) {
    reached = std::max(reached, support(i));
  }
  const long double slack =
      (static_cast<long double>(delta) + 4.0L * LDBL_EPSILON * largest * n) * norm;
  return reached >= all - slack;
}

}  // namespace rym::test_hull
