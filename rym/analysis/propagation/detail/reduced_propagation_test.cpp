#include <rym/analysis/propagation/detail/reduced_propagation.hpp>

#include <rym/analysis/propagation/detail/fixed_plan_inputs.hpp>
#include <rym/analysis/propagation/detail/fixed_plan_parts.hpp>
#include <rym/analysis/propagation/detail/stage_stepper.hpp>

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/worst_case.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/detail/hull.hpp>

#include <testing/interruption.hpp>
#include <testing/progress_log.hpp>
#include <testing/values.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace rym {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

using test_values::value_of;

using test_values::matrix;

model::System make_model(std::size_t n, std::size_t m, std::size_t p, std::size_t stages,
                         std::vector<double> A, std::vector<double> B, std::vector<double> E) {
  std::vector<double> times;
  for (std::size_t t = 0; t <= stages; ++t) {
    times.push_back(static_cast<double>(t));
  }
  model::SystemDefinition definition{{n, m, p}, 0, {}, {}};
  auto& dynamics = std::get<0>(definition.dynamics);
  dynamics.A = {n, n, std::move(A)};
  dynamics.B = {n, m, std::move(B)};
  dynamics.E = {n, p, std::move(E)};
  dynamics.offset.assign(n, 0.0);
  auto system = model::make_system(definition, times);
  if (system.index() != 0) {
    ADD_FAILURE() << "model refused";
  }
  return std::get<model::System>(std::move(system));
}

sets::Set points(std::vector<double> values, std::size_t width, std::string id = "points") {
  const std::size_t rows = values.size() / width;
  return value_of(sets::make_v_polyhedron(
      sets::SetHeader{std::move(id), width, {}},
      sets::VPolyhedron{matrix(rows, width, std::move(values)), matrix(0, width, {})},
      std::nullopt));
}

sets::Set singleton(const std::vector<double>& point, std::string id = "x0") {
  return value_of(sets::make_singleton(sets::SetHeader{std::move(id), point.size(), {}},
                                       value_of(numeric::make_vector(point))));
}

sets::Set universal(std::size_t n) {
  return value_of(sets::make_universal(sets::SetHeader{"everything", n, {}}));
}

sets::Set h_set(std::size_t n, std::vector<double> A, std::vector<double> b,
                std::vector<double> Aeq = {}, std::vector<double> beq = {}) {
  const std::size_t rows = b.size();
  const std::size_t equalities = beq.size();
  return value_of(sets::make_h_polyhedron(
      sets::SetHeader{"safe", n, {}},
      sets::HPolyhedron{matrix(rows, n, std::move(A)), value_of(numeric::make_vector(b)),
                        matrix(equalities, n, std::move(Aeq)), value_of(numeric::make_vector(beq))},
      std::nullopt));
}

// Appends the rows x_j <= radius and -x_j <= radius for every coordinate j.
void append_box_rows(std::size_t n, double radius, std::vector<double>& A,
                     std::vector<double>& b) {
  for (std::size_t j = 0; j < n; ++j) {
    for (const double sign : {1.0, -1.0}) {
      for (std::size_t c = 0; c < n; ++c) {
        A.push_back(c == j ? sign : 0.0);
      }
      b.push_back(radius);
    }
  }
}

// |x_j| <= radius for every coordinate.
sets::Set box(std::size_t n, double radius) {
  std::vector<double> A, b;
  append_box_rows(n, radius, A, b);
  return h_set(n, std::move(A), std::move(b));
}

// Rows of a stage set or the point of a singleton.
std::vector<std::vector<double>> rows_of(const sets::Set& set) {
  const sets::Representation& representation = set.storage().representation;
  if (const auto* singleton = std::get_if<sets::Singleton>(&representation)) {
    const auto point = singleton->point.values();
    return {std::vector<double>(point.begin(), point.end())};
  }
  const auto& V = std::get<sets::VPolyhedron>(representation).V;
  std::vector<std::vector<double>> out(V.rows(), std::vector<double>(V.columns()));
  for (std::size_t i = 0; i < V.rows(); ++i) {
    for (std::size_t j = 0; j < V.columns(); ++j) {
      out[i][j] = V.at(i, j);
    }
  }
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

RunOptions plain_options(double relative = 0.0) {
  RunOptions options;
  options.relative_tolerance = relative;
  return options;
}

void expect_refusal(const FixedPlanOutcome& outcome, const char* code, const char* message,
                    DiagnosticKind kind, const char* detail = "") {
  ASSERT_EQ(outcome.index(), 3u);
  EXPECT_EQ(std::get<3>(outcome), (DiagnosticList{Diagnostic{kind, code, message, detail}}));
}

// x' = [[1, 1], [0, 1]] x + w from the origin, w in the box [-0.1, 0.1]^2 given by its four
// corners, every safe set universal.
FixedPlanRequest double_integrator(std::size_t stages) {
  FixedPlanRequest request{make_model(2, 1, 2, stages, {1, 1, 0, 1}, {0, 0}, {1, 0, 0, 1}),
                           singleton({0.0, 0.0}),
                           {},
                           {},
                           {},
                           "double-integrator"};
  for (std::size_t k = 0; k < stages; ++k) {
    request.controls.push_back({0.0});
    request.disturbances.push_back(points({-0.1, -0.1, 0.1, -0.1, -0.1, 0.1, 0.1, 0.1}, 2, "w"));
  }
  for (std::size_t k = 0; k <= stages; ++k) {
    request.safe_sets.push_back(universal(2));
  }
  return request;
}

// The hull of stage k of the double integrator has 2k + 2 vertices, where enumeration
// holds 4^k points.
TEST(ReducedPropagation, DoubleIntegratorKeepsTwoKPlusTwoVertices) {
  const FixedPlanRequest request = double_integrator(12);
  const FixedPlanOutcome outcome =
      propagate_fixed_plan(request, 100, plain_options(), Reduction::ConvexHull);
  ASSERT_EQ(outcome.index(), 0u);
  const Tube& tube = std::get<Tube>(outcome);
  ASSERT_EQ(tube.stages.size(), 13u);
  EXPECT_EQ(tube.stages[0].shared_storage(), request.initial.shared_storage());
  for (std::size_t k = 1; k <= 12; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rows_of(tube.stages[k]).size(), 2 * k + 2);
    EXPECT_EQ(tube.stages[k].storage().description.id,
              std::string("fixed-plan/2:x017:double-integrator") + std::to_string(k));
  }
  // The unreduced run cannot be asked for horizon 12 within this limit.
  expect_refusal(propagate_fixed_plan(request, 100, plain_options(), Reduction::None),
                 "fixed_plan.capacity", "Generated successor count exceeds caller limit.",
                 DiagnosticKind::Unsupported,
                 "stage 3: 64 states times 4 disturbance points, the limit is 100");
}

