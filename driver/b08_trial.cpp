/*
 * Scores all 625 four-stage control plans and reports the smallest worst-case score as JSON. One
 * set of inputs is built up front and shared read-only by every plan; each plan is propagated from
 * the initial point to a terminal set, which is then scored against the target state. The running
 * search state gathers counts, best score and ties in a fixed visiting order, which decides the
 * member of a tie whose score is kept. These totals must match reference values before a result is
 * returned.
 */
#include "b08_trial.hpp"

#include "fixture_support.hpp"

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/worst_case.hpp>
#include <rym/model/system.hpp>
#include <rym/numeric/dense.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rym::driver {
namespace detail {

// The infinite starting best lets the first finite score take the first branch. Ties are measured
// against the kept best, not the latest tie, so slowly falling scores cannot drift: after 70, a
// score of 70 - 5e-9 ties, but 70 - 1.2e-8 replaces it.
void B08Search::record(double worst_value) noexcept {
  if (worst_value < best - 1e-8) {
    best = worst_value;
    ties = 1;
  } else if (std::fabs(worst_value - best) <= 1e-8) {
    ++ties;
  }
}

void check_b08_reference(const B08Search& search) {
  // Five candidates over four stages give 5^4 = 625 plans, and 625 times 256 terminal points gives
  // 160000.
  if (search.plan_count != 625 || search.history_total != 160000 ||
      std::fabs(search.best - 67.150601101407) > 1e-8 || search.ties != 3) {
    throw std::runtime_error("B08 independent rounded-reference oracle mismatch");
  }
}

}  // namespace detail

namespace {

// Four corners per stage over four stages make 4^4 = 256 points, so this limit leaves no slack.
constexpr std::uint64_t kPointLimit = 256;
constexpr std::uint64_t kVertexLimit = 256;
// The order fixes the plan numbers, with c0 varying slowest: 17 = 0*125 + 0*25 + 3*5 + 2 is the
// plan {0.6, 0.6, -0.3, 0.0}.
constexpr std::array<double, 5> kCandidates{0.6, 0.3, 0.0, -0.3, -0.6};

RunOptions run_options() {
  RunOptions options;
  options.absolute_tolerance = 1e-8;
  options.relative_tolerance = 1e-8;
  return options;
}

// The second and fourth states subtract 25 times the previous value of the state before them, so
// the last control reaches only the first and third. From the initial point with control 0.6 and
// no disturbance, the first state becomes 1182.074 + 12.0438 = 1194.1178 and the second 119560 -
// 29551.85 = 90008.15.
model::System build_system() {
  const model::SystemDefinition definition{
      model::SystemDimensions{4, 1, 2},
      0,
      model::DynamicsInput{
          numeric::MatrixInput{4, 4,
                               {1.0, 0.0, 0.0, 0.0,  //
                                -25.0, 1.0, 0.0, 0.0,  //
                                0.0, 0.0, 1.0, 0.0,  //
                                0.0, 0.0, -25.0, 1.0}},
          numeric::MatrixInput{4, 1, {20.073, 0.0, -10.473, 0.0}},
          numeric::MatrixInput{4, 2, {1.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0}},
          {0.0, 0.0, 0.0, 0.0}},
      {}};
  const std::array<double, 5> times{0.0, 1.0, 2.0, 3.0, 4.0};
  return require_fixture_value(model::make_system(definition, times));
}

sets::Set build_disturbance_set(std::uint64_t stage) {
  // Computed at run time, each operation rounded: t2 is the double just above 0.3 and
  // u3 the double just below 1.0.
  const double t = static_cast<double>(stage) * 0.1 + 0.1;
  const double u = static_cast<double>(stage) * 0.3 + 0.1;
  // One corner per row: stage 1 gives (-0.2, -0.4), (-0.2, 0.4), (0.2, -0.4) and (0.2, 0.4), up to
  // rounding.
  numeric::Matrix V = require_fixture_value(
      numeric::make_matrix(numeric::MatrixInput{4, 2, {-t, -u, -t, u, t, -u, t, u}}));
  numeric::Matrix R = require_fixture_value(numeric::make_matrix(numeric::MatrixInput{0, 2, {}}));
  return require_fixture_value(sets::make_v_polyhedron(
      sets::SetHeader{"b08-w" + std::to_string(stage), 2, {}},
      sets::VPolyhedron{std::move(V), std::move(R)}, std::nullopt));
}

}  // namespace

