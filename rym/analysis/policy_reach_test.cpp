#include <rym/analysis/policy_reach.hpp>

#include <rym/analysis/policy.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/construct.hpp>

#include <testing/policy_sets.hpp>
#include <testing/values.hpp>

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rym {
namespace {

using test_values::value_of;
using Rational = mpq_class;

using test_sets::box;
using test_sets::box_vertices;
using test_sets::header;

numeric::MatrixInput matrix(std::size_t rows, std::size_t columns, std::vector<double> values) {
  return numeric::MatrixInput{rows, columns, std::move(values)};
}

// x' = A x + B u + E w + offset on 2 states, 1 input, 1 disturbance, T stages, the state
// measured exactly; x_0 in a box (4 corners), w_k in {-0.1, 0.2}.
struct Loop {
  static constexpr std::size_t T = 3;
  std::vector<double> A{1.0, 0.1, -0.3, 0.9}, B{0.0, 0.5}, E{0.3, 1.0}, offset{0.01, -0.02};
  std::vector<double> x0_lower{0.8, -0.1}, x0_upper{1.0, 0.1};
  std::vector<double> w_lower{-0.1}, w_upper{0.2};

  model::System system() const {
    model::SystemDefinition definition;
    definition.dimensions = {2, 1, 1};
    model::DynamicsInput dynamics;
    dynamics.A = matrix(2, 2, A);
    dynamics.B = matrix(2, 1, B);
    dynamics.E = matrix(2, 1, E);
    dynamics.offset = offset;
    definition.dynamics = dynamics;
    std::vector<double> times(T + 1);
    for (std::size_t k = 0; k <= T; ++k) times[k] = static_cast<double>(k);
    return value_of(model::make_system(definition, times));
  }

  PolicyOptimization problem(const model::System& system) const {
    auto objective = optimization::make_objective(optimization::LinearObjective{{1.0, 0.0}, 0.0},
                                                  optimization::ObjectivePolicy{});
    return PolicyOptimization{system,
                              box_vertices("x0", x0_lower, x0_upper),
                              box("u", {-5.0}, {5.0}),
                              std::vector<sets::Set>(T, box_vertices("w", w_lower, w_upper)),
                              std::vector<sets::Set>(T + 1, box("s", {-9.0, -9.0}, {9.0, 9.0})),
                              std::get<optimization::Objective>(std::move(objective)),
                              "reach",
                              FullState{},
                              {},
                              1000};
  }

  // A feedback policy with gains on every earlier state and nominal points off the centres.
  AffinePolicy policy(const model::System& system) const {
    AffinePolicy p{system, std::get<0>(policy_samples(system, FullState{})),
                   {{0.3}, {-0.2}, {0.1}}, {}, {0.85, 0.02}, {{0.05}, {0.05}, {0.05}}, {{}, {}, {}}};
    p.gains.resize(T);
    for (std::uint64_t k = 0; k < T; ++k) {
      for (std::uint64_t s = 0; s <= k; ++s) {
        p.gains[k].push_back(SampleGain{s, {-0.7 + 0.1 * static_cast<double>(s), -0.45}});
      }
    }
    return p;
  }
};

// Every vertex scenario's states and controls, run exactly: u_k = v_k + sum over s <= k of
// K_(k,s) (x_s - xhat_s), xhat the policy's nominal model under the controls applied.
struct ExactRuns {
  std::vector<std::vector<std::vector<Rational>>> states, controls;  // [scenario][stage][coordinate]
};

ExactRuns enumerate_exactly(const Loop& loop, const AffinePolicy& policy) {
  const std::size_t T = Loop::T;
  std::vector<std::vector<double>> corners;
  for (const double a : {loop.x0_lower[0], loop.x0_upper[0]}) {
    for (const double b : {loop.x0_lower[1], loop.x0_upper[1]}) corners.push_back({a, b});
  }
  ExactRuns runs;
  for (const auto& corner : corners) {
    for (std::uint32_t pattern = 0; pattern < (1U << T); ++pattern) {
      std::vector<Rational> x{corner[0], corner[1]};
      std::vector<Rational> xhat{policy.nominal_initial[0], policy.nominal_initial[1]};
      std::vector<std::vector<Rational>> deviations, states, controls;
      for (std::size_t k = 0; k < T; ++k) {
        states.push_back(x);
        deviations.push_back({x[0] - xhat[0], x[1] - xhat[1]});
        Rational u = policy.nominal[k][0];
        for (const SampleGain& gain : policy.gains[k]) {
          u += Rational(gain.matrix[0]) * deviations[gain.sample][0] +
               Rational(gain.matrix[1]) * deviations[gain.sample][1];
        }
        controls.push_back({u});
        const Rational w = ((pattern >> k) & 1U) != 0U ? loop.w_upper[0] : loop.w_lower[0];
        const Rational what = policy.nominal_disturbances[k][0];
        const auto step = [&](const std::vector<Rational>& s, const Rational& d) {
          std::vector<Rational> next(2);
          for (std::size_t r = 0; r < 2; ++r) {
            next[r] = Rational(loop.A[2 * r]) * s[0] + Rational(loop.A[2 * r + 1]) * s[1] +
                      Rational(loop.B[r]) * u + Rational(loop.E[r]) * d + Rational(loop.offset[r]);
          }
          return next;
        };
        x = step(x, w);
        xhat = step(xhat, what);
      }
      states.push_back(x);
      runs.states.push_back(std::move(states));
      runs.controls.push_back(std::move(controls));
    }
  }
  return runs;
}

// The tightest doubles below and above an exact value.
double down(const Rational& q) {
  const double d = q.get_d();
  return Rational(d) > q ? std::nextafter(d, -std::numeric_limits<double>::infinity()) : d;
}
double up(const Rational& q) {
  const double d = q.get_d();
  return Rational(d) < q ? std::nextafter(d, std::numeric_limits<double>::infinity()) : d;
}

TEST(PolicyBounds, EveryCoordinateIsTheExactExtremeOverVertexScenariosRoundedOutward) {
  const Loop loop;
  const model::System system = loop.system();
  const AffinePolicy policy = loop.policy(system);
  const PolicyBoundsOutcome outcome = policy_bounds(loop.problem(system), policy, RunOptions{});
  ASSERT_EQ(outcome.index(), 0U);
  const PolicyBounds& bounds = std::get<PolicyBounds>(outcome);
  const ExactRuns runs = enumerate_exactly(loop, policy);
  ASSERT_EQ(bounds.states.lower.size(), Loop::T + 1);
  ASSERT_EQ(bounds.controls.lower.size(), Loop::T);
  for (const bool on_control : {false, true}) {
    const auto& values = on_control ? runs.controls : runs.states;
    const StageIntervals& intervals = on_control ? bounds.controls : bounds.states;
    for (std::size_t k = 0; k < intervals.lower.size(); ++k) {
      for (std::size_t j = 0; j < intervals.lower[k].size(); ++j) {
        SCOPED_TRACE((on_control ? "control " : "state ") + std::to_string(k) + "/" + std::to_string(j));
        Rational least = values[0][k][j], largest = values[0][k][j];
        for (const auto& run : values) {
          if (run[k][j] < least) least = run[k][j];
          if (run[k][j] > largest) largest = run[k][j];
        }
        EXPECT_EQ(intervals.lower[k][j], down(least));
        EXPECT_EQ(intervals.upper[k][j], up(largest));
      }
    }
  }
}

// The squared distance from p to the segment [a, b], exactly.
Rational segment_distance2(const Rational& px, const Rational& py, const Rational& ax,
                           const Rational& ay, const Rational& bx, const Rational& by) {
  const Rational dx = bx - ax, dy = by - ay;
  const Rational length2 = dx * dx + dy * dy;
  Rational t = length2 == 0 ? Rational(0) : ((px - ax) * dx + (py - ay) * dy) / length2;
  if (t < 0) t = 0;
  if (t > 1) t = 1;
  const Rational ex = ax + t * dx - px, ey = ay + t * dy - py;
  return ex * ex + ey * ey;
}

// Each projection is within its rounding bound of the hull of the exact projected vertex
// scenarios: every exact point lies inside or within the bound of the polygon, and every
// polygon vertex within the bound of an exact point (vertices of the sum are scenarios).
TEST(ProjectPolicy, StagePolygonsAreTheHullOfExactVertexScenarios) {
  const Loop loop;
  const model::System system = loop.system();
  const AffinePolicy policy = loop.policy(system);
  const std::vector<double> first{1.0, 0.0}, second{0.5, -1.0};
  const PolicyProjectionOutcome outcome =
      project_policy(loop.problem(system), policy, first, second, RunOptions{});
  ASSERT_EQ(outcome.index(), 0U);
  const ProjectedTube& tube = std::get<ProjectedTube>(outcome);
  ASSERT_EQ(tube.stages.size(), Loop::T + 1);
  const ExactRuns runs = enumerate_exactly(loop, policy);
  for (std::size_t k = 0; k <= Loop::T; ++k) {
    SCOPED_TRACE("stage " + std::to_string(k));
    const ProjectedPolygon& polygon = tube.stages[k];
    const std::size_t h = polygon.x.size();
    ASSERT_GE(h, 1U);
    const Rational bound = polygon.rounding_bound;
    EXPECT_GT(polygon.rounding_bound, 0.0);
    EXPECT_LT(polygon.rounding_bound, 1e-14);
    std::vector<std::pair<Rational, Rational>> points;
    for (const auto& run : runs.states) {
      const auto& x = run[k];
      points.emplace_back(Rational(first[0]) * x[0] + Rational(first[1]) * x[1],
                          Rational(second[0]) * x[0] + Rational(second[1]) * x[1]);
    }
    for (const auto& [px, py] : points) {
      // Inside (left of every counter-clockwise edge) or within the bound of the boundary.
      bool inside = h >= 3;
      Rational nearest2 = -1;
      for (std::size_t i = 0; i < h; ++i) {
        const std::size_t j = (i + 1) % h;
        const Rational ax = polygon.x[i], ay = polygon.y[i], bx = polygon.x[j], by = polygon.y[j];
        if ((bx - ax) * (py - ay) - (by - ay) * (px - ax) < 0) inside = false;
        const Rational d2 = segment_distance2(px, py, ax, ay, bx, by);
        if (nearest2 < 0 || d2 < nearest2) nearest2 = d2;
      }
      EXPECT_TRUE(inside || nearest2 <= bound * bound);
    }
    for (std::size_t i = 0; i < h; ++i) {
      Rational nearest2 = -1;
      for (const auto& [px, py] : points) {
        const Rational dx = px - polygon.x[i], dy = py - polygon.y[i];
        const Rational d2 = dx * dx + dy * dy;
        if (nearest2 < 0 || d2 < nearest2) nearest2 = d2;
      }
      EXPECT_LE(nearest2, bound * bound) << "vertex " << i;
    }
  }
}

TEST(ProjectPolicy, RefusalsAndEmptyReach) {
  const Loop loop;
  const model::System system = loop.system();
  const AffinePolicy policy = loop.policy(system);
  const PolicyOptimization problem = loop.problem(system);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<double> first, second;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"first direction too short", {1.0}, {0.0, 1.0}, "first direction: 1 value, the state has 2"},
      {"NaN last in the second direction", {1.0, 0.0}, {0.0, nan}, "second direction: entry 1 is NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PolicyProjectionOutcome outcome = project_policy(problem, policy, c.first, c.second, RunOptions{});
    ASSERT_EQ(outcome.index(), 2U);
    const Diagnostic& refusal = std::get<DiagnosticList>(outcome).front();
    EXPECT_EQ(refusal.code, "project.direction");
    EXPECT_EQ(refusal.message, "Projection directions must each have one finite value per state coordinate.");
    EXPECT_EQ(refusal.detail, c.detail);
  }
  // A policy of another system is refused before anything is computed, by both calls.
  AffinePolicy misfit = policy;
  misfit.nominal.pop_back();
  const std::vector<double> e0{1.0, 0.0}, e1{0.0, 1.0};
  const PolicyProjectionOutcome projected = project_policy(problem, misfit, e0, e1, RunOptions{});
  ASSERT_EQ(projected.index(), 2U);
  EXPECT_EQ(std::get<DiagnosticList>(projected).front().code, "policy.shape");
  const PolicyBoundsOutcome bounded = policy_bounds(problem, misfit, RunOptions{});
  ASSERT_EQ(bounded.index(), 2U);
  EXPECT_EQ(std::get<DiagnosticList>(bounded).front().code, "policy.shape");
  // An empty disturbance set of stage 1 empties the reach sets from stage 2 on.
  PolicyOptimization empty = problem;
  empty.disturbances[1] = value_of(sets::make_empty(header("none", 1)));
  const PolicyBoundsOutcome none = policy_bounds(empty, policy, RunOptions{});
  ASSERT_EQ(none.index(), 1U);
  EXPECT_EQ(std::get<EmptyReach>(none).stage, 2U);
  const PolicyProjectionOutcome none_projected = project_policy(empty, policy, e0, e1, RunOptions{});
  ASSERT_EQ(none_projected.index(), 1U);
  EXPECT_EQ(std::get<EmptyReach>(none_projected).stage, 2U);
}

}  // namespace
}  // namespace rym
