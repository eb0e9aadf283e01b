#include <rym/robust/detail/robust_program.hpp>

#include <rym/model/system.hpp>
#include <rym/numeric/detail/linear_program.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace rym::robust::detail {
namespace {

using rym::detail::LinearProgram;
constexpr double kInf = std::numeric_limits<double>::infinity();

// x_(t+1) = A x_t + B u_t + w_t over T = 3 stages: two states, one input, x_0 within 0.1 of
// (0.1, -0.1), w_t within 0.05 of 0; |x_1| <= 1, |x_2| <= 0.25 at stages 1 to T, |u| <=
// 0.5; the objective is the worst |x_T[0] + x_T[1]|. The channel variant reads y_s = x_s[0]
// + e_s (|e_s| <= 0.02) from stage s + 1 on.
constexpr std::size_t kT = 3;
constexpr double kA[2][2] = {{1.0, 0.5}, {0.0, 1.0}};
constexpr double kB[2] = {0.0, 1.0};
constexpr double kStart[2] = {0.1, -0.1};
constexpr double kStartRadius = 0.1, kDisturbanceRadius = 0.05, kErrorRadius = 0.02;
constexpr double kStateBound[2] = {1.0, 0.25};
constexpr double kControlBound = 0.5;

model::System plant_system() {
  model::SystemDefinition definition;
  definition.dimensions = {2, 1, 2};
  model::DynamicsInput dynamics;
  dynamics.A = {2, 2, {kA[0][0], kA[0][1], kA[1][0], kA[1][1]}};
  dynamics.B = {2, 1, {kB[0], kB[1]}};
  dynamics.E = {2, 2, {1.0, 0.0, 0.0, 1.0}};
  dynamics.offset = {0.0, 0.0};
  definition.dynamics = std::move(dynamics);
  std::vector<double> times(kT + 1);
  for (std::size_t k = 0; k <= kT; ++k) times[k] = static_cast<double>(k);
  return std::get<model::System>(model::make_system(definition, times));
}

Block box_block(std::vector<double> radius, std::optional<std::size_t> entry, std::vector<double> G) {
  Block block;
  block.set.dimension = radius.size();
  block.set.form = BoxForm{std::move(radius)};
  block.entry = entry;
  block.G = std::move(G);
  return block;
}

// Blocks: 0 the initial deviation, 1 + k the disturbance w_k (entering x_(k+1)), and with a
// channel 1 + T + s the error e_s.
RobustProblem task(bool channel) {
  RobustProblem problem;
  problem.nominal_initial = {kStart[0], kStart[1]};
  problem.nominal_disturbances.assign(kT, {0.0, 0.0});
  const std::vector<double> identity{1.0, 0.0, 0.0, 1.0};
  problem.blocks.push_back(box_block({kStartRadius, kStartRadius}, 0, identity));
  for (std::size_t k = 0; k < kT; ++k) {
    problem.blocks.push_back(box_block({kDisturbanceRadius, kDisturbanceRadius}, k + 1, identity));
  }
  if (channel) {
    for (std::size_t s = 0; s + 1 < kT; ++s) {
      problem.blocks.push_back(box_block({kErrorRadius}, std::nullopt, {}));
      problem.readings.push_back(Reading{s + 1, 1, {{1 + kT + s, {1.0}}}, s, {1.0, 0.0}});
    }
  } else {
    for (std::size_t b = 0; b < kT; ++b) problem.readings.push_back(Reading{b, 2, {{b, identity}}, 0, {}});
  }
  for (std::size_t t = 1; t <= kT; ++t) {
    for (std::size_t j = 0; j < 2; ++j) {
      for (const double sign : {1.0, -1.0}) {
        std::vector<double> direction(2, 0.0);
        direction[j] = sign;
        problem.rows.push_back(StageRow{false, t, direction, kStateBound[j]});
      }
    }
  }
  for (std::size_t t = 0; t < kT; ++t) {
    for (const double sign : {1.0, -1.0}) problem.rows.push_back(StageRow{true, t, {sign}, kControlBound});
  }
  problem.objective.push_back(ObjectiveRow{{1.0, 1.0}, 0.0});
  problem.objective.push_back(ObjectiveRow{{-1.0, -1.0}, 0.0});
  return problem;
}

double program_optimum(const RobustProblem& problem) {
  const model::System system = plant_system();
  const Plant plant(system);
  RobustProgram program = build_robust_program(plant, problem);
  EXPECT_EQ(program.lp.solve(), LinearProgram::Status::Optimal);
  return program.lp.primal()[program.value_column];
}

// An affine form over the scenario program's columns.
struct Form {
  std::vector<double> coefficients;
  double constant = 0.0;
};

// The same policy class written independently as one program over every corner of the
// uncertainty (the worst case of an affine form over a box is at a corner): columns v_t,
// then one gain per reading entry read at t, then the epigraph s.
double scenario_optimum(bool channel) {
  const RobustProblem problem = task(channel);
  std::vector<std::vector<std::size_t>> gain_column(kT);
  std::size_t columns = kT;
  for (std::size_t t = 0; t < kT; ++t) {
    for (const Reading& reading : problem.readings) {
      gain_column[t].push_back(columns);
      if (reading.first_stage <= t) columns += reading.dimension;
    }
  }
  const std::size_t s = columns++;
  std::vector<double> lower(columns, -kInf), upper(columns, kInf), cost(columns, 0.0);
  cost[s] = 1.0;
  LinearProgram lp(lower, upper, cost);
  const std::size_t blocks = problem.blocks.size();
  std::size_t corners = 1;
  for (const Block& block : problem.blocks) corners <<= block.set.dimension;
  for (std::size_t corner = 0; corner < corners; ++corner) {
    // z[b]: block b's centred value at this corner.
    std::vector<std::vector<double>> z(blocks);
    std::size_t bits = corner;
    for (std::size_t b = 0; b < blocks; ++b) {
      const auto& radius = std::get<BoxForm>(problem.blocks[b].set.form).radius;
      for (const double r : radius) {
        z[b].push_back((bits & 1U) != 0 ? r : -r);
        bits >>= 1U;
      }
    }
    // open[s]: the state's open-loop deviation at stage s, what a channel's sample purifies to.
    std::vector<std::vector<double>> open{z[0]};
    for (std::size_t t = 0; t < kT; ++t) {
      const std::vector<double>& d = open.back();
      open.push_back({kA[0][0] * d[0] + kA[0][1] * d[1] + z[1 + t][0], kA[1][0] * d[0] + kA[1][1] * d[1] + z[1 + t][1]});
    }
    std::vector<Form> x(2, Form{std::vector<double>(columns, 0.0), 0.0});
    for (std::size_t j = 0; j < 2; ++j) x[j].constant = kStart[j] + z[0][j];
    const auto add_row = [&](const Form& form, double bound) {
      lp.add_dense_row(form.coefficients, -kInf, bound - form.constant);
    };
    for (std::size_t t = 0; t < kT; ++t) {
      Form u{std::vector<double>(columns, 0.0), 0.0};
      u.coefficients[t] = 1.0;
      for (std::size_t r = 0; r < problem.readings.size(); ++r) {
        const Reading& reading = problem.readings[r];
        if (reading.first_stage > t) continue;
        // Full state reads z_b itself; the channel its sample x_s[0] + e_s, purified.
        const std::vector<double>& d = open[reading.state_stage];
        const std::vector<double> value =
            channel ? std::vector<double>{reading.C[0] * d[0] + reading.C[1] * d[1] + z[reading.maps[0].block][0]}
                    : z[reading.maps[0].block];
        for (std::size_t i = 0; i < value.size(); ++i) u.coefficients[gain_column[t][r] + i] = value[i];
      }
      for (const double sign : {1.0, -1.0}) {
        Form row = u;
        for (double& c : row.coefficients) c *= sign;
        add_row(row, kControlBound);
      }
      std::vector<Form> next(2, Form{std::vector<double>(columns, 0.0), 0.0});
      for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t k = 0; k < 2; ++k) {
          for (std::size_t c = 0; c < columns; ++c) next[i].coefficients[c] += kA[i][k] * x[k].coefficients[c];
          next[i].constant += kA[i][k] * x[k].constant;
        }
        for (std::size_t c = 0; c < columns; ++c) next[i].coefficients[c] += kB[i] * u.coefficients[c];
        next[i].constant += z[1 + t][i];
      }
      x = std::move(next);
      for (std::size_t j = 0; j < 2; ++j) {
        for (const double sign : {1.0, -1.0}) {
          Form row = x[j];
          for (double& c : row.coefficients) c *= sign;
          row.constant *= sign;
          add_row(row, kStateBound[j]);
        }
      }
    }
    for (const double sign : {1.0, -1.0}) {
      Form objective = x[0];
      for (std::size_t c = 0; c < columns; ++c) objective.coefficients[c] += x[1].coefficients[c];
      objective.constant += x[1].constant;
      for (double& c : objective.coefficients) c *= sign;
      objective.constant *= sign;
      objective.coefficients[s] = -1.0;
      add_row(objective, 0.0);
    }
  }
  EXPECT_EQ(lp.solve(), LinearProgram::Status::Optimal);
  return lp.primal()[s];
}

