// Micro-benchmarks of the library's hot operations. Inputs are built outside the timed
// loops; every benchmark also reports its heap allocations per call.

#include "allocation_counter.hpp"
#include "models.hpp"

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/worst_case.hpp>
#include <rym/model/system.hpp>
#include <rym/numeric/dense.hpp>
#include <rym/optimization/evaluate.hpp>
#include <rym/optimization/objective.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace rym::bench {
namespace {

// A symmetric, strictly diagonally dominant (so positive definite) 4 x 4 matrix.
const std::vector<double> kQuadratic4{4.0, 1.0, 0.5, 0.0, 1.0, 3.0, 0.25, 0.5,
                                      0.5, 0.25, 2.0, 0.1, 0.0, 0.5, 0.1, 1.0};
// The point all three evaluate benchmarks share. Its four entries must match the four variables of
// every objective passed to run_evaluate.
const std::vector<double> kPoint4{0.5, -1.25, 2.0, 0.75};
const optimization::ObjectivePolicy kPolicy{optimization::Assurance::Numerical, 1e-8, 1e-8};

// Unwraps the objective. std::get throws std::bad_variant_access when the description was refused,
// so run_evaluate is not reached without a real objective.
optimization::Objective built(const optimization::ObjectiveDescription& description) {
  auto outcome = optimization::make_objective(description, kPolicy);
  return std::get<optimization::Objective>(std::move(outcome));
}

void BM_MakeMatrix_Input4x4(benchmark::State& state) {
  const numeric::MatrixInput input{4, 4, kQuadratic4};
  // Taken after kQuadratic4 has been copied into `input`, so that copy stays out of the reported
  // allocations.
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto matrix = numeric::make_matrix(input);
    // Nothing reads the matrix, so without this the optimizer could drop the work being timed.
    benchmark::DoNotOptimize(matrix);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_MakeMatrix_Input4x4);

void BM_MakeMatrix_DenseView4x4(benchmark::State& state) {
  // Row-major with a padded row stride of 5, so the copied extent includes the gaps.
  std::array<double, 20> memory{};
  // Four rows of stride 5 make 20 slots, with entry (r, c) at 5r + c. Entry (3, 3) is slot 18 and
  // holds 9.0, while slots 4, 9, 14 and 19 are the gaps.
  for (std::size_t i = 0; i < memory.size(); ++i) {
    memory[i] = static_cast<double>(i) * 0.5;
  }
  // The view points into `memory`, which therefore has to outlive the loop.
  const numeric::DenseView view{memory.data(), memory.size(), 4, 4, 5, 1,
                                numeric::DenseLayout::RowMajor};
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto matrix = numeric::make_matrix(view);
    benchmark::DoNotOptimize(matrix);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_MakeMatrix_DenseView4x4);

void BM_MakeObjective_Quadratic1x1(benchmark::State& state) {
  const optimization::ObjectiveDescription description{
      optimization::QuadraticObjective{numeric::MatrixInput{1, 1, {2.0}}, {-2.0}, 1.0}};
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto objective = optimization::make_objective(description, kPolicy);
    benchmark::DoNotOptimize(objective);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_MakeObjective_Quadratic1x1);

// The same loop as the 1x1 case with a larger description, so comparing the two shows how the cost
// of construction grows with the dimension.
void BM_MakeObjective_Quadratic4x4(benchmark::State& state) {
  const optimization::ObjectiveDescription description{optimization::QuadraticObjective{
      numeric::MatrixInput{4, 4, kQuadratic4}, {1.0, -1.0, 0.5, 0.0}, 0.25}};
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto objective = optimization::make_objective(description, kPolicy);
    benchmark::DoNotOptimize(objective);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_MakeObjective_Quadratic4x4);

// The common loop of the evaluate benchmarks. The objective arrives already built and the span
// only refers to kPoint4, so the tally covers evaluate and the destruction of its result, nothing
// earlier.
void run_evaluate(benchmark::State& state, const optimization::Objective& objective) {
  const std::span<const double> point(kPoint4);
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto value = optimization::evaluate(objective, point);
    benchmark::DoNotOptimize(value);
  }
  report_allocations(state, before);
}

void BM_Evaluate_Linear4(benchmark::State& state) {
  // The argument is built before run_evaluate starts its tally, and the temporary lives until the
  // call returns, so holding it by reference is enough.
  run_evaluate(state, built(optimization::LinearObjective{{1.0, -2.0, 0.5, 3.0}, 0.125}));
}
BENCHMARK(BM_Evaluate_Linear4);

void BM_Evaluate_Quadratic4x4(benchmark::State& state) {
  run_evaluate(state, built(optimization::QuadraticObjective{
                          numeric::MatrixInput{4, 4, kQuadratic4}, {1.0, -1.0, 0.5, 0.0}, 0.25}));
}
BENCHMARK(BM_Evaluate_Quadratic4x4);

// Uses the same matrix as the quadratic case, so the two timings differ by the form of the
// objective and not by its size or matrix entries.
void BM_Evaluate_Residual4x4(benchmark::State& state) {
  run_evaluate(state, built(optimization::ResidualObjective{
                          numeric::MatrixInput{4, 4, kQuadratic4}, {1.0, 2.0, 3.0, 4.0}}));
}
BENCHMARK(BM_Evaluate_Residual4x4);

