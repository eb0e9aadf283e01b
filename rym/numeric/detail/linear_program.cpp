#include <rym/numeric/detail/linear_program.hpp>

#include <ClpEventHandler.hpp>
#include <ClpPrimalColumnSteepest.hpp>
#include <ClpSimplex.hpp>
#include <ClpSolve.hpp>

#include <signal.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

namespace rym::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Clp's infinity.
double clp_bound(double bound) {
  if (bound == kInf) return COIN_DBL_MAX;
  if (bound == -kInf) return -COIN_DBL_MAX;
  return bound;
}

// The caller's keep_going for the length of a solve, and what it threw.
struct SolveControl {
  const std::function<bool()>* keep_going = nullptr;
  std::exception_ptr thrown;

  // false when the solve must stop.
  bool poll() {
    if (thrown) return false;
    if (keep_going == nullptr || !*keep_going) return true;
    try {
      return (*keep_going)();
    } catch (...) {
      thrown = std::current_exception();
      return false;
    }
  }
};

// Clp calls this at its events; after each iteration it asks the caller whether to go on.
// Clp keeps a clone, so the handler holds the control of the (heap-allocated, never
// moved) Impl.
class StopHandler final : public ClpEventHandler {
 public:
  explicit StopHandler(SolveControl* control) : control_(control) {}
  int event(Event which) override {
    if (which != endOfIteration) return -1;
    return control_->poll() ? -1 : 0;  // 0: Clp stops with status 5
  }
  ClpEventHandler* clone() const override { return new StopHandler(*this); }

 private:
  SolveControl* control_;
};

}  // namespace

std::string describe_solver_status(int status) {
  const char* words = "unknown status";
  switch (status) {
    case -1:
      words = "not solved";
      break;
    case 0:
      words = "optimal";
      break;
    case 1:
      words = "infeasible";
      break;
    case 2:
      words = "unbounded";
      break;
    case 3:
      words = "stopped at the iteration limit";
      break;
    case 4:
      words = "stopped on numerical difficulties";
      break;
    case 5:
      words = "stopped on request";
      break;
    default:
      break;
  }
  return "solver status " + std::to_string(status) + " (" + words + ")";
}

struct LinearProgram::Impl {
  std::vector<double> column_lower;
  std::vector<double> column_upper;
  std::vector<double> objective;
  // Rows in compressed form: row i's entries are [row_start[i], row_start[i + 1]).
  std::vector<std::size_t> row_start{0};
  std::vector<std::uint32_t> row_index;
  std::vector<double> row_value;
  std::vector<double> row_lower;
  std::vector<double> row_upper;
  // Rows [0, sent_rows) are the solver's; the others wait for the next solve.
  std::size_t sent_rows = 0;
  bool objective_changed = false;
  bool solved = false;
  LinearProgram::FirstSolve first = LinearProgram::FirstSolve::Dual;
  double tolerance = 1e-9;

  ClpSimplex model;
  SolveControl control;

  std::vector<double> primal;
  std::vector<double> duals;
  std::vector<double> reduced;
  double value = 0.0;
  int status = -1;
  int iterations = 0;

  void send_rows();
  void keep_results();
  // One simplex run from the current basis; returns its iteration count.
  int run(bool primal_simplex);
};

void LinearProgram::Impl::send_rows() {
  const std::size_t count = row_lower.size() - sent_rows;
  if (count == 0) return;
  const std::size_t first = row_start[sent_rows];
  std::vector<CoinBigIndex> starts(count + 1);
  for (std::size_t k = 0; k <= count; ++k) {
    starts[k] = static_cast<CoinBigIndex>(row_start[sent_rows + k] - first);
  }
  std::vector<int> index(row_index.begin() + static_cast<std::ptrdiff_t>(first), row_index.end());
  std::vector<double> lower(count);
  std::vector<double> upper(count);
  for (std::size_t k = 0; k < count; ++k) {
    lower[k] = clp_bound(row_lower[sent_rows + k]);
    upper[k] = clp_bound(row_upper[sent_rows + k]);
  }
  model.addRows(static_cast<int>(count), lower.data(), upper.data(), starts.data(), index.data(),
                row_value.data() + first);
  sent_rows = row_lower.size();
}

