#include <rym/sets/hull.hpp>

#include <rym/sets/detail/hull.hpp>

#include <testing/hull_support.hpp>

#include <gtest/gtest.h>

#include <coin/ClpSimplex.hpp>
#include <coin/CoinFinite.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rym::sets {
namespace {

using detail::HullIndices;
using detail::HullSettings;

// The contract checked without Qhull: every kept index is an input index (so the point is
// the input's, bit for bit), indices increase, and over many random directions d the
// largest d.x over the kept points reaches the largest over all points up to delta |d|.
void expect_support_contract(const std::vector<double>& values, std::size_t count,
                             std::size_t dimension, const HullIndices& result, std::uint32_t seed) {
  ASSERT_EQ(result.kept.empty(), count == 0);
  for (std::size_t k = 0; k < result.kept.size(); ++k) {
    ASSERT_LT(result.kept[k], count);
    if (k > 0) {
      ASSERT_LT(result.kept[k - 1], result.kept[k]);
    }
  }
  if (count == 0 || dimension == 0) {
    return;
  }
  double largest = 0.0;
  for (const double v : values) {
    largest = std::max(largest, std::fabs(v));
  }
  ASSERT_LE(result.delta, 1e-12 * std::max(1.0, largest));
  std::mt19937 random(seed);
  std::normal_distribution<double> normal;
  std::vector<double> d(dimension);
  for (int trial = 0; trial < 200; ++trial) {
    for (double& c : d) {
      c = normal(random);
    }
    ASSERT_TRUE(test_hull::kept_support_reaches(values, count, dimension, result.kept, d,
                                                result.delta, largest))
        << "direction " << trial;
  }
}

// The reducer on the first `count` rows of `values`.
HullIndices reduce_rows(const std::vector<double>& values, std::size_t count,
                        std::size_t dimension, const detail::HullSettings& settings = {}) {
  return detail::hull_point_indices(std::span<const double>(values).first(count * dimension),
                                    dimension, RunOptions{}, settings);
}

std::vector<double> flatten(const std::vector<std::vector<double>>& rows) {
  std::vector<double> out;
  for (const auto& row : rows) {
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

struct Case {
  const char* name;
  std::size_t dimension;
  std::vector<std::vector<double>> points;
  std::vector<std::size_t> kept;
  std::size_t affine_dimension;
};

// Known hulls, degenerate ones included: repeated rows keep their first occurrence,
// lower-dimensional sets are reduced in their affine hull.
TEST(HullPointIndices, KnownHullsKeepTheirVerticesInStoredOrder) {
  const double third = 1.0 / 3.0;
  const std::vector<Case> cases = {
      {"one point", 2, {{1.0, 2.0}}, {0}, 0},
      {"one repeated point", 3, {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, {0}, 0},
      {"signed zeros are one point", 2, {{0.0, -0.0}, {-0.0, 0.0}}, {0}, 0},
      // A set is measured against its own extent: four distinct points a few units of
      // round-off apart are a tetrahedron, not one point with noise (the cut-off is at most
      // 1e-9 of the extent), so every one is kept; the frame still sees them as one point.
      {"points within round-off of one point are kept as a set of their own size",
       3,
       {{1, 1, 1}, {1 + 2 * DBL_EPSILON, 1, 1}, {1, 1 - DBL_EPSILON, 1}, {1, 1, 1 + DBL_EPSILON}},
       {0, 1, 2, 3},
       0},
      {"interval", 1, {{0.5}, {-2.0}, {0.0}, {3.0}, {-2.0}}, {1, 3}, 1},
      {"square with centre and repeats",
       2,
       {{0.5, 0.5}, {0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0}, {0, 0}},
       {1, 2, 4, 5},
       2},
      {"collinear in 3-D",
       3,
       {{0.5, 1.0, 1.5}, {0, 0, 0}, {third, 2 * third, 1.0}, {1, 2, 3}},
       {1, 3},
       1},
      {"square on a tilted plane in 3-D",
       3,
       {{0, 0, 0}, {1, 0, 0.1}, {0.5, 0.5, 0.15}, {0, 1, 0.2}, {1, 1, 0.3}},
       {0, 1, 3, 4},
       2},
      {"fewer than n + 2 points", 3, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 2, 3}, 3},
      {"cube with face centres",
       3,
       {{0.5, 0.5, 0},
        {0, 0, 0},
        {0, 0, 1},
        {0, 1, 0},
        {0, 1, 1},
        {0.5, 0.5, 1},
        {1, 0, 0},
        {1, 0, 1},
        {1, 1, 0},
        {1, 1, 1},
        {0.5, 0, 0.5}},
       {1, 2, 3, 4, 6, 7, 8, 9},
       3},
      {"huge square",
       2,
       {{1e300, 1e300}, {-1e300, 1e300}, {0, 0}, {1e300, -1e300}, {-1e300, -1e300}},
       {0, 1, 3, 4},
       2},
      {"tiny square",
       2,
       {{1e-300, 1e-300}, {-1e-300, 1e-300}, {0, 0}, {1e-300, -1e-300}, {-1e-300, -1e-300}},
       {0, 1, 3, 4},
       2},
      {"4-D cross polytope with centre",
       4,
       {{0, 0, 0, 0},
        {1, 0, 0, 0},
        {-1, 0, 0, 0},
        {0, 1, 0, 0},
        {0, -1, 0, 0},
        {0, 0, 1, 0},
        {0, 0, -1, 0},
        {0, 0, 0, 1},
        {0, 0, 0, -1}},
       {1, 2, 3, 4, 5, 6, 7, 8},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> values = flatten(c.points);
    const HullIndices result = reduce_rows(values, c.points.size(), c.dimension);
    EXPECT_EQ(result.kept, c.kept);
    EXPECT_EQ(result.affine_dimension, c.affine_dimension);
    expect_support_contract(values, c.points.size(), c.dimension, result, 7);
  }
}

TEST(HullPointIndices, EmptyAndZeroDimensionalSets) {
  EXPECT_TRUE(reduce_rows({}, 0, 3).kept.empty());
  EXPECT_TRUE(reduce_rows({}, 4, 0).kept.empty());
}

// A flat set handed to Qhull in its own coordinates makes Qhull report a singular
// simplex; the answer must then be the whole set, not an error and not a partial set.
TEST(HullPointIndices, QhullErrorKeepsTheWholeSet) {
  const std::vector<double> flat = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0.5, 0.5, 0};
  // Not split either: the constant last coordinate would make it a product. Not joggled,
  // which would give the flat set volume.
  const HullIndices result = reduce_rows(
      flat, 5, 3,
      {.project_to_affine_hull = false, .split_products = false, .joggle_options = "qhull Qbogus"});
  EXPECT_EQ(result.status, HullStatus::QhullError);
  EXPECT_EQ(result.kept, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(result.delta, 0.0);
  // The same set through the affine hull is reduced.
  EXPECT_EQ(reduce_rows(flat, 5, 3).kept, (std::vector<std::size_t>{0, 1, 2, 3}));
}

// A thin set of mixed magnitudes (found by the fuzz target): Qhull's own figures put δ at
// about two thirds of how far point 11 lies outside the hull of Qhull's vertices in the
// direction below; the verification must not certify it so.
TEST(HullPointIndices, ThinSetOfMixedMagnitudesKeepsTheSupportFunction) {
  const double a = -6.25;
  const double h = -4.6537358003282691e+129;
  const std::vector<std::vector<double>> points = {
      {a, a, a, -0.25}, {a, a, a, a}, {-1.0025205401592793e+120, a, a, a}, {a, a, a, a},
      {a, a, a, a}, {-1.0025205409043291e+120, -9.9002067936211335e+119, a, a},
      {a, a, -1.0025205409014188e+120, a}, {a, a, a, a}, {a, a, a, a},
      {-2.75, -1.7250609624190699e+128, -4.6537093580895175e+129, h},
      {h, -4.6537358003181822e+129, h, h}, {h, h, h, h},
      {h, -4.6537542891563845e+129, -1.0025205409043291e+120, 2.7426572131939278e-319},
      {a, a, a, -0.25}, {a, a, a, -0.25}, {a, a, a, -0.25}, {a, a, a, -0.25},
      {a, a, a, -0.25}, {a, a, a, -0.25}, {a, a, a, -0.25}};
  const std::vector<double> values = flatten(points);
  const HullIndices result = reduce_rows(values, points.size(), 4);
  const std::vector<double> direction = {-16, -16, -16, -16};
  EXPECT_TRUE(test_hull::kept_support_reaches(values, points.size(), 4, result.kept, direction,
                                              result.delta, -h));
  EXPECT_EQ(result.status, HullStatus::Reduced);
  expect_support_contract(values, points.size(), 4, result, 17);
}

// An error of one attempt (here forced by an option Qhull refuses) is followed by the next:
// default merging, then a joggled input, whose answer is verified like any other (a
// joggled edge midpoint may come back as a vertex); an error of all three keeps the whole
// set. The plane is handed to Qhull for this, not to the exact chain.
TEST(HullPointIndices, EachFailedAttemptIsFollowedByTheNext) {
  const std::vector<double> square = {0.5, 0.5, 0, 0, 1, 0, 1, 1, 0, 1, 0.5, 0};
  const char* bogus = "qhull Qbogus";
  const std::vector<std::size_t> corners = {1, 2, 3, 4};
  const HullIndices merged =
      reduce_rows(square, 6, 2, {.exact_plane = false, .first_options = bogus});
  EXPECT_EQ(merged.status, HullStatus::Reduced);
  EXPECT_EQ(merged.kept, corners);
  const HullIndices joggled = reduce_rows(
      square, 6, 2, {.exact_plane = false, .first_options = bogus, .merging_options = bogus});
  EXPECT_EQ(joggled.status, HullStatus::Reduced);
  EXPECT_TRUE(std::includes(joggled.kept.begin(), joggled.kept.end(), corners.begin(),
                            corners.end()));
  EXPECT_FALSE(std::binary_search(joggled.kept.begin(), joggled.kept.end(), std::size_t{0}));
  expect_support_contract(square, 6, 2, joggled, 3);
  const HullIndices none = reduce_rows(square, 6, 2,
                                       {.exact_plane = false,
                                        .first_options = bogus,
                                        .merging_options = bogus,
                                        .joggle_options = bogus});
  EXPECT_EQ(none.status, HullStatus::QhullError);
  EXPECT_EQ(none.kept, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

TEST(HullPointIndices, NonfiniteCoordinateKeepsTheWholeSet) {
  for (const double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const std::vector<double> values = {0, 0, 1, 0, 0.5, 0.1, 0, bad};
    const HullIndices result = reduce_rows(values, 4, 2);
    EXPECT_EQ(result.status, HullStatus::Nonfinite);
    EXPECT_EQ(result.kept, (std::vector<std::size_t>{0, 1, 2, 3}));
  }
}

// The exact chain of the plane: points a rounded orientation would misjudge (one unit in
// the last place off an edge, on an edge of non-representable slope's multiples), exact
// collinearity, and magnitudes where the exact path gives way to the general one.
TEST(HullPointIndices, PlaneIsReducedExactly) {
  const double ulp = std::ldexp(1.0, -52);
  const double tiny = std::ldexp(1.0, -1000);
  struct PlaneCase {
    const char* name;
    std::vector<std::vector<double>> points;
    std::vector<std::size_t> kept;
    HullStatus status;
  };
  const std::vector<PlaneCase> cases = {
      {"on the hypotenuse", {{0, 0}, {2, 0}, {1, 1}, {0, 2}}, {0, 1, 3}, HullStatus::Exact},
      {"one ulp outside the hypotenuse",
       {{0, 0}, {2, 0}, {1, 1 + 2 * ulp}, {0, 2}},
       {0, 1, 2, 3},
       HullStatus::Exact},
      {"one ulp inside the hypotenuse",
       {{0, 0}, {2, 0}, {1, 1 - ulp}, {0, 2}},
       {0, 1, 3},
       HullStatus::Exact},
      // 0.1 * k is not exactly on the line y = 3x through 0.1 and 0.3 in binary; the
      // exact predicate decides each point as it is stored.
      {"stored multiples of a decimal step",
       {{0.1, 0.3}, {0.2, 0.6}, {0.30000000000000004, 0.9}, {0.4, 1.2}, {0.0, 1.2}},
       {0, 2, 3, 4},
       HullStatus::Exact},
      {"collinear with repeats",
       {{1, 1}, {3, 3}, {2, 2}, {3, 3}, {0, 0}},
       {1, 4},
       HullStatus::Exact},
      {"vertical segment", {{0, 1}, {0, 3}, {0, 2}}, {0, 1}, HullStatus::Exact},
      {"magnitudes below the exact range take the general path",
       {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}, {0, tiny}},
       {0, 1, 2, 3},
       HullStatus::Reduced},
      // Scaled to the unit range the first coordinate underflows to zero, which would put
      // the chain's walk out of order; the general path keeps both ends of the long side.
      {"a coordinate that underflows when scaled takes the general path",
       {{-std::numeric_limits<double>::denorm_min(), 0}, {0, 0}, {0, -1}, {0, -1e16}},
       {0, 3},
       HullStatus::Reduced},
  };
  for (const PlaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> values = flatten(c.points);
    const HullIndices result = reduce_rows(values, c.points.size(), 2);
    EXPECT_EQ(result.kept, c.kept);
    EXPECT_EQ(result.status, c.status);
    expect_support_contract(values, c.points.size(), 2, result, 11);
  }
}

// Random sets of the plane (integer grids, with many exactly collinear points, and
// random reals): the exact chain keeps what Qhull keeps, with delta 0. The same points on
// a tilted plane of 3-D keep the contract.
TEST(HullPointIndices, PlaneChainAgreesWithQhull) {
  std::mt19937 random(777);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const bool grid = trial % 2 == 0;
    const std::size_t count = 3 + random() % 80;
    std::vector<double> values(count * 2);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (double& v : values) {
      v = grid ? static_cast<double>(static_cast<int>(random() % 7) - 3) : uniform(random);
    }
    const HullIndices exact = reduce_rows(values, count, 2);
    const HullIndices qhull = reduce_rows(values, count, 2, {.exact_plane = false});
    EXPECT_EQ(exact.delta, 0.0);
    expect_support_contract(values, count, 2, exact, static_cast<std::uint32_t>(trial));
    if (qhull.status == HullStatus::Reduced) {
      EXPECT_EQ(exact.kept, qhull.kept);
    }
    // The same points on a tilted plane of 3-D.
    std::vector<double> lifted;
    for (std::size_t i = 0; i < count; ++i) {
      const double x = values[2 * i];
      const double y = values[2 * i + 1];
      lifted.insert(lifted.end(), {x + y, x - y, 0.5 * x + 0.25 * y});
    }
    const HullIndices projected = reduce_rows(lifted, count, 3);
    expect_support_contract(lifted, count, 3, projected, static_cast<std::uint32_t>(trial));
  }
}

// Cartesian products are reduced factor by factor; the answer is the one of the general
// path. A product with one combination missing is not split.
TEST(HullPointIndices, ProductsAreReducedFactorByFactor) {
  const auto product = [](const std::vector<std::vector<double>>& left,
                          const std::vector<std::vector<double>>& right, bool interleave) {
    std::vector<std::vector<double>> out;
    for (const auto& a : left) {
      for (const auto& b : right) {
        std::vector<double> row;
        if (interleave && a.size() == 2 && b.size() == 2) {
          row = {a[0], b[0], a[1], b[1]};
        } else {
          row = a;
          row.insert(row.end(), b.begin(), b.end());
        }
        out.push_back(row);
      }
    }
    return out;
  };
  const std::vector<std::vector<double>> square_with_centre = {
      {0.5, 0.5}, {0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0}};
  const std::vector<std::vector<double>> triangle = {{0, 0}, {3, 0}, {1, 1}, {0, 3}};
  const std::vector<std::vector<double>> interval = {{0.25}, {-1}, {2}};
  struct ProductCase {
    const char* name;
    std::size_t dimension;
    std::vector<std::vector<double>> points;
    std::size_t kept;
    std::size_t affine_dimension;
  };
  // Coordinates of many distinct values: grouping the cube's three coordinates leaves the
  // id table and goes through the sorting path.
  std::vector<std::vector<double>> cube_with_inner;
  for (int corner = 0; corner < 8; ++corner) {
    cube_with_inner.push_back({double(corner & 1), double((corner >> 1) & 1), double(corner >> 2)});
  }
  for (int i = 0; i < 16; ++i) {
    cube_with_inner.push_back({0.1 + 0.05 * i, 0.85 - 0.045 * i, 0.2 + 0.037 * i});
  }
  auto missing = product(square_with_centre, triangle, true);
  missing.erase(missing.begin() + 7);
  auto repeated = product(triangle, interval, false);
  repeated.push_back(repeated[4]);
  repeated.insert(repeated.begin(), repeated[9]);
  const std::vector<ProductCase> cases = {
      {"square by triangle, coordinates interleaved", 4,
       product(square_with_centre, triangle, true), 4 * 3, 4},
      {"triangle by interval with repeats", 3, repeated, 3 * 2, 3},
      {"constant coordinate", 3, product(triangle, {{5.0}}, false), 3, 2},
      {"one combination missing", 4, missing, 0, 4},
      {"cube with inner points by a segment", 4, product(cube_with_inner, {{-1.0}, {2.0}}, false),
       8 * 2, 4},
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> values = flatten(c.points);
    const HullIndices split = reduce_rows(values, c.points.size(), c.dimension);
    const HullIndices whole =
        reduce_rows(values, c.points.size(), c.dimension, {.split_products = false});
    EXPECT_EQ(split.kept, whole.kept);
    if (c.kept > 0) {
      EXPECT_EQ(split.kept.size(), c.kept);
    }
    EXPECT_EQ(split.affine_dimension, c.affine_dimension);
    expect_support_contract(values, c.points.size(), c.dimension, split, 5);
  }
}

// Random sets in dimensions 1 to 6, degenerate ones favoured: repeated points, points on
// a lower-dimensional affine subspace, mixed magnitudes.
TEST(HullPointIndices, RandomSetsKeepTheSupportFunction) {
  std::mt19937 random(12345);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = 1 + random() % 6;
    const std::size_t rank = random() % (n + 1);
    const std::size_t count = 1 + random() % 60;
    const double scale = std::ldexp(1.0, static_cast<int>(random() % 200) - 100);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> basis(rank * n);
    for (double& b : basis) {
      b = uniform(random);
    }
    std::vector<double> offset(n);
    for (double& o : offset) {
      o = uniform(random) * scale;
    }
    std::vector<double> values(count * n);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0 && random() % 5 == 0) {
        const std::size_t source = random() % i;
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(source * n), n,
                    values.begin() + static_cast<std::ptrdiff_t>(i * n));
        continue;
      }
      for (std::size_t j = 0; j < n; ++j) {
        values[i * n + j] = offset[j];
      }
      for (std::size_t r = 0; r < rank; ++r) {
        const double t = uniform(random) * scale;
        for (std::size_t j = 0; j < n; ++j) {
          values[i * n + j] += t * basis[r * n + j];
        }
      }
    }
    const HullIndices result = reduce_rows(values, count, n);
    EXPECT_LE(result.affine_dimension, n);
    expect_support_contract(values, count, n, result, static_cast<std::uint32_t>(trial));
  }
}