// Checks that come before propagation: the unreduced run's, then the tolerance the
// reduction needs; the successor bound applies to each stage as it is generated.
// The run reports its stages, ends with all of them, and keeps the same points.
TEST(ReducedPropagation, ProgressEndsWithEveryStage) {
  test_progress::ProgressLog log;
  RunOptions options = plain_options();
  options.progress = log.callback();
  const FixedPlanOutcome reported =
      propagate_fixed_plan(double_integrator(12), 100, options, Reduction::ConvexHull);
  const FixedPlanOutcome silent =
      propagate_fixed_plan(double_integrator(12), 100, plain_options(), Reduction::ConvexHull);
  ASSERT_EQ(reported.index(), 0u);
  ASSERT_EQ(silent.index(), 0u);
  for (std::size_t k = 0; k <= 12; ++k) {
    EXPECT_EQ(rows_of(std::get<Tube>(reported).stages[k]), rows_of(std::get<Tube>(silent).stages[k]));
  }
  const std::vector<test_progress::Report> reports = log.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (test_progress::Report{"reduced propagation", 12, 12}));
  EXPECT_TRUE(test_progress::each_phase_advances(reports));
}

TEST(ReducedPropagation, RefusalsAndTheirOrder) {
  const char* kReduction = "Hull reduction requires a relative tolerance below 1.";
  {
    SCOPED_TRACE("relative tolerance 1 and above");
    for (const double relative : {1.0, 2.0, 1e300}) {
      expect_refusal(propagate_fixed_plan(double_integrator(2), 100, plain_options(relative),
                                          Reduction::ConvexHull),
                     "fixed_plan.reduction", kReduction, DiagnosticKind::Unsupported);
    }
    // Just below 1 is accepted, and the unreduced run never refuses a tolerance of 1.
    EXPECT_EQ(propagate_fixed_plan(double_integrator(2), 100, plain_options(0.999999),
                                   Reduction::ConvexHull)
                  .index(),
              0u);
    EXPECT_EQ(propagate_fixed_plan(double_integrator(2), 100, plain_options(1.0), Reduction::None)
                  .index(),
              0u);
  }
  {
    SCOPED_TRACE("earlier checks win");
    FixedPlanRequest request = double_integrator(2);
    request.request_id.clear();
    expect_refusal(propagate_fixed_plan(request, 100, plain_options(2.0), Reduction::ConvexHull),
                   "fixed_plan.request", "A nonempty caller-unique request ID is required.",
                   DiagnosticKind::Invalid);
    expect_refusal(propagate_fixed_plan(double_integrator(2), 100,
                                        plain_options(std::numeric_limits<double>::infinity()),
                                        Reduction::ConvexHull),
                   "fixed_plan.numerical", "Numerical tolerances must be finite and nonnegative.",
                   DiagnosticKind::Invalid);
    expect_refusal(
        propagate_fixed_plan(double_integrator(2), 3, plain_options(), Reduction::ConvexHull),
        "fixed_plan.capacity", "Point count exceeds caller limit.", DiagnosticKind::Unsupported,
        "disturbances stage 0: 4 points, the limit is 3");
  }
  {
    SCOPED_TRACE("successors bounded per stage when it is generated");
    // Stage 1 makes 4 successors, stage 2 from 4 kept points 16, stage 3 from 6 kept 24.
    EXPECT_EQ(propagate_fixed_plan(double_integrator(3), 24, plain_options(), Reduction::ConvexHull)
                  .index(),
              0u);
    expect_refusal(
        propagate_fixed_plan(double_integrator(3), 23, plain_options(), Reduction::ConvexHull),
        "fixed_plan.capacity", "Generated successor count exceeds caller limit.",
        DiagnosticKind::Unsupported,
        "stage 2: 6 states times 4 disturbance points, the limit is 23");
    // A violation at stage 2 is found before stage 3 would exceed the limit.
    FixedPlanRequest request = double_integrator(3);
    request.safe_sets[2] = box(2, 0.2);
    const FixedPlanOutcome outcome =
        propagate_fixed_plan(request, 23, plain_options(), Reduction::ConvexHull);
    ASSERT_EQ(outcome.index(), 1u);
    EXPECT_EQ(std::get<RobustViolation>(outcome).stage, 2u);
  }
}

// Interruption: at the start, before each reduction, per stage and per successor; a stop
// already requested ends the run before any work, and a stop token that never stops
// changes nothing.
TEST(ReducedPropagation, InterruptionAndTheCheckedPathAgreeWithTheBatchPath) {
  RunOptions stopped = plain_options();
  std::stop_source source;
  source.request_stop();
  stopped.stop = source.get_token();
  const FixedPlanOutcome cancelled =
      propagate_fixed_plan(double_integrator(3), 100, stopped, Reduction::ConvexHull);
  ASSERT_EQ(cancelled.index(), 4u);
  EXPECT_EQ(std::get<Failure>(cancelled),
            (Failure{FailureReason::Cancelled, "Fixed-plan propagation cancelled."}));

  RunOptions live = plain_options();
  std::stop_source idle;
  live.stop = idle.get_token();
  const FixedPlanOutcome checked =
      propagate_fixed_plan(double_integrator(6), 100, live, Reduction::ConvexHull);
  const FixedPlanOutcome batch =
      propagate_fixed_plan(double_integrator(6), 100, plain_options(), Reduction::ConvexHull);
  ASSERT_EQ(checked.index(), 0u);
  ASSERT_EQ(batch.index(), 0u);
  for (std::size_t k = 1; k <= 6; ++k) {
    const auto a = rows_of(std::get<Tube>(checked).stages[k]);
    const auto b = rows_of(std::get<Tube>(batch).stages[k]);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_TRUE(same_bits(a[i], b[i]));
    }
  }
}