void LinearProgram::Impl::keep_results() {
  const auto n = static_cast<std::size_t>(model.getNumCols());
  const auto m = static_cast<std::size_t>(model.getNumRows());
  primal.assign(model.primalColumnSolution(), model.primalColumnSolution() + n);
  reduced.assign(model.dualColumnSolution(), model.dualColumnSolution() + n);
  duals.assign(model.dualRowSolution(), model.dualRowSolution() + m);
  value = model.objectiveValue();
  status = model.status();
  iterations = model.numberIterations();
}

int LinearProgram::Impl::run(bool primal_simplex) {
  if (primal_simplex) {
    model.primal(0);
  } else {
    model.dual(0);
  }
  return model.numberIterations();
}

LinearProgram::LinearProgram(std::span<const double> column_lower,
                             std::span<const double> column_upper,
                             std::span<const double> objective)
    : impl_(std::make_unique<Impl>()) {
  assert(column_lower.size() == column_upper.size() && column_lower.size() == objective.size());
  Impl& p = *impl_;
  p.column_lower.assign(column_lower.begin(), column_lower.end());
  p.column_upper.assign(column_upper.begin(), column_upper.end());
  p.objective.assign(objective.begin(), objective.end());
  p.model.setLogLevel(0);
  p.model.messageHandler()->setLogLevel(0);
  // Unscaled, so that the solver's answer is about the stored figures themselves.
  p.model.scaling(0);
  const std::size_t n = column_lower.size();
  std::vector<double> lower(n);
  std::vector<double> upper(n);
  for (std::size_t j = 0; j < n; ++j) {
    lower[j] = clp_bound(column_lower[j]);
    upper[j] = clp_bound(column_upper[j]);
  }
  std::vector<CoinBigIndex> starts(n + 1, 0);
  p.model.loadProblem(static_cast<int>(n), 0, starts.data(), nullptr, nullptr, lower.data(),
                      upper.data(), objective.data(), nullptr, nullptr);
  const StopHandler handler(&p.control);
  p.model.passInEventHandler(&handler);
}

LinearProgram::LinearProgram(LinearProgram&&) noexcept = default;
LinearProgram& LinearProgram::operator=(LinearProgram&&) noexcept = default;
LinearProgram::~LinearProgram() = default;

std::size_t LinearProgram::columns() const noexcept {
  return impl_ ? impl_->column_lower.size() : 0;
}
std::size_t LinearProgram::rows() const noexcept { return impl_ ? impl_->row_lower.size() : 0; }

std::size_t LinearProgram::add_row(std::span<const std::uint32_t> index,
                                   std::span<const double> value, double lower, double upper) {
  assert(index.size() == value.size());
  Impl& p = *impl_;
  for (std::size_t k = 0; k < index.size(); ++k) {
    assert(index[k] < p.column_lower.size() && (k == 0 || index[k - 1] < index[k]));
  }
  p.row_index.insert(p.row_index.end(), index.begin(), index.end());
  p.row_value.insert(p.row_value.end(), value.begin(), value.end());
  p.row_start.push_back(p.row_index.size());
  p.row_lower.push_back(lower);
  p.row_upper.push_back(upper);
  return p.row_lower.size() - 1;
}

std::size_t LinearProgram::add_dense_row(std::span<const double> coefficients, double lower,
                                         double upper) {
  std::vector<std::uint32_t> index;
  std::vector<double> value;
  for (std::size_t j = 0; j < coefficients.size(); ++j) {
    if (coefficients[j] != 0.0) {
      index.push_back(static_cast<std::uint32_t>(j));
      value.push_back(coefficients[j]);
    }
  }
  return add_row(index, value, lower, upper);
}

void LinearProgram::set_objective(std::span<const double> objective) {
  Impl& p = *impl_;
  assert(objective.size() == p.objective.size());
  p.objective.assign(objective.begin(), objective.end());
  for (std::size_t j = 0; j < objective.size(); ++j) {
    p.model.setObjectiveCoefficient(static_cast<int>(j), objective[j]);
  }
  p.objective_changed = true;
}

void LinearProgram::set_column_bounds(std::size_t column, double lower, double upper) {
  Impl& p = *impl_;
  p.column_lower[column] = lower;
  p.column_upper[column] = upper;
  p.model.setColumnBounds(static_cast<int>(column), clp_bound(lower), clp_bound(upper));
}

void LinearProgram::set_row_bounds(std::size_t row, double lower, double upper) {
  Impl& p = *impl_;
  p.row_lower[row] = lower;
  p.row_upper[row] = upper;
  if (row < p.sent_rows) {
    p.model.setRowBounds(static_cast<int>(row), clp_bound(lower), clp_bound(upper));
  }
}

