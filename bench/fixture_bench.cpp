// The driver's report fixtures, one call per iteration, with the heap allocations each
// call makes. The fixtures rebuild all their inputs on every call, so these numbers are
// what one trial of the driver pays per call.

#include "allocation_counter.hpp"

#include <b08_trial.hpp>
#include <fixtures.hpp>
#include <integrator_trial.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <exception>

namespace rym::bench {
namespace {

using FixtureFunction = nlohmann::json (*)();

void run_fixture(benchmark::State& state, FixtureFunction fixture) {
  const AllocationTally before = allocation_tally();
  try {
    for (auto _ : state) {
      nlohmann::json result = fixture();
      benchmark::DoNotOptimize(result);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  report_allocations(state, before);
}

BENCHMARK_CAPTURE(run_fixture, l19, &driver::fixture_l19);
BENCHMARK_CAPTURE(run_fixture, integrator_feasible, &driver::fixture_integrator_feasible);
BENCHMARK_CAPTURE(run_fixture, integrator_violation, &driver::fixture_integrator_violation);
BENCHMARK_CAPTURE(run_fixture, b08_rounded, &driver::fixture_b08_rounded)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rym::bench
