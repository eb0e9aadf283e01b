#include <rym/robust/detail/implied_bounds.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace rym::robust::detail {
namespace {

using rym::detail::LinearProgram;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Row {
  std::vector<std::uint32_t> index;
  std::vector<double> value;
  double lower, upper;
};

LinearProgram program(std::vector<double> lower, std::vector<double> upper, std::vector<double> cost,
                      const std::vector<Row>& rows) {
  LinearProgram lp(lower, upper, cost);
  for (const Row& row : rows) (void)lp.add_row(row.index, row.value, row.lower, row.upper);
  return lp;
}

// Columns: 0 x in [-2, 3]; pair 1, 2; 3 a >= 0; 4 t free with cost 1.
//   P - N - x = 0                 (the pair only through its difference)
//   a - (P - N) >= 0, a + (P - N) >= 0      (a >= |d|)
//   a - t <= 0                    (t >= a, the epigraph of an objective)
TEST(ImpliedBounds, PairsAndLoweredColumnsGetTheBoundsOfTheirLeastPoint) {
  const LinearProgram lp = program({-2, 0, 0, 0, -kInf}, {3, kInf, kInf, kInf, kInf}, {0, 0, 0, 0, 1},
                                   {{{0, 1, 2}, {-1, 1, -1}, 0, 0},
                                    {{1, 2, 3}, {-1, 1, 1}, 0, kInf},
                                    {{1, 2, 3}, {1, -1, 1}, 0, kInf},
                                    {{3, 4}, {1, -1}, -kInf, 0}});
  const std::uint32_t pairs[] = {1};
  const ImpliedBounds b = implied_bounds(lp, pairs);
  ASSERT_FALSE(b.infeasible);
  // Rounded outwards by a step or two at most.
  const auto near = [](double bound, double exact) {
    return bound == exact || std::fabs(bound - exact) <= 1e-14 * std::max(1.0, std::fabs(exact));
  };
  EXPECT_TRUE(near(b.upper[1], 3.0)) << b.upper[1];
  EXPECT_TRUE(near(b.upper[2], 2.0)) << b.upper[2];
  EXPECT_TRUE(near(b.upper[3], 3.0)) << b.upper[3];
  EXPECT_TRUE(near(b.upper[4], 3.0)) << b.upper[4];
  EXPECT_LE(b.lower[4], 0.0);
  EXPECT_EQ(b.lower[1], 0.0);
}

// Cases the moves must not touch, and rows that admit nothing.
TEST(ImpliedBounds, LeavesWhatCannotBeReducedAndFindsEmptyRows) {
  struct Case {
    std::string name;
    std::vector<double> lower, upper, cost;
    std::vector<Row> rows;
    bool infeasible;
    std::size_t column;  // stays unbounded above unless infeasible
  };
  const std::vector<Case> cases = {
      // Lowering either would need the other lowered first.
      {"cycle", {-kInf, -kInf}, {kInf, kInf}, {0, 0},
       {{{0, 1}, {1, -1}, -1, kInf}, {{0, 1}, {-1, 1}, -1, kInf}}, false, 0},
      // P + N in an equality row: shrinking both would break it.
      {"pair in an equality sum", {0, 0, -kInf}, {kInf, kInf, kInf}, {0, 0, 0},
       {{{0, 1, 2}, {1, 1, -1}, 0, 0}, {{0, 1}, {1, -1}, -1, 1}}, false, 0},
      // A negative cost: lowering would raise the objective.
      {"negative cost", {0}, {kInf}, {-1}, {{{0}, {1}, 1, kInf}}, false, 0},
      {"row out of reach", {0, 0}, {1, 1}, {0, 0}, {{{0, 1}, {1, 1}, 3, kInf}}, true, 0},
      {"pair out of reach", {0, 0, -1}, {kInf, kInf, 1}, {0, 0, 0},
       {{{0, 1, 2}, {1, -1, -1}, 0, 0}, {{0, 1}, {1, 1}, -kInf, 0.5}, {{2}, {1}, 0.75, kInf}}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinearProgram lp = program(c.lower, c.upper, c.cost, c.rows);
    const std::uint32_t pairs[] = {0};
    const ImpliedBounds b = implied_bounds(lp, c.name.find("pair") == 0 ? std::span<const std::uint32_t>(pairs)
                                                                         : std::span<const std::uint32_t>());
    EXPECT_EQ(b.infeasible, c.infeasible);
    if (!c.infeasible) {
      EXPECT_EQ(b.upper[c.column], kInf);
    }
  }
}

// Random programs shaped like a closed loop (free states tied stage by stage, map entries as
// split pairs tied to them, magnitudes of the pairs in bounded rows): every feasible
// difference P - N and every free column, at its extremes found by the solver, lies
// within the bounds, which are finite.
TEST(ImpliedBounds, HoldAtTheSolversExtremesOfRandomChains) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coefficient(-2.0, 2.0);
  std::uniform_real_distribution<double> radius(0.1, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const std::uint32_t stages = 4;
    // Columns per stage: x (free), then a pair (P, N); the pair's difference is tied to x.
    std::vector<double> lower, upper, cost;
    std::vector<Row> rows;
    std::vector<std::uint32_t> pairs;
    for (std::uint32_t t = 0; t < stages; ++t) {
      const std::uint32_t x = 3 * t;
      lower.insert(lower.end(), {-kInf, 0, 0});
      upper.insert(upper.end(), {kInf, kInf, kInf});
      cost.insert(cost.end(), {0, 0, 0});
      pairs.push_back(x + 1);
      if (t == 0) {
        rows.push_back({{x}, {1}, -1, 1});
      } else {
        // x_t = c x_(t-1) + (P - N)_(t-1)
        rows.push_back({{x - 3, x - 2, x - 1, x}, {coefficient(random), 1, -1, -1}, 0, 0});
      }
      // (P - N)_t = c x_t, and r |d_t| + x_t <= 2.
      rows.push_back({{x, x + 1, x + 2}, {coefficient(random), -1, 1}, 0, 0});
      const double weight = radius(random);
      rows.push_back({{x, x + 1, x + 2}, {1, weight, weight}, -kInf, 2});
    }
    LinearProgram lp = program(lower, upper, cost, rows);
    const ImpliedBounds b = implied_bounds(lp, pairs);
    ASSERT_FALSE(b.infeasible);
    for (std::uint32_t t = 0; t < stages; ++t) {
      const std::uint32_t x = 3 * t;
      for (const double sign : {1.0, -1.0}) {
        std::vector<double> objective(lower.size(), 0.0);
        objective[x + 1] = -sign;
        objective[x + 2] = sign;
        lp.set_objective(objective);
        ASSERT_EQ(lp.solve(), LinearProgram::Status::Optimal);
        const double d = lp.primal()[x + 1] - lp.primal()[x + 2];
        const double slack = 1e-7 * (1.0 + std::fabs(d));
        EXPECT_LE(std::max(d, 0.0), b.upper[x + 1] + slack);
        EXPECT_LE(std::max(-d, 0.0), b.upper[x + 2] + slack);
        objective.assign(lower.size(), 0.0);
        objective[x] = -sign;
        lp.set_objective(objective);
        ASSERT_EQ(lp.solve(), LinearProgram::Status::Optimal);
        const double value = lp.primal()[x];
        EXPECT_LE(value, b.upper[x] + 1e-7 * (1.0 + std::fabs(value)));
        EXPECT_GE(value, b.lower[x] - 1e-7 * (1.0 + std::fabs(value)));
      }
      EXPECT_TRUE(std::isfinite(b.upper[x]) && std::isfinite(b.lower[x]));
      EXPECT_TRUE(std::isfinite(b.upper[x + 1]) && std::isfinite(b.upper[x + 2]));
    }
  }
}

}  // namespace
}  // namespace rym::robust::detail