void LinearProgram::set_first_solve(FirstSolve method) { impl_->first = method; }

void LinearProgram::set_tolerance(double feasibility_and_optimality) {
  impl_->tolerance = feasibility_and_optimality;
}

namespace {

// Clp's presolve and the chosen simplex through ClpSimplex::initialSolve (its own
// presolve, crash and clean-up measure several times faster than the plain simplex on the
// policy programs). initialSolve installs a SIGINT handler of its own for the length of
// the solve and may leave it behind, pointing at a model that no longer exists: the
// caller's handler is saved before and put back after.
void solve_presolved(ClpSimplex& model, bool primal) {
  struct sigaction saved {};
  const bool kept = sigaction(SIGINT, nullptr, &saved) == 0;
  ClpSolve options;
  options.setSolveType(primal ? ClpSolve::usePrimal : ClpSolve::useDual);
  if (primal) {
    ClpPrimalColumnSteepest partial(4);
    model.setPrimalColumnPivotAlgorithm(partial);
  }
  options.setPresolveType(ClpSolve::presolveOn);
  model.initialSolve(options);
  if (kept) (void)sigaction(SIGINT, &saved, nullptr);
}

}  // namespace

LinearProgram::Status LinearProgram::solve(const std::function<bool()>& keep_going) {
  Impl& p = *impl_;
  p.send_rows();
  p.model.setPrimalTolerance(p.tolerance);
  p.model.setDualTolerance(p.tolerance);
  p.control.thrown = nullptr;
  p.control.keep_going = &keep_going;
  if (!p.control.poll()) {
    p.control.keep_going = nullptr;
    if (p.control.thrown) std::rethrow_exception(std::exchange(p.control.thrown, nullptr));
    p.status = 5;
    p.iterations = 0;
    return Status::Failed;
  }
  // The previous basis is the start either way: the dual simplex keeps its dual
  // feasibility when rows or bounds change, the primal its primal feasibility when the
  // objective does.
  const bool primal_first = p.solved && p.objective_changed;
  int iterations = 0;
  if (p.solved || p.first == FirstSolve::Dual) {
    iterations = p.run(primal_first);
  } else {
    solve_presolved(p.model, p.first == FirstSolve::PresolvedPrimal);
    iterations = p.model.numberIterations();
  }
  // Clp's dual simplex can call a feasible program infeasible (free columns under a zero
  // objective) and either simplex can stop on numerical difficulties (status 4): the
  // verdict is confirmed by the other simplex from the basis reached, and a second stop
  // on difficulties is retried by the primal simplex from the slack basis.
  const bool first_was_primal = primal_first || (!p.solved && p.first == FirstSolve::PresolvedPrimal);
  if (p.model.status() == 1 || p.model.status() == 4) iterations += p.run(!first_was_primal);
  if (p.model.status() == 4) {
    p.model.allSlackBasis(true);
    iterations += p.run(true);
  }
  p.control.keep_going = nullptr;
  p.solved = true;
  p.objective_changed = false;
  p.keep_results();
  p.iterations = iterations;
  if (p.control.thrown) std::rethrow_exception(std::exchange(p.control.thrown, nullptr));
  switch (p.status) {
    case 0:
      return Status::Optimal;
    case 1:
      return Status::Infeasible;
    case 2:
      return Status::Unbounded;
    default:
      return Status::Failed;
  }
}

std::span<const double> LinearProgram::primal() const { return impl_->primal; }
std::span<const double> LinearProgram::row_duals() const { return impl_->duals; }
std::span<const double> LinearProgram::reduced_costs() const { return impl_->reduced; }
double LinearProgram::value() const { return impl_->value; }
int LinearProgram::solver_status() const { return impl_->status; }
int LinearProgram::iterations() const { return impl_->iterations; }

std::span<const double> LinearProgram::column_lower() const noexcept { return impl_->column_lower; }
std::span<const double> LinearProgram::column_upper() const noexcept { return impl_->column_upper; }
std::span<const double> LinearProgram::objective() const noexcept { return impl_->objective; }
std::span<const double> LinearProgram::row_lower() const noexcept { return impl_->row_lower; }
std::span<const double> LinearProgram::row_upper() const noexcept { return impl_->row_upper; }

