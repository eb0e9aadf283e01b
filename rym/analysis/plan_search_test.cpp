#include <rym/analysis/plan_search.hpp>

#include <rym/analysis/detail/plan_summary.hpp>

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/run_control.hpp>
#include <rym/model/system.hpp>
#include <rym/numeric/dense.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <testing/b08_model.hpp>
#include <testing/progress_log.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace {

// The same refusal with the detail saying where.
rym::Diagnostic with_detail(rym::Diagnostic diagnostic, std::string detail) {
  diagnostic.detail = std::move(detail);
  return diagnostic;
}

using namespace rym;
using test_model::b08_value;
using numeric::MatrixInput;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const PlanSearchResult& result_of(const PlanSearchOutcome& outcome) {
  static const PlanSearchResult none;
  const auto* result = std::get_if<PlanSearchResult>(&outcome);
  EXPECT_NE(result, nullptr) << "alternative " << outcome.index();
  return result == nullptr ? none : *result;
}

// ---- the B08 grid ----------------------------------------------------------------------

// The fixture's grid: 625 plans of 256 terminal points each. Plan 33 is (0.6, 0.3, 0.3,
// -0.3), and two more plans lie within 1e-8 of it. The value is the one the fixture's
// running scan reports too.
void expect_b08_answer(const PlanSearchResult& result) {
  EXPECT_EQ(result.plan_count, 625u);
  EXPECT_EQ(result.feasible_plans, 625u);
  EXPECT_EQ(result.disturbance_histories, 160000u);
  EXPECT_EQ(result.terminal_points, 160000u);
  ASSERT_TRUE(result.best_plan.has_value());
  EXPECT_EQ(*result.best_plan, 33u);
  EXPECT_EQ(result.best_worst_value, 67.15060110140273);
  EXPECT_EQ(result.ties, 3u);
  const std::vector<std::vector<double>> controls{{0.6}, {0.3}, {0.3}, {-0.3}};
  EXPECT_EQ(result.best_controls, controls);
}

// A thread count must never show in the answer: blocks merge in index order.
TEST(ConcurrentPlanSearch, B08GivesTheSameAnswerOnOneTwoAndEightThreads) {
  const PlanSearch search = test_model::b08_search();
  const PlanSearchOutcome one = search_plans(search, test_model::b08_options(), {1});
  expect_b08_answer(result_of(one));
  for (const unsigned threads : {2u, 8u, 0u}) {
    SCOPED_TRACE(threads);
    const PlanSearchOutcome many = search_plans(search, test_model::b08_options(), {threads});
    EXPECT_EQ(result_of(many), result_of(one));
  }
}

// Every block's plans are counted once whichever worker scored them, the last report says
// all were, and the propagations inside the search report nothing of their own.
TEST(ConcurrentPlanSearch, ProgressCountsEveryPlanAndLeavesTheAnswerAlone) {
  const PlanSearch search = test_model::b08_search();
  test_progress::ProgressLog log;
  RunOptions options = test_model::b08_options();
  options.progress = log.callback();
  const PlanSearchOutcome reported = search_plans(search, options, {4});
  EXPECT_EQ(result_of(reported), result_of(search_plans(search, test_model::b08_options(), {4})));
  const std::vector<test_progress::Report> reports = log.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (test_progress::Report{"plan search", 625, 625}));
  EXPECT_TRUE(test_progress::each_phase_advances(reports));
  for (const test_progress::Report& report : reports) {
    EXPECT_EQ(report.phase, "plan search");
  }
}

// Holds for the unreduced propagation and for the hull-reduced one alike: the reduction
// keeps every extreme point, so the worst case of the convex objective does not move.
TEST(ConcurrentPlanSearch, B08WithHullReductionKeepsBestPlanScoreAndTies) {
  PlanSearch search = test_model::b08_search();
  search.reduction = Reduction::ConvexHull;
  const PlanSearchOutcome outcome = search_plans(search, test_model::b08_options(), {4});
  const PlanSearchResult& result = result_of(outcome);
  EXPECT_EQ(result.plan_count, 625u);
  EXPECT_EQ(result.feasible_plans, 625u);
  EXPECT_EQ(result.disturbance_histories, 160000u);
  EXPECT_LT(result.terminal_points, 160000u);
  ASSERT_TRUE(result.best_plan.has_value());
  EXPECT_EQ(*result.best_plan, 33u);
  EXPECT_EQ(result.best_worst_value, 67.15060110140273);
  EXPECT_EQ(result.ties, 3u);
}

