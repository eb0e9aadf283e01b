#pragma once

// Internal to policies: the linear program over a policy's parameters, with the robust
// rows split by uncertainty block. For a linear form f (a . x_t, a . u_t, or an objective
// row c . x_T + d), the closed loop gives
//   f = f0 + sum_(k<t) beta_k . v_k + sum_b max_(z in block b) g_b . z,
// with f0 the form at the nominal trajectory under v = 0, beta_k = B_k' l_(k+1) (l_t = a,
// l_k = A_k' l_(k+1)), z the centred points of block b and
//   g_b = a' D_(t,b) + sum_(k<t) beta_k' U_(k,b),   U_(k,b) = sum_(i in I(k)) K_(k,i) H_(i,b)
// (D the open-loop deviation map). The program keeps U as columns tied to the gains by
// equality rows, one epigraph column e_(f,b) per form and block that reaches it, the row
//   f0 + sum beta_k . v_k + sum_b e_(f,b) <= bound   (objective rows: <= t),
// and lazily, per (f, b), the cuts e_(f,b) >= g_b . z of the points z that the closed loop
// of the current solution finds maximising. Columns: v (T x m), the gains of stage k on
// each sample available at k (m x dimension, row-major, each times the spread of its
// purified output coordinate), U_(k,b) (m x d_b) for every block
// reaching u_k, the epigraphs, then the objective's epigraph t (minimised) or the uniform
// relaxation s >= 0 of every comparison row.

#include <rym/analysis/detail/policy_checks.hpp>
#include <rym/analysis/detail/policy_loop.hpp>
#include <rym/numeric/detail/linear_program.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace rym::detail {

// One linear form of the program: a comparison (`objective` false) or an objective row.
struct ProgramForm {
  bool on_control = false;
  std::size_t stage = 0;
  std::vector<double> direction;
  double offset = 0.0;
  bool objective = false;
};

class PolicyProgram {
 public:
  enum class Mode : std::uint8_t { Objective, Relaxation };

  // Column bounds: v_k in its control box widened by the box's width plus 1; each gain
  // entry within 1e3 (control width + 1) / (spread of its purified output), 0 when that
  // output cannot move; U by what the gain bounds allow; epigraphs and the last column
  // within +-last_bound ([0, last_bound] for the relaxation). `uppers` holds each
  // comparison form's bound (objective forms: none).
  PolicyProgram(const PolicyModel& model, const std::vector<ControlBox>& boxes, Mode mode,
                double last_bound, std::vector<ProgramForm> forms, std::span<const double> uppers);

  // The bound of comparison form `id` (its row's constant moved over); kept for a form
  // whose row is not in the program yet.
  void set_upper(std::size_t id, double upper);
  // Puts form `id`'s row into the program (objective forms are there from the start);
  // false when it is there already.
  bool activate(std::size_t id);
  [[nodiscard]] bool active(std::size_t id) const { return form_row_[id] != kNoRow; }
  // Adds e_(id,b) >= g_b . z for point `point` of block `block` of an active form; false
  // when it is there.
  bool add_cut(std::size_t id, std::size_t block, std::size_t point);
  // The value of e_(id,b) at the program point x; -inf when the form has no such column.
  [[nodiscard]] double epigraph(std::span<const double> x, std::size_t id, std::size_t block) const;
  [[nodiscard]] bool has_epigraph(std::size_t id, std::size_t block) const;

  // The policy of the program's point `x`, clipped to the column bounds; system, samples
  // and nominal points from `skeleton`.
  [[nodiscard]] AffinePolicy policy_at(std::span<const double> x, const AffinePolicy& skeleton) const;

  [[nodiscard]] std::size_t last_column() const { return last_; }
  [[nodiscard]] std::size_t form_row(std::size_t id) const { return form_row_[id]; }
  [[nodiscard]] double form_constant(std::size_t id) const { return constant_[id]; }
  [[nodiscard]] const std::vector<ProgramForm>& forms() const { return forms_; }
  [[nodiscard]] std::uint64_t cuts() const { return cuts_; }
  // Every cut added: (form, block, point).
  [[nodiscard]] const std::set<std::tuple<std::size_t, std::size_t, std::size_t>>& cut_keys() const {
    return cut_;
  }

  LinearProgram lp;

  // The columns' bounds and positions, before the program exists.
  struct Layout;

 private:
  PolicyProgram(const PolicyModel& model, Mode mode, Layout layout, std::vector<ProgramForm> forms,
                std::span<const double> uppers);
  void add_forms(std::span<const double> uppers);

  const PolicyModel& model_;
  Mode mode_;
  std::vector<std::size_t> gain_start_;   // per stage k, per available sample j
  std::vector<double> gain_scale_;        // per gain column: the gain is its value / this
  std::vector<std::size_t> stage_first_;  // index into gain_start_ of stage k's first sample
  std::vector<std::vector<std::size_t>> u_start_;  // [k][b]: first column of U_(k,b), or npos
  std::size_t epigraph_first_ = 0;
  std::size_t last_ = 0;
  std::vector<ProgramForm> forms_;
  std::vector<std::vector<double>> beta_;    // per form: t x m (controls: m for its stage)
  std::vector<std::vector<double>> direct_;  // per form: a' D_t (N values)
  std::vector<std::vector<std::size_t>> epigraph_column_;  // per form, per block (or npos)
  static constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
  std::vector<std::size_t> form_row_;
  std::vector<double> upper_;
  std::vector<std::vector<std::uint32_t>> row_index_;
  std::vector<std::vector<double>> row_value_;
  std::vector<double> constant_;
  std::set<std::tuple<std::size_t, std::size_t, std::size_t>> cut_;
  std::uint64_t cuts_ = 0;
};

}  // namespace rym::detail
