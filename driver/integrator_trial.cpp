/*
 * Propagates the integrator report with one of two stage-1 bounds and turns the outcome into a
 * result object once the matching check accepts it. The checks take the outcome as an argument and
 * do not run the propagation themselves, so they can be exercised with made-up outcomes. Both
 * library calls take their tolerances from run_options.
 */
#include "integrator_trial.hpp"

#include "fixture_support.hpp"
#include "integrator_report.hpp"

#include <rym/analysis/worst_case.hpp>
#include <rym/optimization/objective.hpp>

#include <cstdint>
#include <stdexcept>
#include <variant>
#include <vector>

namespace rym::driver {
namespace {

// Both limits are twice the four terminal points that the feasible check expects.
constexpr std::uint64_t kPointLimit = 8;
constexpr std::uint64_t kVertexLimit = 8;

RunOptions run_options() {
  RunOptions options;
  options.absolute_tolerance = 1e-8;
  options.relative_tolerance = 1e-8;
  return options;
}

FixedPlanOutcome propagate_report(double bound) {
  const RunOptions options = run_options();
  const FixedPlanRequest request = build_integrator_report(bound);
  return propagate_fixed_plan(request, kPointLimit, options);
}

}  // namespace

namespace detail {

nlohmann::json check_integrator_violation(const FixedPlanOutcome& outcome) {
  // Null for every other alternative, so a tube, an empty reach, a failure and a diagnostic list
  // all end in the same message.
  const auto* violation = std::get_if<RobustViolation>(&outcome);
  if (violation == nullptr) {
    throw std::runtime_error("integrator violation oracle mismatch");
  }
  // The size is tested before element 0 is read. The expected successor is 0 + 0 - 1 = -1, which
  // lies outside the stage-1 interval from -0.5 to 0.5.
  if (violation->stage != 1 || violation->violating_successor.size() != 1 ||
      violation->violating_successor[0] != -1.0) {
    throw std::runtime_error("integrator violation coordinates mismatch");
  }
  return ResultObject()
      .add("status", "robust_violation")
      .add("stage", violation->stage)
      .add("violating_successor", violation->violating_successor)
      .take();
}

nlohmann::json check_integrator_feasible(const FixedPlanOutcome& outcome) {
  const auto* tube = std::get_if<Tube>(&outcome);
  if (tube == nullptr) {
    throw std::runtime_error("integrator did not return a tube");
  }
  // Two transitions give stages 0, 1 and 2; the check also guarantees that back() has an element.
  if (tube->stages.size() != 3) {
    throw std::runtime_error("integrator stage count mismatch");
  }
  const sets::Set& terminal = tube->stages.back();
  // Kept in a named local because vertices and V below refer into it.
  const sets::Representation representation = terminal.representation();
  const auto* vertices = std::get_if<sets::VPolyhedron>(&representation);
  if (vertices == nullptr) {
    throw std::runtime_error("integrator terminal representation mismatch");
  }
  const numeric::Matrix& V = vertices->V;
  // Candidates in propagation order, duplicates included: x1 = -1 leads to -2 and 0, x1 = 1 leads
  // to 0 and 2.
  constexpr double kExpected[4] = {-2.0, 0.0, 0.0, 2.0};
  if (V.rows() != 4) {
    throw std::runtime_error("integrator terminal vertices mismatch");
  }
  for (std::size_t row = 0; row < 4; ++row) {
    // Exact comparison is possible because these small integers are exact doubles; a NaN would
    // compare unequal and throw.
    if (V.at(row, 0) != kExpected[row]) {
      throw std::runtime_error("integrator terminal vertices mismatch");
    }
  }

  // The quadratic term carries a factor of one half, so Q = 2 gives x^2 and the end points -2 and
  // 2 both give 4.
  const Outcome<optimization::Objective> built = optimization::make_objective(
      optimization::QuadraticObjective{numeric::MatrixInput{1, 1, {2.0}}, {0.0}, 0.0},
      optimization::ObjectivePolicy{optimization::Assurance::Numerical, 1e-8, 1e-8});
  const auto* objective = std::get_if<optimization::Objective>(&built);
  if (objective == nullptr) {
    throw std::runtime_error("integrator objective rejected");
  }
  const RunOptions options = run_options();
  const WorstCaseOutcome worst = evaluate_worst_case(terminal, *objective, kVertexLimit, options);
  const auto* value = std::get_if<WorstCaseValue>(&worst);
  if (value == nullptr || value->worst_value != 4.0) {
    throw std::runtime_error("integrator worst-case oracle mismatch");
  }
  // The worst value is written as the integer 4, not as the double just checked, so the record
  // shows 4 and not 4.0.
  return ResultObject()
      .add("status", "numerical_reachable")
      .add("stages", static_cast<std::uint64_t>(tube->stages.size()))
      .add("terminal_candidates", static_cast<std::uint64_t>(V.rows()))
      .add("terminal_worst_value", 4)
      .take();
}

}  // namespace detail

nlohmann::json fixture_integrator_feasible() {
  return detail::check_integrator_feasible(propagate_report(3.0));
}

nlohmann::json fixture_integrator_violation() {
  return detail::check_integrator_violation(propagate_report(0.5));
}

}  // namespace rym::driver