// Sets of the model constructors -------------------------------------------------------

numeric::Matrix matrix_of(std::size_t rows, std::size_t columns, std::vector<double> values) {
  return std::get<numeric::Matrix>(
      numeric::make_matrix(numeric::MatrixInput{rows, columns, std::move(values)}));
}

Set v_set(std::size_t rows, std::size_t columns, std::vector<double> values,
          std::size_t ray_rows = 0) {
  return std::get<Set>(make_v_polyhedron(
      SetHeader{"points", columns, {"x", "y"}},
      VPolyhedron{matrix_of(rows, columns, std::move(values)),
                  matrix_of(ray_rows, columns, std::vector<double>(ray_rows * columns, 1.0))},
      rows == 0 ? std::optional<AffineDimension>{}
                : AffineDimension{2, 1, WordsEvidence{1, 2, 3, "caller"}}));
}

// ---- independent checks of well-conditioned and ill-conditioned families ---------------

// Whether row `point` is a vertex of the convex hull of all rows, by an LP written apart
// from the library: the largest t with d.(p - x_i) >= t for every other row i, |d_j| <= 1.
// The point is a vertex when t exceeds `margin`.
bool is_vertex_by_lp(const std::vector<double>& values, std::size_t n, std::size_t point,
                     double margin) {
  const std::size_t count = values.size() / n;
  std::vector<int> starts;
  std::vector<int> rows;
  std::vector<double> elements;
  for (std::size_t c = 0; c <= n; ++c) {
    starts.push_back(static_cast<int>(elements.size()));
    int row = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i == point) {
        continue;
      }
      rows.push_back(row++);
      elements.push_back(c < n ? values[point * n + c] - values[i * n + c] : -1.0);
    }
  }
  starts.push_back(static_cast<int>(elements.size()));
  const int constraints = static_cast<int>(count - 1);
  std::vector<double> column_low(n, -1.0);
  std::vector<double> column_high(n, 1.0);
  column_low.push_back(-COIN_DBL_MAX);
  column_high.push_back(1.0);
  std::vector<double> objective(n, 0.0);
  objective.push_back(1.0);
  const std::vector<double> row_low(static_cast<std::size_t>(constraints), 0.0);
  const std::vector<double> row_high(static_cast<std::size_t>(constraints), COIN_DBL_MAX);
  ClpSimplex lp;
  lp.setLogLevel(0);
  lp.loadProblem(static_cast<int>(n + 1), constraints, starts.data(), rows.data(),
                 elements.data(), column_low.data(), column_high.data(), objective.data(),
                 row_low.data(), row_high.data());
  lp.setOptimizationDirection(-1.0);
  lp.primal();
  EXPECT_TRUE(lp.isProvenOptimal());
  return lp.getColSolution()[n] > margin;
}

