#include <rym/analysis/policy.hpp>

#include <rym/analysis/optimize.hpp>
#include <rym/numeric/detail/linear_program.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/construct.hpp>
#include <rym/sets/set.hpp>

#include <testing/values.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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


// ---- Small cases against a brute-force linear program written here ----

// x' = A x + B u + E w on 2 states (coupled, non-normal), one input, one disturbance;
// channel 0 measures x_1 at every state time s < T, available at `availability(s)`.
struct Small {
  std::size_t T = 3;
  std::vector<double> A{1.0, 0.4, -0.3, 0.9};
  std::vector<double> B{0.0, 0.5};
  std::vector<double> E{0.3, 1.0};
  std::vector<double> C{0.0, 1.0};
  double error = 0.05;
};

model::System small_system(const Small& small, std::vector<model::EventPoint> availability) {
  model::SystemDefinition definition;
  definition.dimensions = {2, 1, 1};
  definition.dynamics = dynamics(2, 1, 1, small.A, small.B, small.E);
  model::ObservationChannelInput channel;
  channel.coefficients = observation(2, 1, 1, small.C, 1, {1.0}, 1);
  for (std::uint64_t s = 0; s < availability.size(); ++s) {
    channel.events.push_back(model::ObservationEvent{s, model::EventPoint{s, 0}, availability[s], std::nullopt});
  }
  definition.channels.push_back(std::move(channel));
  std::vector<double> times(small.T + 1);
  for (std::size_t k = 0; k <= small.T; ++k) times[k] = static_cast<double>(k);
  return value_of(model::make_system(definition, times));
}

PolicyOptimization small_problem(const Small& small, model::System system, PolicyObjective objective,
                                 Information information) {
  std::vector<sets::Set> safe(small.T + 1, box("safe", {-1.5, -0.45}, {1.5, 0.45}));
  return PolicyOptimization{std::move(system),
                            box_vertices("x0", {0.8, -0.1}, {1.0, 0.1}),
                            box("u", {-1.0}, {1.0}),
                            std::vector<sets::Set>(small.T, box_vertices("w", {-0.1}, {0.1})),
                            std::move(safe),
                            std::move(objective),
                            "small",
                            std::move(information),
                            {},
                            1000};
}

// An affine function of the brute-force program's columns.
struct Affine {
  std::vector<double> coefficients;
  double constant = 0.0;
};

// A sample as the brute force reads it: C x_s (+ e, e = +-error, when error > 0), read
// from stage `first`.
struct BruteSample {
  std::size_t state = 0;
  std::size_t first = 0;
  std::vector<std::vector<double>> C;
  double error = 0.0;
};

std::vector<BruteSample> state_samples(std::size_t T) {
  std::vector<BruteSample> samples;
  for (std::size_t s = 0; s < T; ++s) samples.push_back({s, s, {{1.0, 0.0}, {0.0, 1.0}}, 0.0});
  return samples;
}

std::vector<BruteSample> channel_samples(const Small& small, const std::vector<model::EventPoint>& at) {
  std::vector<BruteSample> samples;
  for (std::size_t s = 0; s < at.size(); ++s) {
    samples.push_back({s, at[s].index + static_cast<std::size_t>(at[s].phase), {small.C}, small.error});
  }
  return samples;
}

Affine negated(Affine form) {
  for (double& c : form.coefficients) c = -c;
  form.constant = -form.constant;
  return form;
}

