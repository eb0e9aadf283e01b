#pragma once

// Internal to verification: the support of a stage of a fixed plan in one direction, as
// a sum over the initial set, the plan and each earlier disturbance set, without listing
// reached points. Also the building block of plan optimisation, which needs the plan's
// contribution and the pulled-back directions separately.

#include <rym/analysis/detail/fixed_plan_inputs.hpp>
#include <rym/analysis/fixed_plan.hpp>
#include <rym/sets/support.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace rym::detail {

// One stage's support in one direction a. Over the reachable set of stage k,
//   max a.x = initial + disturbance + plan
// where, with l_k = a and l_i = A_i' l_{i+1} (each entry summed over increasing rows of A_i
// from +0.0), `initial` is the largest l_0.x0 over the initial points, `disturbance` the sum
// for i = k-1 down to 0 (from +0.0) of the support of disturbance set i in E_i' l_{i+1}
// (each support as sets::SupportFunction evaluates it: the largest listed (E_i' l_{i+1}).w,
// a box's closed form, a polytope's checked linear program),
// and `plan` is a.xbar_k with xbar the zero-disturbance, zero-initial trajectory under the
// controls and offsets (xbar_0 = 0, xbar_{i+1} = A_i xbar_i + B_i u_i + c_i, each row
// summed over A's, then B's columns from +0.0, then the offset). Every dot product sums
// by increasing index from +0.0; `value` is (initial + disturbance) + plan.
struct SupportTerms {
  double value = 0.0;
  double initial = 0.0;
  double disturbance = 0.0;
  double plan = 0.0;
  // First maximiser in stored order of each support: the initial point, and for each
  // transition stage i < k the disturbance point (entry i); 0 for a set not given by its
  // points.
  std::uint64_t initial_index = 0;
  std::vector<std::uint64_t> disturbance_indices;
  // The maximisers themselves, when terms() was asked for them: the initial point (n
  // values) and for each transition stage i < k the disturbance point (entry i, p values).
  std::vector<double> initial_point;
  std::vector<std::vector<double>> disturbance_points;
  // Bound on |value - exact support| plus the error of System::step's replay and of the
  // safe-set test's dot product of a with a reached point.
  double rounding_bound = 0.0;
};

// The request's coefficients and points copied once into dense row-major arrays, the
// zero-disturbance trajectory, and the magnitudes the rounding bound needs. Read-only
// after construction, so any number of threads may evaluate supports at once.
class SupportSums {
 public:
  // REQUIRES: `inputs` is what validate_supports() returned for `request`; nothing here
  // outlives the call except copies (the support functions are shared handles).
  SupportSums(const FixedPlanRequest& request, const SupportInputs& inputs);

  [[nodiscard]] std::size_t state_dimension() const noexcept { return n_; }
  [[nodiscard]] std::size_t stage_count() const noexcept { return T_; }
  // True when the model has one coefficient set and every transition stage shares one
  // nonempty disturbance set: then sweep() serves every stage at once.
  [[nodiscard]] bool time_invariant() const noexcept { return time_invariant_; }
  // True when the initial set or a disturbance set is evaluated by linear programs, whose
  // evaluations may lack a checked maximiser (an infinite rounding bound).
  [[nodiscard]] bool has_polytope() const noexcept { return has_polytope_; }

  // The support of stage k in `direction`. REQUIRES: k <= stage_count(), direction of n
  // finite values, the initial set and disturbance sets 0..k-1 nonempty. When
  // `directions` is given it receives l_0, ..., l_k (n values each, row-major), for
  // example for the gradient B_i' l_{i+1} of the support in control i. With `with_points`
  // the maximisers are also written (initial_point, disturbance_points). A support whose
  // own rounding bound is infinite (a polytope without a checked maximiser) makes
  // rounding_bound infinite.
  [[nodiscard]] SupportTerms terms(std::uint64_t k, std::span<const double> direction,
                                   std::vector<double>* directions = nullptr,
                                   bool with_points = false) const;

  // For time_invariant() requests: for each of the `count` directions (row-major in
  // `directions`) and each stage 0..last, the largest value (`largest`) and, negated, the
  // smallest value (`smallest`, the largest value in the negated direction) and their
  // rounding bounds, entry [d * (last + 1) + k]. Values equal terms(k, +-direction).value
  // bit for bit; indices are not kept (terms() gives them).
  void sweep(std::span<const double> directions, std::size_t count, std::uint64_t last,
             std::vector<double>& largest, std::vector<double>& smallest,
             std::vector<double>& largest_bounds, std::vector<double>& smallest_bounds) const;

 private:
  struct Step {
    std::vector<double> A, B, E, offset;  // row-major n x n, n x m, n x p; n
  };
  // Accumulated magnitudes of one direction's pull-back, for the rounding bound.
  struct Magnitudes {
    double length = 0.0;      // sum over steps of ||l_{i+1}||_2
    double evaluation = 0.0;  // sum of the disturbance supports' own rounding bounds
    double supports = 0.0;    // sum of |disturbance support|
  };
  const Step& step(std::size_t i) const { return steps_[step_of_[i]]; }
  const sets::SupportFunction& disturbance(std::size_t i) const {
    return disturbances_[disturbance_of_[i]];
  }
  [[nodiscard]] double bound(std::size_t k, const Magnitudes& sums, double initial_support,
                             double plan, double initial_rounding, double direction_length) const;

  std::size_t n_ = 0, m_ = 0, p_ = 0, T_ = 0;
  std::vector<Step> steps_;                  // one (time-invariant model) or T
  std::vector<std::size_t> step_of_;         // index into steps_ per transition stage
  std::vector<double> controls_;             // T x m
  sets::SupportFunction initial_;
  std::vector<sets::SupportFunction> disturbances_;  // one (shared set) or T
  std::vector<std::size_t> disturbance_of_;  // index into disturbances_ per stage
  std::vector<double> nominal_;              // (T + 1) x n
  // Per stage k, Euclidean magnitudes: running maxima over transition stages i < k of
  // ||A_i||_F ||z_i|| + ||E_i||_F ||w|| (z the zero-plan part of a state), of ||w|| and of
  // the local rounding errors of a step and of the nominal step; and the bound on a
  // reached state's norm at k.
  std::vector<double> max_z_, max_w_, max_step_, state_;
  double initial_max_ = 0.0;
  bool time_invariant_ = false;
  bool has_polytope_ = false;
};

// Replays a scenario with System::step from `initial_point` under the controls and
// `disturbance_points` (one per transition stage): the states 0..disturbance_points.size().
// A refusal or failure of the step is returned unchanged. REQUIRES: the points have the
// request's state and external dimensions and at most T disturbance points.
[[nodiscard]] std::variant<std::vector<std::vector<double>>, Diagnostic, Failure> replay(
    const FixedPlanRequest& request, std::span<const double> initial_point,
    const std::vector<std::vector<double>>& disturbance_points);

}  // namespace rym::detail