std::span<const std::uint32_t> LinearProgram::row_indices(std::size_t row) const noexcept {
  const Impl& p = *impl_;
  return std::span(p.row_index).subspan(p.row_start[row], p.row_start[row + 1] - p.row_start[row]);
}
std::span<const double> LinearProgram::row_values(std::size_t row) const noexcept {
  const Impl& p = *impl_;
  return std::span(p.row_value).subspan(p.row_start[row], p.row_start[row + 1] - p.row_start[row]);
}

namespace {

bool has_empty_bounds(std::span<const double> lower, std::span<const double> upper) {
  for (std::size_t k = 0; k < lower.size(); ++k) {
    if (!(lower[k] <= upper[k]) || lower[k] == kInf || upper[k] == -kInf) return true;
  }
  return false;
}

}  // namespace

std::vector<double> LinearProgram::infeasibility_multipliers() {
  const Impl& p = *impl_;
  if (p.status != 1) return {};
  const std::size_t n = columns();
  const std::size_t m = rows();
  if (has_empty_bounds(p.column_lower, p.column_upper) || has_empty_bounds(p.row_lower, p.row_upper)) {
    return std::vector<double>(m, 0.0);  // any multipliers prove an empty bound
  }
  // Columns x and t >= 0; each finite row bound becomes one row that t relaxes.
  std::vector<double> lower(p.column_lower);
  std::vector<double> upper(p.column_upper);
  std::vector<double> cost(n, 0.0);
  lower.push_back(0.0);
  upper.push_back(kInf);
  cost.push_back(1.0);
  LinearProgram phase_one(lower, upper, cost);
  std::vector<std::size_t> source;  // the original row of each phase-one row
  std::vector<std::uint32_t> index;
  std::vector<double> value;
  for (std::size_t i = 0; i < m; ++i) {
    const auto row_index = row_indices(i);
    const auto row_value = row_values(i);
    for (const double sign : {1.0, -1.0}) {
      const double bound = sign > 0 ? p.row_lower[i] : p.row_upper[i];
      if (std::isinf(bound)) continue;
      index.assign(row_index.begin(), row_index.end());
      value.assign(row_value.begin(), row_value.end());
      index.push_back(static_cast<std::uint32_t>(n));
      value.push_back(sign);
      if (sign > 0) {
        phase_one.add_row(index, value, bound, kInf);
      } else {
        phase_one.add_row(index, value, -kInf, bound);
      }
      source.push_back(i);
    }
  }
  phase_one.set_tolerance(p.tolerance);
  if (phase_one.solve() != Status::Optimal) return {};
  std::vector<double> y(m, 0.0);
  const auto duals = phase_one.row_duals();
  for (std::size_t k = 0; k < source.size(); ++k) y[source[k]] += duals[k];
  // A multiplier of the wrong sign for a one-sided row only weakens the bound to -inf.
  for (std::size_t i = 0; i < m; ++i) {
    if (p.row_lower[i] == -kInf) y[i] = std::min(y[i], 0.0);
    if (p.row_upper[i] == kInf) y[i] = std::max(y[i], 0.0);
  }
  return y;
}

