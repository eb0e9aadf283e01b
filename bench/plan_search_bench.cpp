// Scaling of search_plans on the B08 model's 2401-plan grid (seven candidates over four
// stages) with 1, 2, 4, 8 and every hardware thread. Wall-clock time, since the work is on
// the workers; parallel efficiency is the one-thread time over (threads x time).

#include "models.hpp"

#include <rym/analysis/plan_search.hpp>

#include <benchmark/benchmark.h>

#include <thread>
#include <variant>

namespace rym::bench {
namespace {

void BM_PlanSearch_B08Grid(benchmark::State& state) {
  const B08Model model = make_b08_model();
  const PlanSearch search = make_b08_grid_search(model);
  const RunOptions options = run_options();
  const SearchOptions threads{static_cast<unsigned>(state.range(0))};
  for (auto _ : state) {
    PlanSearchOutcome outcome = search_plans(search, options, threads);
    if (outcome.index() != 0) {
      state.SkipWithError("the search did not return a result");
      return;
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["plans_per_second"] =
      benchmark::Counter(2401.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void thread_counts(benchmark::internal::Benchmark* benchmark) {
  for (const int threads : {1, 2, 4, 8}) {
    benchmark->Arg(threads);
  }
  benchmark->Arg(static_cast<int>(std::thread::hardware_concurrency()));
}

BENCHMARK(BM_PlanSearch_B08Grid)
    ->Apply(thread_counts)
    ->ArgName("threads")
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rym::bench
