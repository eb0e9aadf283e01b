/*
 * Builds the segment with vertices 0, 1, 2 and the objective (x - 1)^2, samples the objective at
 * those points, then asks the library for its worst case over the segment. Each answer is compared
 * with a literal before the next step, and the first mismatch throws, so a returned object holds
 * only values that passed.
 */
#include "fixtures.hpp"

#include "fixture_support.hpp"

#include <rym/analysis/run_control.hpp>
#include <rym/analysis/worst_case.hpp>
#include <rym/numeric/dense.hpp>
#include <rym/optimization/evaluate.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace rym::driver {

nlohmann::json fixture_l19() {
  const std::array<double, 3> vertex_rows{0.0, 1.0, 2.0};
  const numeric::Matrix vertices = require_fixture_value(numeric::make_matrix(numeric::DenseView{
      vertex_rows.data(), vertex_rows.size(), 3, 1, 1, 1, numeric::DenseLayout::RowMajor}));
  // Zero rows but one column: there are no rays, yet the width still matches the dimension of the
  // set.
  const numeric::Matrix rays =
      require_fixture_value(numeric::make_matrix(numeric::MatrixInput{0, 1, {}}));
  const sets::Set segment = require_fixture_value(sets::make_v_polyhedron(
      sets::SetHeader{"l19", 1, {"x"}}, sets::VPolyhedron{vertices, rays}, std::nullopt));

  // (x - 1)^2 = x^2 - 2x + 1, written as offset + c x + x Q x / 2.
  auto built = optimization::make_objective(
      optimization::ObjectiveDescription{
          optimization::QuadraticObjective{numeric::MatrixInput{1, 1, {2.0}}, {-2.0}, 1.0}},
      optimization::ObjectivePolicy{optimization::Assurance::Numerical, 1e-8, 1e-8});
  auto* objective = std::get_if<optimization::Objective>(&built);
  if (objective == nullptr) {
    throw std::runtime_error("L19 objective rejected");
  }

  // The same points as the vertex rows. At x = 2 the objective gives 1 - 4 + 4 = 1, at x = 1 it
  // gives 1 - 2 + 1 = 0.
  const std::vector<double> sampled_points{0.0, 1.0, 2.0};
  std::vector<double> observed;
  observed.reserve(sampled_points.size());
  // Taken by reference because the span below views the element itself as a point of dimension
  // one.
  for (const double& x : sampled_points) {
    const auto value = optimization::evaluate(*objective, std::span<const double>(&x, 1));
    const double* sample = std::get_if<double>(&value);
    if (sample == nullptr) {
      throw std::runtime_error("L19 sample evaluation failed");
    }
    observed.push_back(*sample);
  }
  // Exact comparison, so a NaN never matches.
  if (observed != std::vector<double>{1.0, 0.0, 1.0}) {
    throw std::runtime_error("L19 sampled objective values mismatch");
  }

  RunOptions options;
  options.absolute_tolerance = 1e-8;
  options.relative_tolerance = 1e-8;
  // The limit of 3 equals the number of vertex rows.
  auto outcome = evaluate_worst_case(segment, *objective, 3, options);
  auto* worst = std::get_if<WorstCaseValue>(&outcome);
  if (worst == nullptr) {
    throw std::runtime_error("L19 did not return a value");
  }
  // Vertices 0 and 2 tie at 1.0; the first in row order must be kept.
  if (!(worst->worst_value == 1.0) ||
      !(worst->maximizer.size() == 1 && worst->maximizer[0] == 0.0) ||
      !(worst->evaluated_vertices == 3)) {
    throw std::runtime_error("L19 literal oracle mismatch");
  }

  // Sample 1 is x = 1, where the derivative 2x - 2 is zero. It is read before observed is moved
  // into the result.
  const double stationary_midpoint_value = observed[1];
  return ResultObject()
      .add("status", "numerical_value")
      .add("worst_value", worst->worst_value)
      .add("maximizer", std::move(worst->maximizer))
      .add("evaluated_vertices", worst->evaluated_vertices)
      .add("sampled_points", sampled_points)
      .add("observed_objective_values", std::move(observed))
      .add("stationary_midpoint_value", stationary_midpoint_value)
      .take();
}

}  // namespace rym::driver