// ---- a scalar grid: x' = x + u + w, w = 0 ----------------------------------------------

model::System scalar_system(std::uint64_t stages, double b = 1.0) {
  model::SystemDefinition definition;
  definition.dimensions = {1, 1, 1};
  definition.dynamics = model::DynamicsInput{MatrixInput{1, 1, {1.0}}, MatrixInput{1, 1, {b}},
                                             MatrixInput{1, 1, {0.0}}, {0.0}};
  std::vector<double> times;
  for (std::uint64_t k = 0; k <= stages; ++k) {
    times.push_back(static_cast<double>(k));
  }
  return b08_value(model::make_system(definition, times));
}

sets::Set point(double x) {
  return b08_value(sets::make_singleton({"point", 1, {}}, b08_value(numeric::make_vector(std::vector<double>{x}))));
}

sets::Set universal() { return b08_value(sets::make_universal({"all", 1, {}})); }

// x <= bound.
sets::Set below(double bound) {
  return b08_value(sets::make_h_polyhedron(
      {"below", 1, {}},
      {b08_value(numeric::make_matrix(MatrixInput{1, 1, {1.0}})),
       b08_value(numeric::make_vector(std::vector<double>{bound})),
       b08_value(numeric::make_matrix(MatrixInput{0, 1, {}})),
       b08_value(numeric::make_vector(std::vector<double>{}))},
      std::nullopt));
}

optimization::Objective linear(double coefficient) {
  return b08_value(optimization::make_objective(optimization::LinearObjective{{coefficient}, 0.0},
                                                optimization::ObjectivePolicy{}));
}

// Two stages of candidates {1, 0, -1} from 0 (plan 3a + b ends at x = u_a + u_b); the
// terminal state must stay at or below 0, so the six plans ending at 1 or 2 are
// infeasible. The score is coefficient * x.
PlanSearch scalar_grid(double coefficient, double tie_tolerance) {
  const std::vector<std::vector<double>> list{{1.0}, {0.0}, {-1.0}};
  return PlanSearch{scalar_system(2),
                    point(0.0),
                    {list, list},
                    {point(0.0), point(0.0)},
                    {universal(), universal(), below(0.0)},
                    "grid",
                    linear(coefficient),
                    16,
                    16,
                    Reduction::None,
                    tie_tolerance};
}

TEST(PlanSearch, InfeasiblePlansAreCountedAndTiesDependOnlyOnTheTolerance) {
  struct Case {
    const char* name;
    double coefficient;
    double tie_tolerance;
    std::uint64_t best_plan;
    double best;
    std::uint64_t ties;
  };
  // Feasible: plans 4 (x = 0), 5, 7 (x = -1), 8 (x = -2) and 2, 6 (x = 0).
  const Case cases[] = {
      {"smallest x, no tolerance", 1.0, 0.0, 8, -2.0, 1},
      {"tolerance reaches x = -1", 1.0, 1.0, 8, -2.0, 3},
      {"tolerance reaches every plan", 1.0, 2.0, 8, -2.0, 6},
      {"largest x: equal scores keep the lowest index", -1.0, 0.0, 2, -0.0, 3},
      {"constant score: the first feasible plan", 0.0, 0.0, 2, 0.0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanSearch search = scalar_grid(c.coefficient, c.tie_tolerance);
    const PlanSearchOutcome one = search_plans(search, RunOptions{}, {1});
    const PlanSearchResult& result = result_of(one);
    EXPECT_EQ(result.plan_count, 9u);
    EXPECT_EQ(result.feasible_plans, 6u);
    EXPECT_EQ(result.disturbance_histories, 6u);
    ASSERT_TRUE(result.best_plan.has_value());
    EXPECT_EQ(*result.best_plan, c.best_plan);
    EXPECT_EQ(result.best_worst_value, c.best);
    EXPECT_EQ(result.ties, c.ties);
    EXPECT_EQ(result.best_controls.size(), 2u);
    for (const unsigned threads : {2u, 3u}) {
      EXPECT_EQ(result_of(search_plans(search, RunOptions{}, {threads})), result);
    }
  }
}

TEST(PlanSearch, NoFeasiblePlanLeavesTheBestEmpty) {
  PlanSearch search = scalar_grid(1.0, 0.0);
  search.safe_sets.back() = below(-5.0);
  const PlanSearchOutcome outcome = search_plans(search, RunOptions{}, {2});
  const PlanSearchResult& result = result_of(outcome);
  EXPECT_EQ(result.plan_count, 9u);
  EXPECT_EQ(result.feasible_plans, 0u);
  EXPECT_EQ(result.disturbance_histories, 0u);
  EXPECT_FALSE(result.best_plan.has_value());
  EXPECT_TRUE(result.best_controls.empty());
  EXPECT_EQ(result.best_worst_value, kInf);
  EXPECT_EQ(result.ties, 0u);
}

// ---- tie groups beyond the kept scores ---------------------------------------------------

// One stage from 0 with the candidates as the terminal states, scored by x: the expected
// answer is read off the candidate values directly.
PlanSearch one_stage(const std::vector<double>& values, double tie_tolerance) {
  std::vector<std::vector<double>> list;
  for (const double value : values) {
    list.push_back({value});
  }
  return PlanSearch{scalar_system(1), point(0.0),   {list},        {point(0.0)},
                    {universal(), universal()},     "ties",       linear(1.0),
                    1,                              1,            Reduction::None,
                    tie_tolerance};
}

// More ties than a summary keeps: the scoring pass ends with every plan scored, then the
// counting pass reports under its own phase and ends the same way.
TEST(ConcurrentPlanSearch, ProgressNamesTheCountingPass) {
  const std::size_t count = 3 * detail::kTieCap;
  test_progress::ProgressLog log;
  RunOptions options;
  options.progress = log.callback();
  const PlanSearchOutcome outcome =
      search_plans(one_stage(std::vector<double>(count, 0.0), 0.0), options, {2});
  EXPECT_EQ(result_of(outcome).ties, count);
  const std::vector<test_progress::Report> reports = log.reports();
  const test_progress::Report scored{"plan search", count, count};
  const test_progress::Report counted{"plan search: counting ties", count, count};
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back(), counted);
  EXPECT_NE(std::find(reports.begin(), reports.end(), scored), reports.end());
  EXPECT_TRUE(test_progress::each_phase_advances(reports));
}