// What each reduction did ---------------------------------------------------------------

// Per stage: the points handed to the reduction are the kept points of the stage before
// times the kept disturbance points, the points kept are the stage's rows (2k + 2 corners
// at stage k), exact in the plane; every disturbance set is reported too. An unreduced
// run reports nothing.
TEST(ReducedPropagation, TubeReportsWhatEachReductionDid) {
  using sets::HullReport;
  using sets::HullStatus;
  const FixedPlanRequest request = double_integrator(3);
  const FixedPlanOutcome outcome =
      propagate_fixed_plan(request, kNoLimit, plain_options(), Reduction::ConvexHull);
  ASSERT_EQ(outcome.index(), 0u);
  const Tube& tube = std::get<Tube>(outcome);
  const std::vector<HullReport> expected{{1, 1, 0.0, HullStatus::Trivial, 0},
                                         {4, 4, 0.0, HullStatus::Exact, 2},
                                         {16, 6, 0.0, HullStatus::Exact, 2},
                                         {24, 8, 0.0, HullStatus::Exact, 2}};
  EXPECT_EQ(tube.reduction, expected);
  for (std::size_t k = 1; k < tube.stages.size(); ++k) {
    EXPECT_EQ(rows_of(tube.stages[k]).size(), tube.reduction[k].points_kept) << k;
  }
  EXPECT_EQ(tube.disturbance_reduction,
            std::vector<HullReport>(3, HullReport{4, 4, 0.0, HullStatus::Exact, 2}));

  const FixedPlanOutcome full =
      propagate_fixed_plan(request, kNoLimit, plain_options(), Reduction::None);
  ASSERT_EQ(full.index(), 0u);
  EXPECT_TRUE(std::get<Tube>(full).reduction.empty());
  EXPECT_TRUE(std::get<Tube>(full).disturbance_reduction.empty());
}

// A model without disturbance coordinates: each stage's disturbance set holds points of
// no coordinates, all the same point, so one of them is kept and the run moves on rather
// than finding a stage without disturbance points.
TEST(ReducedPropagation, DisturbancesWithoutCoordinatesKeepOnePoint) {
  FixedPlanRequest request{make_model(1, 1, 0, 2, {1.0}, {1.0}, {}), singleton({0.5}),
                           {{1.0}, {2.0}}, {}, {}, "no-disturbance"};
  // Two rows of no coordinates: a 2 x 0 matrix.
  const sets::Set twice = value_of(sets::make_v_polyhedron(
      sets::SetHeader{"twice", 0, {}}, sets::VPolyhedron{matrix(2, 0, {}), matrix(0, 0, {})},
      std::nullopt));
  request.disturbances.assign(2, twice);
  request.safe_sets.assign(3, universal(1));
  const FixedPlanOutcome reduced =
      propagate_fixed_plan(request, kNoLimit, plain_options(), Reduction::ConvexHull);
  const FixedPlanOutcome full =
      propagate_fixed_plan(request, kNoLimit, plain_options(), Reduction::None);
  ASSERT_EQ(full.index(), 0u);
  ASSERT_EQ(reduced.index(), 0u);
  const Tube& tube = std::get<Tube>(reduced);
  EXPECT_EQ(rows_of(tube.stages[1]), (std::vector<std::vector<double>>{{1.5}}));
  EXPECT_EQ(rows_of(tube.stages[2]), (std::vector<std::vector<double>>{{3.5}}));
  EXPECT_EQ(rows_of(std::get<Tube>(full).stages[2]).size(), 4u);
  EXPECT_EQ(tube.disturbance_reduction,
            std::vector<sets::HullReport>(2, sets::HullReport{2, 1, 0.0, sets::HullStatus::Trivial, 0}));
}

// A deadline that passes while the last stage is being reduced ends the run with the run's
// own deadline Failure, not with a Tube: the reduction is checked during its Qhull calls,
// and a reduction it reports as interrupted is not taken for an answer. The stage's 40 000
// successors in 4-D (200 points of a sphere under 200 others) take about 0.1 s to reduce,
// everything before them a few milliseconds; a run that did not check inside the last
// reduction would return its Tube.
TEST(ReducedPropagation, DeadlineDuringALargeStagesReductionEndsTheRun) {
  std::mt19937 random(5);
  std::normal_distribution<double> normal;
  const auto sphere = [&](std::size_t count) {
    std::vector<double> values;
    for (std::size_t i = 0; i < count; ++i) {
      double point[4];
      double norm = 0.0;
      for (double& x : point) {
        x = normal(random);
        norm += x * x;
      }
      for (const double x : point) {
        values.push_back(x / std::sqrt(norm));
      }
    }
    return points(std::move(values), 4, "sphere");
  };
  std::vector<double> A{0.9, 0.3, 0.0, 0.1, -0.2, 0.8, 0.3, 0.0,
                        0.1, 0.0, 0.7, 0.4, 0.0, 0.2, -0.3, 0.9};
  std::vector<double> I(16, 0.0);
  for (std::size_t j = 0; j < 4; ++j) {
    I[j * 4 + j] = 1.0;
  }
  FixedPlanRequest request{make_model(4, 1, 4, 1, A, {0, 0, 0, 0}, I), sphere(200),
                           {{0.0}}, {sphere(200)}, {}, "deadline"};
  request.safe_sets.assign(2, universal(4));

  RunOptions options = plain_options();
  options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  const FixedPlanOutcome outcome =
      propagate_fixed_plan(request, kNoLimit, options, Reduction::ConvexHull);
  ASSERT_EQ(outcome.index(), 4u);
  EXPECT_EQ(std::get<Failure>(outcome),
            (Failure{FailureReason::DeadlineExpired, "Fixed-plan propagation deadline expired."}));
}

