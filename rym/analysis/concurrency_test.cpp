// Shared values under concurrent use, and stops requested from another thread.
//
// Eight threads share one system, its sets and the objectives, and run propagations and
// worst cases at once; every answer must equal the single-threaded one. A stop requested
// from another thread while a run is under way must end it with the Cancelled failure
// alone. "Under way" is made exact without sleeping: the analysis thread is held inside
// its first allocation of at least a given size made after the call began (sized so that
// only the work of a middle stage, or the first maximizer of a worst case, comes to it)
// until the other thread has requested the stop, so the run resumes with the stop already
// visible and must see it at its next check point. Any allocation inside the call will
// do for that, so the tests do not depend on the library's exact allocation pattern.
// Built for ThreadSanitizer too (`make tsan`).

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/run_control.hpp>
#include <rym/analysis/verify.hpp>
#include <rym/analysis/worst_case.hpp>
#include <rym/model/system.hpp>
#include <rym/numeric/dense.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/hull.hpp>
#include <rym/sets/set.hpp>
#include <rym/sets/support.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace {

// ---- allocation trap ----------------------------------------------------------------
//
// Armed on one thread, it holds that thread in its first allocation of at least
// `at_least` bytes until another thread releases it.
struct AllocationTrap {
  explicit AllocationTrap(std::size_t size) : at_least(size) {}
  enum : int { Armed = 0, Holding = 1, Released = 2, Missed = 3 };
  const std::size_t at_least;
  std::atomic<int> state{Armed};
};

thread_local AllocationTrap* armed_trap = nullptr;

