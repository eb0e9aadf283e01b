#include <rym/analysis/optimize.hpp>

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/worst_case.hpp>
#include <rym/sets/construct.hpp>
#include <testing/b08_model.hpp>

#include <gtest/gtest.h>

#include <variant>

namespace {

using namespace rym;

PlanOptimization b08_problem() {
  PlanSearch search = test_model::b08_search();
  sets::Set box = test_model::b08_value(sets::make_box(sets::SetHeader{"b08-u", 1, {}}, {-0.6}, {0.6}));
  return PlanOptimization{search.system, search.initial, box, search.disturbances,
                          search.safe_sets, search.objective, "b08-opt", {1e-9, 1e-9}, 1000};
}

TEST(OptimizePlan, B08ContinuousOptimumIsNoWorseThanTheGridBest) {
  const OptimizeOutcome outcome = optimize_plan(b08_problem(), test_model::b08_options());
  ASSERT_TRUE(std::holds_alternative<OptimizedPlan>(outcome)) << outcome.index();
  const auto& plan = std::get<OptimizedPlan>(outcome);
  EXPECT_LE(plan.worst_value, 67.15060110140273);
  EXPECT_TRUE(plan.converged);
  std::printf("worst %.17g lower %.17g iterations %llu u %g %g %g %g\n", plan.worst_value, plan.lower_bound,
              (unsigned long long)plan.iterations, plan.controls[0][0], plan.controls[1][0], plan.controls[2][0], plan.controls[3][0]);
}

}  // namespace