// A 24-state chain over 100 stages, whose first reduction alone (1 200 successors in 24
// dimensions) Qhull takes minutes and gigabytes over: a deadline and a stop from another
// thread each end the run with the run's own Failure soon after, not after that Qhull call.
// The bounds are loose for a loaded machine; the benchmark measures the tight figure.
TEST(ReducedPropagation, DeadlineAndStopEndAReductionIn24Dimensions) {
  constexpr std::size_t kStates = 24;
  constexpr std::size_t kStages = 100;
  std::vector<double> A(kStates * kStates, 0.0);
  std::vector<double> I(kStates * kStates, 0.0);
  for (std::size_t j = 0; j < kStates; ++j) {
    A[j * kStates + j] = 0.95;
    if (j + 1 < kStates) {
      A[j * kStates + j + 1] = 0.1;
    }
    I[j * kStates + j] = 1.0;
  }
  // The initial simplex's corners and the disturbance's cross of 48 points.
  std::vector<double> simplex((kStates + 1) * kStates, 0.0);
  for (std::size_t j = 0; j < kStates; ++j) {
    simplex[j * kStates + j] = 1.0;
    simplex[kStates * kStates + j] = -1.0 / kStates;
  }
  std::vector<double> cross(2 * kStates * kStates, 0.0);
  for (std::size_t j = 0; j < kStates; ++j) {
    cross[(2 * j) * kStates + j] = 0.1;
    cross[(2 * j + 1) * kStates + j] = -0.1;
  }
  FixedPlanRequest request{make_model(kStates, 1, kStates, kStages, A,
                                      std::vector<double>(kStates, 0.0), I),
                           points(simplex, kStates, "simplex"),
                           std::vector<std::vector<double>>(kStages, {0.0}),
                           std::vector<sets::Set>(kStages, points(cross, kStates, "cross")),
                           {},
                           "chain"};
  request.safe_sets.assign(kStages + 1, universal(kStates));
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "deadline");
    const test_interruption::Interruption at(plain_options(), stop, std::chrono::milliseconds(500));
    const FixedPlanOutcome outcome =
        propagate_fixed_plan(request, kNoLimit, at.options, Reduction::ConvexHull);
    EXPECT_LT(test_interruption::Clock::now() - at.fires, std::chrono::seconds(2));
    ASSERT_EQ(outcome.index(), 4u);
    const Failure expected =
        stop ? Failure{FailureReason::Cancelled, "Fixed-plan propagation cancelled."}
             : Failure{FailureReason::DeadlineExpired, "Fixed-plan propagation deadline expired."};
    EXPECT_EQ(std::get<Failure>(outcome), expected);
  }
}

// The B08 model (two decoupled position-velocity pairs under a box disturbance, so every
// stage is the product of two polygons) over `stages` stages with the plan 0.6, 0.3, 0.0,
// -0.3, -0.6, ...; rotated, the same model in the coordinates x' = Q x, with Q of
// numpy.linalg.qr(numpy.random.default_rng(0).normal(size=(4, 4))) and Q A Q^T, Q B, Q E,
// Q x0 as numpy computes them: the same hulls up to rounding, and no stage a product.
constexpr double kRotation[16] = {
    -0.05047916295569932, 0.12468065699085004, -0.44557229035821955, 0.8850830028559764,
    0.21506477395034093,  -0.370571330318633,  -0.8313138415261359,  -0.35403577367072037,
    0.2825411849039954,   0.9024201593252053,  -0.23212987916874345, -0.22786850171452355,
    0.9334717328050309,   -0.1810234210307588, 0.23769381596729314,  0.19840034007833807};

FixedPlanRequest b08(std::size_t stages, bool rotated) {
  FixedPlanRequest request =
      rotated
          ? FixedPlanRequest{make_model(4, 1, 2, stages,
                                        {11.01655589853332, 17.72418334654931, 4.255669748661576,
                                         -8.169115633128653, -4.411366527826792,
                                         -4.365449991510757, 0.5629845349019879,
                                         10.751749396828156, -1.3994618983087734,
                                         -9.587725677415284, -6.69664872165877,
                                         -19.705519403305424, 1.9815945791886227,
                                         5.096617749857813, 2.4300304710706913,
                                         4.045542814636206},
                                        {3.653210358911881, 13.023345069808416, 8.10254542911215,
                                         16.24821075796992},
                                        {-0.05047916295569932, 0.44557229035821955,
                                         0.21506477395034093, 0.8313138415261359,
                                         0.2825411849039954, 0.23212987916874345,
                                         0.9334717328050309, -0.23769381596729314}),
                             singleton({54701.117555595825, -60457.20959800664, 97807.2697033285,
                                        -11450.828938624292}),
                             {},
                             {},
                             {},
                             "b08r"}
          : FixedPlanRequest{
                make_model(4, 1, 2, stages, {1, 0, 0, 0, -25, 1, 0, 0, 0, 0, 1, 0, 0, 0, -25, 1},
                           {20.073, 0, -10.473, 0}, {1, 0, 0, 0, 0, -1, 0, 0}),
                singleton({1182.074, 119560.0, 459.832, 45260.0}),
                {},
                {},
                {},
                "b08"};
  const double plan[5] = {0.6, 0.3, 0.0, -0.3, -0.6};
  for (std::size_t k = 0; k < stages; ++k) {
    const double t = static_cast<double>(k) * 0.1 + 0.1;
    const double u = static_cast<double>(k) * 0.3 + 0.1;
    request.controls.push_back({plan[k % 5]});
    request.disturbances.push_back(points({-t, -u, -t, u, t, -u, t, u}, 2, "w"));
  }
  request.safe_sets.assign(stages + 1, universal(4));
  return request;
}

// The reduced runs of B08 over kStages stages, in its own and in rotated coordinates.
constexpr std::size_t kStages = 8;

struct B08Runs {
  FixedPlanOutcome plain;
  FixedPlanOutcome rotated;
};

const B08Runs& b08_runs() {
  static const B08Runs runs{
      propagate_fixed_plan(b08(kStages, false), kNoLimit, plain_options(), Reduction::ConvexHull),
      propagate_fixed_plan(b08(kStages, true), kNoLimit, plain_options(), Reduction::ConvexHull)};
  return runs;
}

