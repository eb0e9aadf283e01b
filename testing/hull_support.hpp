#pragma once

// Checks of a hull reduction written apart from the library's own verification, shared by
// its tests, its fuzz target and its benchmarks: the support check (in a direction d, the largest d·x over
// the kept points must reach the largest over all points within delta‖d‖) and a
// separating-direction bound on a point's distance from the kept hull; and the
// Gram-Schmidt that makes their rotated inputs. Header-only; never
// installed.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace rym::test_hull {

// True when the kept rows of `values` (`count` rows of `n` coordinates, row-major) reach
// the support of all rows in `direction` within `delta` * |direction|. Dot products are
// taken in long double, and the slack allows their round-off relative to `largest`, the
// largest coordinate magnitude, so that the check's own error stays far below the bound.
inline bool kept_support_reaches(std::span<const double> values, std::size_t count,
                                 std::size_t n, std::span<const std::size_t> kept,
                                 std::span<const double> direction, double delta,
                                 double largest) {
  long double norm = 0.0L;
  for (const double c : direction) {
    norm += static_cast<long double>(c) * c;
  }
  norm = std::sqrt(norm);
  const auto support = [&](std::size_t i) {
    long double sum = 0.0L;
    for (std::size_t j = 0; j < n; ++j) {
      sum += static_cast<long double>(direction[j]) * values[i * n + j];
    }
    return sum;
  };
  long double all = -std::numeric_limits<long double>::infinity();
  for (std::size_t i = 0; i < count; ++i) {
    all = std::max(all, support(i));
  }
  long double reached = -std::numeric_limits<long double>::infinity();
  for (const std::size_t i : kept) {
    reached = std::max(reached, support(i));
  }
  const long double slack =
      (static_cast<long double>(delta) + 4.0L * LDBL_EPSILON * largest * n) * norm;
  return reached >= all - slack;
}

// A lower bound on the distance from row `point` to the convex hull of the `kept` rows:
// the largest separation (d·p - max_k d·x_k) / ‖d‖ over the directions d = p - z that
// Gilbert's iteration visits, z walking toward the point of the hull nearest to p. Any
// direction gives a valid bound, so a bound above a reduction's delta refutes it; the
// iteration makes the bound approach the true distance. Long double throughout; the
// bound's own round-off is below 16 n LDBL_EPSILON times the largest magnitude.
inline long double separation_lower_bound(std::span<const double> values, std::size_t n,
                                          std::span<const std::size_t> kept, std::size_t point,
                                          int iterations) {
  const double* p = values.data() + point * n;
  const auto row = [&](std::size_t i) { return values.data() + i * n; };
  std::vector<long double> z(n);
  // Start at the nearest kept point.
  long double nearest = std::numeric_limits<long double>::infinity();
  for (const std::size_t k : kept) {
    long double squared = 0.0L;
    for (std::size_t j = 0; j < n; ++j) {
      const long double e = static_cast<long double>(p[j]) - row(k)[j];
      squared += e * e;
    }
    if (squared < nearest) {
      nearest = squared;
      for (std::size_t j = 0; j < n; ++j) {
        z[j] = row(k)[j];
      }
    }
  }
  long double best = -std::numeric_limits<long double>::infinity();
  std::vector<long double> d(n);
  for (int it = 0; it < iterations; ++it) {
    long double norm = 0.0L;
    for (std::size_t j = 0; j < n; ++j) {
      d[j] = static_cast<long double>(p[j]) - z[j];
      norm += d[j] * d[j];
    }
    norm = std::sqrt(norm);
    if (norm == 0.0L) {
      return std::max(best, 0.0L);
    }
    std::size_t far = kept[0];
    long double far_value = -std::numeric_limits<long double>::infinity();
    for (const std::size_t k : kept) {
      long double value = 0.0L;
      for (std::size_t j = 0; j < n; ++j) {
        value += d[j] * row(k)[j];
      }
      if (value > far_value) {
        far_value = value;
        far = k;
      }
    }
    long double at_point = 0.0L;
    for (std::size_t j = 0; j < n; ++j) {
      at_point += d[j] * p[j];
    }
    best = std::max(best, (at_point - far_value) / norm);
    // Move z toward the farthest kept point as far as brings it nearest to p.
    long double along = 0.0L;
    long double length = 0.0L;
    for (std::size_t j = 0; j < n; ++j) {
      const long double step = row(far)[j] - z[j];
      along += d[j] * step;
      length += step * step;
    }
    if (length == 0.0L || along <= 0.0L) {
      break;
    }
    const long double t = std::min(1.0L, along / length);
    for (std::size_t j = 0; j < n; ++j) {
      z[j] += t * (row(far)[j] - z[j]);
    }
  }
  return best;
}

// An n x n row-major matrix by Gram-Schmidt: column c is `column(c)` (n numbers) made
// orthogonal to the columns before it, `passes` times over, normalised, then multiplied by
// `scale(c)`. `column` is called for the columns in order, and `scale(c)` after column c
// is orthogonalised, so callers drawing both from one random source keep their order.
template <class Column, class Scale>
std::vector<double> orthogonal_columns(std::size_t n, int passes, Column column, Scale scale) {
  std::vector<double> q(n * n);
  for (std::size_t c = 0; c < n; ++c) {
    std::vector<double> v = column(c);
    for (int pass = 0; pass < passes; ++pass) {
      for (std::size_t k = 0; k < c; ++k) {
        double dot = 0.0;
        for (std::size_t r = 0; r < n; ++r) {
          dot += v[r] * q[r * n + k];
        }
        for (std::size_t r = 0; r < n; ++r) {
          v[r] -= dot * q[r * n + k];
        }
      }
    }
    double norm = 0.0;
    for (const double x : v) {
      norm += x * x;
    }
    norm = std::sqrt(norm);
    const double factor = scale(c);
    for (std::size_t r = 0; r < n; ++r) {
      q[r * n + c] = v[r] / norm * factor;
    }
  }
  return q;
}

}  // namespace rym::test_hull
