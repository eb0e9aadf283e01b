// Exact 2-D projections of whole tubes: a 24-state model over 25 to 200 stages with a box
// initial set and box disturbances on all 24 coordinates (one handle for every stage, so
// each stage adds one zonogon to the previous stage's disturbance part), projected onto
// two coordinates. The goal is the 100-stage tube in well under a second.

#include "allocation_counter.hpp"

#include <rym/analysis/projection.hpp>
#include <rym/sets/construct.hpp>
#include <testing/hull_support.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace rym::bench {
namespace {

template <class T>
T take(std::variant<T, Diagnostic> result) {
  if (auto* refused = std::get_if<Diagnostic>(&result)) {
    throw std::runtime_error(refused->code + ": " + refused->message + " " + refused->detail);
  }
  return std::get<T>(std::move(result));
}

// x' = 0.97 Q x + B u + w for a random orthogonal Q (every coordinate coupled to every
// other), four controls u_k = 0.1 sin(k), the initial box |x_i| <= 0.1, disturbances
// |w_i| <= 0.01, safe sets |x_i| <= 5.
FixedPlanRequest make_tube(std::size_t stages) {
  constexpr std::size_t n = 24, m = 4;
  std::mt19937_64 rng(24);
  std::normal_distribution<double> normal;
  const std::vector<double> A = test_hull::orthogonal_columns(
      n, 2,
      [&](std::size_t) {
        std::vector<double> v(n);
        for (double& x : v) x = normal(rng);
        return v;
      },
      [](std::size_t) { return 0.97; });
  std::vector<double> B(n * m, 0.0), E(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    B[i * m + i % m] = 0.1;
    E[i * n + i] = 1.0;
  }
  model::SystemDefinition definition;
  definition.dimensions = {n, m, n};
  definition.dynamics = model::DynamicsInput{numeric::MatrixInput{n, n, A},
                                             numeric::MatrixInput{n, m, B},
                                             numeric::MatrixInput{n, n, E},
                                             std::vector<double>(n, 0.0)};
  std::vector<double> times;
  for (std::size_t k = 0; k <= stages; ++k) times.push_back(static_cast<double>(k));
  std::vector<std::vector<double>> controls;
  for (std::size_t k = 0; k < stages; ++k) {
    controls.emplace_back(m, 0.1 * std::sin(static_cast<double>(k)));
  }
  const auto box = [&](const char* id, double half) {
    return take(sets::make_box({id, n, {}}, std::vector<double>(n, -half),
                               std::vector<double>(n, half)));
  };
  return FixedPlanRequest{take(model::make_system(definition, times)),
                          box("x0", 0.1),
                          std::move(controls),
                          std::vector<sets::Set>(stages, box("w", 0.01)),
                          std::vector<sets::Set>(stages + 1, box("safe", 5.0)),
                          "bench"};
}

void BM_ProjectAll_Box24(benchmark::State& state) {
  const FixedPlanRequest request = make_tube(static_cast<std::size_t>(state.range(0)));
  std::vector<double> first(24, 0.0), second(24, 0.0);
  first[0] = 1.0;
  second[1] = 1.0;
  std::size_t vertices = 0;
  double bound = 0.0;
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto outcome = project_all(request, first, second, RunOptions{});
    const auto* tube = std::get_if<ProjectedTube>(&outcome);
    if (tube == nullptr) {
      state.SkipWithError("projection did not return a tube");
      break;
    }
    vertices = tube->stages.back().x.size();
    bound = tube->stages.back().rounding_bound;
    benchmark::DoNotOptimize(outcome);
  }
  report_allocations(state, before);
  state.counters["last_vertices"] = static_cast<double>(vertices);
  state.counters["last_rounding_bound"] = bound;
}
BENCHMARK(BM_ProjectAll_Box24)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rym::bench
