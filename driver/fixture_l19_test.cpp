#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace rym::driver {
namespace {

// The tie between vertices 0 and 2 must keep [0.0]; a second call must see nothing left
// over from the first.
TEST(FixtureL19, ReturnsTheLiteralResultOnEveryCall) {
  const char* expected =
      R"({"evaluated_vertices":3,"maximizer":[0.0],"observed_objective_values":[1.0,0.0,1.0],)"
      R"("sampled_points":[0.0,1.0,2.0],"stationary_midpoint_value":0.0,)"
      R"("status":"numerical_value","worst_value":1.0})";
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const nlohmann::json result = fixture_l19();
    EXPECT_EQ(result.dump(), expected);
    EXPECT_TRUE(result.at("evaluated_vertices").is_number_unsigned());
  }
}

}  // namespace
}  // namespace rym::driver
