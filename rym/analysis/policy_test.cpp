#include <rym/analysis/policy.hpp>

#include <rym/analysis/optimize.hpp>
#include <rym/numeric/detail/linear_program.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/construct.hpp>
#include <rym/sets/set.hpp>

#include <testing/values.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rym {
namespace {

using test_values::value_of;

sets::SetHeader header(std::string id, std::size_t n) { return sets::SetHeader{std::move(id), n, {}}; }

sets::Set box_vertices(std::string id, std::vector<double> lower, std::vector<double> upper) {
  const std::size_t n = lower.size();
  return value_of(sets::make_box_vertices(header(std::move(id), n), lower, upper));
}

sets::Set box(std::string id, std::vector<double> lower, std::vector<double> upper) {
  const std::size_t n = lower.size();
  return value_of(sets::make_box(header(std::move(id), n), lower, upper));
}

optimization::Objective linear(std::vector<double> c, double offset = 0.0) {
  auto made = optimization::make_objective(optimization::LinearObjective{std::move(c), offset},
                                           optimization::ObjectivePolicy{});
  return std::get<optimization::Objective>(std::move(made));
}

RunOptions tolerances() {
  RunOptions options;
  options.absolute_tolerance = 1e-8;
  options.relative_tolerance = 1e-8;
  return options;
}

// The task: x' = A x + B u + w, 3 states, 30 stages, |u| <= 1, safe |x| <= (1.2, 0.6, 1),
// w in [-0.01, 0.01]^3, x_0 in (1, 0, 0) +- 0.05; objective x_1 + 0.5 x_2 at stage 30.
// `channels` adds a channel measuring x_1, x_2 of every state x_0 .. x_29 with error
// +-0.002, each available one stage after it is measured.
numeric::MatrixInput matrix(std::size_t rows, std::size_t columns, std::vector<double> values) {
  numeric::MatrixInput input;
  input.rows = rows;
  input.columns = columns;
  input.values = std::move(values);
  return input;
}

model::DynamicsInput dynamics(std::size_t n, std::size_t m, std::size_t p, std::vector<double> A,
                              std::vector<double> B, std::vector<double> E) {
  model::DynamicsInput input;
  input.A = matrix(n, n, std::move(A));
  input.B = matrix(n, m, std::move(B));
  input.E = matrix(n, p, std::move(E));
  input.offset.assign(n, 0.0);
  return input;
}

// y = C x_s + F e (no feedthrough) for every sample.
model::ObservationInput observation(std::size_t n, std::size_t m, std::size_t p,
                                    std::vector<double> C, std::size_t r, std::vector<double> F,
                                    std::size_t q) {
  model::ObservationInput input;
  input.C = matrix(r, n, std::move(C));
  input.Du = matrix(r, m, std::vector<double>(r * m, 0.0));
  input.Dw = matrix(r, p, std::vector<double>(r * p, 0.0));
  input.F = matrix(r, q, std::move(F));
  input.offset.assign(r, 0.0);
  return input;
}

model::ObservationChannelInput lagged_channel(std::size_t T) {
  model::ObservationChannelInput channel;
  channel.coefficients =
      observation(3, 1, 3, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0}, 2, {1.0, 0.0, 0.0, 1.0}, 2);
  for (std::uint64_t s = 0; s < T; ++s) {
    channel.events.push_back(
        model::ObservationEvent{s, model::EventPoint{s, 0}, model::EventPoint{s + 1, 0}, std::nullopt});
  }
  return channel;
}

