#include <rym/analysis/detail/interim_linear_program.hpp>

#include <ClpSimplex.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace rym::detail::interim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2.0;

double to_solver(double bound) {
  if (bound == kInf) return COIN_DBL_MAX;
  if (bound == -kInf) return -COIN_DBL_MAX;
  return bound;
}

// gamma_k = k u / (1 - k u), the relative error bound of a sum of k rounded terms.
double gamma(std::size_t k) {
  const double ku = static_cast<double>(k) * kUnit;
  return ku >= 0.5 ? kInf : ku / (1.0 - ku);
}

}  // namespace

struct LinearProgram::Solver {
  ClpSimplex model;
};

LinearProgram::LinearProgram(std::span<const double> column_lower,
                             std::span<const double> column_upper,
                             std::span<const double> objective)
    : solver_(std::make_unique<Solver>()),
      column_lower_(column_lower.begin(), column_lower.end()),
      column_upper_(column_upper.begin(), column_upper.end()),
      objective_(objective.begin(), objective.end()) {
  ClpSimplex& model = solver_->model;
  model.setLogLevel(0);
  model.messageHandler()->setLogLevel(0);
  model.setPrimalTolerance(1e-9);
  model.setDualTolerance(1e-9);
  const int columns = static_cast<int>(column_lower_.size());
  std::vector<double> lower(columns), upper(columns);
  for (int j = 0; j < columns; ++j) {
    lower[j] = to_solver(column_lower_[j]);
    upper[j] = to_solver(column_upper_[j]);
  }
  std::vector<CoinBigIndex> starts(static_cast<std::size_t>(columns) + 1, 0);
  model.loadProblem(columns, 0, starts.data(), nullptr, nullptr, lower.data(), upper.data(),
                    objective_.data(), nullptr, nullptr);
}

LinearProgram::~LinearProgram() = default;
LinearProgram::LinearProgram(LinearProgram&&) noexcept = default;
LinearProgram& LinearProgram::operator=(LinearProgram&&) noexcept = default;

std::size_t LinearProgram::add_row(std::span<const std::uint32_t> index,
                                   std::span<const double> value, double lower, double upper) {
  index_.insert(index_.end(), index.begin(), index.end());
  value_.insert(value_.end(), value.begin(), value.end());
  row_start_.push_back(index_.size());
  row_lower_.push_back(lower);
  row_upper_.push_back(upper);
  return row_lower_.size() - 1;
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
  objective_.assign(objective.begin(), objective.end());
  for (std::size_t j = 0; j < objective.size(); ++j) {
    solver_->model.setObjectiveCoefficient(static_cast<int>(j), objective[j]);
  }
}

void LinearProgram::set_row_bounds(std::size_t row, double lower, double upper) {
  row_lower_[row] = lower;
  row_upper_[row] = upper;
  if (row < flushed_) {
    solver_->model.setRowBounds(static_cast<int>(row), to_solver(lower), to_solver(upper));
  }
}

// Rows reach the solver in one call per solve: adding them one by one would copy its
// matrix each time.
void LinearProgram::flush() {
  const std::size_t count = rows() - flushed_;
  if (count == 0) return;
  std::vector<double> lower(count), upper(count);
  std::vector<CoinBigIndex> starts(count + 1);
  const std::size_t first = row_start_[flushed_];
  for (std::size_t r = 0; r < count; ++r) {
    lower[r] = to_solver(row_lower_[flushed_ + r]);
    upper[r] = to_solver(row_upper_[flushed_ + r]);
    starts[r] = static_cast<CoinBigIndex>(row_start_[flushed_ + r] - first);
  }
  starts[count] = static_cast<CoinBigIndex>(row_start_[rows()] - first);
  std::vector<int> columns(index_.begin() + static_cast<std::ptrdiff_t>(first), index_.end());
  solver_->model.addRows(static_cast<int>(count), lower.data(), upper.data(), starts.data(),
                         columns.data(), value_.data() + first);
  flushed_ = rows();
}

void LinearProgram::set_column_bounds(std::size_t column, double lower, double upper) {
  column_lower_[column] = lower;
  column_upper_[column] = upper;
  solver_->model.setColumnBounds(static_cast<int>(column), to_solver(lower), to_solver(upper));
}