void hold_if_trapped(std::size_t size) {
  if (AllocationTrap* trap = armed_trap; trap != nullptr && size >= trap->at_least) {
    armed_trap = nullptr;
    trap->state.store(AllocationTrap::Holding);
    trap->state.notify_all();
    trap->state.wait(AllocationTrap::Holding);
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RYM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RYM_TEST_SANITIZED 1
#endif
#endif

#ifdef RYM_TEST_SANITIZED
// The sanitizer runtimes own operator new; their allocation hooks see every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, std::size_t size) { hold_if_trapped(size); }
void on_free(const volatile void*) {}
const int installed_hooks = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
bool trap_installed() { return installed_hooks > 0; }
}  // namespace
#else
namespace {
void* allocate(std::size_t size) {
  hold_if_trapped(size);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {
bool trap_installed() { return true; }
}  // namespace
#endif

namespace rym {
namespace {

using numeric::Matrix;
using numeric::MatrixInput;
using numeric::Vector;

Matrix matrix(std::size_t rows, std::size_t columns, std::vector<double> values) {
  auto built = numeric::make_matrix(MatrixInput{rows, columns, std::move(values)});
  EXPECT_EQ(built.index(), 0u);
  return std::get<0>(std::move(built));
}

Vector vector(std::vector<double> values) {
  auto built = numeric::make_vector(values);
  EXPECT_EQ(built.index(), 0u);
  return std::get<0>(std::move(built));
}

sets::Set v_set(std::string id, std::size_t columns, std::vector<double> rows) {
  const std::size_t count = rows.size() / columns;
  auto built = sets::make_v_polyhedron(
      sets::SetHeader{std::move(id), columns, {}},
      sets::VPolyhedron{matrix(count, columns, std::move(rows)), matrix(0, columns, {})},
      std::nullopt);
  EXPECT_EQ(built.index(), 0u);
  return std::get<0>(std::move(built));
}

// The box |x_i| <= bound, as an H-polyhedron.
sets::Set box(std::string id, std::size_t n, double bound) {
  std::vector<double> a(2 * n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    a[(2 * i) * n + i] = 1.0;
    a[(2 * i + 1) * n + i] = -1.0;
  }
  auto built = sets::make_h_polyhedron(
      sets::SetHeader{std::move(id), n, {}},
      sets::HPolyhedron{matrix(2 * n, n, std::move(a)), vector(std::vector<double>(2 * n, bound)),
                        matrix(0, n, {}), vector({})},
      std::nullopt);
  EXPECT_EQ(built.index(), 0u);
  return std::get<0>(std::move(built));
}

// A three-state model driven by one control and one disturbance, over `stages` stages:
// 3 initial points and 2 disturbance points per stage, so stage k holds 3 * 2^k points.
struct Scenario {
  static constexpr std::size_t kStates = 3;

  explicit Scenario(std::size_t stages) {
    model::SystemDefinition definition;
    definition.dimensions = {kStates, 1, 1};
    definition.dynamics.emplace<0>(
        model::DynamicsInput{MatrixInput{3, 3, {0.5, 0.25, 0.0, 0.0, 0.5, 0.25, 0.125, 0.0, 0.5}},
                             MatrixInput{3, 1, {1.0, 0.0, -0.5}},
                             MatrixInput{3, 1, {0.25, 1.0, 0.0}},
                             {0.1, -0.2, 0.3}});
    std::vector<double> times(stages + 1);
    for (std::size_t k = 0; k < times.size(); ++k) {
      times[k] = 0.5 * static_cast<double>(k);
    }
    auto system = model::make_system(definition, times);
    EXPECT_EQ(system.index(), 0u);
    request.emplace(
        FixedPlanRequest{std::get<0>(std::move(system)),
                         v_set("x0", kStates, {1.0, 0.0, -1.0, 0.5, 0.5, 0.5, -1.0, 2.0, 0.0}),
                         {},
                         {},
                         {},
                         "concurrent"});
    const sets::Set disturbance = v_set("w", 1, {-0.5, 0.75});
    for (std::size_t k = 0; k < stages; ++k) {
      request->controls.push_back({0.25 * static_cast<double>(k % 3)});
      request->disturbances.push_back(disturbance);
    }
    const sets::Set safe = box("safe", kStates, 100.0);
    request->safe_sets.assign(stages + 1, safe);

    auto quadratic = optimization::make_objective(
        optimization::QuadraticObjective{
            MatrixInput{3, 3, {2, 1, 0, 1, 2, 0, 0, 0, 1}}, {0.5, -1.0, 0.0}, 1.0},
        optimization::ObjectivePolicy{optimization::Assurance::Numerical, 1e-12, 1e-12});
    EXPECT_EQ(quadratic.index(), 0u);
    objective.emplace(std::get<0>(std::move(quadratic)));
  }

  std::optional<FixedPlanRequest> request;
  std::optional<optimization::Objective> objective;
};

RunOptions plain_options() {
  RunOptions options;
  options.absolute_tolerance = 1e-8;
  options.relative_tolerance = 1e-8;
  return options;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) {
      return false;
    }
  }
  return true;
}

// The stage sets' points, row-major, one list per stage after the first.
std::vector<std::vector<double>> tube_points(const FixedPlanOutcome& outcome) {
  std::vector<std::vector<double>> points;
  const Tube& tube = std::get<Tube>(outcome);
  for (std::size_t k = 1; k < tube.stages.size(); ++k) {
    const Matrix v = std::get<sets::VPolyhedron>(tube.stages[k].representation()).V;
    std::vector<double> values;
    for (std::size_t i = 0; i < v.rows(); ++i) {
      for (std::size_t j = 0; j < v.columns(); ++j) {
        values.push_back(v.at(i, j));
      }
    }
    points.push_back(std::move(values));
  }
  return points;
}

bool same_tube(const FixedPlanOutcome& a, const FixedPlanOutcome& b) {
  if (a.index() != 0 || b.index() != 0) {
    return false;
  }
  const auto x = tube_points(a);
  const auto y = tube_points(b);
  if (x.size() != y.size()) {
    return false;
  }
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (!same_bits(x[k], y[k]) || std::get<Tube>(a).stages[k + 1].description()->id !=
                                      std::get<Tube>(b).stages[k + 1].description()->id) {
      return false;
    }
  }
  return std::get<Tube>(a).stages[0].shared_storage() ==
         std::get<Tube>(b).stages[0].shared_storage();
}

bool same_worst_case(const WorstCaseOutcome& a, const WorstCaseOutcome& b) {
  if (a.index() != 0 || b.index() != 0) {
    return false;
  }
  const auto& x = std::get<WorstCaseValue>(a);
  const auto& y = std::get<WorstCaseValue>(b);
  return std::bit_cast<std::uint64_t>(x.worst_value) ==
             std::bit_cast<std::uint64_t>(y.worst_value) &&
         same_bits(x.maximizer, y.maximizer) && x.evaluated_vertices == y.evaluated_vertices;
}

TEST(ConcurrentAnalyses, EightThreadsSharingOneModelAgreeWithOneThread) {
  constexpr std::size_t kStages = 6;
  constexpr std::size_t kLimit = 3 << kStages;
  const Scenario scenario(kStages);
  const FixedPlanRequest& request = *scenario.request;
  const optimization::Objective& objective = *scenario.objective;

  // Options that can never stop still take the interruptible paths when a stop source or
  // a deadline exists, so each thread uses one of three kinds.
  const std::stop_source never_requested;
  std::vector<RunOptions> options(3, plain_options());
  options[1].stop = never_requested.get_token();
  options[2].deadline = std::chrono::steady_clock::time_point::max();

  const FixedPlanOutcome expected_tube = propagate_fixed_plan(request, kLimit, options[0]);
  ASSERT_EQ(expected_tube.index(), 0u);
  const sets::Set& terminal = std::get<Tube>(expected_tube).stages.back();
  const WorstCaseOutcome expected_terminal =
      evaluate_worst_case(terminal, objective, kLimit, options[0]);
  const WorstCaseOutcome expected_initial =
      evaluate_worst_case(request.initial, objective, kLimit, options[0]);
  ASSERT_EQ(expected_terminal.index(), 0u);
  ASSERT_EQ(expected_initial.index(), 0u);
  for (const RunOptions& each : options) {
    ASSERT_TRUE(same_tube(propagate_fixed_plan(request, kLimit, each), expected_tube));
    ASSERT_TRUE(
        same_worst_case(evaluate_worst_case(terminal, objective, kLimit, each), expected_terminal));
  }

  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  std::latch start(kThreads);
  std::atomic<int> mismatches{0};
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const RunOptions& mine = options[static_cast<std::size_t>(t + round) % options.size()];
        if (!same_tube(propagate_fixed_plan(request, kLimit, mine), expected_tube)) {
          ++mismatches;
        }
        if (!same_worst_case(evaluate_worst_case(terminal, objective, kLimit, mine),
                             expected_terminal) ||
            !same_worst_case(evaluate_worst_case(request.initial, objective, kLimit, mine),
                             expected_initial)) {
          ++mismatches;
        }
        // Each thread also steps the shared model and copies the shared handles.
        const FixedPlanRequest copy = request;
        auto stepped = copy.system.step(0, std::vector<double>{1.0, 0.0, -1.0}, copy.controls[0],
                                        std::vector<double>{-0.5});
        if (stepped.index() != 0) {
          ++mismatches;
        }
        runs += 3;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(runs.load(), kThreads * kRounds * 3);
}

// Hull reduction runs one Qhull state per call: eight threads reducing at once, through
// propagation and through hull_vertices of one shared set, agree with one thread bit for bit.
TEST(ConcurrentAnalyses, EightThreadsReducingAgreeWithOneThread) {
  constexpr std::size_t kStages = 8;
  const Scenario scenario(kStages);
  const FixedPlanRequest& request = *scenario.request;
  const std::stop_source never_requested;
  std::vector<RunOptions> options(2, plain_options());
  options[1].stop = never_requested.get_token();
  constexpr std::uint64_t kLimit = 1 << 12;
  const FixedPlanOutcome expected =
      propagate_fixed_plan(request, kLimit, options[0], Reduction::ConvexHull);
  ASSERT_EQ(expected.index(), 0u);
  const FixedPlanOutcome unreduced =
      propagate_fixed_plan(request, kLimit, options[0], Reduction::None);
  ASSERT_EQ(unreduced.index(), 0u);
  const sets::Set& terminal = std::get<Tube>(unreduced).stages.back();
  const auto expected_hull = sets::hull_vertices(terminal);
  ASSERT_EQ(expected_hull.index(), 0u);
  const Matrix expected_rows =
      std::get<sets::VPolyhedron>(std::get<sets::Set>(expected_hull).representation()).V;
  for (const RunOptions& each : options) {
    ASSERT_TRUE(same_tube(propagate_fixed_plan(request, kLimit, each, Reduction::ConvexHull),
                          expected));
  }

  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::latch start(kThreads);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const RunOptions& mine = options[static_cast<std::size_t>(t + round) % options.size()];
        if (!same_tube(propagate_fixed_plan(request, kLimit, mine, Reduction::ConvexHull),
                       expected)) {
          ++mismatches;
        }
        const auto hull = sets::hull_vertices(terminal);
        if (hull.index() != 0) {
          ++mismatches;
          continue;
        }
        const Matrix rows =
            std::get<sets::VPolyhedron>(std::get<sets::Set>(hull).representation()).V;
        bool same = rows.rows() == expected_rows.rows();
        for (std::size_t i = 0; same && i < rows.rows(); ++i) {
          for (std::size_t j = 0; j < rows.columns(); ++j) {
            same = same && std::bit_cast<std::uint64_t>(rows.at(i, j)) ==
                               std::bit_cast<std::uint64_t>(expected_rows.at(i, j));
          }
        }
        if (!same) {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

// Runs `analysis` on a thread of its own with `trap` armed, and requests the stop on
// `source` from this thread once the trap holds the run. Returns what the run returned.
template <class Outcome, class Analysis>
Outcome run_and_stop(AllocationTrap& trap, std::stop_source& source, Analysis&& analysis) {
  EXPECT_TRUE(trap_installed());
  std::optional<Outcome> outcome;
  std::thread runner([&] {
    armed_trap = &trap;
    outcome.emplace(analysis());
    armed_trap = nullptr;
    int armed = AllocationTrap::Armed;
    if (trap.state.compare_exchange_strong(armed, AllocationTrap::Missed)) {
      trap.state.notify_all();
    }
  });
  trap.state.wait(AllocationTrap::Armed);
  if (trap.state.load() == AllocationTrap::Holding) {
    source.request_stop();
    trap.state.store(AllocationTrap::Released);
    trap.state.notify_all();
  }
  runner.join();
  EXPECT_NE(trap.state.load(), AllocationTrap::Missed)
      << "the run never made the allocation that marks it as under way";
  return std::move(*outcome);
}

TEST(ConcurrentStop, StopDuringPropagationEndsWithCancelledAlone) {
  constexpr std::size_t kStages = 8;
  const Scenario scenario(kStages);
  std::stop_source source;
  RunOptions options = plain_options();
  options.stop = source.get_token();
  // Storage for 3 * 2^4 points of 3 doubles is first needed for the successors of stage
  // 3; four more stages follow.
  AllocationTrap trap((3u << 4) * Scenario::kStates * sizeof(double));
  const auto outcome = run_and_stop<FixedPlanOutcome>(trap, source, [&] {
    return propagate_fixed_plan(*scenario.request, 3u << kStages, options);
  });
  ASSERT_EQ(outcome.index(), 4u);
  EXPECT_EQ(std::get<Failure>(outcome),
            (Failure{FailureReason::Cancelled, "Fixed-plan propagation cancelled."}));

  // The same request without the stop runs to its tube.
  EXPECT_EQ(propagate_fixed_plan(*scenario.request, 3u << kStages, plain_options()).index(), 0u);
}

TEST(ConcurrentStop, StopDuringWorstCaseEndsWithCancelledAlone) {
  // 4096 vertices of 13 coordinates; the first maximizer is the run's first allocation of
  // as much as 13 doubles, made after the check of the first vertex.
  constexpr std::size_t kDimension = 13;
  constexpr std::size_t kVertices = 4096;
  std::vector<double> rows(kDimension * kVertices);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = static_cast<double>((i * 7919) % 1000) * 0.001 - 0.5;
  }
  const sets::Set set = v_set("cloud", kDimension, std::move(rows));
  std::vector<double> weights(kDimension);
  for (std::size_t j = 0; j < kDimension; ++j) {
    weights[j] = static_cast<double>(j) - 6.0;
  }
  auto built = optimization::make_objective(optimization::LinearObjective{weights, 0.0},
                                            optimization::ObjectivePolicy{});
  ASSERT_EQ(built.index(), 0u);
  const optimization::Objective objective = std::get<0>(std::move(built));

  std::stop_source source;
  RunOptions options = plain_options();
  options.stop = source.get_token();
  AllocationTrap trap(kDimension * sizeof(double));
  const auto outcome = run_and_stop<WorstCaseOutcome>(
      trap, source, [&] { return evaluate_worst_case(set, objective, kVertices, options); });
  ASSERT_EQ(outcome.index(), 3u);
  EXPECT_EQ(std::get<Failure>(outcome),
            (Failure{FailureReason::Cancelled, "Worst-case vertex evaluation cancelled."}));

  EXPECT_EQ(evaluate_worst_case(set, objective, kVertices, plain_options()).index(), 0u);
}

TEST(ConcurrentStop, OneStopEndsEveryRunSharingItsSource) {
  // Four runs share one stop source. Each is held inside its own call (a trap of its own,
  // as in the tests above) until all four are under way; only then is the stop requested
  // and the runs released, and every one must end Cancelled, whichever thread it runs on.
  ASSERT_TRUE(trap_installed());
  constexpr int kRuns = 4;
  const Scenario scenario(6);
  std::stop_source source;
  RunOptions options = plain_options();
  options.stop = source.get_token();
  std::vector<std::unique_ptr<AllocationTrap>> traps;
  for (int t = 0; t < kRuns; ++t) {
    // Propagations: the successors of stage 3 (3 * 2^4 points); worst cases over the three
    // initial points: the first maximizer (3 doubles).
    traps.push_back(std::make_unique<AllocationTrap>(
        t % 2 == 0 ? (3u << 4) * Scenario::kStates * sizeof(double)
                   : Scenario::kStates * sizeof(double)));
  }
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRuns; ++t) {
    threads.emplace_back([&, t] {
      AllocationTrap& trap = *traps[static_cast<std::size_t>(t)];
      armed_trap = &trap;
      bool stopped = false;
      if (t % 2 == 0) {
        const auto outcome = propagate_fixed_plan(*scenario.request, 3u << 6, options);
        stopped = std::holds_alternative<Failure>(outcome) &&
                  std::get<Failure>(outcome).reason == FailureReason::Cancelled;
      } else {
        const auto outcome =
            evaluate_worst_case(scenario.request->initial, *scenario.objective, 3, options);
        stopped = std::holds_alternative<Failure>(outcome) &&
                  std::get<Failure>(outcome).reason == FailureReason::Cancelled;
      }
      armed_trap = nullptr;
      cancelled += stopped;
      int armed = AllocationTrap::Armed;
      if (trap.state.compare_exchange_strong(armed, AllocationTrap::Missed)) {
        trap.state.notify_all();
      }
    });
  }
  for (const auto& trap : traps) {
    trap->state.wait(AllocationTrap::Armed);
  }
  source.request_stop();
  for (const auto& trap : traps) {
    int holding = AllocationTrap::Holding;
    if (trap->state.compare_exchange_strong(holding, AllocationTrap::Released)) {
      trap->state.notify_all();
    }
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const auto& trap : traps) {
    EXPECT_NE(trap->state.load(), AllocationTrap::Missed)
        << "a run ended before the stop was requested";
  }
  EXPECT_EQ(cancelled.load(), kRuns);
}

// Support functions share one immutable record, and a polytope's evaluation builds its own
// linear program: four threads evaluating one box and one cross-polytope (and verifying a
// request with them) agree with one thread bit for bit.
TEST(ConcurrentAnalyses, FourThreadsEvaluatingSharedSupportsAgreeWithOneThread) {
  std::vector<double> rows, bounds;
  for (int mask = 0; mask < 8; ++mask) {
    for (int j = 0; j < 3; ++j) rows.push_back((mask >> j) & 1 ? 1.0 : -1.0);
    bounds.push_back(0.5);
  }
  auto made = sets::make_h_polyhedron(
      sets::SetHeader{"cross", 3, {}},
      sets::HPolyhedron{matrix(8, 3, rows), vector(bounds), matrix(0, 3, {}), vector({})},
      std::nullopt);
  ASSERT_EQ(made.index(), 0u);
  const sets::Set cross = std::get<0>(std::move(made));
  const sets::Set cube = box("cube", 3, 0.25);
  std::vector<sets::SupportFunction> functions;
  for (const sets::Set* set : {&cross, &cube}) {
    auto function = sets::make_support_function(*set);
    ASSERT_EQ(function.index(), 0u);
    functions.push_back(std::get<0>(std::move(function)));
  }
  const std::vector<std::vector<double>> directions = {
      {1.0, 0.5, -0.25}, {-0.3, 0.7, 0.9}, {0.0, 0.0, 1.0}, {2.0, -1.0, 0.125}};
  std::vector<double> expected;
  for (const auto& f : functions) {
    for (const auto& d : directions) expected.push_back(f.evaluate(d).value);
  }
  const Scenario scenario(4);
  FixedPlanRequest request = *scenario.request;
  request.initial = cube;
  const VerifyOutcome alone = verify_fixed_plan(request, plain_options());

  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < 6; ++round) {
        std::size_t at = 0;
        for (const auto& f : functions) {
          for (const auto& d : directions) {
            if (std::bit_cast<std::uint64_t>(f.evaluate(d).value) !=
                std::bit_cast<std::uint64_t>(expected[at++])) {
              ++mismatches;
            }
          }
        }
        if (verify_fixed_plan(request, plain_options()).index() != alone.index()) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace rym
