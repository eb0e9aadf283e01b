// optimize_policy: the feedback task (3 states, 10 to 60 stages, box uncertainty as vertices)
// on the exact state and on a lagged channel of x_1, x_2, and mass-spring chains of 12 states
// with 2 inputs over 30 stages, of 24 states over 50 stages and of 48 over 100, full state. Each reports the
// answer's figures and the process's peak resident memory (kB) as counters; the dense
// reformulation a user would build with numpy and scipy's HiGHS is the baseline (see
// README.md for the figures of both).

#include <rym/analysis/optimize.hpp>
#include <rym/analysis/policy.hpp>
#include <rym/sets/construct.hpp>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rym::bench {
namespace {

// T is deduced as the first alternative of the variant, so the caller never names it. An outcome
// holding any other alternative throws here, before a benchmark starts timing.
template <class T, class... Rest>
T value_of(std::variant<T, Rest...> outcome) {
  if (!std::holds_alternative<T>(outcome)) throw std::runtime_error("policy bench: a constructor refused");
  return std::get<T>(std::move(outcome));
}

// The dimension is taken from lower alone, so upper must have the same length. The flag picks the
// representation: the uncertainty sets are passed as explicit corners, while controls and safe
// sets stay plain bounds. The 24-state safe box would have 2^24 corners.
sets::Set box(std::vector<double> lower, std::vector<double> upper, bool vertices) {
  sets::SetHeader header{"box", lower.size(), {}};
  return vertices ? value_of(sets::make_box_vertices(header, lower, upper))
                  : value_of(sets::make_box(header, lower, upper));
}

// Values are row by row: entry (i, j) is values[i * columns + j]. The count is not checked here
// against rows * columns.
numeric::MatrixInput matrix(std::size_t rows, std::size_t columns, std::vector<double> values) {
  numeric::MatrixInput input;
  input.rows = rows;
  input.columns = columns;
  input.values = std::move(values);
  return input;
}

// Builds x' = A x + B u + E w with no offset, the same at every stage. A is n x n, B is n x m and
// E is n x p.
model::System system_of(std::size_t n, std::size_t m, std::size_t p, std::vector<double> A,
                        std::vector<double> B, std::vector<double> E, std::size_t T,
                        std::vector<model::ObservationChannelInput> channels = {}) {
  model::SystemDefinition definition;
  definition.dimensions = {n, m, p};
  model::DynamicsInput dynamics;
  dynamics.A = matrix(n, n, std::move(A));
  dynamics.B = matrix(n, m, std::move(B));
  dynamics.E = matrix(n, p, std::move(E));
  dynamics.offset.assign(n, 0.0);
  definition.dynamics = std::move(dynamics);
  definition.channels = std::move(channels);
  // T stages lie between T + 1 times: T = 30 gives 0, 1, ..., 30.
  std::vector<double> times(T + 1);
  for (std::size_t k = 0; k <= T; ++k) times[k] = static_cast<double>(k);
  return value_of(model::make_system(definition, times));
}

optimization::Objective linear(std::vector<double> c) {
  return value_of(optimization::make_objective(optimization::LinearObjective{std::move(c), 0.0},
                                               optimization::ObjectivePolicy{}));
}

PolicyOptimization task(bool channel, std::size_t T) {
  model::ObservationChannelInput lagged;
  model::ObservationInput coefficients;
  coefficients.C = matrix(2, 3, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
  coefficients.Du = matrix(2, 1, {0.0, 0.0});
  coefficients.Dw = matrix(2, 3, std::vector<double>(6, 0.0));
  coefficients.F = matrix(2, 2, {1.0, 0.0, 0.0, 1.0});
  coefficients.offset = {0.0, 0.0};
  lagged.coefficients = coefficients;
  for (std::uint64_t s = 0; s < T; ++s) {
    lagged.events.push_back(model::ObservationEvent{s, {s, 0}, {s + 1, 0}, std::nullopt});
  }
  model::System system = system_of(3, 1, 3, {1.0, 0.1, 0.0, 0.0, 1.0, 0.1, 0.0, 0.0, 0.95},
                                   {0.0, 0.0, 0.1}, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, T,
                                   {lagged});
  Information information = FullState{};
  if (channel) information = ChannelInformation{{0}, {box({-0.002, -0.002}, {0.002, 0.002}, true)}};
  return PolicyOptimization{system,
                            box({0.95, -0.05, -0.05}, {1.05, 0.05, 0.05}, true),
                            box({-1.0}, {1.0}, false),
                            std::vector<sets::Set>(T, box({-0.01, -0.01, -0.01}, {0.01, 0.01, 0.01}, true)),
                            std::vector<sets::Set>(T + 1, box({-1.2, -0.6, -1.0}, {1.2, 0.6, 1.0}, false)),
                            linear({1.0, 0.5, 0.0}),
                            "task",
                            std::move(information),
                            {},
                            1000};
}

// n / 2 unit masses in a row joined by springs (stiffness 1, damping 0.1), explicit Euler
// with step 0.1: inputs push the first and the last mass, the two disturbances the middle
// ones (forces within +-0.05). Positions within +-1, velocities within +-2, control forces
// within +-1; from every mass
// displaced by 0.3; the objective is the last mass's position.
PolicyOptimization chain(std::size_t n, std::size_t T) {
  const std::size_t masses = n / 2;
  const double h = 0.1;
  std::vector<double> A(n * n, 0.0), B(n * 2, 0.0), E(n * 2, 0.0);
  for (std::size_t i = 0; i < masses; ++i) {
    // Position and velocity of mass i are interleaved as states 2i and 2i + 1.
    const std::size_t x = 2 * i, v = 2 * i + 1;
    A[x * n + x] = 1.0;
    A[x * n + v] = h;
    A[v * n + v] = 1.0 - 0.1 * h;
    // Counts the springs attached to this mass: 1 at either end, 2 inside. The position entries of
    // a velocity row therefore sum to zero, for example 0.1 - 0.2 + 0.1, and shifting all masses
    // equally creates no spring force.
    double stiffness = 0.0;
    if (i > 0) {
      A[v * n + 2 * (i - 1)] += h;
      stiffness += 1.0;
    }
    if (i + 1 < masses) {
      A[v * n + 2 * (i + 1)] += h;
      stiffness += 1.0;
    }
    A[v * n + x] -= h * stiffness;
  }
  // Forces enter through velocity rows only, scaled by the step: row 1 is the first mass, row n -
  // 1 the last.
  B[1 * 2 + 0] = h;
  B[(n - 1) * 2 + 1] = h;
  // For n = 12 these are rows 5 and 7, the velocities of masses 2 and 3 counted from 0.
  E[(2 * (masses / 2) - 1) * 2 + 0] = h;
  E[(2 * (masses / 2) + 1) * 2 + 1] = h;
  model::System system = system_of(n, 2, 2, std::move(A), std::move(B), std::move(E), T);
  std::vector<double> start(n, 0.0), lower(n), upper(n), objective(n, 0.0);
  for (std::size_t i = 0; i < masses; ++i) {
    start[2 * i] = 0.3;
    lower[2 * i] = -1.0;
    upper[2 * i] = 1.0;
    lower[2 * i + 1] = -2.0;
    upper[2 * i + 1] = 2.0;
  }
  // State n - 2 is the position of the last mass, since n - 1 is its velocity.
  objective[n - 2] = 1.0;
  return PolicyOptimization{system,
                            value_of(sets::make_singleton(sets::SetHeader{"x0", n, {}}, start)),
                            box({-1.0, -1.0}, {1.0, 1.0}, false),
                            std::vector<sets::Set>(T, box({-0.05, -0.05}, {0.05, 0.05}, true)),
                            std::vector<sets::Set>(T + 1, box(lower, upper, false)),
                            linear(objective),
                            "chain",
                            FullState{},
                            {},
                            1000};
}

// The value is a high-water mark of the whole process and never falls, so a benchmark also reports
// the peak of those run before it. Linux gives it in kilobytes.
double peak_resident_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

void run(benchmark::State& state, const PolicyOptimization& problem) {
  RunOptions options;
  options.absolute_tolerance = 1e-8;
  options.relative_tolerance = 1e-8;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (auto _ : state) {
    PolicyOutcome outcome = optimize_policy(problem, options);
    if (outcome.index() != 0) {
      state.SkipWithError(("optimize_policy did not return a policy: alternative " +
                           std::to_string(outcome.index()) +
                           (outcome.index() == 3 ? " " + std::get<Failure>(outcome).message : "") +
                           (outcome.index() == 4 ? " " + std::get<UndecidedPolicy>(outcome).reason : ""))
                              .c_str());
      return;
    }
    const OptimizedPolicy& answer = std::get<OptimizedPolicy>(outcome);
    state.counters["worst_value"] = answer.worst_value;
    state.counters["lower_bound"] = answer.lower_bound;
    state.counters["rounds"] = static_cast<double>(answer.iterations);
    state.counters["gap"] = answer.gap;
    state.counters["largest_gain"] = answer.largest_gain;
  }
  state.counters["peak_rss_kB"] = peak_resident_kb();
}

void BM_Policy_TaskFullState(benchmark::State& state) {
  run(state, task(false, static_cast<std::size_t>(state.range(0))));
}
void BM_Policy_TaskChannel(benchmark::State& state) {
  run(state, task(true, static_cast<std::size_t>(state.range(0))));
}
void BM_Policy_Chain12x30(benchmark::State& state) { run(state, chain(12, 30)); }
void BM_Policy_Chain24x50(benchmark::State& state) { run(state, chain(24, 50)); }
void BM_Policy_Chain48x100(benchmark::State& state) { run(state, chain(48, 100)); }

// The task over 20 stages with every disturbance a list of `points` points on the sphere
// of radius 0.01 (a Fibonacci lattice), written out whole or generated from its extreme
// points (`written` 1 or 0): the race behind PolicyOptimization::written_points.
void BM_Policy_ListedDisturbance(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  PolicyOptimization problem = task(false, 20);
  numeric::MatrixInput points = matrix(count, 3, {});
  for (std::size_t j = 0; j < count; ++j) {
    const double z = 1.0 - (2.0 * static_cast<double>(j) + 1.0) / static_cast<double>(count);
    const double r = std::sqrt(1.0 - z * z);
    const double angle = 2.399963229728653 * static_cast<double>(j);
    points.values.insert(points.values.end(), {0.01 * r * std::cos(angle), 0.01 * r * std::sin(angle), 0.01 * z});
  }
  sets::VPolyhedron v{value_of(numeric::make_matrix(points)), value_of(numeric::make_matrix(matrix(0, 3, {})))};
  problem.disturbances.assign(20, value_of(sets::make_v_polyhedron(sets::SetHeader{"w", 3, {}}, std::move(v))));
  problem.written_points = state.range(1) == 1 ? count : 0;
  run(state, problem);
}

// The task over T = 10 ... 60 stages (the growth in T), the channel to 30.
BENCHMARK(BM_Policy_TaskFullState)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Arg(10)->Arg(20)->Arg(30)->Arg(40)->Arg(60);
BENCHMARK(BM_Policy_TaskChannel)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(10)->Arg(20)->Arg(30);
BENCHMARK(BM_Policy_Chain12x30)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Policy_Chain24x50)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Policy_Chain48x100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Policy_ListedDisturbance)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->ArgsProduct({{16, 64, 128, 256, 1024}, {1, 0}});

}  // namespace
}  // namespace rym::bench
