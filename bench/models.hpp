#pragma once

// Inputs shared by the benchmarks, built once outside the timed loops.

#include "b08_trial.hpp"

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/plan_search.hpp>
#include <rym/model/system.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace rym::bench {

// The four-state, one-input, two-disturbance model over four stages with its inputs,
// exactly as the b08_rounded fixture builds them: the initial singleton, a 4-corner box
// disturbance set per stage, universal safe sets and the residual distance to the target
// state (`objective`).
using B08Model = driver::detail::B08Inputs;
[[nodiscard]] B08Model make_b08_model();

// One plan of the B08 model as a request.
[[nodiscard]] FixedPlanRequest make_b08_request(const B08Model& model,
                                                const std::array<double, 4>& plan);

// The B08 model's plan grid of the scaling benchmark: seven candidates per stage,
// -0.6, -0.4, ..., 0.6, over its four stages (2401 plans), unreduced, point and vertex
// limits 256, tie tolerance 1e-8.
[[nodiscard]] PlanSearch make_b08_grid_search(const B08Model& model);

// x' = x + u + w over `stages` stages from the singleton 0 with u = 0, each stage's
// disturbance set holding the four points -1.5, -0.5, 0.5, 1.5, and universal safe sets:
// 4^stages terminal points. Throws std::runtime_error if any constructor refuses.
[[nodiscard]] FixedPlanRequest make_scalar_chain(std::uint64_t stages);

// The B08 model's A, B, E and initial singleton over `stages` stages (times 0, 1, ...):
// stage k's disturbance set the four corners of the box |t| <= 0.1 k + 0.1,
// |u| <= 0.3 k + 0.1 (computed as the fixture computes them), control k the entry k mod 5
// of (0.6, 0.3, 0.0, -0.3, -0.6), universal safe sets.
[[nodiscard]] FixedPlanRequest make_b08_horizon(std::uint64_t stages);

// x' = [[1, 1], [0, 1]] x + w from the origin over `stages` stages, w in [-0.1, 0.1]^2
// given by its four corners, universal safe sets: 2k + 2 hull vertices at stage k.
[[nodiscard]] FixedPlanRequest make_double_integrator(std::uint64_t stages);

// The B08 horizon model in orthogonally rotated coordinates x' = Q x (Q of the QR
// factorisation of a seeded normal 4 x 4 matrix): the same hulls up to rounding, but no
// stage is a Cartesian product of coordinate groups.
[[nodiscard]] FixedPlanRequest make_b08_rotated(std::uint64_t stages);

// x' = [[1, 1, 0.5], [0, 1, 1], [0, 0, 1]] x + w from the origin over `stages` stages, w in
// the box [-0.01, 0.01]^3 given by its eight corners, universal safe sets.
[[nodiscard]] FixedPlanRequest make_triple_integrator(std::uint64_t stages);

// x' = 0.98 Q x + 0.1 u + w in n = 3 or 4 dimensions from the origin over `stages` stages:
// Q the rotation of the QR factorisation of numpy's default_rng(3) standard normal n x n
// matrix (the scipy loop's models c3 and c4), u = 0.3, w in the box [-0.01, 0.01]^n given
// by its corners, universal safe sets. REQUIRES: n is 3 or 4.
[[nodiscard]] FixedPlanRequest make_coupled(std::size_t n, std::uint64_t stages);

// Tolerances 1e-8, no stop token, no deadline.
[[nodiscard]] RunOptions run_options();

}  // namespace rym::bench
