#pragma once

// Internal to <rym/sets/support.hpp>: the record behind a SupportFunction, the error
// constants its bounds share, and the linear-programming path of a general bounded
// H-polyhedron.

#include <rym/numeric/diagnostics.hpp>
#include <rym/sets/set.hpp>
#include <rym/sets/support.hpp>

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace rym::sets::detail {

inline constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2.0;

// gamma_m = m u / (1 - m u), the relative error bound of a sum of m products; infinite
// once m u reaches 1/2, where the bound no longer holds in this form.
inline double gamma(std::size_t m) {
  const double mu = static_cast<double>(m) * kUnit;
  if (mu >= 0.5) return std::numeric_limits<double>::infinity();
  return mu / (1.0 - mu);
}

// Grows a nonnegative magnitude computed in floating point with `terms` roundings so that
// it stays an upper bound of the exact magnitude.
inline double up(double value, std::size_t terms) {
  return value * (1.0 + 2.0 * gamma(terms + 2));
}

struct SupportData {
  std::size_t n = 0;
  SupportForm form = SupportForm::Points;
  bool empty = false;
  double magnitude = 0.0;
  double norm = 0.0;
  // Points: count rows of n, row-major.
  std::size_t count = 0;
  std::vector<double> points;
  // Box: the bounds; Polytope: the box [-magnitude, magnitude]^n proven to hold the set.
  std::vector<double> lower, upper;
  // Polytope: the rows copied row-major, inequality rows (A x <= b) then equality rows.
  std::size_t rows = 0, equalities = 0;
  std::vector<double> A, b, Aeq, beq;
  // Polytope: a point the set's own test accepts, away from the boundary where possible,
  // towards which an LP maximiser the test rejects is pulled (empty when none was found).
  std::vector<double> centre;
};

// The record of a bounded H-polyhedron that is not a box: shown empty, or with its
// magnitude proven from dual solutions. Refuses as make_support_function documents.
[[nodiscard]] Result<SupportData> polytope_data(const HPolyhedron& h, std::size_t n);

// One checked LP evaluation (SupportEvaluation's Polytope contract).
[[nodiscard]] SupportEvaluation evaluate_polytope(const SupportData& data,
                                                  std::span<const double> direction,
                                                  std::span<double> maximiser);

// The set's own test, made rigorous: every row holds exactly at x (A x <= b, Aeq x = beq),
// shown by the rigorous violation bound of the linear-program checks being 0. A point it
// accepts passes the safe-set test of the same rows with any tolerance.
[[nodiscard]] bool accepts(const SupportData& data, std::span<const double> x);

}  // namespace rym::sets::detail