// The best worst case over every enumerated scenario of a policy u_k = v_k + sum of gains
// times purified outputs: columns v_k, the gains of each stage on each sample it may read,
// then the epigraph t. Each scenario's states are affine in the columns, tracked through
// the plant; a purified output is the plant's open-loop measurement (nominal point zero,
// so the nominal model predicts 0), which no control changes.
double brute_force(const Small& small, const std::vector<BruteSample>& samples,
                   const std::vector<std::vector<double>>& objective_rows,
                   const std::vector<double>& objective_offsets) {
  const std::size_t T = small.T, S = samples.size();
  std::vector<std::vector<std::size_t>> gain_column(T, std::vector<std::size_t>(S, 0));
  std::size_t columns = T, error_bits = 0;
  for (std::size_t k = 0; k < T; ++k) {
    for (std::size_t i = 0; i < S; ++i) {
      if (samples[i].first <= k) {
        gain_column[k][i] = columns;
        columns += samples[i].C.size();
      }
    }
  }
  for (const BruteSample& sample : samples) error_bits += sample.error > 0.0 ? 1 : 0;
  const std::size_t t_column = columns++;
  std::vector<double> lower(columns, -1e3), upper(columns, 1e3), objective(columns, 0.0);
  objective[t_column] = 1.0;
  detail::LinearProgram lp(lower, upper, objective);
  const auto row = [&](const Affine& form, double bound) {
    lp.add_dense_row(form.coefficients, -std::numeric_limits<double>::infinity(), bound - form.constant);
  };
  const double allowance = 1e-8 + 1e-8 * 1.5;
  const std::size_t scenarios = std::size_t{4} << (T + error_bits);
  for (std::size_t code = 0; code < scenarios; ++code) {
    std::vector<double> w(T);
    for (std::size_t k = 0; k < T; ++k) w[k] = (code >> (2 + k) & 1U) ? 0.1 : -0.1;
    std::vector<std::array<double, 2>> open{{(code & 1U) ? 1.0 : 0.8, (code & 2U) ? 0.1 : -0.1}};
    for (std::size_t k = 0; k < T; ++k) {
      const auto& x = open.back();
      open.push_back({small.A[0] * x[0] + small.A[1] * x[1] + small.E[0] * w[k],
                      small.A[2] * x[0] + small.A[3] * x[1] + small.E[1] * w[k]});
    }
    std::vector<std::vector<double>> h(S);
    for (std::size_t i = 0, bit = 2 + T; i < S; ++i) {
      double e = 0.0;
      if (samples[i].error > 0.0) e = (code >> bit++ & 1U) ? samples[i].error : -samples[i].error;
      for (const auto& c : samples[i].C) {
        h[i].push_back(c[0] * open[samples[i].state][0] + c[1] * open[samples[i].state][1] + e);
      }
    }
    std::array<Affine, 2> x{Affine{std::vector<double>(columns, 0.0), open[0][0]},
                            Affine{std::vector<double>(columns, 0.0), open[0][1]}};
    const auto safe = [&] {
      for (std::size_t j = 0; j < 2; ++j) {
        const double bound = j == 0 ? 1.5 : 0.45;
        row(x[j], bound + allowance);
        row(negated(x[j]), bound + allowance);
      }
    };
    safe();
    for (std::size_t k = 0; k < T; ++k) {
      Affine u{std::vector<double>(columns, 0.0), 0.0};
      u.coefficients[k] = 1.0;
      for (std::size_t i = 0; i < S; ++i) {
        if (samples[i].first > k) continue;
        for (std::size_t c = 0; c < h[i].size(); ++c) u.coefficients[gain_column[k][i] + c] = h[i][c];
      }
      row(u, 1.0 + 2e-8);
      row(negated(u), 1.0 + 2e-8);
      std::array<Affine, 2> next;
      for (std::size_t r = 0; r < 2; ++r) {
        next[r].coefficients.assign(columns, 0.0);
        for (std::size_t c = 0; c < columns; ++c) {
          next[r].coefficients[c] = small.A[2 * r] * x[0].coefficients[c] +
                                    small.A[2 * r + 1] * x[1].coefficients[c] +
                                    small.B[r] * u.coefficients[c];
        }
        next[r].constant = small.A[2 * r] * x[0].constant + small.A[2 * r + 1] * x[1].constant +
                           small.E[r] * w[k];
      }
      x = next;
      safe();
    }
    for (std::size_t l = 0; l < objective_rows.size(); ++l) {
      Affine value{std::vector<double>(columns, 0.0), objective_offsets[l]};
      for (std::size_t c = 0; c < columns; ++c) {
        value.coefficients[c] = objective_rows[l][0] * x[0].coefficients[c] +
                                objective_rows[l][1] * x[1].coefficients[c];
      }
      value.constant += objective_rows[l][0] * x[0].constant + objective_rows[l][1] * x[1].constant;
      value.coefficients[t_column] = -1.0;
      row(value, 0.0);
    }
  }
  EXPECT_EQ(lp.solve(), detail::LinearProgram::Status::Optimal);
  return lp.value();
}

ChannelInformation small_channel() {
  ChannelInformation information;
  information.channels = {0};
  information.errors.push_back(box_vertices("e", {-0.05}, {0.05}));
  return information;
}

// The policy optimum against the brute-force program over every scenario, for both
// information kinds, immediate and lagged (phase 1) samples, and both objective kinds.
TEST(OptimizePolicy, ValuesAgreeWithBruteForceOverEveryScenario) {
  const Small small;
  const std::vector<model::EventPoint> immediate{{0, 0}, {1, 0}, {2, 0}};
  const std::vector<model::EventPoint> lagged{{0, 1}, {1, 1}, {2, 1}};
  const LargestLinear max_norm{{{1.0, 0.0}, {-1.0, 0.0}}, {-0.6, 0.6}};
  struct Row {
    const char* name;
    std::vector<model::EventPoint> availability;
    bool channel;
    bool largest;
  };
  const Row rows[] = {
      {"full state, linear", immediate, false, false},
      {"full state, max-norm", immediate, false, true},
      {"immediate channel, linear", immediate, true, false},
      {"lagged channel, max-norm", lagged, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PolicyObjective objective = linear({1.0, 0.5});
    std::vector<std::vector<double>> objective_rows{{1.0, 0.5}};
    std::vector<double> offsets{0.0};
    if (row.largest) {
      objective = max_norm;
      objective_rows = max_norm.coefficients;
      offsets = max_norm.offsets;
    }
    const PolicyOptimization problem =
        small_problem(small, small_system(small, row.availability), objective,
                      row.channel ? Information{small_channel()} : Information{FullState{}});
    const PolicyOutcome outcome = optimize_policy(problem, tolerances());
    ASSERT_EQ(outcome.index(), 0U);
    const OptimizedPolicy& answer = std::get<OptimizedPolicy>(outcome);
    ASSERT_EQ(verify_policy(problem, answer.policy, tolerances()).index(), 0U);
    const double brute = brute_force(
        small, row.channel ? channel_samples(small, row.availability) : state_samples(small.T),
        objective_rows, offsets);
    EXPECT_NEAR(answer.worst_value, brute, 1e-6);
    EXPECT_LE(answer.lower_bound, brute + 1e-7);
    EXPECT_GE(answer.lower_bound, brute - 1e-6);
  }
}

}  // namespace
}  // namespace rym