void LinearProgram::set_tolerance(double tolerance) {
  solver_->model.setPrimalTolerance(tolerance);
  solver_->model.setDualTolerance(tolerance);
}

LinearProgram::Status LinearProgram::solve() {
  flush();
  // The primal simplex from the last basis: on the chained stages' programs it takes
  // fewer and cheaper iterations than the dual, even after rows were added.
  solver_->model.primal();
  switch (solver_->model.status()) {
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

std::vector<double> LinearProgram::primal() const {
  const double* x = solver_->model.getColSolution();
  return std::vector<double>(x, x + columns());
}

std::vector<double> LinearProgram::row_duals() const {
  const double* y = solver_->model.getRowPrice();
  std::vector<double> duals(rows(), 0.0);
  std::copy(y, y + flushed_, duals.begin());
  return duals;
}

double LinearProgram::value() const { return solver_->model.objectiveValue(); }

int LinearProgram::solver_status() const { return solver_->model.status(); }

std::span<const std::uint32_t> LinearProgram::row_index(std::size_t row) const {
  return std::span<const std::uint32_t>(index_).subspan(row_start_[row],
                                                        row_start_[row + 1] - row_start_[row]);
}

std::span<const double> LinearProgram::row_value(std::size_t row) const {
  return std::span<const double>(value_).subspan(row_start_[row],
                                                 row_start_[row + 1] - row_start_[row]);
}

double certified_lower_bound(const LinearProgram& lp, std::span<const double> y) {
  const std::size_t columns = lp.columns();
  // r = c - A'y by columns, with |r_computed - r| <= gamma_(entries + 1) (|c| + |A|'|y|).
  std::vector<double> reduced(lp.objective().begin(), lp.objective().end());
  std::vector<double> magnitude(columns);
  std::vector<std::size_t> entries(columns, 1);
  for (std::size_t j = 0; j < columns; ++j) magnitude[j] = std::fabs(reduced[j]);
  double sum = 0.0;
  double absolute = 0.0;  // sum of |terms|
  std::size_t terms = 0;
  for (std::size_t i = 0; i < lp.rows(); ++i) {
    double yi = y[i];
    const double side = yi > 0.0 ? lp.row_lower(i) : lp.row_upper(i);
    if (!std::isfinite(side) || !std::isfinite(yi)) yi = 0.0;
    if (yi == 0.0) continue;
    const auto index = lp.row_index(i);
    const auto value = lp.row_value(i);
    for (std::size_t e = 0; e < index.size(); ++e) {
      reduced[index[e]] = reduced[index[e]] - value[e] * yi;
      magnitude[index[e]] += std::fabs(value[e] * yi);
      ++entries[index[e]];
    }
    const double term = yi * side;
    sum = sum + term;
    absolute += std::fabs(term);
    ++terms;
  }
  double widening = 0.0;  // the effect of the reduced costs' own error over the columns
  for (std::size_t j = 0; j < columns; ++j) {
    const double error = 2.0 * gamma(entries[j] + 1) * magnitude[j];
    const double lower = lp.column_lower()[j];
    const double upper = lp.column_upper()[j];
    const double r = reduced[j];
    const double reach = std::max(std::fabs(lower), std::fabs(upper));
    if (!std::isfinite(reach)) {
      // A free side: the bound holds only with a reduced cost that surely points away.
      if (std::fabs(r) <= error) {
        if (r == 0.0 && error == 0.0) continue;
        return -kInf;
      }
      if ((r > 0.0 && !std::isfinite(lower)) || (r < 0.0 && !std::isfinite(upper))) return -kInf;
    }
    const double term = r > 0.0 ? r * lower : r * upper;
    if (!std::isfinite(term)) return -kInf;
    sum = sum + term;
    absolute += std::fabs(term);
    ++terms;
    if (std::isfinite(reach)) widening += error * reach;
  }
  // Each product is within u of its value and the sum within gamma_terms of the sum of
  // |terms|; one more relative u for each of the two subtractions, and an absolute term
  // for products that underflowed.
  const double rounding = gamma(terms + 4) * (absolute + widening) +
                          static_cast<double>(terms + 1) *
                              std::numeric_limits<double>::denorm_min() * 4.0;
  const double bound = (sum - widening) - rounding * (1.0 + 4.0 * kUnit);
  return std::isnan(bound) ? -kInf : bound;
}

}  // namespace rym::detail::interim
