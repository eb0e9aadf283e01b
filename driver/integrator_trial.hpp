#pragma once

// The two integrator fixtures: fixed-plan propagation of the integrator report with the
// stage-1 safe half-width 3.0 (feasible: a tube) or 0.5 (violation at stage 1).

#include <rym/analysis/fixed_plan.hpp>

#include <nlohmann/json.hpp>

namespace rym::driver {

// {"stages":3,"status":"numerical_reachable","terminal_candidates":4,
//  "terminal_worst_value":4}, or std::runtime_error with the first failed check.
[[nodiscard]] nlohmann::json fixture_integrator_feasible();

// {"stage":1,"status":"robust_violation","violating_successor":[-1.0]}, or
// std::runtime_error with the first failed check.
[[nodiscard]] nlohmann::json fixture_integrator_violation();

namespace detail {

// The oracle checks of each variant on a propagation outcome, split out so that a wrong
// outcome can be fed in directly. The feasible check also builds the objective x^2 and
// runs the worst case over the terminal stage set.
[[nodiscard]] nlohmann::json check_integrator_feasible(const FixedPlanOutcome& outcome);
[[nodiscard]] nlohmann::json check_integrator_violation(const FixedPlanOutcome& outcome);

}  // namespace detail

}  // namespace rym::driver
