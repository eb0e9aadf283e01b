#pragma once

// Internal to plan optimisation: a linear program over bounded or free columns, solved by
// COIN-OR Clp (primal simplex from the last basis, messages off), and the checks of its answers
// in the library's own arithmetic. Nothing of Clp shows here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace rym::detail::interim {

// min objective . x over column_lower <= x <= column_upper and the rows
// lower_i <= a_i . x <= upper_i; infinite bounds are allowed (a free side).
class LinearProgram {
 public:
  enum class Status : std::uint8_t { Optimal, Infeasible, Unbounded, Failed };

  // REQUIRES: three spans of one length, lower <= upper, objective finite.
  LinearProgram(std::span<const double> column_lower, std::span<const double> column_upper,
                std::span<const double> objective);
  ~LinearProgram();
  LinearProgram(LinearProgram&&) noexcept;
  LinearProgram& operator=(LinearProgram&&) noexcept;

  // Appends a row from its nonzero entries (REQUIRES: indices below columns(), increasing)
  // and returns its index.
  std::size_t add_row(std::span<const std::uint32_t> index, std::span<const double> value,
                      double lower, double upper);
  // Appends a row from all its coefficients (zeros skipped).
  std::size_t add_dense_row(std::span<const double> coefficients, double lower, double upper);
  void set_objective(std::span<const double> objective);
  void set_row_bounds(std::size_t row, double lower, double upper);
  void set_column_bounds(std::size_t column, double lower, double upper);
  // Feasibility and optimality tolerance asked of the solver (1e-9 unless set).
  void set_tolerance(double tolerance);

  // Solves from the last basis.
  [[nodiscard]] Status solve();
  [[nodiscard]] std::vector<double> primal() const;
  // The multipliers y of the last solve: objective = A'y + reduced costs.
  [[nodiscard]] std::vector<double> row_duals() const;
  [[nodiscard]] double value() const;
  // The solver's own status code of the last solve.
  [[nodiscard]] int solver_status() const;

  [[nodiscard]] std::size_t rows() const noexcept { return row_lower_.size(); }
  [[nodiscard]] std::size_t columns() const noexcept { return column_lower_.size(); }
  [[nodiscard]] double row_lower(std::size_t row) const { return row_lower_[row]; }
  [[nodiscard]] double row_upper(std::size_t row) const { return row_upper_[row]; }
  [[nodiscard]] std::span<const std::uint32_t> row_index(std::size_t row) const;
  [[nodiscard]] std::span<const double> row_value(std::size_t row) const;
  [[nodiscard]] std::span<const double> column_lower() const noexcept { return column_lower_; }
  [[nodiscard]] std::span<const double> column_upper() const noexcept { return column_upper_; }
  [[nodiscard]] std::span<const double> objective() const noexcept { return objective_; }

 private:
  struct Solver;
  void flush();
  std::unique_ptr<Solver> solver_;
  std::size_t flushed_ = 0;  // rows the solver holds
  std::vector<double> column_lower_, column_upper_, objective_;
  std::vector<double> row_lower_, row_upper_;
  std::vector<std::size_t> row_start_{0};
  std::vector<std::uint32_t> index_;
  std::vector<double> value_;
};

// A lower bound of min objective . x over the program's rows and column bounds, from any
// multipliers y (one per row), computed in the library's arithmetic with its rounding
// bounded (weak duality): with r = objective - A'y,
//   objective . x = y . Ax + r . x >= sum_i (y_i > 0 ? y_i lower_i : y_i upper_i)
//                                      + sum_j min(r_j lower_j, r_j upper_j).
// A multiplier whose side is infinite counts as 0; a column whose reduced cost meets an
// infinite bound, or cannot be told from 0 there, makes the bound -infinity.
[[nodiscard]] double certified_lower_bound(const LinearProgram& lp, std::span<const double> y);

}  // namespace rym::detail::interim