// Tie groups below, at and above the number of scores a summary keeps, spread over the
// blocks of several workers; a group larger than that which a later, better plan leaves
// behind; ties among distinct values. Counted here by brute force over the values.
TEST(ConcurrentPlanSearch, TieGroupsOfAnySizeAreCountedExactly) {
  const std::size_t cap = detail::kTieCap;
  struct Case {
    const char* name;
    std::vector<double> values;
    double tie_tolerance;
  };
  std::vector<double> spread;
  for (int i = 0; i < 1000; ++i) {
    spread.push_back(0.001 * ((i * 379) % 1000));  // every value once, out of order
  }
  std::vector<double> overtaken(3 * cap, 0.0);
  overtaken.push_back(-10.0);
  std::vector<double> overtaken_within(3 * cap, 0.0);
  overtaken_within.push_back(-0.25);
  std::vector<double> mixed(4 * cap, 1.0);
  for (std::size_t i = 0; i < mixed.size(); i += 3) {
    mixed[i] = 0.0;
  }
  const Case cases[] = {
      {"a group one short of the cap", std::vector<double>(cap - 1, 2.0), 0.0},
      {"a group as large as the cap", std::vector<double>(cap, 2.0), 0.0},
      {"a group one beyond the cap", std::vector<double>(cap + 1, 2.0), 0.0},
      {"a flat group of many times the cap", std::vector<double>(5 * cap, 2.0), 0.0},
      {"a large group left behind by a better last plan", overtaken, 0.1},
      {"a large group still within the tolerance of a better last plan", overtaken_within, 0.5},
      {"ties among distinct values", spread, 0.5},
      {"every third plan ties, the others do not", mixed, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanSearch search = one_stage(c.values, c.tie_tolerance);
    std::uint64_t best = 0;
    for (std::uint64_t i = 0; i < c.values.size(); ++i) {
      if (c.values[i] < c.values[best]) {
        best = i;
      }
    }
    std::uint64_t ties = 0;
    for (const double value : c.values) {
      ties += value <= c.values[best] + c.tie_tolerance ? 1 : 0;
    }
    for (const unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      const PlanSearchOutcome outcome = search_plans(search, RunOptions{}, {threads});
      const PlanSearchResult& result = result_of(outcome);
      EXPECT_EQ(result.best_plan, std::optional<std::uint64_t>(best));
      EXPECT_EQ(result.best_worst_value, c.values[best]);
      EXPECT_EQ(result.ties, ties);
      EXPECT_EQ(result.feasible_plans, c.values.size());
    }
  }
}

// ---- histories and points --------------------------------------------------------------

sets::Set points_of(const std::vector<double>& xs) {
  return b08_value(sets::make_v_polyhedron(
      {"w", 1, {}},
      {b08_value(numeric::make_matrix(MatrixInput{xs.size(), 1, xs})),
       b08_value(numeric::make_matrix(MatrixInput{0, 1, {}}))},
      std::nullopt));
}

// Histories are the product of the disturbance point counts (duplicates included) per
// feasible plan, whatever the initial set and the reduction; the points are what the last
// stages held, all initial points times the histories unreduced and only the hull's
// extremes reduced (the scalar grid ignores w, so its hull is that of the two initial
// points).
TEST(PlanSearch, HistoriesAndTerminalPointsCountDifferentThings) {
  struct Case {
    const char* name;
    sets::Set initial;
    Reduction reduction;
    std::uint64_t histories;
    std::uint64_t points;
  };
  const sets::Set two = points_of({-1.0, 1.0});
  const Case cases[] = {
      {"one initial point, unreduced", point(0.0), Reduction::None, 6 * 6, 6 * 6},
      {"two initial points, unreduced", two, Reduction::None, 6 * 6, 6 * 12},
      {"two initial points, hull-reduced", two, Reduction::ConvexHull, 6 * 6, 6 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanSearch search = scalar_grid(1.0, 0.0);
    search.initial = c.initial;
    search.disturbances = {points_of({0.0, 0.5, 0.0}), points_of({0.0, 0.25})};
    search.safe_sets.back() = below(10.0);
    search.reduction = c.reduction;
    const PlanSearchOutcome outcome = search_plans(search, RunOptions{}, {2});
    const PlanSearchResult& result = result_of(outcome);
    EXPECT_EQ(result.feasible_plans, 9u);
    EXPECT_EQ(result.disturbance_histories, c.histories * 9 / 6);
    EXPECT_EQ(result.terminal_points, c.points * 9 / 6);
  }
}

// 40 stages of four disturbance points: 4^40 histories per plan do not fit 64 bits, the
// count saturates; the hull-reduced run keeps the one point they all reach (w is ignored).
TEST(PlanSearch, HistoriesBeyondSixtyFourBitsSaturate) {
  const std::uint64_t stages = 40;
  PlanSearch search{scalar_system(stages), point(0.0),
                    std::vector<std::vector<std::vector<double>>>(stages, {{0.0}}),
                    std::vector<sets::Set>(stages, points_of({-1.0, 0.0, 0.5, 1.0})),
                    std::vector<sets::Set>(stages + 1, universal()),
                    "long", linear(1.0), 16, 16, Reduction::ConvexHull};
  const PlanSearchOutcome outcome = search_plans(search, RunOptions{}, {1});
  const PlanSearchResult& result = result_of(outcome);
  EXPECT_EQ(result.feasible_plans, 1u);
  EXPECT_EQ(result.disturbance_histories, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(result.terminal_points, 1u);
}

// ---- refusals --------------------------------------------------------------------------

TEST(PlanSearch, RefusalsComeBeforeAnyWorkInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(PlanSearch&)> spoil;
    Diagnostic expected;
  };
  const Diagnostic candidates{DiagnosticKind::Invalid, "plan_search.candidates",
                              "Every stage requires at least one candidate control."};
  const Diagnostic control{DiagnosticKind::Invalid, "plan_search.control",
                           "Candidate controls must be finite and of the model's control dimension."};
  const Diagnostic horizon{DiagnosticKind::Invalid, "plan_search.horizon",
                           "Candidate lists, disturbances and safe sets must match the system horizon."};
  const Diagnostic tie{DiagnosticKind::Invalid, "plan_search.tie_tolerance",
                       "Tie tolerance must be finite and nonnegative."};
  const Case cases[] = {
      {"a stage without candidates", [](PlanSearch& s) { s.candidates[1].clear(); }, with_detail(candidates, "stage 1: no candidates")},
      {"empty stage before a bad control, a missing safe set and a NaN tolerance",
       [](PlanSearch& s) {
         s.candidates[0][2] = {kNaN};
         s.candidates[1].clear();
         s.safe_sets.pop_back();
         s.tie_tolerance = kNaN;
       }, with_detail(candidates, "stage 1: no candidates")},
      {"a control of two values", [](PlanSearch& s) { s.candidates[1][2] = {0.0, 0.0}; }, with_detail(control, "stage 1 candidate 2: 2 entries, the model takes 1")},
      {"an empty control", [](PlanSearch& s) { s.candidates[0][0] = {}; }, with_detail(control, "stage 0 candidate 0: 0 entries, the model takes 1")},
      {"an infinite control in the last candidate", [](PlanSearch& s) { s.candidates[1][2] = {kInf}; }, with_detail(control, "stage 1 candidate 2: entry 0 is inf")},
      {"a NaN control before a horizon mismatch",
       [](PlanSearch& s) {
         s.candidates[0][1] = {kNaN};
         s.disturbances.pop_back();
       }, with_detail(control, "stage 0 candidate 1: entry 0 is NaN")},
      {"one candidate list too few", [](PlanSearch& s) { s.candidates.pop_back(); }, with_detail(horizon, "candidates: 1 list, the horizon needs 2")},
      {"one disturbance set too many", [](PlanSearch& s) { s.disturbances.push_back(point(0.0)); }, with_detail(horizon, "disturbances: 3 sets, the horizon needs 2")},
      {"safe sets not T + 1", [](PlanSearch& s) { s.safe_sets.pop_back(); }, with_detail(horizon, "safe sets: 2 sets, the horizon needs 3")},
      {"NaN tie tolerance", [](PlanSearch& s) { s.tie_tolerance = kNaN; }, tie},
      {"infinite tie tolerance", [](PlanSearch& s) { s.tie_tolerance = kInf; }, tie},
      {"negative tie tolerance", [](PlanSearch& s) { s.tie_tolerance = -1e-300; }, tie},
      {"plan 0's request: a point limit of 0, passed on from propagation",
       [](PlanSearch& s) { s.point_limit = 0; }, with_detail({DiagnosticKind::Unsupported, "fixed_plan.capacity", "Initial or disturbance point exceeds caller limit."}, "initial set: 1 point, the limit is 0")},
      {"plan 0's request: a vector safe set, passed on from propagation",
       [](PlanSearch& s) {
         s.safe_sets[0] = b08_value(sets::make_v_polyhedron(
             {"v", 1, {}},
             {b08_value(numeric::make_matrix(MatrixInput{1, 1, {0.0}})),
              b08_value(numeric::make_matrix(MatrixInput{0, 1, {}}))},
             std::nullopt));
       }, with_detail({DiagnosticKind::Unsupported, "fixed_plan.safe.representation",
        "Safe set requires H, singleton, universal or empty representation."}, "safe set 0: a V-polyhedron; its inequalities would be accepted (make_box for a box)")},
      {"plan 0's score: an objective of the wrong dimension, passed on from the worst case",
       [](PlanSearch& s) {
         s.safe_sets.back() = universal();
         s.objective = b08_value(optimization::make_objective(
             optimization::LinearObjective{{1.0, 1.0}, 0.0}, optimization::ObjectivePolicy{}));
       }, with_detail({DiagnosticKind::Invalid, "worst_case.dimension", "Set and objective dimensions differ."}, "set has dimension 1, the objective 2")},
      {"plan 0's score: a vertex limit of 0, passed on from the worst case",
       [](PlanSearch& s) {
         s.safe_sets.back() = universal();
         s.vertex_limit = 0;
       }, with_detail({DiagnosticKind::Unsupported, "worst_case.capacity", "Vertex count exceeds the caller limit."}, "1 vertex, the limit is 0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanSearch search = scalar_grid(1.0, 0.0);
    c.spoil(search);
    const PlanSearchOutcome outcome = search_plans(search, RunOptions{}, {2});
    const auto* refused = std::get_if<DiagnosticList>(&outcome);
    ASSERT_NE(refused, nullptr) << "alternative " << outcome.index();
    ASSERT_EQ(refused->size(), 1u);
    EXPECT_EQ(refused->front(), c.expected);
  }
}

// 2^64 plans cannot be numbered: 64 stages of two candidates, refused before plan 0 is
// propagated.
TEST(PlanSearch, PlanCountBeyondSixtyFourBitsIsRefused) {
  const std::uint64_t stages = 64;
  PlanSearch search{scalar_system(stages), point(0.0),
                    std::vector<std::vector<std::vector<double>>>(stages, {{0.0}, {1.0}}),
                    std::vector<sets::Set>(stages, point(0.0)),
                    std::vector<sets::Set>(stages + 1, universal()),
                    "wide", linear(1.0), 1, 1};
  const Diagnostic expected{DiagnosticKind::Unsupported, "plan_search.plan_count",
                            "Plan count exceeds 64 bits.",
                            "stage 63: 2 candidates on top of 9223372036854775808 plans"};
  const PlanSearchOutcome outcome = search_plans(search, RunOptions{}, {1});
  ASSERT_EQ(outcome.index(), 1u);
  EXPECT_EQ(std::get<DiagnosticList>(outcome), DiagnosticList{expected});
  // One candidate fewer on the last stage: 2^63 plans fit, so plan 0 is propagated and
  // its refusal returned.
  search.candidates.back().pop_back();
  search.point_limit = 0;
  EXPECT_EQ(std::get<DiagnosticList>(search_plans(search, RunOptions{}, {1})).front().code,
            "fixed_plan.capacity");
}

// ---- failures and interruptions --------------------------------------------------------

// x' = x + 2u from 1e308 over one stage of 40 candidates, all harmless but two: 2u
// overflows for u = 1e308 (a product failure) and x + 2u for u = 0.5e308 (a sum failure).
PlanSearch overflowing_grid(std::size_t product_at, std::size_t sum_at) {
  std::vector<std::vector<double>> list(40, std::vector<double>{0.0});
  list[product_at] = {1e308};
  list[sum_at] = {0.5e308};
  return PlanSearch{scalar_system(1, 2.0), point(1e308), {list}, {point(0.0)},
                    {universal(), universal()}, "overflow", linear(0.0), 1, 1};
}

Failure direct_failure(const PlanSearch& search, std::size_t candidate) {
  const FixedPlanRequest request{search.system, search.initial, {search.candidates[0][candidate]},
                                 search.disturbances, search.safe_sets, "direct"};
  FixedPlanOutcome outcome = propagate_fixed_plan(request, 1, RunOptions{});
  EXPECT_EQ(outcome.index(), 4u);
  return std::get<Failure>(std::move(outcome));
}

// Plans 3 and 30 sit in different blocks, so on several threads the later one may fail
// first; the answer must still be the lower plan's failure.
TEST(ConcurrentPlanSearch, TheLowestFailingPlanDecidesTheFailure) {
  const std::pair<std::size_t, std::size_t> layouts[] = {{3, 30}, {30, 3}};
  for (const auto& [product_at, sum_at] : layouts) {
    const PlanSearch search = overflowing_grid(product_at, sum_at);
    const Failure expected = direct_failure(search, std::min(product_at, sum_at));
    EXPECT_NE(expected, direct_failure(search, std::max(product_at, sum_at)));
    for (const unsigned threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(threads);
      const PlanSearchOutcome outcome = search_plans(search, RunOptions{}, {threads});
      ASSERT_EQ(outcome.index(), 2u);
      EXPECT_EQ(std::get<Failure>(outcome), expected);
    }
  }
}

TEST(ConcurrentPlanSearch, StopAndDeadlineEndTheSearchWithPropagationsFailures) {
  std::stop_source stopped;
  stopped.request_stop();
  RunOptions cancel = test_model::b08_options();
  cancel.stop = stopped.get_token();
  RunOptions expire = test_model::b08_options();
  expire.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const PlanSearch search = test_model::b08_search();
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(std::get<Failure>(search_plans(search, cancel, {threads})),
              (Failure{FailureReason::Cancelled, "Fixed-plan propagation cancelled."}));
    EXPECT_EQ(std::get<Failure>(search_plans(search, expire, {threads})),
              (Failure{FailureReason::DeadlineExpired, "Fixed-plan propagation deadline expired."}));
  }
}

// A stop requested from another thread while eight workers run a grid that takes seconds
// (117649 plans of 4096 points): every worker must see it before its next plan, and the
// answer is the Cancelled failure alone.
TEST(ConcurrentPlanSearch, StopFromAnotherThreadEndsAllWorkers) {
  PlanSearch search = test_model::b08_search(6);
  search.candidates = test_model::b08_candidates(6, {-0.6, -0.4, -0.2, 0.0, 0.2, 0.4, 0.6});
  std::stop_source source;
  RunOptions options = test_model::b08_options();
  options.stop = source.get_token();
  std::latch started(1);
  std::optional<PlanSearchOutcome> outcome;
  std::jthread runner([&] {
    started.count_down();
    outcome = search_plans(search, options, {8});
  });
  started.wait();
  source.request_stop();
  runner.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->index(), 2u);
  EXPECT_EQ(std::get<Failure>(*outcome),
            (Failure{FailureReason::Cancelled, "Fixed-plan propagation cancelled."}));
}

}  // namespace