// ---------------------------------------------------------------------------------------
// Rigorous arithmetic. Every operation is rounded to nearest; the result is then moved one
// step (one unit in the last place) towards the side that keeps the bound, unless an
// error-free transformation shows that the rounding lost nothing. One step outwards
// covers the rounding error of round-to-nearest everywhere: at most half a step in the
// normal range, at most half the smallest subnormal (the absolute underflow error of a
// product) below it, and an overflow to +inf steps back to the largest double, still
// below the exact value. This is a running error bound: each step is on the scale of the
// value actually computed.
namespace {

double down(double v) { return std::nextafter(v, -kInf); }

// The rounding error of a finite product of at least 2^-969 is itself a double, and fma
// computes it exactly.
bool exact_product(double a, double b, double product) {
  return std::isfinite(product) && std::abs(product) >= 0x1p-969 && std::fma(a, b, -product) == 0.0;
}

// A lower bound of a * b, with 0 * inf = 0 (the limit of a zero coefficient).
double mul_down(double a, double b) {
  if (a == 0.0 || b == 0.0) return 0.0;
  const double product = a * b;
  if (std::isinf(a) || std::isinf(b)) return product;
  return exact_product(a, b, product) ? product : down(product);
}
double mul_up(double a, double b) { return -mul_down(-a, b); }

// A lower bound of a + b; neither is +inf in the sums below.
double add_down(double a, double b) {
  const double sum = a + b;
  if (std::isinf(a) || std::isinf(b)) return sum;
  // TwoSum: the exact error of the rounded sum when it did not overflow.
  const double b_part = sum - a;
  const double error = (a - (sum - b_part)) + (b - b_part);
  return std::isfinite(sum) && error == 0.0 ? sum : down(sum);
}
double add_up(double a, double b) { return -add_down(-a, -b); }

// L(y) of certified_lower_bound; with_objective false takes the objective as 0.
double lower_bound(const LinearProgram& lp, std::span<const double> y, bool with_objective) {
  const auto column_lower = lp.column_lower();
  const auto column_upper = lp.column_upper();
  const auto row_lower = lp.row_lower();
  const auto row_upper = lp.row_upper();
  assert(y.size() == lp.rows());
  // Over an empty set every bound holds.
  if (has_empty_bounds(column_lower, column_upper) || has_empty_bounds(row_lower, row_upper)) {
    return kInf;
  }
  const std::size_t n = lp.columns();
  // [r_low_j, r_high_j] holds r_j = c_j + sum_i (-a_ij) y_i, summed in row order.
  std::vector<double> r_low(n, 0.0);
  if (with_objective) r_low.assign(lp.objective().begin(), lp.objective().end());
  std::vector<double> r_high(r_low);
  double bound = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double multiplier = y[i];
    if (!std::isfinite(multiplier)) return -kInf;
    if (multiplier == 0.0) continue;
    // y_i (A x)_i >= y_i row_lower_i when y_i > 0, >= y_i row_upper_i when y_i < 0.
    const double side = multiplier > 0.0 ? row_lower[i] : row_upper[i];
    if (std::isinf(side)) return -kInf;
    bound = add_down(bound, mul_down(multiplier, side));
    const auto index = lp.row_indices(i);
    const auto value = lp.row_values(i);
    for (std::size_t k = 0; k < index.size(); ++k) {
      const std::uint32_t j = index[k];
      r_low[j] = add_down(r_low[j], mul_down(-value[k], multiplier));
      r_high[j] = add_up(r_high[j], mul_up(-value[k], multiplier));
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    // min over r_j in [r_low, r_high] and x_j in [l, u] of r_j x_j is at a corner.
    const double l = column_lower[j];
    const double u = column_upper[j];
    const double term = std::min(std::min(mul_down(r_low[j], l), mul_down(r_low[j], u)),
                                 std::min(mul_down(r_high[j], l), mul_down(r_high[j], u)));
    if (term == -kInf) return -kInf;
    bound = add_down(bound, term);
  }
  return bound;
}

}  // namespace

double certified_lower_bound(const LinearProgram& lp, std::span<const double> y) {
  return lower_bound(lp, y, true);
}

bool proves_infeasible(const LinearProgram& lp, std::span<const double> y) {
  return lower_bound(lp, y, false) > 0.0;
}

double certified_violation(const LinearProgram& lp, std::span<const double> x) {
  assert(x.size() == lp.columns());
  const auto column_lower = lp.column_lower();
  const auto column_upper = lp.column_upper();
  const auto row_lower = lp.row_lower();
  const auto row_upper = lp.row_upper();
  double worst = 0.0;
  // Upper bounds of lower - low and high - upper where those bounds are finite.
  const auto include = [&](double lower, double low, double high, double upper) {
    if (lower == kInf || upper == -kInf) worst = kInf;
    if (!std::isinf(lower)) worst = std::max(worst, add_up(lower, -low));
    if (!std::isinf(upper)) worst = std::max(worst, add_up(high, -upper));
  };
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (!std::isfinite(x[j])) return kInf;
    include(column_lower[j], x[j], x[j], column_upper[j]);
  }
  for (std::size_t i = 0; i < lp.rows(); ++i) {
    const auto index = lp.row_indices(i);
    const auto value = lp.row_values(i);
    double low = 0.0;
    double high = 0.0;
    for (std::size_t k = 0; k < index.size(); ++k) {
      low = add_down(low, mul_down(value[k], x[index[k]]));
      high = add_up(high, mul_up(value[k], x[index[k]]));
    }
    include(row_lower[i], low, high, row_upper[i]);
  }
  return worst;
}

}  // namespace rym::detail
