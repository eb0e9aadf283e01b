#include <rym/sets/describe.hpp>

#include <rym/sets/construct.hpp>

#include <testing/values.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rym::sets {
namespace {

using rym::test_values::matrix;
using rym::test_values::value_of;

numeric::Vector vector(std::vector<double> values) {
  return value_of(numeric::make_vector(values));
}

// Rows with one unit coefficient read as bounds on a coordinate, with the lower side's
// sign turned back (-x <= 0.9 is x >= -0.9); every other row keeps its number.
TEST(DescribeRow, NamesEachComparisonInTheSafeSetTestsOrder) {
  const Set box = value_of(make_box({"box", 2, {"position", "velocity"}}, {-1.5, -0.9}, {3, 0.1}));
  const Set unlabelled = value_of(make_box({"box", 2, {}}, {-1, -2}, {1, 2}));
  // Rows: 0.5 p - v <= 2; 2 v <= 1 (one coefficient, not a unit); 0 <= 1; -p <= -0 (p >= 0);
  // equality p + v = 1.
  const Set general = value_of(make_h_polyhedron(
      {"general", 2, {"p", "v"}},
      HPolyhedron{matrix(4, 2, {0.5, -1, 0, 2, 0, 0, -1, 0}), vector({2, 1, 1, -0.0}),
                  matrix(1, 2, {1, 1}), vector({1})}));
  const Set point = value_of(make_singleton({"target", 2, {"p", "v"}}, {0.5, -0.25}));
  const Set empty = value_of(make_empty({"none", 2, {}}));
  const Set everything = value_of(make_universal({"all", 2, {}}));
  const Set vertices = value_of(make_box_vertices({"corners", 2, {}}, {0, 0}, {1, 1}));
  struct Case {
    const Set* set;
    std::uint64_t comparison;
    const char* text;
  };
  const Case cases[] = {
      {&box, 0, "position <= 3"},
      {&box, 1, "position >= -1.5"},
      {&box, 2, "velocity <= 0.1"},
      {&box, 3, "velocity >= -0.9"},
      {&box, 4, "comparison 4 of 4"},
      {&unlabelled, 3, "x[1] >= -2"},
      {&general, 0, "row 0: 0.5 p - v <= 2"},
      {&general, 1, "row 1: 2 v <= 1"},
      {&general, 2, "row 2: 0 <= 1"},
      {&general, 3, "p >= 0"},
      {&general, 4, "equality row 0: p + v = 1 (largest value)"},
      {&general, 5, "equality row 0: p + v = 1 (smallest value)"},
      {&general, 6, "comparison 6 of 6"},
      {&point, 0, "p = 0.5 (largest value)"},
      {&point, 3, "v = -0.25 (smallest value)"},
      {&empty, 0, "the empty set"},
      {&everything, 0, "comparison 0 of 0"},
      {&vertices, 1, "comparison 1 of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe_row(*c.set, c.comparison), c.text);
  }
  EXPECT_EQ(comparison_count(general), 6U);
  EXPECT_EQ(comparison_count(point), 4U);
  EXPECT_EQ(comparison_count(everything), 0U);
}

// A negative first coefficient leads with a bare minus; bounds are written exactly, so
// two rows that differ in the last bit read differently.
TEST(DescribeRow, SignsAndExactBounds) {
  const Set set = value_of(make_h_polyhedron(
      {"s", 3, {"a", "b", "c"}},
      matrix(2, 3, {-1, 0.25, -3, 0, -1, 1}), vector({0.1 + 0.2, 0.3})));
  EXPECT_EQ(describe_row(set, 0), "row 0: -a + 0.25 b - 3 c <= 0.30000000000000004");
  EXPECT_EQ(describe_row(set, 1), "row 1: -b + c <= 0.3");
}

// The largest excess wins, not the first row exceeded; an equality's smallest side counts
// bound minus value; sets the test makes no comparison on give none.
TEST(DescribeRow, MostExceededComparison) {
  const Set box = value_of(make_box({"box", 2, {}}, {-1, -1}, {1, 1}));
  const Set target = value_of(make_singleton({"target", 2, {}}, {0, 1}));
  struct Case {
    const Set* set;
    std::vector<double> point;
    std::optional<std::uint64_t> comparison;
  };
  const Set everything = value_of(make_universal({"all", 2, {}}));
  const Set empty = value_of(make_empty({"none", 2, {}}));
  const Case cases[] = {
      {&box, {1.5, -3}, 3},           // x[1] >= -1 is out by 2, x[0] <= 1 by 0.5
      {&box, {1.5, 1.5}, 0},          // a tie goes to the first in the test's order
      {&box, {0, 0}, 0},              // inside: still the row closest to its bound
      {&target, {0, 0.5}, 3},         // v = 1 from below: its smallest-value side
      {&everything, {5, 5}, std::nullopt},
      {&empty, {0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(most_exceeded(*c.set, c.point), c.comparison);
  }
}

}  // namespace
}  // namespace rym::sets
