// Hull-reduced fixed-plan propagation beside the unreduced run: the double integrator
// over long horizons, the B08 model over horizons 4 to 16, in its own coordinates and
// rotated, a triple integrator, and the 625-plan B08 search.

#include "allocation_counter.hpp"
#include "models.hpp"

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/worst_case.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

namespace rym::bench {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

std::uint64_t rows_of(const sets::Set& set) {
  const auto* V = std::get_if<sets::VPolyhedron>(&set.storage().representation);
  return V == nullptr ? 1 : V->V.rows();
}

// Runs `request` under `reduction`; reports kept points of the last stage, kept points
// summed over the stages, time per stage, and allocations per call.
void run_propagation(benchmark::State& state, const FixedPlanRequest& request,
                     Reduction reduction) {
  const RunOptions options = run_options();
  const auto stages = static_cast<double>(request.controls.size());
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto outcome = propagate_fixed_plan(request, kNoLimit, options, reduction);
    const auto* tube = std::get_if<Tube>(&outcome);
    if (tube == nullptr) {
      state.SkipWithError("propagation did not return a tube");
      break;
    }
    last = rows_of(tube->stages.back());
    total = 0;
    for (std::size_t k = 1; k < tube->stages.size(); ++k) {
      total += rows_of(tube->stages[k]);
    }
    benchmark::DoNotOptimize(outcome);
  }
  report_allocations(state, before);
  state.counters["kept_last"] = static_cast<double>(last);
  state.counters["kept_total"] = static_cast<double>(total);
  state.counters["time_per_stage"] = benchmark::Counter(
      stages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Reduced_DoubleIntegrator(benchmark::State& state) {
  run_propagation(state, make_double_integrator(static_cast<std::uint64_t>(state.range(0))),
                  Reduction::ConvexHull);
}
BENCHMARK(BM_Reduced_DoubleIntegrator)
    ->Arg(10)
    ->Arg(20)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond);

void BM_Reduced_B08Horizon(benchmark::State& state) {
  run_propagation(state, make_b08_horizon(static_cast<std::uint64_t>(state.range(0))),
                  Reduction::ConvexHull);
}
BENCHMARK(BM_Reduced_B08Horizon)->DenseRange(4, 16, 2)->Unit(benchmark::kMillisecond);

// Every stage of the rotated model goes to Qhull in 4-D: no plane, no product.
void BM_Reduced_B08Rotated(benchmark::State& state) {
  run_propagation(state, make_b08_rotated(static_cast<std::uint64_t>(state.range(0))),
                  Reduction::ConvexHull);
}
BENCHMARK(BM_Reduced_B08Rotated)->Arg(8)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);

// Coupled 3-D dynamics whose stages grow elongated: Qhull in 3-D.
void BM_Reduced_TripleIntegrator(benchmark::State& state) {
  run_propagation(state, make_triple_integrator(static_cast<std::uint64_t>(state.range(0))),
                  Reduction::ConvexHull);
}
BENCHMARK(BM_Reduced_TripleIntegrator)->Arg(8)->Arg(14)->Arg(30)->Unit(benchmark::kMillisecond);

// Coupled dynamics under a rotation: every stage goes to Qhull, in 3-D and in 4-D (the 4-D
// stages hold thousands of vertices).
void BM_Reduced_Coupled3(benchmark::State& state) {
  run_propagation(state, make_coupled(3, static_cast<std::uint64_t>(state.range(0))),
                  Reduction::ConvexHull);
}
BENCHMARK(BM_Reduced_Coupled3)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_Reduced_Coupled4(benchmark::State& state) {
  run_propagation(state, make_coupled(4, static_cast<std::uint64_t>(state.range(0))),
                  Reduction::ConvexHull);
}
BENCHMARK(BM_Reduced_Coupled4)->Arg(6)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond);

// 4^T successors at stage T: horizon 12 holds 16.7 M points in its last stage alone.
void BM_Unreduced_B08Horizon(benchmark::State& state) {
  run_propagation(state, make_b08_horizon(static_cast<std::uint64_t>(state.range(0))),
                  Reduction::None);
}
BENCHMARK(BM_Unreduced_B08Horizon)->DenseRange(4, 10, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unreduced_B08Horizon)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond);

// The driver's 625-plan search (four stages, residual worst case over the last stage).
void b08_search(benchmark::State& state, Reduction reduction) {
  const B08Model model = make_b08_model();
  const RunOptions options = run_options();
  const std::array<double, 5> candidates{0.6, 0.3, 0.0, -0.3, -0.6};
  double best = 0.0;
  for (auto _ : state) {
    best = std::numeric_limits<double>::infinity();
    for (const double c0 : candidates) {
      for (const double c1 : candidates) {
        for (const double c2 : candidates) {
          for (const double c3 : candidates) {
            const auto outcome = propagate_fixed_plan(make_b08_request(model, {c0, c1, c2, c3}),
                                                      256, options, reduction);
            const auto* tube = std::get_if<Tube>(&outcome);
            if (tube == nullptr) {
              state.SkipWithError("B08 propagation did not return a tube");
              return;
            }
            const auto worst =
                evaluate_worst_case(tube->stages.back(), model.objective, 256, options);
            if (const auto* value = std::get_if<WorstCaseValue>(&worst)) {
              best = std::min(best, value->worst_value);
            }
          }
        }
      }
    }
  }
  state.counters["minimum"] = best;
}

void BM_B08Search_Unreduced(benchmark::State& state) { b08_search(state, Reduction::None); }
BENCHMARK(BM_B08Search_Unreduced)->Unit(benchmark::kMillisecond);

void BM_B08Search_Reduced(benchmark::State& state) { b08_search(state, Reduction::ConvexHull); }
BENCHMARK(BM_B08Search_Reduced)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rym::bench
