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
  ASSERT_EQ(tenths.size(), 11u);
  EXPECT_EQ(tenths[10], 10.0 * 0.1);
  EXPECT_EQ(tenths[3], 3.0 * 0.1);
}

SystemDefinition scalar() {
  SystemDefinition definition;
  definition.dimensions = {1, 1, 1};
  definition.dynamics = DynamicsInput{numeric::MatrixInput{1, 1, {1.0}},
                                      numeric::MatrixInput{1, 1, {1.0}},
                                      numeric::MatrixInput{1, 1, {1.0}}, {0.0}};
  return definition;
}

TEST(UniformTimes, MakeSystemTakesTheGridAndRefusesABadStep) {
  const auto system = make_system(scalar(), uniform_times(4, 0.5));
  ASSERT_TRUE(std::holds_alternative<System>(system));
  EXPECT_EQ(std::get<System>(system).stage_count(), 4u);

  const Diagnostic kTimes{DiagnosticKind::Invalid, "model.times",
                          "State times must be finite and strictly increasing"};
  for (const double step : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), 1e308}) {
    SCOPED_TRACE(step);
    const auto refused = make_system(scalar(), uniform_times(2, step));
    ASSERT_TRUE(std::holds_alternative<Diagnostic>(refused));
    EXPECT_EQ(std::get<Diagnostic>(refused), kTimes);
  }
}

}  // namespace
}  // namespace rym::model