// Rotated, B08 goes to Qhull at every stage. Each stage keeps every true vertex: the exact
// product reduction of the unrotated model (two polygons of 2k corners at stage k),
// rotated, has a kept point within 1e-9 relative of each vertex; every reduction is a
// verified one within its bound.
TEST(ReducedPropagation, RotatedB08KeepsEveryVertex) {
  const B08Runs& runs = b08_runs();
  ASSERT_EQ(runs.plain.index(), 0u);
  ASSERT_EQ(runs.rotated.index(), 0u);
  const Tube& rotated = std::get<Tube>(runs.rotated);
  for (std::size_t k = 1; k <= kStages; ++k) {
    SCOPED_TRACE(k);
    const auto vertices = rows_of(std::get<Tube>(runs.plain).stages[k]);
    const auto kept = rows_of(rotated.stages[k]);
    EXPECT_EQ(vertices.size(), 4 * k * k);
    EXPECT_EQ(rotated.reduction[k].status, sets::HullStatus::Reduced);
    EXPECT_EQ(rotated.reduction[k].points_kept, kept.size());
    double largest = 1.0;
    for (const auto& row : kept) {
      for (const double x : row) {
        largest = std::max(largest, std::fabs(x));
      }
    }
    EXPECT_LE(rotated.reduction[k].delta, 1e-12 * largest);
    for (const auto& vertex : vertices) {
      double image[4] = {0.0, 0.0, 0.0, 0.0};
      double scale = 1.0;
      for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
          image[i] += kRotation[i * 4 + j] * vertex[j];
        }
        scale = std::max(scale, std::fabs(image[i]));
      }
      const bool found = std::any_of(kept.begin(), kept.end(), [&](const std::vector<double>& row) {
        double distance = 0.0;
        for (std::size_t i = 0; i < 4; ++i) {
          distance = std::max(distance, std::fabs(row[i] - image[i]));
        }
        return distance <= 1e-9 * scale;
      });
      EXPECT_TRUE(found);
    }
  }
}

// Each stage of the rotated model keeps at most 1.1 times the points scipy's ConvexHull
// keeps of the same stage (numpy + scipy on the same rotated model, reducing each stage's
// successors). The points in the relative interior of a 2-face (an edge point of one
// polygon times a corner of the other) sit within round-off of the boundary once rotated;
// without Qhull's pre-merge radius they were kept as vertices (51, 113, 223, 324, 445 and
// 598 at stages 3 to 8).
TEST(ReducedPropagation, RotatedB08KeepsAboutWhatScipyKeeps) {
  const std::size_t scipy[kStages] = {4, 16, 36, 74, 112, 158, 212, 275};
  const B08Runs& runs = b08_runs();
  ASSERT_EQ(runs.rotated.index(), 0u);
  for (std::size_t k = 1; k <= kStages; ++k) {
    EXPECT_LE(static_cast<double>(rows_of(std::get<Tube>(runs.rotated).stages[k]).size()),
              1.1 * static_cast<double>(scipy[k - 1]))
        << "stage " << k;
  }
}

// Scenario of a violation -------------------------------------------------------------

// Replays the scenario with System::step and checks it reproduces the trajectory and the
// violating point bit for bit, and that the point is outside its stage's safe set.
void expect_scenario_replays(const FixedPlanRequest& request, const RobustViolation& violation,
                             const RunOptions& options) {
  ASSERT_EQ(violation.disturbance_indices.size(), violation.stage);
  ASSERT_EQ(violation.trajectory.size(), violation.stage + 1);
  const auto initial = rows_of(request.initial);
  ASSERT_LT(violation.initial_index, initial.size());
  std::vector<double> state = initial[violation.initial_index];
  EXPECT_TRUE(same_bits(state, violation.trajectory[0]));
  for (std::size_t k = 0; k < violation.stage; ++k) {
    const auto disturbance = rows_of(request.disturbances[k]);
    ASSERT_LT(violation.disturbance_indices[k], disturbance.size());
    auto stepped = request.system.step(k, state, request.controls[k],
                                       disturbance[violation.disturbance_indices[k]]);
    ASSERT_EQ(stepped.index(), 0u);
    state = std::get<0>(std::move(stepped));
    EXPECT_TRUE(same_bits(state, violation.trajectory[k + 1])) << "stage " << k + 1;
  }
  EXPECT_TRUE(same_bits(state, violation.violating_successor));
  EXPECT_TRUE(same_bits(violation.trajectory.back(), violation.violating_successor));
  EXPECT_EQ(detail::test_safe_set(request.safe_sets[violation.stage], state, options.absolute_tolerance,
                          options.relative_tolerance),
            SafeSetCheck::Outside);
}

// The first violation in parent-major generation order, found by walking every scenario:
// its initial index and disturbance indices.
struct BruteForce {
  std::uint64_t stage = 0;
  std::uint64_t initial_index = 0;
  std::vector<std::uint64_t> disturbance_indices;
};

std::optional<BruteForce> first_violation(const FixedPlanRequest& request,
                                          const RunOptions& options) {
  std::vector<std::vector<double>> states = rows_of(request.initial);
  std::vector<BruteForce> made;
  for (std::uint64_t i = 0; i < states.size(); ++i) {
    made.push_back({0, i, {}});
    if (detail::test_safe_set(request.safe_sets[0], states[i], options.absolute_tolerance,
                      options.relative_tolerance) == SafeSetCheck::Outside) {
      return made.back();
    }
  }
  for (std::size_t k = 0; k < request.disturbances.size(); ++k) {
    const auto disturbance = rows_of(request.disturbances[k]);
    std::vector<std::vector<double>> next;
    std::vector<BruteForce> next_made;
    for (std::size_t i = 0; i < states.size(); ++i) {
      for (std::uint64_t l = 0; l < disturbance.size(); ++l) {
        auto stepped = request.system.step(k, states[i], request.controls[k], disturbance[l]);
        next.push_back(std::get<0>(std::move(stepped)));
        BruteForce scenario = made[i];
        scenario.stage = k + 1;
        scenario.disturbance_indices.push_back(l);
        next_made.push_back(scenario);
        if (detail::test_safe_set(request.safe_sets[k + 1], next.back(), options.absolute_tolerance,
                          options.relative_tolerance) == SafeSetCheck::Outside) {
          return scenario;
        }
      }
    }
    states = std::move(next);
    made = std::move(next_made);
  }
  return std::nullopt;
}

