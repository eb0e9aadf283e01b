#include <rym/analysis/detail/robust_program.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace rym::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2.0;
// Rows joining per solve, the most violated first.
constexpr std::size_t kRowsPerRound = 64;
// Re-solves after tightening, at most.
constexpr int kTightenRounds = 32;
// A row not held joins when the plan's trajectory puts it within this fraction of its
// magnitudes of its bound: the solver's answers are accurate to about its tolerance.
constexpr double kScreen = 1e-9;

std::vector<double> extended(std::span<const double> values, std::size_t extra, double fill) {
  std::vector<double> out(values.begin(), values.end());
  out.resize(values.size() + extra, fill);
  return out;
}

double round_up(double value) { return std::nextafter(value, kInf); }

// The power of two that brings the largest magnitude of `values` to [1, 2): the solver's
// tolerances are absolute, and a scaling by a power of two changes no product or sum of
// the library's own arithmetic but by that power, exactly.
int exponent_of(std::span<const double> values) {
  double largest = 0.0;
  for (const double v : values) largest = std::max(largest, std::fabs(v));
  if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
  return std::ilogb(largest);
}

void scale(std::vector<double>& values, int exponent) {
  for (double& v : values) v = std::ldexp(v, -exponent);
}

}  // namespace

RobustProgram::RobustProgram(const PlanOptimization& problem, const RobustRows& rows,
                             const ControlColumns& columns, std::span<const double> objective,
                             ExtraColumn extra)
    : rows_(rows),
      lp_(extended(columns.lower, extra == ExtraColumn::None ? 0 : 1,
                   extra == ExtraColumn::Relaxation ? 0.0 : -kInf),
          extended(columns.upper, extra == ExtraColumn::None ? 0 : 1, kInf),
          extra == ExtraColumn::None
              ? extended(objective, 0, 0.0)
              : extended(std::vector<double>(columns.lower.size(), 0.0), 1, 1.0)),
      extra_(extra),
      plan_columns_(columns.lower.size()),
      lower_(columns.lower),
      upper_(columns.upper),
      held_of_(rows.size(), 0) {
  if (extra == ExtraColumn::None) {
    objective_exponent_ = exponent_of(objective);
    std::vector<double> scaled(objective.begin(), objective.end());
    scale(scaled, objective_exponent_);
    lp_.set_objective(scaled);
  }
  for (const ControlRow& row : add_control_rows(problem, lp_)) {
    Held held;
    held.lp_row = row.lp_row;
    held.lower = lp_.row_lower(row.lp_row);
    held.upper = lp_.row_upper(row.lp_row);
    held.operations = lp_.row_index(row.lp_row).size() + 2;
    controls_.push_back(held);
  }
}

void RobustProgram::set_margin(double factor) {
  margin_ = factor;
  if (factor != 0.0) return;
  for (auto* list : {&held_, &controls_}) {
    for (Held& held : *list) {
      held.tightening = 0.0;
      lp_.set_row_bounds(held.lp_row, held.lower, held.upper);
    }
  }
}

void RobustProgram::hold(std::size_t r) {
  RowCoefficients c = rows_.coefficients(r);
  Held held;
  held.lower = -kInf;
  held.upper = rows_.right(r);
  // The exact right side bound - exact support is at most the computed one plus the
  // constant's error and the subtraction's rounding; the coefficients' error over the
  // column bounds adds to it.
  held.relax = round_up(rows_.row(r).constant_error + c.error + 2.0 * kUnit * std::fabs(held.upper));
  held.operations = rows_.row(r).stage * (rows_.zero_plan().system.dimensions().state + 2) + 8;
  held.constant = std::fabs(rows_.row(r).bound) + std::fabs(rows_.row(r).constant);
  if (extra_ == ExtraColumn::Relaxation) {
    c.index.push_back(static_cast<std::uint32_t>(plan_columns_));
    c.value.push_back(-1.0);
  }
  held.exponent = exponent_of(c.value);
  scale(c.value, held.exponent);
  held.upper = std::ldexp(held.upper, -held.exponent);
  held.relax = std::ldexp(held.relax, -held.exponent);
  held.constant = std::ldexp(held.constant, -held.exponent);
  held.lp_row = lp_.add_row(c.index, c.value, -kInf, held.upper);
  held_.push_back(held);
  held_of_[r] = held_.size();
}

std::vector<double> RobustProgram::plan() const {
  return std::vector<double>(x_.begin(), x_.begin() + static_cast<std::ptrdiff_t>(plan_columns_));
}

bool RobustProgram::screen_and_hold() {
  std::vector<double> values;
  rows_.plan_values(std::span<const double>(x_).first(plan_columns_), values);
  const double s = extra_ == ExtraColumn::Relaxation ? x_[plan_columns_] : 0.0;
  std::vector<std::pair<double, std::size_t>> violated;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (held_of_[r] != 0) continue;
    const double right = rows_.right(r);
    const double scale = std::fabs(values[r]) + std::fabs(rows_.row(r).bound) +
                         std::fabs(rows_.row(r).constant);
    const double excess = (values[r] - s) - right;
    if (excess > -kScreen * scale || !std::isfinite(values[r])) violated.emplace_back(excess, r);
  }
  std::sort(violated.begin(), violated.end(), [](const auto& l, const auto& r) {
    return l.first > r.first || (l.first == r.first && l.second < r.second);
  });
  const std::size_t count = std::min(kRowsPerRound, violated.size());
  for (std::size_t i = 0; i < count; ++i) hold(violated[i].second);
  return count > 0;
}

