#pragma once

// Internal to policies: the closed loop's affine map. With the uncertainty zeta = (x_0,
// w_0..w_(T-1), e_0..e_(S-1)) in blocks and its nominal point c, the purified output of
// sample i is H_i (zeta - c) (policy-free), u_k = v_k + U_k (zeta - c) with U_k = sum over
// the samples available at k of K_(k,i) H_i, and x_t = xbar_t + X_t (zeta - c) with
// X_0 = [I 0 ...], X_(t+1) = A_t X_t + B_t U_t + E_t [block w_t], xbar the nominal
// trajectory under v. Every computed matrix carries a componentwise bound on its rounding
// error, built from the operations that produced it (running error analysis).

#include <rym/analysis/policy.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace rym::detail {

inline constexpr double kPolicyUnit = std::numeric_limits<double>::epsilon() / 2.0;
// The smallest subnormal: what one product can lose to underflow, at most.
inline constexpr double kPolicyEta = std::numeric_limits<double>::denorm_min();

// gamma_L = L u / (1 - L u) of a sum of L rounded products, rounded up a little.
[[nodiscard]] double gamma_of(std::size_t length);

// One block of the uncertainty: `count` points of `dimension` coordinates (row-major), the
// nominal point, the points minus it (rounded) and, per coordinate, the largest magnitude
// of a centred point inflated by the centring's rounding.
struct UncertaintyBlock {
  std::size_t dimension = 0;
  std::size_t offset = 0;  // first coordinate of the block in zeta
  std::size_t count = 0;
  std::vector<double> points;
  std::vector<double> centre;
  std::vector<double> centred;
  std::vector<double> magnitude;
};

// The centre of the bounding box of `count` points (row-major, `dimension` each), computed
// as lo + (hi - lo) / 2 when finite, else lo / 2 + hi / 2.
[[nodiscard]] std::vector<double> box_centre(std::span<const double> points, std::size_t count,
                                             std::size_t dimension);

// Everything the closed loop reads, copied once into dense row-major arrays, and the
// policy-free maps H_i with their error bounds.
class PolicyModel {
 public:
  // REQUIRES: `problem` validated by optimize_policy's checks; `samples` its
  // policy_samples; `points` the point lists of the initial set, the T disturbance sets and
  // the sample error sets (a state sample's: one point of no coordinate), `centres` the
  // nominal point of each (same order).
  PolicyModel(const PolicyOptimization& problem, std::vector<PolicySample> samples,
              std::vector<std::vector<double>> points, std::vector<std::size_t> counts,
              std::vector<std::vector<double>> centres);

  std::size_t n = 0, m = 0, p = 0, T = 0, N = 0;
  std::vector<UncertaintyBlock> blocks;  // 0: initial, 1 + k: disturbance k, 1 + T + i: sample i
  std::vector<PolicySample> samples;
  // available[k]: the samples readable at stage k, increasing.
  std::vector<std::vector<std::size_t>> available;
  struct Step {
    std::vector<double> A, B, E, offset;
  };
  std::vector<Step> steps;  // T entries
  // H_i (dimension_i x N) and its error bound, per sample.
  std::vector<std::vector<double>> H, H_error;

  [[nodiscard]] const UncertaintyBlock& disturbance(std::size_t k) const { return blocks[1 + k]; }
  [[nodiscard]] const UncertaintyBlock& error(std::size_t i) const { return blocks[1 + T + i]; }
};

// x_t = xbar_t + X_t (zeta - c), u_k = v_k + U_k (zeta - c), each with its error bound.
struct ClosedLoop {
  std::vector<double> X, X_error;        // (T + 1) x n x N
  std::vector<double> U, U_error;        // T x m x N
  std::vector<double> xbar, xbar_error;  // (T + 1) x n
  std::vector<double> v;                 // T x m
};

// REQUIRES: `policy` fits `model` (checked by the callers).
[[nodiscard]] ClosedLoop close_loop(const PolicyModel& model, const AffinePolicy& policy);

// The largest value of a linear form over the closed loop: `value` the computed sum of
// the nominal part and of every block's support, `rounding_bound` a bound on its distance
// to the exact largest value, `argmax` the first maximising point of every block.
struct FormSupport {
  double value = 0.0;
  double rounding_bound = 0.0;
  std::vector<std::uint64_t> argmax;
  // Per block: the computed support and the bound on its error (for near-tie counting),
  // and the computed direction g_b (N values).
  std::vector<double> block_value, block_bound, direction;
};

// Whether block `block` can move the state of stage `stage` (on_control false) or the
// control of stage `stage` at all: causality makes the others' coefficients exactly zero.
[[nodiscard]] bool block_reaches(const PolicyModel& model, std::size_t block, bool on_control,
                                 std::size_t stage);

// The form a . x_t (on_control false, a of n values) or a . u_t (true, a of m values);
// blocks that cannot reach it are left at their first point with value and bound 0.
[[nodiscard]] FormSupport form_support(const PolicyModel& model, const ClosedLoop& loop,
                                       bool on_control, std::size_t stage,
                                       std::span<const double> a);

// The actual uncertainty of a scenario of block point indices (one per block): the
// initial point, the T disturbances and one error per sample.
struct ScenarioValues {
  std::vector<double> initial;
  std::vector<std::vector<double>> disturbances;
  std::vector<std::vector<double>> errors;
};
[[nodiscard]] ScenarioValues scenario_values(const PolicyModel& model,
                                             std::span<const std::uint64_t> indices);

}  // namespace rym::detail