// A random orthogonal n x n matrix (row-major), by Gram-Schmidt on Gaussian columns.
std::vector<double> random_rotation(std::size_t n, std::mt19937& random) {
  std::normal_distribution<double> normal;
  return test_hull::orthogonal_columns(
      n, 2,
      [&](std::size_t) {
        std::vector<double> v(n);
        for (double& x : v) {
          x = normal(random);
        }
        return v;
      },
      [](std::size_t) { return 1.0; });
}

// Rows of `values` mapped by the n x n row-major matrix `map` (x -> map x).
std::vector<double> mapped(const std::vector<double>& values, std::size_t n,
                           const std::vector<double>& map) {
  std::vector<double> out(values.size(), 0.0);
  for (std::size_t i = 0; i < values.size() / n; ++i) {
    for (std::size_t r = 0; r < n; ++r) {
      double sum = 0.0;
      for (std::size_t c = 0; c < n; ++c) {
        sum += map[r * n + c] * values[i * n + c];
      }
      out[i * n + r] = sum;
    }
  }
  return out;
}

// Every dropped point is within delta of the kept hull as far as a separating direction
// can tell, and delta is within the bound.
void expect_dropped_within_delta(const std::vector<double>& values, std::size_t n,
                                 const HullIndices& result) {
  double largest = 0.0;
  for (const double v : values) {
    largest = std::max(largest, std::fabs(v));
  }
  ASSERT_LE(result.delta, 1e-12 * std::max(1.0, largest));
  std::vector<char> kept(values.size() / n, 0);
  for (const std::size_t k : result.kept) {
    kept[k] = 1;
  }
  const long double slack = 16.0L * n * LDBL_EPSILON * largest;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] == 0) {
      ASSERT_LE(test_hull::separation_lower_bound(values, n, result.kept, i, 200),
                result.delta + slack)
          << "dropped point " << i;
    }
  }
}

