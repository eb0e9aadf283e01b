/*
 * Assembles the fixed-plan request for the scalar integrator out of library values, each unwrapped
 * by require_fixture_value, so the first refused constructor ends the build with the fixed
 * message. The two interval builders serve different roles: disturbances are given by their
 * vertices, safe sets by inequalities. Each finished part is then moved into the request.
 */
#include "integrator_report.hpp"

#include "fixture_support.hpp"

#include <rym/model/system.hpp>
#include <rym/numeric/dense.hpp>

#include <array>
#include <utility>

namespace rym::driver {

namespace {

// make_matrix of a row-major column of two values read in place, without an authored
// vector to copy from.
numeric::Matrix column_of_two(double first, double second) {
  const std::array<double, 2> values{first, second};
  return require_fixture_value(numeric::make_matrix(
      numeric::DenseView{values.data(), values.size(), 2, 1, 1, 1, numeric::DenseLayout::RowMajor}));
}

}  // namespace

sets::Set make_interval_set(std::string id, double lower, double upper, std::string label) {
  // Row order is part of the contract: lower becomes row 0 and upper row 1, with no sorting or
  // check that lower <= upper.
  numeric::Matrix V = column_of_two(lower, upper);
  numeric::Matrix R = require_fixture_value(numeric::make_matrix(numeric::MatrixInput{0, 1, {}}));
  // Filled by push_back because an initializer list would copy the label instead of moving it.
  std::vector<std::string> labels;
  labels.push_back(std::move(label));
  return require_fixture_value(sets::make_v_polyhedron(
      sets::SetHeader{std::move(id), 1, std::move(labels)},
      sets::VPolyhedron{std::move(V), std::move(R)}, std::nullopt));
}

sets::Set make_safe_interval(double lower, double upper) {
  numeric::Matrix A = column_of_two(1.0, -1.0);
  // The second row reads -x <= -lower, hence the sign change: the interval from -3 to 3 gives b =
  // {3, 3}.
  const std::array<double, 2> bounds{upper, -lower};
  numeric::Vector b = require_fixture_value(numeric::make_vector(bounds));
  numeric::Matrix Aeq = require_fixture_value(numeric::make_matrix(numeric::MatrixInput{0, 1, {}}));
  numeric::Vector beq = require_fixture_value(numeric::make_vector({}));
  return require_fixture_value(sets::make_h_polyhedron(
      sets::SetHeader{"safe", 1, {"x"}},
      sets::HPolyhedron{std::move(A), std::move(b), std::move(Aeq), std::move(beq)},
      std::nullopt));
}

FixedPlanRequest build_integrator_report(double bound) {
  model::SystemDefinition definition{
      model::SystemDimensions{1, 1, 1},
      0,
      model::DynamicsInput{numeric::MatrixInput{1, 1, {1.0}}, numeric::MatrixInput{1, 1, {1.0}},
                           numeric::MatrixInput{1, 1, {1.0}}, {0.0}},
      {}};
  // Three time points delimit two stages, so two controls, two disturbances and three safe sets
  // must follow.
  const std::array<double, 3> times{0.0, 1.0, 2.0};
  model::System system = require_fixture_value(model::make_system(definition, times));

  const std::array<double, 1> origin{0.0};
  numeric::Vector point = require_fixture_value(numeric::make_vector(origin));
  sets::Set initial =
      require_fixture_value(sets::make_singleton(sets::SetHeader{"x0", 1, {"x"}}, std::move(point)));

  // Built in place: a nested initializer list would copy each inner list once more.
  std::vector<std::vector<double>> controls;
  controls.reserve(2);
  controls.emplace_back(1, 0.0);
  controls.emplace_back(1, 0.0);

  std::vector<sets::Set> disturbances;
  disturbances.reserve(2);
  disturbances.push_back(make_interval_set("w0", -1.0, 1.0, "w"));
  disturbances.push_back(make_interval_set("w1", -1.0, 1.0, "w"));

  std::vector<sets::Set> safe_sets;
  safe_sets.reserve(3);
  safe_sets.push_back(make_safe_interval(-3.0, 3.0));
  // The only place where bound enters. From x0 = 0 with zero control, stage 1 can reach -1 and 1:
  // a bound of 3 contains both, 0.5 contains neither.
  safe_sets.push_back(make_safe_interval(-bound, bound));
  safe_sets.push_back(make_safe_interval(-3.0, 3.0));

  return FixedPlanRequest{std::move(system),       std::move(initial),
                          std::move(controls),     std::move(disturbances),
                          std::move(safe_sets),    "ext01-report-integrator"};
}

}  // namespace rym::driver
