#include <rym/robust/detail/counterpart.hpp>

#include <rym/numeric/detail/linear_program.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace rym::robust::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The one square [-1, 2] x [0, 1] centred at (1/2, 1/2), in the three forms.
CentredSet box_form() { return {2, BoxForm{{1.5, 0.5}}}; }
CentredSet polytope_form() {
  return {2, PolytopeForm{4, {1, 0, -1, 0, 0, 1, 0, -1}, {1.5, 1.5, 0.5, 0.5}}};
}
CentredSet points_form() {
  return {2, PointsForm{4, {-1.5, -0.5, 1.5, -0.5, 1.5, 0.5, -1.5, 0.5}}};
}

// max over the set of d . z for d = (c0 + x0, c1 - x0), minimised over x0 in [lo, hi],
// answered by the counterpart's program.
double min_support(const CentredSet& set, double c0, double c1, double lo, double hi) {
  ProgramBuilder builder;
  const std::uint32_t x = builder.add_column(lo, hi, 0.0);
  Counterparts counterparts(builder);
  std::vector<Expression> d(2);
  d[0].constant = c0;
  d[0].terms.emplace_back(x, 1.0);
  d[1].constant = c1;
  d[1].terms.emplace_back(x, -1.0);
  Expression s = counterparts.support_of(set, d);
  const std::uint32_t t = builder.add_column(-kInf, kInf, 1.0);
  s.terms.emplace_back(t, -1.0);
  builder.add_row(std::move(s), -kInf, 0.0);
  rym::detail::LinearProgram lp(builder.column_lower, builder.column_upper, builder.cost);
  for (const auto& row : builder.rows) (void)lp.add_row(row.index, row.value, row.lower, row.upper);
  EXPECT_EQ(lp.solve(), rym::detail::LinearProgram::Status::Optimal);
  return lp.primal()[t];
}

// Independent answer: the largest corner value is convex and piecewise linear in x0 with
// kinks where a coefficient changes sign (x0 = -c0, x0 = c1), so its minimum over [lo, hi]
// is at an end or a kink inside.
double enumerated(double c0, double c1, double lo, double hi) {
  const double corners[4][2] = {{-1.5, -0.5}, {1.5, -0.5}, {1.5, 0.5}, {-1.5, 0.5}};
  double best = kInf;
  for (const double candidate : {lo, hi, -c0, c1}) {
    const double x = std::clamp(candidate, lo, hi);
    double largest = -kInf;
    for (const auto& z : corners) largest = std::max(largest, (c0 + x) * z[0] + (c1 - x) * z[1]);
    best = std::min(best, largest);
  }
  return best;
}

// A wrong sign in a split, a dual row transposed or a point row dropped moves one form's
// optimum away from the others and from enumeration.
TEST(Counterparts, BoxPolytopeAndPointsOfOneSetGiveTheEnumeratedOptimum) {
  struct Case {
    const char* name;
    double c0, c1, lo, hi;
  };
  const Case cases[] = {
      {"interior minimiser", 1.0, 2.0, -3.0, 3.0},
      {"at the lower bound", 4.0, -1.0, -1.0, 1.0},
      {"constant direction", 0.5, -0.25, 0.0, 0.0},
      {"zero direction reachable", 1.0, -1.0, -2.0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double expected = enumerated(c.c0, c.c1, c.lo, c.hi);
    EXPECT_NEAR(min_support(box_form(), c.c0, c.c1, c.lo, c.hi), expected, 1e-9);
    EXPECT_NEAR(min_support(polytope_form(), c.c0, c.c1, c.lo, c.hi), expected, 1e-9);
    EXPECT_NEAR(min_support(points_form(), c.c0, c.c1, c.lo, c.hi), expected, 1e-9);
  }
}

// d and -d share one absolute-value column; a key without the sign folded in would add two.
TEST(Counterparts, OppositeBoxDirectionsShareTheirAbsoluteValue) {
  ProgramBuilder builder;
  const std::uint32_t x = builder.add_column(-1.0, 1.0, 0.0);
  Counterparts counterparts(builder);
  std::vector<Expression> d(1), negated(1);
  d[0].terms.emplace_back(x, 2.0);
  negated[0].terms.emplace_back(x, -2.0);
  const CentredSet set{1, BoxForm{{3.0}}};
  (void)counterparts.support_of(set, d);
  const std::size_t columns = builder.cost.size();
  (void)counterparts.support_of(set, negated);
  EXPECT_EQ(builder.cost.size(), columns);
  EXPECT_EQ(builder.rows.size(), 2U);
}

// The reach of a listed set against the exact one (the largest |d_i| / max_j d . z_j over
// d, i.e. 1 / the least distance from 0 to the hull's boundary along an axis), and the
// inequality it states checked on random directions; +inf where 0 sits on the boundary
// or the points span less than every axis.
TEST(Counterparts, PointsReachBoundsEveryCoordinateByTheSupport) {
  struct Case {
    const char* name;
    std::size_t dimension;
    std::vector<double> points;
    double exact;
  };
  const Case cases[] = {
      {"segment with an interior point", 1, {-0.1, 0.05, 0.1}, 10.0},
      {"lopsided segment", 1, {-0.25, 4.0}, 4.0},
      {"square corners", 2, {-1.5, -0.5, 1.5, -0.5, 1.5, 0.5, -1.5, 0.5}, 2.0},
      {"diamond", 2, {1, 0, -1, 0, 0, 2, 0, -2}, 1.0},
      {"triangle with 0 on an edge", 2, {-1, 0, 1, 0, 0, 1}, kInf},
      {"points on a line", 2, {-1, -1, 1, 1}, kInf},
  };
  std::mt19937 random(3);
  std::normal_distribution<double> normal;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PointsForm points{c.points.size() / c.dimension, c.points};
    const double reach = points_reach(points, c.dimension);
    if (std::isinf(c.exact)) {
      EXPECT_EQ(reach, kInf);
      continue;
    }
    EXPECT_GE(reach, c.exact);
    EXPECT_LE(reach, c.exact * (1.0 + 1e-9));
    for (int trial = 0; trial < 100; ++trial) {
      std::vector<double> d(c.dimension);
      for (double& value : d) value = normal(random);
      double support = -kInf;
      for (std::size_t j = 0; j < points.count; ++j) {
        double value = 0.0;
        for (std::size_t i = 0; i < c.dimension; ++i) value += d[i] * c.points[j * c.dimension + i];
        support = std::max(support, value);
      }
      for (const double entry : d) EXPECT_LE(std::fabs(entry), reach * support * (1.0 + 1e-12));
    }
  }
}

}  // namespace
}  // namespace rym::robust::detail