// A 1 x 1 x h box with 2000 points inside, as it is and rotated: its 8 corners and
// nothing else, for every thickness down to 1e-6 (a thin set once kept every point).
TEST(HullPointIndices, ThinBoxKeepsExactlyItsCorners) {
  std::mt19937 random(2026);
  std::uniform_real_distribution<double> inside(0.01, 0.99);
  for (const double h : {1e-2, 1e-4, 1e-6}) {
    for (const bool rotate : {false, true}) {
      SCOPED_TRACE(testing::Message() << "h " << h << (rotate ? " rotated" : ""));
      std::vector<double> values;
      for (int corner = 0; corner < 8; ++corner) {
        values.insert(values.end(), {static_cast<double>(corner & 1),
                                     static_cast<double>((corner >> 1) & 1),
                                     h * static_cast<double>((corner >> 2) & 1)});
      }
      for (int i = 0; i < 2000; ++i) {
        values.insert(values.end(), {inside(random), inside(random), h * inside(random)});
      }
      if (rotate) {
        values = mapped(values, 3, random_rotation(3, random));
      }
      const HullIndices result = reduce_rows(values, values.size() / 3, 3);
      EXPECT_EQ(result.status, HullStatus::Reduced);
      EXPECT_EQ(result.kept, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
      EXPECT_EQ(result.affine_dimension, 3u);
      expect_dropped_within_delta(values, 3, result);
    }
  }
}

// The 4-D box's 16 corners and two points on each of its 8 facets, every coordinate
// perturbed by about `noise` relative, rotated and scaled at random: every corner is kept
// (Qhull with exact merges once dropped a corner lying 0.018 outside the kept hull).
TEST(HullPointIndices, NearCoplanarBoxKeepsEveryCorner) {
  std::mt19937 random(22);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> on_facet(-0.9, 0.9);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const double noise = std::pow(10.0, -15.0 + 3.0 * (trial % 4) / 3.0);
    std::vector<double> values;
    for (int corner = 0; corner < 16; ++corner) {
      for (int j = 0; j < 4; ++j) {
        values.push_back(((corner >> j) & 1) != 0 ? 1.0 : -1.0);
      }
    }
    for (int facet = 0; facet < 8; ++facet) {
      for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 4; ++j) {
          values.push_back(j == facet / 2 ? (facet % 2 == 0 ? 1.0 : -1.0) : on_facet(random));
        }
      }
    }
    for (double& v : values) {
      v *= 1.0 + noise * unit(random);
    }
    if (trial % 2 == 1) {
      std::vector<double> map = random_rotation(4, random);
      for (std::size_t c = 0; c < 4; ++c) {
        const double scale = std::pow(10.0, 3.0 * unit(random));
        for (std::size_t r = 0; r < 4; ++r) {
          map[r * 4 + c] *= scale;
        }
      }
      values = mapped(values, 4, map);
    }
    const HullIndices result = reduce_rows(values, 32, 4);
    for (std::size_t corner = 0; corner < 16; ++corner) {
      EXPECT_TRUE(std::binary_search(result.kept.begin(), result.kept.end(), corner))
          << "corner " << corner;
    }
    expect_dropped_within_delta(values, 4, result);
  }
}

