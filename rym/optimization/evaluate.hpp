#pragma once

// Value of an objective at one point, in a fixed order of double operations so that
// callers can reproduce it bit for bit.

#include <rym/numeric/diagnostics.hpp>
#include <rym/optimization/objective.hpp>

#include <cstddef>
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

namespace detail {

// The value evaluate computes at `point`, in the same order of operations, without any
// check. Every Failure of evaluate shows here as a nonfinite result, since a nonfinite
// row sum, product or partial value stays nonfinite through the remaining operations;
// callers re-run evaluate on such a point for its exact outcome.
// REQUIRES: `point` holds objective.dimension() finite coordinates.
[[nodiscard]] double evaluate_unchecked(const Objective& objective, const double* point) noexcept;

// evaluate_unchecked at `count` points, point i starting at points + i * stride, with
// its value written to values[i]. The same REQUIRES hold for every point.
void evaluate_rows_unchecked(const Objective& objective, const double* points,
                             std::size_t stride, std::size_t count, double* values) noexcept;

}  // namespace detail

}  // namespace rym::optimization
