#include <rym/sets/hull.hpp>

#include <rym/sets/detail/hull.hpp>

#include <testing/hull_support.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace rym::sets {
namespace {

using detail::HullIndices;
using detail::HullStatus;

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
  // Not split either: the constant last coordinate would make it a product.
  const HullIndices result = reduce_rows(
      flat, 5, 3, {.project_to_affine_hull = false, .split_products = false});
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

// An error of the first attempt (here forced by an option Qhull refuses) is followed by
// one with Qhull's default merging; an error of both keeps the whole set. The plane is
// handed to Qhull for this, not to the exact chain.
TEST(HullPointIndices, MergingAttemptFollowsAFailedFirstAttempt) {
  const std::vector<double> square = {0.5, 0.5, 0, 0, 1, 0, 1, 1, 0, 1, 0.5, 0};
  const HullIndices merged = reduce_rows(
      square, 6, 2, {.exact_plane = false, .first_options = "qhull Qbogus"});
  EXPECT_EQ(merged.status, HullStatus::Reduced);
  EXPECT_EQ(merged.kept, (std::vector<std::size_t>{1, 2, 3, 4}));
  const HullIndices neither = reduce_rows(
      square, 6, 2,
      {.exact_plane = false, .first_options = "qhull Qbogus", .merging_options = "qhull Qbogus"});
  EXPECT_EQ(neither.status, HullStatus::QhullError);
  EXPECT_EQ(neither.kept, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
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

}  // namespace
}  // namespace rym::sets