// A product of two planar sums of boxes (the stage sets of decoupled double integrators,
// with many points on their polygons' edges), in rotated coordinates: the general path
// keeps exactly the vertices that the product path keeps in the original coordinates.
TEST(HullPointIndices, RotatedProductKeepsTheProductsVertices) {
  // Successors of the plane set `points` under x' = [[1, t], [0, 1]] x + w, |w_j| <= 0.1.
  const auto successors = [](const std::vector<double>& points, double t) {
    std::vector<double> out;
    for (std::size_t i = 0; i < points.size() / 2; ++i) {
      const double x = points[2 * i] + t * points[2 * i + 1];
      const double y = points[2 * i + 1];
      for (const double dx : {-0.1, 0.1}) {
        for (const double dy : {-0.1, 0.1}) {
          out.insert(out.end(), {x + dx, y + dy});
        }
      }
    }
    return out;
  };
  std::vector<std::vector<double>> planes;
  for (const double t : {1.0, 0.5}) {
    std::vector<double> points = {0.0, 0.0};
    for (int stage = 0; stage < 4; ++stage) {
      points = successors(points, t);
      const HullIndices hull = reduce_rows(points, points.size() / 2, 2);
      std::vector<double> kept;
      for (const std::size_t k : hull.kept) {
        kept.insert(kept.end(), {points[2 * k], points[2 * k + 1]});
      }
      points = kept;
    }
    planes.push_back(successors(points, t));  // the last stage unreduced
  }
  std::vector<double> product;
  for (std::size_t i = 0; i < planes[0].size() / 2; ++i) {
    for (std::size_t j = 0; j < planes[1].size() / 2; ++j) {
      product.insert(product.end(), {planes[0][2 * i], planes[0][2 * i + 1], planes[1][2 * j],
                                     planes[1][2 * j + 1]});
    }
  }
  const std::size_t count = product.size() / 4;
  const HullIndices split = reduce_rows(product, count, 4);
  ASSERT_EQ(split.status, HullStatus::Exact);
  std::mt19937 random(8);
  for (int trial = 0; trial < 2; ++trial) {
    SCOPED_TRACE(trial);
    const std::vector<double> rotated = mapped(product, 4, random_rotation(4, random));
    const HullIndices result = reduce_rows(rotated, count, 4);
    EXPECT_EQ(result.status, HullStatus::Reduced);
    EXPECT_EQ(result.kept, split.kept);
    expect_dropped_within_delta(rotated, 4, result);
  }
}

