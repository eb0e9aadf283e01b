#pragma once

// The B08 model as a plan search, for the tests of the plan search and its distributed
// form: the four-state, one-input, two-disturbance system of the driver's b08_rounded
// fixture, extended to `horizon` stages, from the singleton x0 under the four box corners
// of each stage's disturbance set, with universal safe sets and the residual distance to
// the target state as the objective. Header-only; never installed.

#include <rym/analysis/plan_search.hpp>
#include <rym/model/system.hpp>
#include <rym/numeric/dense.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rym::test_model {

template <class T, class... Rest>
T b08_value(std::variant<T, Rest...> outcome) {
  if (!std::holds_alternative<T>(outcome)) {
    std::cerr << "B08 test model: a constructor refused\n";
    std::abort();
  }
  return std::get<T>(std::move(outcome));
}

// The candidates {0.6, 0.3, 0.0, -0.3, -0.6} of the fixture, one list per stage.
inline std::vector<std::vector<std::vector<double>>> b08_candidates(
    std::uint64_t horizon, const std::vector<double>& values = {0.6, 0.3, 0.0, -0.3, -0.6}) {
  std::vector<std::vector<double>> list;
  for (const double value : values) {
    list.push_back({value});
  }
  return std::vector<std::vector<std::vector<double>>>(horizon, list);
}

inline PlanSearch b08_search(std::uint64_t horizon = 4) {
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
  std::vector<double> times;
  for (std::uint64_t k = 0; k <= horizon; ++k) {
    times.push_back(static_cast<double>(k));
  }
  model::System system = b08_value(model::make_system(definition, times));
  sets::Set initial = b08_value(sets::make_singleton(
      sets::SetHeader{"b08-x0", 4, {}},
      b08_value(numeric::make_vector(std::vector<double>{1182.074, 119560.0, 459.832, 45260.0}))));
  std::vector<sets::Set> disturbances;
  for (std::uint64_t stage = 0; stage < horizon; ++stage) {
    const double t = static_cast<double>(stage) * 0.1 + 0.1;
    const double u = static_cast<double>(stage) * 0.3 + 0.1;
    disturbances.push_back(b08_value(sets::make_v_polyhedron(
        sets::SetHeader{"b08-w" + std::to_string(stage), 2, {}},
        sets::VPolyhedron{
            b08_value(numeric::make_matrix(numeric::MatrixInput{4, 2, {-t, -u, -t, u, t, -u, t, u}})),
            b08_value(numeric::make_matrix(numeric::MatrixInput{0, 2, {}}))},
        std::nullopt)));
  }
  std::vector<sets::Set> safe_sets;
  for (std::uint64_t stage = 0; stage <= horizon; ++stage) {
    safe_sets.push_back(
        b08_value(sets::make_universal(sets::SetHeader{"b08-safe" + std::to_string(stage), 4, {}})));
  }
  optimization::Objective objective = b08_value(optimization::make_objective(
      optimization::ResidualObjective{
          numeric::MatrixInput{4, 4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
          {1200.0, 0.0, 450.0, 0.0}},
      optimization::ObjectivePolicy{optimization::Assurance::Numerical, 1e-8, 1e-8}));
  std::uint64_t points = 1;
  for (std::uint64_t k = 0; k < horizon; ++k) {
    points *= 4;
  }
  return PlanSearch{std::move(system),   std::move(initial),   b08_candidates(horizon),
                    std::move(disturbances), std::move(safe_sets), "b08",
                    std::move(objective), points,              points};
}

// The fixture's tolerances: 1e-8 absolute and relative, no stop, no deadline.
inline RunOptions b08_options() {
  RunOptions options;
  options.absolute_tolerance = 1e-8;
  options.relative_tolerance = 1e-8;
  return options;
}

}  // namespace rym::test_model
