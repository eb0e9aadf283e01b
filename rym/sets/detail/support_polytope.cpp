#include <rym/sets/detail/support_polytope.hpp>

#include <rym/numeric/detail/linear_program.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace rym::sets::detail {
namespace {

using rym::detail::LinearProgram;
using Status = LinearProgram::Status;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();
constexpr double kLargestCoefficient = 1e15;

Diagnostic undecided(std::string detail) {
  return refuse(DiagnosticKind::Unsupported, "sets.support.undecided",
                "Linear programs could not decide whether the H-polyhedron is empty or bounded.",
                std::move(detail));
}

// The rows of the set, with the given column bounds and objective.
LinearProgram program_of(const SupportData& data, std::span<const double> lower,
                         std::span<const double> upper, std::span<const double> objective) {
  LinearProgram lp(lower, upper, objective);
  const std::size_t n = data.n;
  for (std::size_t i = 0; i < data.rows; ++i) {
    lp.add_dense_row(std::span<const double>(data.A).subspan(i * n, n), -kInfinity, data.b[i]);
  }
  for (std::size_t i = 0; i < data.equalities; ++i) {
    lp.add_dense_row(std::span<const double>(data.Aeq).subspan(i * n, n), data.beq[i],
                     data.beq[i]);
  }
  return lp;
}

// The solver's row multipliers with every inequality row's sign made the one weak duality
// needs for a minimum (y_i <= 0 on a row bounded above only), so that no term of the
// certified bound needs an infinite row bound.
std::vector<double> usable_duals(const LinearProgram& lp, const SupportData& data) {
  std::vector<double> y(lp.row_duals().begin(), lp.row_duals().end());
  y.resize(lp.rows(), 0.0);
  for (std::size_t i = 0; i < data.rows; ++i) y[i] = std::min(y[i], 0.0);
  return y;
}

// Upper bound of sum_k |r_k| for r = objective - A'y, each entry computed here in floating
// point and grown by the error bound gamma_{rows+1} (|objective_k| + sum_i |A_ik||y_i|).
double residual_norm(const SupportData& data, std::span<const double> objective,
                     std::span<const double> y) {
  const std::size_t n = data.n;
  const std::size_t m = data.rows + data.equalities;
  double total = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    double r = objective[k];
    double magnitude = std::fabs(objective[k]);
    for (std::size_t i = 0; i < m; ++i) {
      const double a = i < data.rows ? data.A[i * n + k] : data.Aeq[(i - data.rows) * n + k];
      r = r - a * y[i];
      magnitude += std::fabs(a * y[i]);
    }
    total += std::fabs(r) + gamma(m + 1) * up(magnitude, m) + static_cast<double>(m) * kTiny;
  }
  return up(total, n);
}

// Whether x satisfies every row of `rows` exactly: the library's rigorous violation bound,
// which is 0 only when the rounding of each row's sum cannot hide a violation (for a row
// met with equality, only when its products and sums are exact).
bool accepted(const LinearProgram& rows, std::span<const double> x) {
  return rym::detail::certified_violation(rows, x) == 0.0;
}

// A bound on max_k |x_k| over the set. For each coordinate j and sign s the program
// min -s x_j gives multipliers y, and for every x in the set, with r = -s e_j - A'y,
//   -s x_j = r'x + y'Ax >= L0(y) - ||r||_1 M,   M = max_k |x_k|,
// L0(y) the rows' part of the weak-duality bound (certified on a copy of the rows whose
// columns are fixed at 0, so that only the rows count). Hence |x_j| <= beta + rho M with
// beta = max over j, s of -L0 and rho the largest ||r||_1, and M <= beta / (1 - rho) once
// rho < 1. Returns the bound, or the refusal of an unbounded or undecided program; the
// first optimal point the rows accept exactly goes to `point` (a vertex with exact
// coordinates, often, where no interior point passes an equality row).
Result<double> magnitude_of(const SupportData& data, std::vector<double>& point) {
  const std::size_t n = data.n;
  const std::vector<double> free_lower(n, -kInfinity), free_upper(n, kInfinity), zero(n, 0.0);
  LinearProgram lp = program_of(data, free_lower, free_upper, zero);
  const LinearProgram rows_only = program_of(data, zero, zero, zero);
  double beta = 0.0;
  double rho = 0.0;
  std::vector<double> objective(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (const double s : {1.0, -1.0}) {
      std::fill(objective.begin(), objective.end(), 0.0);
      objective[j] = -s;
      lp.set_objective(objective);
      const Status status = lp.solve();
      if (status == Status::Unbounded) {
        return refuse(DiagnosticKind::Unsupported, "sets.support.bounded",
                      "Support requires a bounded set.",
                      "an H-polyhedron unbounded " + std::string(s > 0 ? "above" : "below") +
                          " in coordinate " + std::to_string(j));
      }
      if (status != Status::Optimal) {
        return undecided("no bound on coordinate " + std::to_string(j) + " was found");
      }
      if (point.empty() && accepted(lp, lp.primal())) {
        point.assign(lp.primal().begin(), lp.primal().end());
      }
      const std::vector<double> y = usable_duals(lp, data);
      const double rows_part = rym::detail::certified_lower_bound(rows_only, y);
      beta = std::max(beta, -rows_part);
      rho = std::max(rho, residual_norm(data, objective, y));
    }
  }
  if (!(rho < 0.5) || !std::isfinite(beta)) {
    return undecided("the dual bounds on the coordinates did not close");
  }
  return up(beta / (1.0 - rho), 3);
}