// Qhull's answer is only a proposal: with a centrum radius that merges away a corner
// pushed 0.018 outside the box (pre-merging with centrum radius 0.05, C-0.05), the
// verification keeps that corner.
TEST(HullPointIndices, CornerQhullMergesAwayIsKept) {
  std::vector<double> values;
  for (int corner = 0; corner < 16; ++corner) {
    for (int j = 0; j < 4; ++j) {
      values.push_back(((corner >> j) & 1) != 0 ? 1.0 : -1.0);
    }
  }
  for (int j = 0; j < 4; ++j) {
    values[15 * 4 + static_cast<std::size_t>(j)] = 1.0 + 0.018 / 2.0;  // 0.018 along the diagonal
  }
  for (int j = 0; j < 4; ++j) {
    for (const double side : {-1.0, 1.0}) {
      for (int k = 0; k < 4; ++k) {
        values.push_back(k == j ? side : 0.25);
      }
    }
  }
  const HullSettings settings = {.first_options = "qhull Qt C-0.05"};
  const HullIndices result = reduce_rows(values, values.size() / 4, 4, settings);
  std::vector<std::size_t> corners(16);
  std::iota(corners.begin(), corners.end(), std::size_t{0});
  EXPECT_TRUE(std::includes(result.kept.begin(), result.kept.end(), corners.begin(),
                            corners.end()));
  EXPECT_EQ(result.status, HullStatus::Reduced);
  expect_dropped_within_delta(values, 4, result);
}

// With no facet Qhull's answer can certify a point with (no triangulation, so every
// merged facet has more corners than a simplex), nothing is dropped: the corner the
// merge takes away is kept, and so is every other point.
TEST(HullPointIndices, NoUsableFacetKeepsEveryPoint) {
  std::vector<double> values;
  for (int corner = 0; corner < 16; ++corner) {
    for (int j = 0; j < 4; ++j) {
      values.push_back(((corner >> j) & 1) != 0 ? 1.0 : -1.0);
    }
  }
  for (int j = 0; j < 4; ++j) {
    values[15 * 4 + static_cast<std::size_t>(j)] = 1.0 + 0.018 / 2.0;
  }
  values.insert(values.end(), {0.25, 0.0, -0.5, 0.125});
  const std::size_t count = values.size() / 4;
  const HullSettings settings = {
      .first_options = "qhull C-0.05", .merging_options = "qhull C-0.05", .joggle_options = "qhull C-0.05"};
  const HullIndices result = reduce_rows(values, count, 4, settings);
  std::vector<std::size_t> every(count);
  std::iota(every.begin(), every.end(), std::size_t{0});
  EXPECT_EQ(result.kept, every);
  EXPECT_EQ(result.delta, 0.0);
}

// A small set far from the origin is reduced like the same set at the origin: 400 points
// of a sphere of radius 1e-3 are all vertices (checked by an LP on the centred points
// scaled to radius 1), at the origin and centred at 1e8 alike.
TEST(HullPointIndices, SmallSetFarFromTheOriginKeepsItsVertices) {
  std::mt19937 random(11);
  std::normal_distribution<double> normal;
  constexpr std::size_t kCount = 400;
  std::vector<double> unit(kCount * 3);
  for (std::size_t i = 0; i < kCount; ++i) {
    double norm = 0.0;
    for (std::size_t j = 0; j < 3; ++j) {
      unit[3 * i + j] = normal(random);
      norm += unit[3 * i + j] * unit[3 * i + j];
    }
    for (std::size_t j = 0; j < 3; ++j) {
      unit[3 * i + j] /= std::sqrt(norm);
    }
  }
  for (const double centre : {0.0, 1e8}) {
    SCOPED_TRACE(centre);
    std::vector<double> values(unit.size());
    std::vector<double> scaled(unit.size());
    for (std::size_t k = 0; k < unit.size(); ++k) {
      values[k] = centre + 1e-3 * unit[k];
      scaled[k] = (values[k] - centre) * 1e3;
    }
    std::vector<std::size_t> vertices;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (is_vertex_by_lp(scaled, 3, i, 1e-9)) {
        vertices.push_back(i);
      }
    }
    ASSERT_GT(vertices.size(), 390u);
    const HullIndices result = reduce_rows(values, kCount, 3);
    EXPECT_TRUE(std::includes(result.kept.begin(), result.kept.end(), vertices.begin(),
                              vertices.end()))
        << result.kept.size() << " kept of " << vertices.size() << " vertices";
    EXPECT_LE(result.delta, 1e-12);
  }
}

// Random clouds in dimensions 3 to 6 under linear maps of condition 1, 1e3 and 1e6: every
// vertex (counted by an LP on the unmapped cloud; a linear map keeps the vertices) is
// kept, and at most 2 % more points than there are vertices.
TEST(HullPointIndices, IllConditionedCloudsKeepTheirVertices) {
  std::mt19937 random(6);
  std::normal_distribution<double> normal;
  for (std::size_t n = 3; n <= 6; ++n) {
    const std::size_t count = 40 * n;
    std::vector<double> cloud(count * n);
    for (double& v : cloud) {
      v = normal(random);
    }
    std::vector<std::size_t> vertices;
    for (std::size_t i = 0; i < count; ++i) {
      if (is_vertex_by_lp(cloud, n, i, 1e-9)) {
        vertices.push_back(i);
      }
    }
    for (const double condition : {1.0, 1e3, 1e6}) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", condition " << condition);
      const std::vector<double> left = random_rotation(n, random);
      const std::vector<double> right = random_rotation(n, random);
      std::vector<double> map(n * n, 0.0);
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n; ++c) {
          for (std::size_t k = 0; k < n; ++k) {
            const double singular =
                std::pow(condition, static_cast<double>(k) / static_cast<double>(n - 1));
            map[r * n + c] += left[r * n + k] * singular * right[c * n + k];
          }
        }
      }
      const std::vector<double> values = mapped(cloud, n, map);
      const HullIndices result = reduce_rows(values, count, n);
      EXPECT_EQ(result.status, HullStatus::Reduced);
      EXPECT_TRUE(std::includes(result.kept.begin(), result.kept.end(), vertices.begin(),
                                vertices.end()));
      EXPECT_LE(static_cast<double>(result.kept.size()),
                1.02 * static_cast<double>(vertices.size()))
          << vertices.size() << " vertices";
      expect_dropped_within_delta(values, n, result);
    }
  }
}