bool RobustProgram::tighten(Held& held) {
  // An equality control row is met to the solver's tolerance: it has no side to move.
  if (held.lower == held.upper) return false;
  const auto index = lp_.row_index(held.lp_row);
  const auto value = lp_.row_value(held.lp_row);
  double sum = 0.0, scale = held.constant + std::fabs(held.upper);
  for (std::size_t e = 0; e < index.size(); ++e) {
    if (index[e] >= plan_columns_) continue;
    sum = sum + value[e] * x_[index[e]];
    scale += std::fabs(value[e] * x_[index[e]]);
  }
  const double margin = margin_ * 16.0 * kUnit * static_cast<double>(held.operations) * scale;
  const double allowed = held.upper - margin;
  if (!(sum > allowed)) return false;
  held.tightening += (sum - allowed) + margin;
  lp_.set_row_bounds(held.lp_row, held.lower, held.upper - held.tightening);
  return true;
}

LinearProgram::Status RobustProgram::solve() {
  for (int round = 0;; ++round) {
    const LinearProgram::Status status = lp_.solve();
    if (status != LinearProgram::Status::Optimal) return status;
    x_ = lp_.primal();
    for (std::size_t j = 0; j < plan_columns_; ++j) x_[j] = std::clamp(x_[j], lower_[j], upper_[j]);
    if (screen_and_hold()) continue;
    if (margin_ == 0.0 || extra_ == ExtraColumn::Relaxation || round >= kTightenRounds) {
      return status;
    }
    bool moved = false;
    for (Held& held : held_) moved = tighten(held) || moved;
    for (Held& held : controls_) moved = tighten(held) || moved;
    if (!moved) return status;
  }
}

bool RobustProgram::admissible(std::span<const double> plan) const {
  std::vector<double> values;
  rows_.plan_values(plan, values);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (!(values[r] <= rows_.right(r))) return false;
  }
  return true;
}

void RobustProgram::add_cut(std::span<const double> coefficients, double upper, double error) {
  Held held;
  held.lower = -kInf;
  held.exponent = exponent_of(coefficients);
  held.upper = std::ldexp(upper, -held.exponent);
  held.relax = std::ldexp(error, -held.exponent);
  std::vector<double> scaled(coefficients.begin(), coefficients.end());
  scale(scaled, held.exponent);
  held.lp_row = lp_.add_dense_row(scaled, -kInf, held.upper);
  cuts_.push_back(held);
}

void RobustProgram::set_extra_bounds(double lower, double upper) {
  lp_.set_column_bounds(plan_columns_, lower, upper);
}

double RobustProgram::certified_bound(double extra_lower, double extra_upper) {
  const std::vector<double> y = lp_.row_duals();
  const double kept_lower = extra_ == ExtraColumn::None ? 0.0 : lp_.column_lower()[plan_columns_];
  const double kept_upper = extra_ == ExtraColumn::None ? 0.0 : lp_.column_upper()[plan_columns_];
  for (const Held& held : held_) {
    lp_.set_row_bounds(held.lp_row, -kInf, round_up(held.upper + held.relax));
  }
  for (const Held& held : cuts_) {
    lp_.set_row_bounds(held.lp_row, -kInf, round_up(held.upper + held.relax));
  }
  for (const Held& held : controls_) lp_.set_row_bounds(held.lp_row, held.lower, held.upper);
  if (extra_ != ExtraColumn::None) lp_.set_column_bounds(plan_columns_, extra_lower, extra_upper);
  const double bound = std::ldexp(certified_lower_bound(lp_, y), objective_exponent_);
  for (const auto* list : {&held_, &cuts_, &controls_}) {
    for (const Held& held : *list) {
      lp_.set_row_bounds(held.lp_row, held.lower, held.upper - held.tightening);
    }
  }
  if (extra_ != ExtraColumn::None) lp_.set_column_bounds(plan_columns_, kept_lower, kept_upper);
  return bound;
}

std::vector<double> RobustProgram::row_values() const {
  std::vector<double> values;
  rows_.plan_values(std::span<const double>(x_).first(plan_columns_), values);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (held_of_[r] == 0) continue;
    const Held& held = held_[held_of_[r] - 1];
    const auto index = lp_.row_index(held.lp_row);
    const auto value = lp_.row_value(held.lp_row);
    double sum = 0.0;
    for (std::size_t e = 0; e < index.size(); ++e) {
      if (index[e] < plan_columns_) sum = sum + value[e] * x_[index[e]];
    }
    values[r] = std::ldexp(sum, held.exponent);
  }
  return values;
}

}  // namespace rym::detail
