#pragma once

// Value of an objective at one point, in a fixed order of double operations so that
// callers can reproduce it bit for bit.

#include <rym/numeric/diagnostics.hpp>
#include <rym/optimization/objective.hpp>

#include <span>

namespace rym::optimization {

// Checks, first failure wins: the point's length equals objective.dimension(), then every
// coordinate is finite, in order (both "objective.point", Invalid). Then, with every sum
// accumulated left to right over increasing index: linear, v = offset, v = v + c(i) x(i);
// quadratic, v = offset, per row s = sum Q(i, j) x(j) and
// v = c(i) x(i) + ((x(i) * 0.5) * s + v), the stored (not symmetrised) Q; residual,
// e = -t(i) + sum M(i, j) x(j) and d = hypot(d, e) from d = 0. A non-finite row product
// or value is a NumericalFailure. Allocates nothing unless it fails.
[[nodiscard]] Outcome<double> evaluate(const Objective& objective,
                                       std::span<const double> point);

}  // namespace rym::optimization