// Too many points for one Qhull call, a stop and an expired deadline: the whole set is
// kept and the status says why; a stop interrupts a product's factors too.
TEST(HullPointIndices, LimitsAndInterruptionsKeepTheWholeSet) {
  std::mt19937 random(5);
  std::normal_distribution<double> normal;
  std::vector<double> cloud(40 * 3);
  for (double& v : cloud) {
    v = normal(random);
  }
  const HullIndices limited = reduce_rows(cloud, 40, 3, {.qhull_point_limit = 39});
  EXPECT_EQ(limited.status, HullStatus::TooManyPoints);
  EXPECT_EQ(limited.kept.size(), 40u);
  EXPECT_FALSE(limited.interruption.has_value());

  std::stop_source source;
  source.request_stop();
  RunOptions stopped;
  stopped.stop = source.get_token();
  RunOptions expired;
  expired.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // The cloud times the 4 corners of a square: a product whose first factor needs Qhull.
  std::vector<double> product;
  for (std::size_t i = 0; i < 40; ++i) {
    for (const double x : {0.0, 1.0}) {
      for (const double y : {0.0, 1.0}) {
        product.insert(product.end(), {cloud[3 * i], cloud[3 * i + 1], cloud[3 * i + 2], x, y});
      }
    }
  }
  struct Interrupt {
    const char* name;
    const RunOptions* options;
    FailureReason reason;
  };
  for (const Interrupt& c : {Interrupt{"stopped", &stopped, FailureReason::Cancelled},
                             Interrupt{"expired", &expired, FailureReason::DeadlineExpired}}) {
    SCOPED_TRACE(c.name);
    for (const std::vector<double>* values : {&cloud, &product}) {
      const std::size_t n = values == &cloud ? 3 : 5;
      const HullIndices result = detail::hull_point_indices(*values, n, *c.options);
      EXPECT_EQ(result.status, HullStatus::Interrupted);
      EXPECT_EQ(result.interruption, c.reason);
      EXPECT_EQ(result.kept.size(), values->size() / n);
    }
    // A set that needs no Qhull call is not interrupted.
    EXPECT_EQ(detail::hull_point_indices(std::vector<double>{0, 0, 1, 0, 0, 1, 0.2, 0.2}, 2,
                                         *c.options)
                  .status,
              HullStatus::Exact);
  }
}

TEST(HullVertices, VPolyhedronKeepsItsHeaderAndOnlyItsVertices) {
  const Set square = v_set(6, 2, {0.5, 0.5, 0, 0, 1, 0, 1, 1, 1, 0, 0, 1});
  auto reduced = hull_vertices(square);
  ASSERT_EQ(reduced.index(), 0u);
  const Set& hull = std::get<Set>(reduced);
  const SetDescription& description = hull.storage().description;
  EXPECT_EQ(description.id, "points");
  EXPECT_EQ(description.definition, "rym.polyhedron.v");
  EXPECT_EQ(description.labels, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(description.affine_dimension, square.storage().description.affine_dimension);
  const auto& V = std::get<VPolyhedron>(hull.storage().representation).V;
  ASSERT_EQ(V.rows(), 4u);
  const std::vector<double> expected = {0, 0, 1, 0, 1, 1, 0, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_EQ(V.at(i, j), expected[i * 2 + j]);
    }
  }
}

TEST(HullVertices, SingletonAndEmptyComeBackAsTheyAre) {
  const Set point = std::get<Set>(make_singleton(
      SetHeader{"p", 2, {}},
      std::get<numeric::Vector>(numeric::make_vector(std::vector<double>{1.0, 2.0}))));
  const Set empty = std::get<Set>(make_empty(SetHeader{"e", 2, {}}));
  const Set no_rows = v_set(0, 2, {});
  for (const Set* set : {&point, &empty}) {
    auto result = hull_vertices(*set);
    ASSERT_EQ(result.index(), 0u);
    EXPECT_EQ(std::get<Set>(result).shared_storage(), set->shared_storage());
  }
  auto result = hull_vertices(no_rows);
  ASSERT_EQ(result.index(), 0u);
  EXPECT_EQ(std::get<VPolyhedron>(std::get<Set>(result).storage().representation).V.rows(), 0u);
}

TEST(HullVertices, OtherRepresentationsAreRefused) {
  const Set universal = std::get<Set>(make_universal(SetHeader{"u", 2, {}}));
  const Set h = std::get<Set>(make_h_polyhedron(
      SetHeader{"h", 2, {}},
      HPolyhedron{matrix_of(1, 2, {1, 0}),
                  std::get<numeric::Vector>(numeric::make_vector(std::vector<double>{1.0})),
                  matrix_of(0, 2, {}),
                  std::get<numeric::Vector>(numeric::make_vector(std::vector<double>{}))},
      std::nullopt));
  const Set rays = v_set(2, 2, {0, 0, 1, 1}, 1);
  for (const Set* set : {&universal, &h, &rays}) {
    SCOPED_TRACE(set->storage().description.id);
    auto result = hull_vertices(*set);
    ASSERT_EQ(result.index(), 1u);
    EXPECT_EQ(std::get<Diagnostic>(result),
              (Diagnostic{DiagnosticKind::Unsupported, "sets.hull.representation",
                          "Hull vertices require a bounded V description, a singleton or the "
                          "empty set."}));
  }
}

// The unit cube's corners after its centre and a point on a face, no labels: reduced by
// Qhull, as it is not a product.
Set cube_with_inner_points() {
  std::vector<double> rows = {0.5, 0.5, 0.5, 0.5, 0.5, 1.0};
  for (int corner = 0; corner < 8; ++corner) {
    rows.insert(rows.end(), {static_cast<double>(corner & 1),
                             static_cast<double>((corner >> 1) & 1),
                             static_cast<double>((corner >> 2) & 1)});
  }
  return std::get<Set>(make_v_polyhedron(
      SetHeader{"cube", 3, {}}, VPolyhedron{matrix_of(10, 3, rows), matrix_of(0, 3, {})},
      std::nullopt));
}

