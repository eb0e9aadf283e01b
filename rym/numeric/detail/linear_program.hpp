#pragma once

// A sparse linear program behind one small adapter (the solver, COIN-OR Clp, stays in the
// source), and rigorous checks of its answers in the library's own arithmetic: a lower
// bound on the optimum from any row multipliers, a proof of infeasibility, and a bound on
// a point's violation. Internal; never installed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace rym::detail {

// Minimises objective'x subject to row_lower <= A x <= row_upper and column_lower <= x <=
// column_upper, with A stored sparsely (memory linear in the nonzeros, held once here and
// once by the solver). Bounds may be infinite; every other figure must be finite. The
// solver takes bounds beyond 1e27 in magnitude for infinite; the checks below use the
// stored values. Silent. Not thread-safe: one object per thread.
// A solver status of LinearProgram::solver_status() in words, for reports: "solver status
// 4 (stopped on numerical difficulties)"; the number stays first so a reader can look it up.
[[nodiscard]] std::string describe_solver_status(int status);

class LinearProgram {
 public:
  enum class Status : std::uint8_t {
    Optimal,
    Infeasible,
    Unbounded,
    Failed,  // stopped by keep_going, an iteration limit or a solver error
  };

  // REQUIRES: the three spans have one size (the number of columns).
  LinearProgram(std::span<const double> column_lower, std::span<const double> column_upper,
                std::span<const double> objective);
  LinearProgram(LinearProgram&&) noexcept;
  LinearProgram& operator=(LinearProgram&&) noexcept;
  ~LinearProgram();

  [[nodiscard]] std::size_t columns() const noexcept;
  [[nodiscard]] std::size_t rows() const noexcept;

  // Adds lower <= sum_i value[i] x[index[i]] <= upper and returns the row's index. Cheap:
  // rows are buffered and reach the solver in one batch at the next solve.
  // REQUIRES: index and value have one size; indices strictly increasing, < columns().
  std::size_t add_row(std::span<const std::uint32_t> index, std::span<const double> value,
                      double lower, double upper);
  // The same from columns() coefficients; zeros are skipped.
  std::size_t add_dense_row(std::span<const double> coefficients, double lower, double upper);
  // REQUIRES: objective.size() == columns().
  void set_objective(std::span<const double> objective);
  // REQUIRES: column < columns(), row < rows().
  void set_column_bounds(std::size_t column, double lower, double upper);
  void set_row_bounds(std::size_t row, double lower, double upper);
  // Primal feasibility and dual optimality tolerance of the solver; 1e-9 by default.
  void set_tolerance(double feasibility_and_optimality);

  // How the first solve begins: the dual simplex, or Clp's presolve followed by the
  // given simplex (ClpSimplex::initialSolve); later solves start from the last basis as
  // solve() says; the presolved primal prices partially, and later primal runs keep that
  // pricing. Dual by default. (The plain primal simplex is not offered: on an
  // ill-conditioned feasible program it can stop with a verdict of infeasibility.)
  enum class FirstSolve : std::uint8_t { Dual, PresolvedDual, PresolvedPrimal };
  void set_first_solve(FirstSolve method);

  // Solves from the last basis: the dual simplex after rows or bounds changed (and for the
  // first solve), the primal simplex when the objective changed since the last solve. An
  // infeasible verdict or a stop on numerical difficulties is confirmed by the other
  // simplex from the basis reached, and a second such stop is retried by the primal
  // simplex from the slack basis; the status is the last run's.
  // `keep_going` (may be empty) is polled before the solver starts and after each simplex
  // iteration; false stops the solve with Failed. An exception thrown by it stops the
  // solve and is rethrown from here once the solver has returned.
  [[nodiscard]] Status solve(const std::function<bool()>& keep_going = {});

  // Figures of the last solve, as the solver left them (empty before the first solve).
  [[nodiscard]] std::span<const double> primal() const;  // columns()
  // Row multipliers y of the solver, one per row solved, signed so that reduced_costs() =
  // objective - A'y: for a minimum, y_i >= 0 on a row held at its lower bound, <= 0 at
  // its upper bound.
  [[nodiscard]] std::span<const double> row_duals() const;
  [[nodiscard]] std::span<const double> reduced_costs() const;  // columns()
  [[nodiscard]] double value() const;
  // The solver's raw status of the last solve (Clp: 0 optimal, 1 infeasible, 2 unbounded,
  // 3 iteration limit, 4 error, 5 stopped by keep_going; -1 before the first solve).
  [[nodiscard]] int solver_status() const;
  // Simplex iterations of the last solve, its confirming runs included.
  [[nodiscard]] int iterations() const;

  // After a solve that said Infeasible: row multipliers y (rows()) for proves_infeasible,
  // or empty when none were found. They are the row duals of a phase-one program that
  // keeps the column bounds and minimises the largest violation t >= 0 of any row bound
  // (A_i x + t >= row_lower_i, A_i x - t <= row_upper_i); y_i is the sum of row i's two
  // duals, so L(y) with objective 0 approximates the optimal t > 0. The caller checks them.
  [[nodiscard]] std::vector<double> infeasibility_multipliers();

  // The stored data, in the library's own copy.
  [[nodiscard]] std::span<const double> column_lower() const noexcept;
  [[nodiscard]] std::span<const double> column_upper() const noexcept;
  [[nodiscard]] std::span<const double> objective() const noexcept;
  [[nodiscard]] std::span<const double> row_lower() const noexcept;
  [[nodiscard]] std::span<const double> row_upper() const noexcept;
  // Row `row`'s column indices (strictly increasing) and coefficients.
  // REQUIRES: row < rows().
  [[nodiscard]] std::span<const std::uint32_t> row_indices(std::size_t row) const noexcept;
  [[nodiscard]] std::span<const double> row_values(std::size_t row) const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Rigorous bounds computed in the library's own arithmetic; no figure of the solver is
// trusted. For multipliers y (one per row, REQUIRES y.size() == lp.rows()) and
// r = objective - A'y, weak duality gives, for every feasible x,
//   objective'x = r'x + y'Ax >= L(y) = sum_i (y_i > 0 ? y_i row_lower_i : y_i row_upper_i)
//                                     + sum_j min over x_j in [l_j, u_j] of r_j x_j.
// Returns a double <= the exact L(y): every operation is rounded to nearest and then moved
// one step outwards unless an error-free transformation shows it exact, so underflow and
// overflow are covered. -inf when a term needs an infinite bound (y_i > 0 with row_lower_i
// = -inf, y_i < 0 with row_upper_i = +inf, or an interval around r_j that reaches past 0
// towards an infinite column bound) or a multiplier is not finite; +inf when some row or
// column has lower > upper (the feasible set is empty).
[[nodiscard]] double certified_lower_bound(const LinearProgram& lp, std::span<const double> y);
// True when L(y) with objective 0 is > 0 rigorously: y proves the rows and column bounds
// infeasible. REQUIRES y.size() == lp.rows().
[[nodiscard]] bool proves_infeasible(const LinearProgram& lp, std::span<const double> y);
// A rigorous upper bound on the largest violation of any row or column bound by x: 0 when
// the rounding of A x leaves x inside every bound (always so when x is feasible and every
// product and sum of A x is exact), +inf when x is not finite.
// REQUIRES x.size() == lp.columns().
[[nodiscard]] double certified_violation(const LinearProgram& lp, std::span<const double> x);

}  // namespace rym::detail