// The Chebyshev centre: the point deepest inside the rows (max t with A_i x + ||A_i|| t <=
// b_i, 0 <= t <= 1, the equalities kept), if the set's own test accepts it.
std::vector<double> centre_of(const SupportData& data) {
  const std::size_t n = data.n;
  std::vector<double> lower(n + 1, -data.magnitude), upper(n + 1, data.magnitude);
  lower[n] = 0.0;
  upper[n] = 1.0;
  std::vector<double> objective(n + 1, 0.0);
  objective[n] = -1.0;
  LinearProgram lp(lower, upper, objective);
  std::vector<double> row(n + 1);
  for (std::size_t i = 0; i < data.rows; ++i) {
    std::copy(data.A.begin() + static_cast<std::ptrdiff_t>(i * n),
              data.A.begin() + static_cast<std::ptrdiff_t>((i + 1) * n), row.begin());
    double squares = 0.0;
    for (std::size_t j = 0; j < n; ++j) squares += row[j] * row[j];
    row[n] = std::sqrt(squares);
    lp.add_dense_row(row, -kInfinity, data.b[i]);
  }
  for (std::size_t i = 0; i < data.equalities; ++i) {
    std::copy(data.Aeq.begin() + static_cast<std::ptrdiff_t>(i * n),
              data.Aeq.begin() + static_cast<std::ptrdiff_t>((i + 1) * n), row.begin());
    row[n] = 0.0;
    lp.add_dense_row(row, data.beq[i], data.beq[i]);
  }
  if (lp.solve() != Status::Optimal) return {};
  std::vector<double> centre(lp.primal().begin(), lp.primal().begin() + static_cast<std::ptrdiff_t>(n));
  if (!accepts(data, centre)) return {};
  return centre;
}