// Stage 0 of the B08 model from its initial state with u = 0.6 and a box corner.
struct StepInputs {
  B08Model model = make_b08_model();
  std::vector<double> x{1182.074, 119560.0, 459.832, 45260.0};
  std::vector<double> u{0.6};
  // At stage 0 both half-widths of the B08 rectangle, 0.1 k + 0.1 and 0.3 k + 0.1, are 0.1, which
  // makes this its upper corner.
  std::vector<double> w{0.1, 0.1};
};

// Returns a new result on every call. Compare its allocs_per_call with BM_SystemStepInto_B08,
// which makes the same step into a buffer of the caller.
void BM_SystemStep_B08(benchmark::State& state) {
  const StepInputs inputs;
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto next = inputs.model.system.step(0, inputs.x, inputs.u, inputs.w);
    benchmark::DoNotOptimize(next);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_SystemStep_B08);

void BM_SystemStepInto_B08(benchmark::State& state) {
  const StepInputs inputs;
  // One slot per state coordinate, allocated before the tally and reused by every iteration, so
  // the buffer adds nothing to allocs_per_call.
  std::vector<double> out(4);
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto status = inputs.model.system.step_into(0, inputs.x, inputs.u, inputs.w, out);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
    // Exposing the pointer alone does not force the stores through it. The clobber makes the
    // compiler assume that `out` is read, so the writes of each step are kept.
    benchmark::ClobberMemory();
  }
  report_allocations(state, before);
}
BENCHMARK(BM_SystemStepInto_B08);

// The terminal stage set of one B08 plan: 256 points in R^4, scored with the residual.
void BM_WorstCase_Residual256(benchmark::State& state) {
  const B08Model model = make_b08_model();
  const RunOptions options = run_options();
  // Setup only, run once outside the timing. The limit 256 is 4^4, the size of the fourth stage.
  const FixedPlanOutcome outcome =
      propagate_fixed_plan(make_b08_request(model, {0.6, 0.6, -0.3, 0.0}), 256, options);
  const auto* tube = std::get_if<Tube>(&outcome);
  if (tube == nullptr) {
    state.SkipWithError("B08 propagation did not return a tube");
    return;
  }
  const sets::Set terminal = tube->stages.back();
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto worst = evaluate_worst_case(terminal, model.objective, 256, options);
    benchmark::DoNotOptimize(worst);
  }
  report_allocations(state, before);
  // Each iteration scores 256 points, so the item rate reads as points per second.
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_WorstCase_Residual256);

void BM_FixedPlan_B08OnePlan(benchmark::State& state) {
  const B08Model model = make_b08_model();
  const FixedPlanRequest request = make_b08_request(model, {0.6, 0.6, -0.3, 0.0});
  const RunOptions options = run_options();
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto outcome = propagate_fixed_plan(request, 256, options);
    // Alternative 0 is the tube. After SkipWithError the loop has to be left explicitly, hence the
    // break.
    if (outcome.index() != 0) {
      state.SkipWithError("B08 propagation did not return a tube");
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
  report_allocations(state, before);
  // 4 + 16 + 64 + 256 successors per propagation.
  state.SetItemsProcessed(state.iterations() * 340);
}
BENCHMARK(BM_FixedPlan_B08OnePlan);

// k stages of 4 disturbance points: 4 + 16 + ... + 4^k successors per run. A flat
// "time_per_successor" across k shows the cost linear in the successor count.
void BM_FixedPlan_ScalarChain(benchmark::State& state) {
  const auto stages = static_cast<std::uint64_t>(state.range(0));
  const FixedPlanRequest request = make_scalar_chain(stages);
  const RunOptions options = run_options();
  std::uint64_t terminal = 1;
  std::uint64_t successors = 0;
  // For 3 stages `terminal` runs through 4, 16, 64 and `successors` through 4, 20, 84. The final
  // `terminal` is also the limit passed to the propagation.
  for (std::uint64_t k = 0; k < stages; ++k) {
    terminal *= 4;
    successors += terminal;
  }
  const AllocationTally before = allocation_tally();
  for (auto _ : state) {
    auto outcome = propagate_fixed_plan(request, terminal, options);
    if (outcome.index() != 0) {
      state.SkipWithError("scalar chain propagation did not return a tube");
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
  // Taken before report_allocations, whose counter entries allocate as well and would otherwise be
  // counted here.
  const AllocationTally after = allocation_tally();
  report_allocations(state, before);
  const auto per_run = static_cast<double>(successors);
  state.counters["successors"] = per_run;
  // The rate flag gives successors times iterations per second and kInvert turns it over: 84
  // successors in a run of 8.4 us read as 0.1 us each.
  state.counters["time_per_successor"] = benchmark::Counter(
      per_run, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Divided by the successors here and by the iterations through the flag: 168 allocations in a
  // run of 84 successors read as 2.
  state.counters["allocs_per_successor"] = benchmark::Counter(
      static_cast<double>(after.allocations - before.allocations) / per_run,
      benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(successors));
}
// The last case, k = 10, makes 1398100 successors per run, 1048576 of them in its final stage.
BENCHMARK(BM_FixedPlan_ScalarChain)->DenseRange(1, 10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rym::bench
