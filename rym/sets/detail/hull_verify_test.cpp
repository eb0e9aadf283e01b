#include <rym/sets/detail/hull_verify.hpp>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace rym::sets::detail {
namespace {

// Coordinates are multiples of 1/64 and weights small integers, so the distance's square
// is an exact rational computed here in integers: the certified bound must not fall below
// it (up to the few long double units of this comparison, far below the bound's own
// allowance), and must stay within 1e-15 of the largest magnitude above it.
TEST(HullCertifier, BoundsTheExactDistanceFromAbove) {
  std::mt19937 random(31);
  std::uniform_int_distribution<int> coordinate(-64 * 64, 64 * 64);
  std::uniform_int_distribution<int> weight(0, 7);
  for (int trial = 0; trial < 500; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = 2 + static_cast<std::size_t>(trial % 4);
    const std::size_t k = 2 + static_cast<std::size_t>(trial % 5);
    const std::size_t count = k + 1;  // the kept rows, then the point
    std::vector<std::int64_t> grid(count * n);
    std::vector<double> values(count * n);
    for (std::size_t i = 0; i < grid.size(); ++i) {
      grid[i] = coordinate(random);
      values[i] = static_cast<double>(grid[i]) / 64.0;
    }
    std::vector<std::size_t> kept(k);
    std::iota(kept.begin(), kept.end(), std::size_t{0});
    const HullCertifier certifier(values, n, kept);
    const std::int64_t centre = trial % 3 == 0 ? 0 : weight(random);
    std::vector<double> weights(k);
    std::int64_t total = centre;
    for (double& w : weights) {
      w = weight(random);
      total += static_cast<std::int64_t>(w);
    }
    if (total == 0) {
      weights[0] = 1.0;
      total = 1;
    }
    // 64 k W (p - z) per coordinate, in integers.
    std::int64_t squares = 0;
    const auto kk = static_cast<std::int64_t>(k);
    for (std::size_t j = 0; j < n; ++j) {
      const std::int64_t p = grid[k * n + j];
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < k; ++i) {
        sum += grid[i * n + j];
      }
      std::int64_t numerator = centre * (kk * p - sum);
      for (std::size_t l = 0; l < k; ++l) {
        numerator += kk * static_cast<std::int64_t>(weights[l]) * (p - grid[l * n + j]);
      }
      squares += numerator * numerator;
    }
    const long double exact = std::sqrt(static_cast<long double>(squares)) /
                              (64.0L * static_cast<long double>(kk * total));
    const double bound = certifier.distance(k, static_cast<double>(centre), weights, kept);
    EXPECT_GE(static_cast<long double>(bound), exact * (1.0L - 8.0L * LDBL_EPSILON));
    EXPECT_LE(static_cast<long double>(bound), exact + 1e-15L * 64.0L);
  }
}

// Decimal coordinates, whose mean rounds: the bound stays within round-off of the true
// distance; a kept point as its own mean is within round-off of zero; no weight at all
// gives infinity.
TEST(HullCertifier, PointsInTheHullGetRoundOffSizedBounds) {
  const std::vector<double> values = {0.0, 0.0, 0.3, 0.0, 0.0, 0.3, 0.1, 0.2};
  // Rows 0-2 kept; their mean is (0.3 / 3, 0.3 / 3), about (0.1, 0.1): row 3 is about 0.1
  // from it.
  const std::vector<std::size_t> kept = {0, 1, 2};
  const HullCertifier certifier(values, 2, kept);
  const double near_mean = certifier.distance(3, 1.0, {}, {});
  EXPECT_GE(near_mean, 0.1 - 1e-15);
  EXPECT_LE(near_mean, 0.1 + 1e-15);
  // Row 0 as a mean of itself: 0 up to the allowance.
  const std::vector<double> one = {1.0};
  const std::vector<std::size_t> itself = {0};
  EXPECT_LE(certifier.distance(0, 0.0, one, itself), 1e-15);
  EXPECT_EQ(certifier.distance(0, 0.0, std::vector<double>{0.0}, itself),
            std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace rym::sets::detail
