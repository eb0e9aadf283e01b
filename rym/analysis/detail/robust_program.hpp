#pragma once

// Internal to plan optimisation (and the feedback policies built on the same rooms): the
// linear program over the stacked plan and the stages' nominal states, whose robust rows
// join only when a solution violates them, tightened row by row only as far as the
// library's own arithmetic needs, and the rigorous bound on the value of the untightened
// problem.

#include <rym/numeric/detail/linear_program.hpp>
#include <rym/analysis/detail/plan_problem.hpp>
#include <rym/analysis/detail/robust_rows.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rym::detail {

// A column after the plan and the states: none, the epigraph variable t of the cutting
// planes (objective 1), or the uniform relaxation s >= 0 of every robust row (objective
// 1, rows a . y_k - s <= right).
enum class ExtraColumn : std::uint8_t { None, Epigraph, Relaxation };

// Columns: the plan u (T m, bounded by the control sets), the nominal states y_1..y_T
// (T n, each coordinate bounded by RobustRows::state_radius), then the extra column.
// Rows: the dynamics y_{k+1} - A_k y_k - B_k u_k = 0 (exact: the stored coefficients),
// the control-set rows, the robust rows that joined, and the cuts.
class RobustProgram {
 public:
  // min objective . (u, y) (+ the extra column). REQUIRES: `objective` over the plan and
  // state columns (ignored with an extra column, whose objective is then alone);
  // `rows` and `problem` outlive the program.
  RobustProgram(const PlanOptimization& problem, const RobustRows& rows,
                const ControlColumns& columns, const RowCoefficients& objective,
                ExtraColumn extra);

  [[nodiscard]] LinearProgram& program() noexcept { return lp_; }
  [[nodiscard]] std::size_t plan_columns() const noexcept { return plan_columns_; }

  // Each held robust row's margin below its right-hand side is `factor` times its
  // rounding scale: the operations behind its value by the plan's trajectory times the
  // unit roundoff times its magnitudes, plus the rounding bound of its plan-free support
  // (which verify_fixed_plan allows for); 0 solves the untightened rows.
  void set_margin(double factor);
  // Multiplies the margins of the robust rows of `stage` (held now or later) by `factor`.
  void grow_margins(std::uint64_t stage, double factor);

  // Solves until the solution meets every robust row: after each solve the clipped plan's
  // trajectory (the library's arithmetic) is evaluated against every row; rows it
  // violates or nearly meets join, at most 64 per solve; with a positive margin, a held
  // robust row closer than its margin, or a control-set row the clipped plan does not
  // meet in the set's own arithmetic, is tightened by twice its tightening so far plus
  // its excess and margin, and the program solved again (at most 32 times). Returns the
  // solver's status of the last solve.
  [[nodiscard]] LinearProgram::Status solve();

  // The last solution's plan, clipped to its column bounds, and its extra column.
  [[nodiscard]] std::vector<double> plan() const;
  [[nodiscard]] double extra() const;

  // Whether `plan` meets every robust row by its trajectory.
  [[nodiscard]] bool admissible(std::span<const double> plan) const;

  // Adds a cut over the plan columns and the extra column (coefficient -1):
  // plan_coefficients . u - t <= upper, whose own rounding is at most `error`.
  void add_cut(std::span<const double> plan_coefficients, double upper, double error);
  void set_extra_bounds(double lower, double upper);

  // A rigorous lower bound of the value of the last solve's program with its robust rows
  // untightened and relaxed by their constants' errors, the control-set rows as stored
  // and the cuts relaxed by their errors, from the solver's multipliers
  // (certified_lower_bound); the extra column bounded by [lower, upper] for the argument,
  // which must contain the extra column of the point the bound is to hold for.
  [[nodiscard]] double certified_bound(double extra_lower, double extra_upper);

  // a . y_k of every robust row at the last solution's clipped plan, by its trajectory.
  [[nodiscard]] const std::vector<double>& row_values() const noexcept { return values_; }

 private:
  struct Held {
    std::size_t lp_row = 0;
    std::size_t robust = 0;  // the robust row (robust rows only)
    double lower = 0.0;      // untightened sides, as held
    double upper = 0.0;
    double relax = 0.0;      // data error allowed for in the bound
    double tightening = 0.0;
    double operations = 0.0;
    double magnitude = 0.0;  // |bound| + |constant| of a robust row, 0 otherwise
    double rounding = 0.0;   // the rounding bound of a robust row's support
    int exponent = 0;        // the row is held divided by 2^exponent, as every field here
    std::uint64_t stage = 0;
  };
  void add_dynamics(const PlanOptimization& problem);
  void hold(std::size_t r);
  bool screen_and_hold();
  bool tighten(Held& held, double value, double scale);
  bool tighten_all();

  const RobustRows& rows_;
  LinearProgram lp_;
  ExtraColumn extra_;
  std::size_t plan_columns_ = 0;
  std::size_t extra_column_ = 0;
  std::size_t n_ = 0;
  std::vector<double> lower_, upper_;
  std::vector<std::size_t> held_of_;  // robust row -> index into held_ + 1, 0 when not held
  std::vector<Held> held_;            // the robust rows held, in the order they joined
  std::vector<Held> controls_;
  std::vector<Held> cuts_;
  std::vector<double> x_;
  std::vector<double> values_;
  double margin_ = 1.0;
  std::vector<double> stage_factor_;  // per stage, on top of margin_
  bool solved_ = false;
  int objective_exponent_ = 0;  // the objective is held divided by 2^this
  int plan_exponent_ = 0;       // the plan columns are held divided by 2^this
  int state_exponent_ = 0;      // and the state columns by 2^this
  int extra_exponent_ = 0;      // and the extra column by 2^this
};

}  // namespace rym::detail