// The report says what was done, and the set is the one the plain overload returns.
TEST(HullVertices, ReportSaysWhatWasDone) {
  const Set cube = cube_with_inner_points();
  auto reduced = hull_vertices(cube, RunOptions{});
  ASSERT_EQ(reduced.index(), 0u);
  const HullReduction& reduction = std::get<HullReduction>(reduced);
  EXPECT_EQ(reduction.report.points_in, 10u);
  EXPECT_EQ(reduction.report.points_kept, 8u);
  EXPECT_EQ(reduction.report.status, HullStatus::Reduced);
  EXPECT_EQ(reduction.report.affine_dimension, 3u);
  EXPECT_GE(reduction.report.delta, 0.0);
  EXPECT_LE(reduction.report.delta, 1e-12);
  auto plain = hull_vertices(cube);
  ASSERT_EQ(plain.index(), 0u);
  const auto& V = std::get<VPolyhedron>(reduction.set.storage().representation).V;
  const auto& W = std::get<VPolyhedron>(std::get<Set>(plain).storage().representation).V;
  ASSERT_EQ(V.rows(), 8u);
  ASSERT_EQ(W.rows(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(V.at(i, j), W.at(i, j));
      EXPECT_EQ(V.at(i, j), static_cast<double>((i >> j) & 1));
    }
  }

  struct Row {
    const char* name;
    Set set;
    HullReport report;
  };
  const Set point = std::get<Set>(make_singleton(
      SetHeader{"p", 2, {}},
      std::get<numeric::Vector>(numeric::make_vector(std::vector<double>{1.0, 2.0}))));
  const std::vector<Row> rows = {
      {"singleton", point, {1, 1, 0.0, HullStatus::Trivial, 0}},
      {"empty", std::get<Set>(make_empty(SetHeader{"e", 2, {}})),
       {0, 0, 0.0, HullStatus::Trivial, 0}},
      {"square with centre", v_set(5, 2, {0.5, 0.5, 0, 0, 1, 0, 1, 1, 0, 1}),
       {5, 4, 0.0, HullStatus::Exact, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = hull_vertices(row.set, RunOptions{});
    ASSERT_EQ(result.index(), 0u);
    EXPECT_EQ(std::get<HullReduction>(result).report, row.report);
  }
}

TEST(HullVertices, InterruptionIsAFailureAfterTheRepresentationCheck) {
  std::stop_source source;
  source.request_stop();
  RunOptions stopped;
  stopped.stop = source.get_token();
  RunOptions expired;
  expired.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const Set cube = cube_with_inner_points();
  auto cancelled = hull_vertices(cube, stopped);
  ASSERT_EQ(cancelled.index(), 2u);
  EXPECT_EQ(std::get<Failure>(cancelled),
            (Failure{FailureReason::Cancelled, "Hull reduction cancelled."}));
  auto late = hull_vertices(cube, expired);
  ASSERT_EQ(late.index(), 2u);
  EXPECT_EQ(std::get<Failure>(late),
            (Failure{FailureReason::DeadlineExpired, "Hull reduction deadline expired."}));
  // Refused first; a set that needs no Qhull call is not interrupted.
  const Set universal = std::get<Set>(make_universal(SetHeader{"u", 2, {}}));
  EXPECT_EQ(hull_vertices(universal, stopped).index(), 1u);
  EXPECT_EQ(hull_vertices(v_set(5, 2, {0.5, 0.5, 0, 0, 1, 0, 1, 1, 0, 1}), stopped).index(), 0u);
}

// 2 000 points in 9 dimensions, whose hull Qhull takes minutes and gigabytes to build: a
// deadline, a stop from another thread and a memory limit each end the call. The time
// bounds are loose for a loaded machine; the benchmark measures the tight figures.
TEST(HullVertices, DeadlineStopAndMemoryLimitEndALongQhullCall) {
  std::mt19937 random(9);
  std::normal_distribution<double> normal;
  std::vector<double> cloud(2000 * 9);
  for (double& v : cloud) {
    v = normal(random);
  }
  const Set set = std::get<Set>(make_v_polyhedron(
      SetHeader{"cloud", 9, {}},
      VPolyhedron{matrix_of(2000, 9, cloud), matrix_of(0, 9, std::vector<double>{})}));
  using Clock = std::chrono::steady_clock;
  {
    RunOptions options;
    options.deadline = Clock::now() + std::chrono::milliseconds(300);
    auto late = hull_vertices(set, options);
    EXPECT_LT(Clock::now() - *options.deadline, std::chrono::seconds(2));
    ASSERT_EQ(late.index(), 2u);
    EXPECT_EQ(std::get<Failure>(late),
              (Failure{FailureReason::DeadlineExpired, "Hull reduction deadline expired."}));
  }
  {
    std::stop_source source;
    RunOptions options;
    options.stop = source.get_token();
    std::atomic<Clock::rep> requested{0};
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      requested = Clock::now().time_since_epoch().count();
      source.request_stop();
    });
    auto cancelled = hull_vertices(set, options);
    const Clock::time_point ended = Clock::now();
    stopper.join();
    EXPECT_LT(ended - Clock::time_point(Clock::duration(requested.load())), std::chrono::seconds(2));
    ASSERT_EQ(cancelled.index(), 2u);
    EXPECT_EQ(std::get<Failure>(cancelled),
              (Failure{FailureReason::Cancelled, "Hull reduction cancelled."}));
  }
  {
    RunOptions options;
    options.hull_memory_limit = std::size_t{64} << 20;
    auto refused = hull_vertices(set, options);
    ASSERT_EQ(refused.index(), 1u);
    EXPECT_EQ(std::get<Diagnostic>(refused),
              (Diagnostic{DiagnosticKind::Unsupported, "sets.hull.memory",
                          "Hull reduction needs more memory than the limit of one Qhull call.",
                          "hull_memory_limit 67108864 bytes"}));
  }
}

TEST(HullVertices, StatusNames) {
  const std::vector<std::pair<HullStatus, std::string_view>> names = {
      {HullStatus::Reduced, "Reduced"},
      {HullStatus::Exact, "Exact"},
      {HullStatus::Trivial, "Trivial"},
      {HullStatus::QhullError, "QhullError"},
      {HullStatus::PrecisionTooLow, "PrecisionTooLow"},
      {HullStatus::Nonfinite, "Nonfinite"},
      {HullStatus::TooManyPoints, "TooManyPoints"},
      {HullStatus::Interrupted, "Interrupted"},
      {HullStatus::MemoryLimit, "MemoryLimit"},
  };
  for (const auto& [status, name] : names) {
    EXPECT_EQ(to_string(status), name);
  }
}

}  // namespace
}  // namespace rym::sets
