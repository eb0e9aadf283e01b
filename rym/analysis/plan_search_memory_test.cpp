// The plan search's use of the heap, followed by replacing the program's operator new:
// memory that does not grow with the plan count, and a thread that cannot be started.

#include <rym/analysis/plan_search.hpp>

#include <rym/analysis/detail/plan_workers.hpp>

#include <rym/analysis/run_control.hpp>
#include <rym/model/system.hpp>
#include <rym/numeric/dense.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <testing/allocation_probe.hpp>
#include <testing/b08_model.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <variant>
#include <vector>

namespace {

using namespace rym;
using test_model::b08_value;
using numeric::MatrixInput;

sets::Set point(double x) {
  return b08_value(sets::make_singleton(
      {"point", 1, {}}, b08_value(numeric::make_vector(std::vector<double>{x}))));
}

// x' = x + u over one stage of `n` candidates from 0: n plans of one point, every plan
// feasible and, with the zero objective, every score 0.
PlanSearch flat_grid(std::size_t n) {
  model::SystemDefinition definition;
  definition.dimensions = {1, 1, 1};
  definition.dynamics = model::DynamicsInput{MatrixInput{1, 1, {1.0}}, MatrixInput{1, 1, {1.0}},
                                             MatrixInput{1, 1, {0.0}}, {0.0}};
  std::vector<std::vector<double>> list;
  for (std::size_t i = 0; i < n; ++i) {
    list.push_back({static_cast<double>(i)});
  }
  const sets::Set all = b08_value(sets::make_universal({"all", 1, {}}));
  return PlanSearch{b08_value(model::make_system(definition, std::vector<double>{0.0, 1.0})),
                    point(0.0),
                    {list},
                    {point(0.0)},
                    {all, all},
                    "flat",
                    b08_value(optimization::make_objective(
                        optimization::LinearObjective{{0.0}, 0.0}, optimization::ObjectivePolicy{})),
                    1,
                    1};
}

// The most bytes live at once during the search, above those live before it.
std::int64_t peak_of(const PlanSearch& search, unsigned threads, std::uint64_t expected_ties) {
  const std::int64_t before = test_allocation::reset_peak();
  const PlanSearchOutcome outcome = search_plans(search, RunOptions{}, {threads});
  const std::int64_t peak = test_allocation::peak_bytes.load() - before;
  const auto* result = std::get_if<PlanSearchResult>(&outcome);
  EXPECT_NE(result, nullptr);
  if (result != nullptr) {
    EXPECT_EQ(result->ties, expected_ties);
    EXPECT_EQ(result->feasible_plans, expected_ties);
    EXPECT_EQ(result->best_plan, std::optional<std::uint64_t>(0));
  }
  return peak;
}

// Every one of 100 000 plans ties (so the ties are counted in a second pass). Kept scores,
// per-block summaries or anything else per plan would take a megabyte more than the
// 10 000-plan grid needs; the bound leaves room for a few kilobytes of noise only.
TEST(PlanSearchMemory, AFlatObjectiveKeepsThePeakFlat) {
  test_allocation::mark_main();
  const PlanSearch small = flat_grid(10'000);
  const PlanSearch large = flat_grid(100'000);
  const std::int64_t small_peak = peak_of(small, 2, 10'000);
  const std::int64_t large_peak = peak_of(large, 2, 100'000);
  EXPECT_LE(large_peak, small_peak + 16 * 1024) << "10 000 plans: " << small_peak
                                                 << " bytes, 100 000 plans: " << large_peak;
}

// Every allocation the constructor of the workers makes on the calling thread fails in
// turn, the thread starts among them: the exception leaves only after the threads that had
// started were halted and joined, so they scored a few plans, not the 100 000 between them
// (the bound, a quarter of the full run's worker allocations, leaves room for a calling
// thread held up by other load while its first workers run).
TEST(PlanSearchMemory, AThreadThatCannotStartHaltsTheStartedOnes) {
  test_allocation::mark_main();
  const PlanSearch search = flat_grid(100'000);
  const detail::PreparedSearch prepared =
      std::get<detail::PreparedSearch>(detail::prepare_search(search));
  const RunOptions options;
  // A full run: the allocations on the calling thread, and those of the workers per plan.
  std::uint64_t constructor_allocations = 0;
  std::uint64_t worker_allocations = 0;
  {
    const std::uint64_t main_before = test_allocation::main_allocations.load();
    const std::uint64_t workers_before = test_allocation::worker_allocations.load();
    detail::PlanWorkers workers(prepared, options, 4, 0, 1);
    constructor_allocations = test_allocation::main_allocations.load() - main_before;
    const detail::PlanSummary summary = workers.finish();
    EXPECT_EQ(summary.feasible, prepared.plan_count - 1);
    worker_allocations = test_allocation::worker_allocations.load() - workers_before;
  }
  ASSERT_GT(constructor_allocations, 4u);
  for (std::uint64_t n = 1; n <= constructor_allocations; ++n) {
    SCOPED_TRACE(n);
    const std::uint64_t workers_before = test_allocation::worker_allocations.load();
    test_allocation::fail_main_in.store(static_cast<std::int64_t>(n));
    EXPECT_THROW(detail::PlanWorkers(prepared, options, 4, 0, 1), std::bad_alloc);
    test_allocation::disarm();
    EXPECT_LT(test_allocation::worker_allocations.load() - workers_before,
              worker_allocations / 4);
  }
}

}  // namespace