namespace detail {

B08Inputs build_b08_inputs() {
  model::System system = build_system();
  const std::array<double, 4> x0{1182.074, 119560.0, 459.832, 45260.0};
  numeric::Vector point = require_fixture_value(numeric::make_vector(x0));
  sets::Set initial = require_fixture_value(
      sets::make_singleton(sets::SetHeader{"b08-x0", 4, {}}, std::move(point)));

  std::vector<sets::Set> disturbances;
  disturbances.reserve(4);
  for (std::uint64_t stage = 0; stage < 4; ++stage) {
    disturbances.push_back(build_disturbance_set(stage));
  }
  // One more than the disturbances, since four steps pass through five states, counting the
  // initial one.
  std::vector<sets::Set> safe_sets;
  safe_sets.reserve(5);
  for (std::uint64_t stage = 0; stage <= 4; ++stage) {
    safe_sets.push_back(require_fixture_value(
        sets::make_universal(sets::SetHeader{"b08-safe" + std::to_string(stage), 4, {}})));
  }

  Outcome<optimization::Objective> built = optimization::make_objective(
      optimization::ResidualObjective{
          numeric::MatrixInput{4, 4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
          {1200.0, 0.0, 450.0, 0.0}},
      optimization::ObjectivePolicy{optimization::Assurance::Numerical, 1e-8, 1e-8});
  auto* objective = std::get_if<optimization::Objective>(&built);
  if (objective == nullptr) {
    throw std::runtime_error("B08 objective rejected");
  }
  return B08Inputs{std::move(system), std::move(initial), std::move(disturbances),
                   std::move(safe_sets), std::move(*objective)};
}

B08Score score_b08_plan(const B08Inputs& inputs, const std::array<double, 4>& plan,
                        std::uint64_t plan_number) {
  // Built in place: a nested initializer list would copy each control vector once more.
  std::vector<std::vector<double>> controls;
  controls.reserve(plan.size());
  for (const double control : plan) {
    // The count-and-value constructor makes a one-element vector for the model's single control,
    // not the pair {1, control}.
    controls.emplace_back(1, control);
  }
  const FixedPlanRequest request{inputs.system,
                                 inputs.initial,
                                 std::move(controls),
                                 inputs.disturbances,
                                 inputs.safe_sets,
                                 "b08-plan-" + std::to_string(plan_number)};
  const FixedPlanOutcome outcome = propagate_fixed_plan(request, kPointLimit, run_options());
  const auto* tube = std::get_if<Tube>(&outcome);
  if (tube == nullptr) {
    throw std::runtime_error("B08 fixed plan did not return a tube");
  }
  const sets::Set& terminal = tube->stages.back();
  // Kept in a named local because vertices points into it until the return.
  const sets::Representation representation = terminal.representation();
  const auto* vertices = std::get_if<sets::VPolyhedron>(&representation);
  // Demands the full 4^4 rows, so a run that merged or dropped points fails here.
  if (vertices == nullptr || vertices->V.rows() != 256) {
    throw std::runtime_error("B08 history count mismatch");
  }
  const WorstCaseOutcome worst =
      evaluate_worst_case(terminal, inputs.objective, kVertexLimit, run_options());
  const auto* value = std::get_if<WorstCaseValue>(&worst);
  if (value == nullptr) {
    throw std::runtime_error("B08 worst case did not return a value");
  }
  return B08Score{vertices->V.rows(), value->worst_value};
}

}  // namespace detail

nlohmann::json fixture_b08_rounded() {
  const detail::B08Inputs inputs = detail::build_b08_inputs();
  detail::B08Search search;
  for (const double c0 : kCandidates) {
    for (const double c1 : kCandidates) {
      for (const double c2 : kCandidates) {
        for (const double c3 : kCandidates) {
          // Taken before the increment, so plans are numbered 0 to 624.
          const std::uint64_t plan_number = search.plan_count;
          ++search.plan_count;
          const detail::B08Score score =
              detail::score_b08_plan(inputs, {c0, c1, c2, c3}, plan_number);
          search.history_total += score.histories;
          search.record(score.worst_value);
        }
      }
    }
  }
  // Runs before the report is built, so a mismatch throws and no summary is returned.
  detail::check_b08_reference(search);
  return ResultObject()
      .add("status", "numerical_reference")
      .add("plan_count", search.plan_count)
      .add("disturbance_histories", search.history_total)
      .add("minimum_worst_value", search.best)
      .add("ties_at_1e-8", search.ties)
      .take();
}

}  // namespace rym::driver
