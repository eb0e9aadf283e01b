/*
 * Checks the grid builder first on its own, by exact comparison of doubles, and then through
 * make_system, which takes a well-formed grid and answers a bad step with a Diagnostic naming the
 * first offending entry.
 */
#include <rym/model/time_grid.hpp>

#include <rym/model/system.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>
#include <vector>

namespace rym::model {
namespace {

TEST(UniformTimes, HoldsOneMoreTimeThanStagesEachAProductNotARunningSum) {
  EXPECT_EQ(uniform_times(0), (std::vector<double>{0.0}));
  EXPECT_EQ(uniform_times(3), (std::vector<double>{0.0, 1.0, 2.0, 3.0}));
  // Summing 0.1 ten times gives 0.9999999999999999; the product gives 1.
  const std::vector<double> tenths = uniform_times(10, 0.1);
  // Asserted, not expected, because the lines below index up to entry 10.
  ASSERT_EQ(tenths.size(), 11u);
  EXPECT_EQ(tenths[10], 10.0 * 0.1);
  EXPECT_EQ(tenths[3], 3.0 * 0.1);
}

// A definition with 1 by 1 matrices, so that in the test below only the times can cause a refusal.
SystemDefinition scalar() {
  SystemDefinition definition;
  definition.dimensions = {1, 1, 1};
  definition.dynamics = DynamicsInput{numeric::MatrixInput{1, 1, {1.0}},
                                      numeric::MatrixInput{1, 1, {1.0}},
                                      numeric::MatrixInput{1, 1, {1.0}}, {0.0}};
  return definition;
}

TEST(UniformTimes, MakeSystemTakesTheGridAndRefusesABadStep) {
  // The grid is 0, 0.5, 1, 1.5, 2: five times, hence four stages.
  const auto system = make_system(scalar(), uniform_times(4, 0.5));
  ASSERT_TRUE(std::holds_alternative<System>(system));
  EXPECT_EQ(std::get<System>(system).stage_count(), 4u);

  const Diagnostic kTimes{DiagnosticKind::Invalid, "model.times",
                          "State times must be finite and strictly increasing"};
  // The grid starts at 0 and steps by k * step: 0 * inf is NaN at entry 0, 2 * 1e308 is inf.
  const std::pair<double, const char*> steps[] = {
      {0.0, "entry 1 is not above entry 0"},
      {-1.0, "entry 1 is not above entry 0"},
      {std::numeric_limits<double>::quiet_NaN(), "entry 0 is NaN"},
      {std::numeric_limits<double>::infinity(), "entry 0 is NaN"},
      {1e308, "entry 2 is inf"}};
  // Two stages are the fewest that reach entry 2, where 1e308 overflows; with one stage that grid
  // would be the finite, increasing {0, 1e308}.
  for (const auto& [step, where] : steps) {
    SCOPED_TRACE(step);
    const auto refused = make_system(scalar(), uniform_times(2, step));
    ASSERT_TRUE(std::holds_alternative<Diagnostic>(refused));
    Diagnostic expected = kTimes;
    expected.detail = where;
    EXPECT_EQ(std::get<Diagnostic>(refused), expected);
  }
}

}  // namespace
}  // namespace rym::model
