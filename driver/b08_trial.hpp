#pragma once

// The B08 rounded-plan search: every plan of four stage controls drawn from
// {0.6, 0.3, 0.0, -0.3, -0.6} is propagated through a four-state model under the box
// corners of each stage's disturbance set, and scored by the worst distance of its 256
// terminal points to a target state; the smallest score is kept with a tie tolerance.

#include <rym/model/system.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace rym::driver {

// {"disturbance_histories":160000,"minimum_worst_value":...,"plan_count":625,
//  "status":"numerical_reference","ties_at_1e-8":3}, or std::runtime_error with the
// first failed check.
[[nodiscard]] nlohmann::json fixture_b08_rounded();

namespace detail {

// The search state and its update rule, split out so that the tie rule and the final
// reference check can be exercised with values of a test's choosing.
struct B08Search {
  std::uint64_t plan_count = 0;
  std::uint64_t history_total = 0;
  double best = std::numeric_limits<double>::infinity();
  std::uint64_t ties = 0;

  // A value more than 1e-8 below the best replaces it and restarts the tie count; one
  // within 1e-8 of it counts a tie and never replaces it; NaN changes nothing.
  void record(double worst_value) noexcept;
};

// Everything a plan search shares, built once per fixture call: the model, the initial
// singleton, the four disturbance boxes, the five universal safe sets and the residual
// objective. Throws "invalid report fixture" or "B08 objective rejected".
struct B08Inputs {
  model::System system;
  sets::Set initial;
  std::vector<sets::Set> disturbances;
  std::vector<sets::Set> safe_sets;
  optimization::Objective objective;
};
[[nodiscard]] B08Inputs build_b08_inputs();

struct B08Score {
  std::uint64_t histories = 0;  // vertex rows of the terminal stage set
  double worst_value = 0.0;
};

// Propagates one plan (request id "b08-plan-<plan_number>") and scores its terminal
// stage set. Throws "B08 fixed plan did not return a tube", "B08 history count mismatch"
// or "B08 worst case did not return a value".
[[nodiscard]] B08Score score_b08_plan(const B08Inputs& inputs, const std::array<double, 4>& plan,
                                      std::uint64_t plan_number);

// Throws std::runtime_error("B08 independent rounded-reference oracle mismatch") unless
// the plan count is 625, the history total 160000, the best within 1e-8 of
// 67.150601101407 and the tie count 3.
void check_b08_reference(const B08Search& search);

}  // namespace detail

}  // namespace rym::driver
