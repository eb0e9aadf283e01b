#pragma once

// The parts of check_quadratic that its tests exercise on their own: the verdict on a
// computed set of eigenvalues, and the path through the eigen solver for every order. Internal;
// never installed.

#include <rym/optimization/quadratic_check.hpp>

#include <span>

namespace rym::optimization {

namespace detail {

// The part of check_quadratic that follows the eigen solve of the symmetric part scaled
// by `scale` (max|Q|, positive): `solved` is whether the solver reported success and
// `scaled_eigenvalues` its eigenvalues. Separate so that solver trouble, which finite
// inputs in [-1, 1] practically never cause, can be exercised directly.
[[nodiscard]] Outcome<QuadraticEvidence> assess_eigenvalues(bool solved,
                                                         std::span<const double> scaled_eigenvalues,
                                                         double scale, double max_asymmetry,
                                                         double absolute_tolerance,
                                                         double relative_tolerance);

// check_quadratic with every order, 1 x 1 included, going through the eigen solver; the
// reference against which the direct 1 x 1 path is tested.
[[nodiscard]] Outcome<QuadraticEvidence> check_quadratic_by_solver(const numeric::Matrix& Q,
                                                                   double absolute_tolerance,
                                                                   double relative_tolerance);

}  // namespace detail

}  // namespace rym::optimization
