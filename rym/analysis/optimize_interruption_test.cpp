// A deadline and a stop reach the hull reductions inside optimize_plan: a residual
// objective's worst case needs the vertices of the plan-free terminal set, whose first
// reduction here (312 points in 12 dimensions) Qhull alone takes many minutes over.

#include <rym/analysis/optimize.hpp>

#include <rym/sets/construct.hpp>
#include <rym/sets/points.hpp>
#include <testing/b08_model.hpp>
#include <testing/interruption.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

namespace {

using namespace rym;
using test_model::b08_value;

constexpr std::size_t kStates = 12;
constexpr std::uint64_t kStages = 5;

sets::Set points(const char* id, std::size_t rows, std::vector<double> values) {
  return b08_value(sets::make_v_polyhedron(
      sets::SetHeader{id, kStates, {}},
      sets::VPolyhedron{b08_value(numeric::make_matrix(numeric::MatrixInput{rows, kStates, values})),
                        b08_value(numeric::make_matrix(numeric::MatrixInput{0, kStates, {}}))},
      std::nullopt));
}

// x' = A x + b u + w on a chain, u in [-1, 1], w on the 24 points of a cross, from the 13
// corners of a simplex, nothing unsafe, worst case of |x_T|.
PlanOptimization chain_problem() {
  std::vector<double> A(kStates * kStates, 0.0);
  std::vector<double> E(kStates * kStates, 0.0);
  std::vector<double> simplex((kStates + 1) * kStates, 0.0);
  std::vector<double> cross(2 * kStates * kStates, 0.0);
  for (std::size_t j = 0; j < kStates; ++j) {
    A[j * kStates + j] = 0.95;
    if (j + 1 < kStates) {
      A[j * kStates + j + 1] = 0.1;
    }
    E[j * kStates + j] = 1.0;
    simplex[j * kStates + j] = 1.0;
    simplex[kStates * kStates + j] = -1.0 / kStates;
    cross[(2 * j) * kStates + j] = 0.1;
    cross[(2 * j + 1) * kStates + j] = -0.1;
  }
  std::vector<double> times;
  for (std::uint64_t k = 0; k <= kStages; ++k) {
    times.push_back(static_cast<double>(k));
  }
  const model::SystemDefinition definition{
      model::SystemDimensions{kStates, 1, kStates}, 0,
      model::DynamicsInput{numeric::MatrixInput{kStates, kStates, A},
                           numeric::MatrixInput{kStates, 1, std::vector<double>(kStates, 0.1)},
                           numeric::MatrixInput{kStates, kStates, E},
                           std::vector<double>(kStates, 0.0)},
      {}};
  std::vector<double> identity(kStates * kStates, 0.0);
  for (std::size_t j = 0; j < kStates; ++j) {
    identity[j * kStates + j] = 1.0;
  }
  return PlanOptimization{
      b08_value(model::make_system(definition, times)),
      points("simplex", kStates + 1, simplex),
      b08_value(sets::make_box(sets::SetHeader{"u", 1, {}}, {-1.0}, {1.0})),
      std::vector<sets::Set>(kStages, points("cross", 2 * kStates, cross)),
      std::vector<sets::Set>(kStages + 1,
                             b08_value(sets::make_universal(sets::SetHeader{"all", kStates, {}}))),
      b08_value(optimization::make_objective(
          optimization::ResidualObjective{numeric::MatrixInput{kStates, kStates, identity},
                                          std::vector<double>(kStates, 0.0)},
          optimization::ObjectivePolicy{})),
      "chain",
      {1e-9, 1e-9},
      1000};
}

// The bounds are loose for a loaded machine; the benchmark measures the tight figure. Only
// the reason is asserted: which stage of the analysis sees the interruption first is its
// own business.
TEST(OptimizePlanInterruption, DeadlineAndStopEndAResidualObjectivesHullReduction) {
  const PlanOptimization problem = chain_problem();
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "deadline");
    const test_interruption::Interruption at({}, stop, std::chrono::milliseconds(500));
    const OptimizeOutcome outcome = optimize_plan(problem, at.options);
    EXPECT_LT(test_interruption::Clock::now() - at.fires, std::chrono::seconds(2));
    ASSERT_EQ(outcome.index(), 3u);
    EXPECT_EQ(std::get<Failure>(outcome).reason,
              stop ? FailureReason::Cancelled : FailureReason::DeadlineExpired);
  }
}

}  // namespace
