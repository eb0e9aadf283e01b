#pragma once

// Internal to plan optimisation (and the feedback policies built on the same rooms): the
// linear program over the stacked plan whose robust rows join only when a solution
// violates them, tightened row by row only as far as its own arithmetic needs, and the
// rigorous bound on the value of the untightened problem.

#include <rym/analysis/detail/interim_linear_program.hpp>
#include <rym/analysis/detail/plan_problem.hpp>
#include <rym/analysis/detail/robust_rows.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rym::detail {

// A column after the plan: none, the epigraph variable t of the cutting planes (free,
// objective 1), or the uniform relaxation s >= 0 of every robust row (objective 1, rows
// g . u - s <= right).
enum class ExtraColumn : std::uint8_t { None, Epigraph, Relaxation };

class RobustProgram {
 public:
  // min objective . u (+ the extra column) over the column bounds, the control-set rows
  // and, lazily, the robust rows. REQUIRES: `objective` of T m entries without an extra
  // column (with one, the plan's objective is zero); `rows` and `problem` outlive the program.
  RobustProgram(const PlanOptimization& problem, const RobustRows& rows,
                const ControlColumns& columns, std::span<const double> objective,
                ExtraColumn extra);

  [[nodiscard]] LinearProgram& program() noexcept { return lp_; }
  [[nodiscard]] std::size_t plan_columns() const noexcept { return plan_columns_; }

  // Each held row's margin below its right-hand side is `factor` times its rounding scale
  // (the number of operations behind it times the unit roundoff times the magnitude of
  // its coefficients against the plan and of its bound); 0 solves the untightened rows.
  void set_margin(double factor);

  // Solves until the solution meets every robust row: rows it violates (by the plan's
  // trajectory) join, at most 64 per solve; with a positive margin, a held row or a
  // control-set row that the clipped solution does not meet in the library's own
  // arithmetic is tightened by its excess plus its margin and the program solved again
  // (at most 32 times). The solver's status of the last solve.
  [[nodiscard]] LinearProgram::Status solve();

  // The last solution: the plan clipped to its column bounds, then the extra column.
  [[nodiscard]] const std::vector<double>& solution() const noexcept { return x_; }
  [[nodiscard]] std::vector<double> plan() const;

  // Whether `plan` meets every robust row by the trajectory screen.
  [[nodiscard]] bool admissible(std::span<const double> plan) const;

  // Adds a cut: coefficients over every column, at most `upper`, whose own rounding is at
  // most `error` (the bound below relaxes it by that much).
  void add_cut(std::span<const double> coefficients, double upper, double error);
  void set_extra_bounds(double lower, double upper);

  // A rigorous lower bound of the value of the last solve's program with its robust rows
  // untightened and relaxed by their data errors (constant and coefficients), the
  // control-set rows and cuts as held, from the solver's multipliers
  // (certified_lower_bound); the extra column bounded by [lower, upper] for the argument,
  // which must contain the extra column of the point the bound is to hold for.
  [[nodiscard]] double certified_bound(double extra_lower, double extra_upper);

  // g . u of robust row r at the last solution, in the held row's own arithmetic when it
  // is held, else by the trajectory screen.
  [[nodiscard]] std::vector<double> row_values() const;

 private:
  struct Held {
    std::size_t lp_row = 0;
    double upper = 0.0;      // untightened upper side
    double lower = 0.0;      // and lower side (control rows)
    double relax = 0.0;      // data error allowed for in the bound
    double tightening = 0.0;
    std::uint64_t operations = 0;
    double constant = 0.0;   // |bound| + |constant| of a robust row, 0 otherwise
    int exponent = 0;        // the row is held divided by 2^exponent, as every field here
  };
  void hold(std::size_t r);
  bool screen_and_hold();
  bool tighten(Held& held);

  const RobustRows& rows_;
  LinearProgram lp_;
  ExtraColumn extra_;
  std::size_t plan_columns_ = 0;
  std::vector<double> lower_, upper_;
  std::vector<std::size_t> held_of_;  // robust row -> index into held_ + 1, 0 when not held
  std::vector<Held> held_;            // the robust rows held, in the order they joined
  std::vector<Held> controls_;
  std::vector<Held> cuts_;
  std::vector<double> x_;
  double margin_ = 1.0;
  int objective_exponent_ = 0;  // the objective is held divided by 2^this
};

}  // namespace rym::detail