PolicyOptimization task(std::size_t T = 30) {
  model::SystemDefinition definition;
  definition.dimensions = {3, 1, 3};
  definition.dynamics = dynamics(3, 1, 3, {1.0, 0.1, 0.0, 0.0, 1.0, 0.1, 0.0, 0.0, 0.95},
                                 {0.0, 0.0, 0.1}, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0});
  definition.channels.push_back(lagged_channel(T));
  std::vector<double> times(T + 1);
  for (std::size_t k = 0; k <= T; ++k) times[k] = static_cast<double>(k);
  const sets::Set w = box_vertices("w", {-0.01, -0.01, -0.01}, {0.01, 0.01, 0.01});
  return PolicyOptimization{value_of(model::make_system(definition, times)),
                            box_vertices("x0", {0.95, -0.05, -0.05}, {1.05, 0.05, 0.05}),
                            box("u", {-1.0}, {1.0}),
                            std::vector<sets::Set>(T, w),
                            std::vector<sets::Set>(T + 1, box("safe", {-1.2, -0.6, -1.0}, {1.2, 0.6, 1.0})),
                            linear({1.0, 0.5, 0.0}),
                            "task",
                            FullState{},
                            {},
                            1000};
}

PolicyOptimization with_channel(PolicyOptimization problem) {
  ChannelInformation information;
  information.channels = {0};
  information.errors.push_back(box_vertices("e", {-0.002, -0.002}, {0.002, 0.002}));
  problem.information = information;
  return problem;
}

// Every policy answer is certified again by verify_policy, and its scenario replays.
void expect_certified(const PolicyOptimization& problem, const OptimizedPolicy& answer) {
  const PolicyVerifyOutcome verified = verify_policy(problem, answer.policy, tolerances());
  ASSERT_EQ(verified.index(), 0U);
  const auto& trajectory = answer.scenario.trajectory;
  ASSERT_EQ(trajectory.states.size(), problem.system.stage_count() + 1);
  const auto& linear_form = std::get<optimization::detail::LinearForm>(
      std::get<optimization::Objective>(problem.objective).storage().form);
  double value = linear_form.offset;
  for (std::size_t j = 0; j < trajectory.states.back().size(); ++j) {
    value += linear_form.coefficients.at(j) * trajectory.states.back()[j];
  }
  EXPECT_NEAR(value, answer.worst_value, 1e-9 * (1.0 + std::fabs(value)));
  EXPECT_LE(answer.lower_bound, answer.worst_value + answer.worst_rounding_bound);
}

PlanOptimization open_loop(const PolicyOptimization& problem) {
  return PlanOptimization{problem.system,      problem.initial,
                          problem.control_sets, problem.disturbances,
                          problem.safe_sets,   std::get<optimization::Objective>(problem.objective),
                          problem.request_id,  {},
                          1000,                1U << 20U};
}

// Over 30 stages no open-loop plan is robustly safe (x_2 spreads to +-0.714).
TEST(OptimizePolicy, TaskOpenLoopHasNoSafePlanOverThirtyStages) {
  const OptimizeOutcome open = optimize_plan(open_loop(task(30)), tolerances());
  ASSERT_EQ(open.index(), 1U);
  EXPECT_EQ(std::get<NoSafePlan>(open).cause, NoSafePlan::Cause::SafetyRow);
}

// The task's first ten stages (the thirty-stage run is a benchmark): feedback on the state
// and on the lagged channel, both certified, the channel never better than the state.
TEST(OptimizePolicy, TaskFeedbackOnStateAndOnChannelIsCertified) {
  const PolicyOptimization problem = task(10);
  const PolicyOutcome full = optimize_policy(problem, tolerances());
  ASSERT_EQ(full.index(), 0U) << (full.index() == 3 ? std::get<Failure>(full).message : "");
  expect_certified(problem, std::get<OptimizedPolicy>(full));

  const PolicyOptimization channel = with_channel(problem);
  const PolicyOutcome measured = optimize_policy(channel, tolerances());
  ASSERT_EQ(measured.index(), 0U) << (measured.index() == 3 ? std::get<Failure>(measured).message : "");
  expect_certified(channel, std::get<OptimizedPolicy>(measured));
  EXPECT_GE(std::get<OptimizedPolicy>(measured).worst_value,
            std::get<OptimizedPolicy>(full).lower_bound);
  const OptimizeOutcome open = optimize_plan(open_loop(problem), tolerances());
  ASSERT_EQ(open.index(), 0U);
  EXPECT_GE(std::get<OptimizedPlan>(open).worst_value,
            std::get<OptimizedPolicy>(measured).lower_bound);
}

}  // namespace
}  // namespace rym