struct ScenarioCase {
  const char* name;
  FixedPlanRequest request;
  std::uint64_t stage;
};

std::vector<ScenarioCase> scenario_cases() {
  std::vector<ScenarioCase> cases;
  {
    // x' = x + w from three initial points, w in {-1, 0, 1}.
    FixedPlanRequest request{make_model(1, 1, 1, 3, {1}, {1}, {1}),
                             points({0.0, 0.5, 2.0}, 1, "x0"),
                             {{0.0}, {0.25}, {0.0}},
                             {},
                             {},
                             "scalar"};
    for (int k = 0; k < 3; ++k) {
      request.disturbances.push_back(points({0.0, -1.0, 1.0}, 1, "w"));
    }
    request.safe_sets = {universal(1), universal(1), h_set(1, {1.0, -1.0}, {2.0, 3.0}),
                         universal(1)};
    cases.push_back({"scalar, stage 2", request, 2});
    request.safe_sets[0] = h_set(1, {1.0}, {1.0});
    cases.push_back({"initial point, stage 0", request, 0});
  }
  {
    // A rotation-like 2-D model with a 2-D disturbance polygon and repeated points.
    FixedPlanRequest request{
        make_model(2, 1, 2, 4, {0.8, -0.6, 0.6, 0.8}, {0.1, 0.0}, {1, 0, 0, 1}),
        points({0.0, 0.0, 0.3, 0.1, 0.3, 0.1, -0.2, 0.2}, 2, "x0"),
        {{1.0}, {-1.0}, {0.5}, {0.0}},
        {},
        {},
        "planar"};
    for (int k = 0; k < 4; ++k) {
      request.disturbances.push_back(
          points({0.0, 0.0, 0.2, 0.0, 0.1, 0.1, 0.0, 0.2, -0.2, 0.05, 0.1, 0.1}, 2, "w"));
    }
    request.safe_sets = {universal(2), box(2, 1.0), box(2, 1.0), box(2, 0.45), box(2, 1.0)};
    cases.push_back({"planar, stage 3", request, 3});
  }
  return cases;
}

// Both runs, both paths (a batch stage and one checked successor at a time): the scenario
// replays bit for bit; the unreduced one is the first in generation order.
TEST(RobustViolationScenario, ReplaysBitForBitInBothRunsAndPaths) {
  std::stop_source idle;
  RunOptions checked = plain_options();
  checked.stop = idle.get_token();
  RunOptions batch = plain_options();
  for (const ScenarioCase& c : scenario_cases()) {
    for (const Reduction reduction : {Reduction::None, Reduction::ConvexHull}) {
      for (const RunOptions* options : {&checked, &batch}) {
        SCOPED_TRACE(std::string(c.name) +
                     (reduction == Reduction::None ? " unreduced" : " reduced") +
                     (options == &checked ? " checked" : " batch"));
        const FixedPlanOutcome outcome =
            propagate_fixed_plan(c.request, kNoLimit, *options, reduction);
        ASSERT_EQ(outcome.index(), 1u);
        const RobustViolation& violation = std::get<RobustViolation>(outcome);
        EXPECT_EQ(violation.stage, c.stage);
        expect_scenario_replays(c.request, violation, *options);
        if (reduction == Reduction::None) {
          const auto expected = first_violation(c.request, *options);
          ASSERT_TRUE(expected.has_value());
          EXPECT_EQ(violation.stage, expected->stage);
          EXPECT_EQ(violation.initial_index, expected->initial_index);
          EXPECT_EQ(violation.disturbance_indices, expected->disturbance_indices);
        }
      }
    }
  }
}

// Randomized equivalence with the unreduced run ----------------------------------------

struct RandomRun {
  FixedPlanRequest request;
  RunOptions options;
};

RandomRun random_run(std::mt19937& random) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  const std::size_t n = 1 + pick(4);
  const std::size_t p = 1 + pick(n);
  const std::size_t stages = 1 + pick(6);
  const double scales[] = {1e-100, 1e-6, 1.0, 1e6, 1e100};
  const double scale = scales[pick(5)];
  // The last coordinate of a flat model never moves from 0, so an equality holds it.
  const bool flat = n >= 2 && pick(4) == 0;
  const double gain = pick(2) == 0 ? 0.9 : 1.4;

  std::vector<double> A(n * n), B(n), E(n * p);
  for (double& a : A) {
    a = uniform(random) * gain / std::sqrt(static_cast<double>(n));
  }
  for (double& b : B) {
    b = uniform(random);
  }
  for (double& e : E) {
    e = uniform(random);
  }
  if (flat) {
    for (std::size_t j = 0; j < n; ++j) {
      A[(n - 1) * n + j] = 0.0;
    }
    B[n - 1] = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      E[(n - 1) * p + j] = 0.0;
    }
  }
  // A polytope of `width` coordinates: random points, a segment, repeated points or one.
  const auto polytope = [&](std::size_t width, bool zero_last, const char* id) -> sets::Set {
    const std::size_t kind = pick(4);
    const std::size_t count = kind == 3 ? 1 : 1 + pick(5);
    std::vector<double> a(width), b(width);
    for (std::size_t j = 0; j < width; ++j) {
      a[j] = uniform(random) * scale;
      b[j] = uniform(random) * scale;
    }
    std::vector<double> values;
    for (std::size_t i = 0; i < count; ++i) {
      if (kind == 2 && i > 0 && pick(2) == 0) {
        values.insert(values.end(), values.begin(), values.begin() + static_cast<long>(width));
        continue;
      }
      const double t = uniform(random);
      for (std::size_t j = 0; j < width; ++j) {
        values.push_back(kind == 1 ? a[j] + t * b[j] : uniform(random) * scale);
      }
    }
    if (zero_last) {
      for (std::size_t i = 0; i < count; ++i) {
        values[i * width + width - 1] = 0.0;
      }
    }
    if (kind == 3 && pick(2) == 0) {
      return singleton(values, id);
    }
    return points(std::move(values), width, id);
  };

  RandomRun run{
      {make_model(n, 1, p, stages, A, B, E), polytope(n, flat, "x0"), {}, {}, {}, "random"},
      plain_options(pick(2) == 0 ? 0.0 : 1e-9)};
  for (std::size_t k = 0; k < stages; ++k) {
    run.request.controls.push_back({uniform(random) * scale});
    run.request.disturbances.push_back(polytope(p, false, "w"));
  }
  for (std::size_t k = 0; k <= stages; ++k) {
    const std::size_t kind = pick(3);
    if (kind == 0) {
      run.request.safe_sets.push_back(universal(n));
      continue;
    }
    const double radius = scale * (0.5 + 3.0 * (uniform(random) + 1.0)) * (1.0 + 0.5 * k);
    std::vector<double> A_safe, b_safe;
    append_box_rows(n, radius, A_safe, b_safe);
    // A tilted half-space as well.
    for (std::size_t c = 0; c < n; ++c) {
      A_safe.push_back(uniform(random));
    }
    b_safe.push_back(radius * 0.5 * (uniform(random) + 1.5));
    std::vector<double> Aeq, beq;
    if (flat) {
      for (std::size_t c = 0; c < n; ++c) {
        Aeq.push_back(c == n - 1 ? 1.0 : 0.0);
      }
      beq.push_back(0.0);
    }
    run.request.safe_sets.push_back(h_set(n, A_safe, b_safe, Aeq, beq));
  }
  return run;
}

