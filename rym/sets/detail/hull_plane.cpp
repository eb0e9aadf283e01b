// The exact monotone chain of the plane.

#include <rym/sets/detail/hull_parts.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace rym::sets::detail {
namespace {

// Exact arithmetic for the plane ------------------------------------------------------

// a + b = s + e exactly (no overflow assumed; the library is built without contraction).
void two_sum(double a, double b, double& s, double& e) {
  s = a + b;
  const double b_virtual = s - a;
  const double a_virtual = s - b_virtual;
  e = (a - a_virtual) + (b - b_virtual);
}

// a * b = p + e exactly while nothing underflows.
void two_product(double a, double b, double& p, double& e) {
  p = a * b;
  e = std::fma(a, b, -p);
}

// Sign of (a - c) x (b - c), exact for coordinates that are 0 or of magnitude in
// [2^-300, 2]: a fast filter with a proven error bound, then the determinant summed as a
// nonoverlapping expansion, whose sign is that of its largest component.
int orientation(const double* a, const double* b, const double* c) {
  const double left = (a[0] - c[0]) * (b[1] - c[1]);
  const double right = (a[1] - c[1]) * (b[0] - c[0]);
  const double det = left - right;
  // Shewchuk's bound for this evaluation order: (3 + 16 eps) eps (|left| + |right|).
  const double bound = (3.0 + 16.0 * (DBL_EPSILON / 2)) * (DBL_EPSILON / 2) *
                       (std::fabs(left) + std::fabs(right));
  if (det > bound) {
    return 1;
  }
  if (-det > bound) {
    return -1;
  }
  double ax[2];
  double ay[2];
  double bx[2];
  double by[2];
  two_sum(a[0], -c[0], ax[1], ax[0]);
  two_sum(a[1], -c[1], ay[1], ay[0]);
  two_sum(b[0], -c[0], bx[1], bx[0]);
  two_sum(b[1], -c[1], by[1], by[0]);
  // det = ax * by - ay * bx as sixteen exact terms, grown into an expansion of
  // increasing magnitude.
  double expansion[16];
  std::size_t size = 0;
  const auto grow = [&](double term) {
    if (term == 0.0) {
      return;
    }
    double q = term;
    for (std::size_t i = 0; i < size; ++i) {
      double s = 0.0;
      double e = 0.0;
      two_sum(q, expansion[i], s, e);
      expansion[i] = e;
      q = s;
    }
    expansion[size++] = q;
  };
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      double p = 0.0;
      double e = 0.0;
      two_product(ax[i], by[j], p, e);
      grow(e);
      grow(p);
      two_product(-ay[i], bx[j], p, e);
      grow(e);
      grow(p);
    }
  }
  for (std::size_t i = size; i > 0; --i) {
    if (expansion[i - 1] > 0.0) {
      return 1;
    }
    if (expansion[i - 1] < 0.0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

// Magnitudes for which `orientation` is exact: every product of two coordinate
// differences and its round-off stay far from underflow.
bool exact_in_plane(std::span<const double> xy) {
  const double smallest = std::ldexp(1.0, -300);
  return std::all_of(xy.begin(), xy.end(), [&](double v) {
    const double magnitude = std::fabs(v);
    return magnitude == 0.0 || (magnitude >= smallest && magnitude <= 2.0);
  });
}

// Andrew's monotone chain with the exact orientation: positions of the strict vertices
// of the convex hull of `count` points of the plane (row-major in `xy`), listed in
// lexicographic order (x, then y) by `sorted`. A point on an edge is not a vertex.
// REQUIRES: count >= 2.
std::vector<std::size_t> plane_hull(std::span<const double> xy,
                                    const std::vector<std::size_t>& sorted) {
  const auto point = [&](std::size_t r) { return xy.data() + 2 * r; };
  std::vector<std::size_t> chain;
  chain.reserve(sorted.size() + 1);
  const auto add = [&](std::size_t r, std::size_t floor) {
    while (chain.size() >= floor + 2 &&
           orientation(point(chain[chain.size() - 2]), point(chain.back()), point(r)) <= 0) {
      chain.pop_back();
    }
    chain.push_back(r);
  };
  for (const std::size_t r : sorted) {
    add(r, 0);
  }
  const std::size_t lower = chain.size();
  for (std::size_t k = sorted.size() - 1; k > 0; --k) {
    add(sorted[k - 1], lower - 1);
  }
  chain.pop_back();  // the first point again
  return chain;
}

}  // namespace rym::sets::detail