// A point the rows accept close to `x`, so that the bracket it gives stays a rounding
// bound: x itself; x with the entries the solver left as noise around zero set to zero (a
// vertex on coordinate faces is then often exact), then rounded to 12 digits; or x moved
// towards the centre by 2^-40, 2^-30 or 2^-20. Nothing farther: a point far from the
// optimum would make the bracket wide, and a wide bracket is no rounding bound.
std::optional<std::vector<double>> checked_near(const SupportData& data,
                                                const LinearProgram& rows,
                                                std::span<const double> x) {
  std::vector<double> candidate(x.begin(), x.end());
  if (accepted(rows, candidate)) return candidate;
  double largest = 0.0;
  for (const double v : x) largest = std::max(largest, std::fabs(v));
  for (double& v : candidate) {
    if (std::fabs(v) <= 1e-12 * largest) v = 0.0;
  }
  if (accepted(rows, candidate)) return candidate;
  // The solver's vertex of rows written in decimals is usually those decimals within its
  // tolerance: the coordinates rounded to 12 significant digits, tested like any other.
  for (double& v : candidate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.12g", v);
    v = std::strtod(text, nullptr);
  }
  if (accepted(rows, candidate)) return candidate;
  candidate.assign(x.begin(), x.end());
  if (data.centre.empty()) return std::nullopt;
  for (const double theta : {0x1p-40, 0x1p-30, 0x1p-20}) {
    for (std::size_t j = 0; j < data.n; ++j) candidate[j] = x[j] + theta * (data.centre[j] - x[j]);
    if (accepted(rows, candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

bool accepts(const SupportData& data, std::span<const double> x) {
  const std::size_t n = data.n;
  const std::vector<double> lower(n, -kInfinity), upper(n, kInfinity), zero(n, 0.0);
  return accepted(program_of(data, lower, upper, zero), x);
}

Result<SupportData> polytope_data(const HPolyhedron& h, std::size_t n) {
  SupportData data;
  data.n = n;
  data.form = SupportForm::Polytope;
  data.rows = h.A.rows();
  data.equalities = h.Aeq.rows();
  data.A.resize(data.rows * n);
  data.Aeq.resize(data.equalities * n);
  for (std::size_t i = 0; i < data.rows; ++i) {
    for (std::size_t j = 0; j < n; ++j) data.A[i * n + j] = h.A.at(i, j);
  }
  for (std::size_t i = 0; i < data.equalities; ++i) {
    for (std::size_t j = 0; j < n; ++j) data.Aeq[i * n + j] = h.Aeq.at(i, j);
  }
  data.b.assign(h.b.values().begin(), h.b.values().end());
  data.beq.assign(h.beq.values().begin(), h.beq.values().end());
  // The solver reads figures beyond about 1e27 as infinite and can stop on an internal
  // assertion near the largest doubles; such descriptions are not handed to it.
  for (const std::vector<double>* values : {&data.A, &data.b, &data.Aeq, &data.beq}) {
    for (const double v : *values) {
      if (!(std::fabs(v) <= kLargestCoefficient)) {
        return undecided("a coefficient beyond 1e15 in magnitude, which the solver is not given");
      }
    }
  }

  // Empty, or a point to start from: feasibility with a zero objective.
  {
    const std::vector<double> lower(n, -kInfinity), upper(n, kInfinity), zero(n, 0.0);
    LinearProgram lp = program_of(data, lower, upper, zero);
    const Status status = lp.solve();
    if (status == Status::Infeasible) {
      const std::vector<double> y = lp.infeasibility_multipliers();
      if (!y.empty() && rym::detail::proves_infeasible(lp, y)) {
        data.empty = true;
        return data;
      }
      return undecided("the solver found no point, and its multipliers prove no emptiness");
    }
    if (status != Status::Optimal) return undecided("the solver found no point");
  }
  std::vector<double> vertex;
  auto magnitude = magnitude_of(data, vertex);
  if (auto* refused = std::get_if<Diagnostic>(&magnitude)) return std::move(*refused);
  data.magnitude = std::get<double>(magnitude);
  if (!(data.magnitude <= kLargestCoefficient)) {
    return undecided("points beyond 1e15 in magnitude, which the solver is not given");
  }
  data.norm = up(std::sqrt(static_cast<double>(n)) * data.magnitude, 2);
  data.lower.assign(n, -data.magnitude);
  data.upper.assign(n, data.magnitude);
  data.centre = centre_of(data);
  if (data.centre.empty()) data.centre = std::move(vertex);
  if (data.centre.empty()) {
    return undecided("no point of the set passed its own test");
  }
  return data;
}

SupportEvaluation evaluate_polytope(const SupportData& data, std::span<const double> direction,
                                    std::span<double> maximiser) {
  const std::size_t n = data.n;
  SupportEvaluation found{0.0, kInfinity, 0};
  // The objective scaled by a power of two to a largest entry in [1, 2), so that the
  // solver sees moderate figures; the bound is scaled back exactly.
  double largest = 0.0;
  for (const double v : direction) largest = std::max(largest, std::fabs(v));
  const int shift = largest > 0.0 ? std::ilogb(largest) : 0;
  std::vector<double> objective(direction.begin(), direction.end());
  for (double& v : objective) v = -std::scalbn(v, -shift);
  // Columns boxed by the proven magnitude: the box holds the set, so the program's optimum
  // is the support, and weak duality has finite column bounds to work with.
  LinearProgram lp = program_of(data, data.lower, data.upper, objective);
  std::optional<std::vector<double>> point;
  double upper = kInfinity;
  if (lp.solve() == Status::Optimal) {
    const std::vector<double> primal(lp.primal().begin(), lp.primal().end());
    point = checked_near(data, lp, primal);
    // An upper bound on the scaled support, scaled back: exact unless it overflows (then
    // infinite, still an upper bound) or lands among the subnormals, where it rounds by at
    // most half a unit, which one step up covers.
    upper = std::scalbn(-rym::detail::certified_lower_bound(lp, usable_duals(lp, data)), shift);
    if (shift < 0) upper = std::nextafter(upper, kInfinity);
  }
  if (!point) {
    // No checked point near the optimum: the centre stands in as a point of the set, and
    // the infinite bound says the value is no support.
    if (!maximiser.empty()) std::copy(data.centre.begin(), data.centre.end(), maximiser.begin());
    return found;
  }
  double sum = 0.0;
  double magnitudes = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double product = direction[j] * (*point)[j];
    sum = sum + product;
    magnitudes += std::fabs(product);
  }
  if (!maximiser.empty()) std::copy(point->begin(), point->end(), maximiser.begin());
  found.value = sum;
  // The support lies in [d.x, upper] for the checked x, and d.x within `error` of `sum`.
  const double error = gamma(n) * up(magnitudes, n) + static_cast<double>(n) * kTiny;
  if (std::isfinite(upper)) {
    found.rounding_bound = up(std::max(std::nextafter(upper - sum, kInfinity), 0.0) + error, 2);
  }
  return found;
}

}  // namespace rym::sets::detail