optimization::Objective objective(optimization::ObjectiveDescription description) {
  auto made = optimization::make_objective(description, optimization::ObjectivePolicy{});
  EXPECT_EQ(made.index(), 0u);
  return std::get<optimization::Objective>(std::move(made));
}

// The reduced run of `run` against the unreduced one: the same alternative and stage,
// every kept point one of the unreduced stage's points bit for bit, the same worst cases.
void expect_agreement(const RandomRun& run, std::mt19937& random, int& tubes, int& violations) {
  const FixedPlanOutcome full =
      propagate_fixed_plan(run.request, kNoLimit, run.options, Reduction::None);
  const FixedPlanOutcome reduced =
      propagate_fixed_plan(run.request, kNoLimit, run.options, Reduction::ConvexHull);
  ASSERT_EQ(reduced.index(), full.index());
  if (const auto* violation = std::get_if<RobustViolation>(&reduced)) {
    ++violations;
    EXPECT_EQ(violation->stage, std::get<RobustViolation>(full).stage);
    expect_scenario_replays(run.request, *violation, run.options);
    return;
  }
  if (full.index() == 2u) {
    EXPECT_EQ(std::get<EmptyReach>(reduced).stage, std::get<EmptyReach>(full).stage);
    return;
  }
  ASSERT_EQ(full.index(), 0u);
  ++tubes;
  const Tube& a = std::get<Tube>(full);
  const Tube& b = std::get<Tube>(reduced);
  ASSERT_EQ(a.stages.size(), b.stages.size());
  for (std::size_t k = 1; k < a.stages.size(); ++k) {
    const auto all = rows_of(a.stages[k]);
    for (const auto& kept : rows_of(b.stages[k])) {
      EXPECT_TRUE(
          std::any_of(all.begin(), all.end(),
                      [&](const std::vector<double>& row) { return same_bits(row, kept); }))
          << "stage " << k;
    }
  }
  const std::size_t n = run.request.system.dimensions().state;
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> c(n), identity(n * n, 0.0), target(n);
  for (std::size_t j = 0; j < n; ++j) {
    c[j] = uniform(random);
    identity[j * n + j] = 1.0;
    target[j] = uniform(random);
  }
  const std::vector<optimization::Objective> objectives = {
      objective(optimization::LinearObjective{c, 0.5}),
      objective(optimization::QuadraticObjective{{n, n, identity}, c, 0.0}),
      objective(optimization::ResidualObjective{{n, n, identity}, target}),
  };
  for (const optimization::Objective& f : objectives) {
    const auto worst_full = evaluate_worst_case(a.stages.back(), f, kNoLimit, RunOptions{});
    const auto worst_reduced = evaluate_worst_case(b.stages.back(), f, kNoLimit, RunOptions{});
    ASSERT_EQ(worst_full.index(), worst_reduced.index());
    if (worst_full.index() == 0u) {
      EXPECT_EQ(std::get<0>(worst_full).worst_value, std::get<0>(worst_reduced).worst_value);
    }
  }
}

// Dimensions 1 to 4, horizons up to 6, stable and unstable A, segments, repeated points,
// singletons, magnitudes from 1e-100 to 1e100, safe sets with inequalities and
// equalities: the same alternative and stage as the unreduced run, every kept point one
// of the unreduced stage's points bit for bit, and the same worst case of a linear, a
// convex quadratic and a residual objective over the last stage.
TEST(ReducedPropagation, RandomRunsAgreeWithTheUnreducedRun) {
  std::mt19937 random(20240611);
  int tubes = 0;
  int violations = 0;
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    expect_agreement(random_run(random), random, tubes, violations);
  }
  // The table must exercise both answers.
  EXPECT_GT(tubes, 50) << violations;
  EXPECT_GT(violations, 30) << tubes;
}

// The stage loop's two records of a scenario agree: a run through the linked record with a
// reducer that keeps every point has the unreduced run's outcome, stage sets, violation and
// scenario, over the random runs above (which reach both answers and every path).
std::vector<std::size_t> every_index(std::size_t count) {
  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) {
    all[i] = i;
  }
  return all;
}

class KeepEveryPoint final : public detail::StageReducer {
 public:
  std::variant<std::vector<std::size_t>, Failure> reduce(std::uint64_t, std::span<const double>,
                                                         std::size_t count) override {
    return every_index(count);
  }
};