// A support repeated by the rows of one stage may enter through one tied column, and a
// channel's backward recursion through split pairs: a wrong sign or a dropped term in either
// moves the program's optimum away from the corner program's.
TEST(RobustProgram, OptimumIsTheCornerProgramsInEveryForm) {
  const double full_state = scenario_optimum(false);
  RobustProblem shared = task(false);
  shared.share_supports = true;
  EXPECT_NEAR(program_optimum(task(false)), full_state, 1e-9);
  EXPECT_NEAR(program_optimum(shared), full_state, 1e-9);
  const double channel = scenario_optimum(true);
  EXPECT_NEAR(program_optimum(task(true)), channel, 1e-9);
  RobustProblem shared_channel = task(true);
  shared_channel.share_supports = true;
  EXPECT_NEAR(program_optimum(shared_channel), channel, 1e-9);
  // Reading less cannot do better; the task is built so that it does worse.
  EXPECT_GT(channel, full_state + 1e-6);
}

// Sharing stores a stage's repeated support once: fewer nonzeros, one more column and row
// per shared support.
TEST(RobustProgram, SharedSupportsStoreRepeatedTermsOnce) {
  const model::System system = plant_system();
  const Plant plant(system);
  RobustProblem shared = task(false);
  shared.share_supports = true;
  const RobustProgram apart = build_robust_program(plant, task(false));
  const RobustProgram together = build_robust_program(plant, shared);
  EXPECT_LT(together.nonzeros, apart.nonzeros);
  EXPECT_EQ(together.lp.rows() - apart.lp.rows(), together.lp.columns() - apart.lp.columns());
  EXPECT_GT(together.lp.rows(), apart.lp.rows());
}

}  // namespace
}  // namespace rym::robust::detail