TEST(StageStepper, LinkedRecordWithoutReductionMatchesThePositionalOne) {
  std::mt19937 random(99);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const RandomRun run = random_run(random);
    const FixedPlanOutcome full =
        propagate_fixed_plan(run.request, kNoLimit, run.options, Reduction::None);
    auto validated = detail::validate(run.request, kNoLimit, run.options, true);
    ASSERT_EQ(validated.index(), 0u);
    detail::ValidatedRun& inputs = std::get<detail::ValidatedRun>(validated);
    if (inputs.initial.count == 0) {
      continue;
    }
    std::vector<std::vector<std::size_t>> disturbance_kept;
    for (const detail::PointList& points : inputs.disturbances) {
      disturbance_kept.push_back(every_index(points.count));
    }
    detail::LinkedScenario scenario(run.request, every_index(inputs.initial.count),
                                    std::move(disturbance_kept));
    KeepEveryPoint reducer;
    const FixedPlanOutcome linked =
        detail::step_stages(run.request, run.options, std::move(inputs.initial),
                            inputs.disturbances, scenario, std::nullopt, &reducer);
    ASSERT_EQ(linked.index(), full.index());
    if (const auto* violation = std::get_if<RobustViolation>(&full)) {
      const RobustViolation& other = std::get<RobustViolation>(linked);
      EXPECT_EQ(other.stage, violation->stage);
      EXPECT_TRUE(same_bits(other.violating_successor, violation->violating_successor));
      EXPECT_EQ(other.initial_index, violation->initial_index);
      EXPECT_EQ(other.disturbance_indices, violation->disturbance_indices);
      EXPECT_EQ(other.trajectory, violation->trajectory);
    } else if (const auto* tube = std::get_if<Tube>(&full)) {
      const Tube& other = std::get<Tube>(linked);
      ASSERT_EQ(other.stages.size(), tube->stages.size());
      for (std::size_t k = 1; k < tube->stages.size(); ++k) {
        EXPECT_EQ(rows_of(other.stages[k]), rows_of(tube->stages[k])) << k;
        EXPECT_EQ(other.stages[k].storage().description.id,
                  tube->stages[k].storage().description.id);
      }
    }
  }
}

// Decoupled dynamics (A block-diagonal, each disturbance coordinate driving one block)
// under box disturbances: every stage is the Cartesian product of the blocks' sets, the
// case the hull reduction splits factor by factor. As above, and each reduced stage keeps
// no more points than Qhull keeps of the whole unreduced stage (Qhull, within its
// round-off, keeps a few points that are exactly on an edge of a factor; the exact chain
// of the factor drops them).
RandomRun decoupled_run(std::mt19937& random) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  const std::size_t n = 3 + pick(2);
  const std::size_t split = n == 4 ? 2 : 1 + pick(2);
  const std::size_t stages = 1 + pick(5);
  const double scales[] = {1e-6, 1.0, 1e6};
  const double scale = scales[pick(3)];
  const double gain = pick(2) == 0 ? 0.9 : 1.4;
  std::vector<double> A(n * n, 0.0), B(n), E(n * 2, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if ((i < split) == (j < split)) {
        A[i * n + j] = uniform(random) * gain;
      }
    }
    B[i] = uniform(random);
    E[i * 2 + (i < split ? 0 : 1)] = uniform(random);
  }
  // Corners of a box in two coordinates, in a random order, one sometimes repeated.
  const auto box_corners = [&](const char* id) {
    const double a = (0.1 + std::fabs(uniform(random))) * scale;
    const double b = (0.1 + std::fabs(uniform(random))) * scale;
    std::vector<std::vector<double>> corners = {{-a, -b}, {-a, b}, {a, -b}, {a, b}};
    std::shuffle(corners.begin(), corners.end(), random);
    if (pick(3) == 0) {
      corners.push_back(corners[pick(4)]);
    }
    std::vector<double> values;
    for (const auto& c : corners) {
      values.insert(values.end(), c.begin(), c.end());
    }
    return points(std::move(values), 2, id);
  };
  std::vector<double> x0(n);
  for (double& x : x0) {
    x = uniform(random) * scale;
  }
  RandomRun run{{make_model(n, 1, 2, stages, A, B, E), singleton(x0), {}, {}, {}, "decoupled"},
                plain_options()};
  for (std::size_t k = 0; k < stages; ++k) {
    run.request.controls.push_back({uniform(random) * scale});
    run.request.disturbances.push_back(box_corners("w"));
  }
  for (std::size_t k = 0; k <= stages; ++k) {
    if (pick(3) == 0) {
      run.request.safe_sets.push_back(universal(n));
      continue;
    }
    const double radius = scale * (0.5 + 2.0 * (uniform(random) + 1.0)) * (1.0 + 0.5 * k);
    std::vector<double> A_safe, b_safe;
    append_box_rows(n, radius, A_safe, b_safe);
    run.request.safe_sets.push_back(h_set(n, A_safe, b_safe, {}, {}));
  }
  return run;
}

TEST(ReducedPropagation, DecoupledRunsAgreeWithTheUnreducedRun) {
  std::mt19937 random(7211);
  int tubes = 0;
  int violations = 0;
  for (int trial = 0; trial < 150; ++trial) {
    SCOPED_TRACE(trial);
    const RandomRun run = decoupled_run(random);
    expect_agreement(run, random, tubes, violations);
    const auto full = propagate_fixed_plan(run.request, kNoLimit, run.options, Reduction::None);
    const auto reduced =
        propagate_fixed_plan(run.request, kNoLimit, run.options, Reduction::ConvexHull);
    if (full.index() != 0u || reduced.index() != 0u) {
      continue;
    }
    const std::size_t n = run.request.system.dimensions().state;
    for (std::size_t k = 1; k < std::get<Tube>(full).stages.size(); ++k) {
      std::vector<double> all;
      for (const auto& row : rows_of(std::get<Tube>(full).stages[k])) {
        all.insert(all.end(), row.begin(), row.end());
      }
      const auto whole =
          sets::detail::hull_point_indices(all, n, {}, {.split_products = false});
      if (whole.status == sets::detail::HullStatus::Reduced) {
        EXPECT_LE(rows_of(std::get<Tube>(reduced).stages[k]).size(), whole.kept.size())
            << "stage " << k;
      }
    }
  }
  EXPECT_GT(tubes, 30) << violations;
  EXPECT_GT(violations, 15) << tubes;
}

}  // namespace
}  // namespace rym
