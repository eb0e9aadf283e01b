#include <rym/analysis/detail/support_sums.hpp>

#include <rym/model/dynamics.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace rym::detail {
namespace {

constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2.0;

// gamma_m = m u / (1 - m u), the relative error bound of a sum of m products; infinite
// once m u reaches 1/2, where the bound no longer holds in this form.
double gamma(std::size_t m) {
  const double mu = static_cast<double>(m) * kUnit;
  if (mu >= 0.5) return std::numeric_limits<double>::infinity();
  return mu / (1.0 - mu);
}

std::vector<double> dense(const numeric::Matrix& matrix) {
  std::vector<double> values(matrix.rows() * matrix.columns());
  for (std::size_t r = 0; r < matrix.rows(); ++r) {
    for (std::size_t c = 0; c < matrix.columns(); ++c) {
      values[r * matrix.columns() + c] = matrix.at(r, c);
    }
  }
  return values;
}

double dot(const double* a, const double* b, std::size_t count) {
  double sum = 0.0;
  for (std::size_t c = 0; c < count; ++c) sum = sum + a[c] * b[c];
  return sum;
}

// out = M' l for a row-major rows x columns M, each entry summed over increasing rows
// from +0.0.
void transpose_times(const std::vector<double>& M, std::size_t rows, std::size_t columns,
                     const double* l, double* out) {
  std::fill(out, out + columns, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    const double s = l[r];
    const double* row = M.data() + r * columns;
    for (std::size_t c = 0; c < columns; ++c) out[c] = out[c] + row[c] * s;
  }
}

// Grows a magnitude computed in floating point so that it stays an upper bound.
double up(double value, std::size_t terms) { return value * (1.0 + 2.0 * gamma(terms + 2)); }

// Upper bound of the Euclidean norm of `values`.
double norm2(const double* values, std::size_t count) {
  double sum = 0.0;
  for (std::size_t r = 0; r < count; ++r) sum += values[r] * values[r];
  return up(std::sqrt(up(sum, count)), 2);
}

// Upper bounds of the Frobenius norm (which bounds the spectral norm of M and of |M|).
double frobenius(const std::vector<double>& M) { return norm2(M.data(), M.size()); }

// Upper bound of the spectral norm of a square row-major A: the square root of the largest
// row sum of |A'A| (Gershgorin on the symmetric A'A bounds its largest eigenvalue), with
// the rounding of A'A bounded by gamma_n |A|'|A|. Tight for orthogonal-like A, whose
// Frobenius or maximum-row-sum norms grow with sqrt(n).
double spectral_bound(const std::vector<double>& A, std::size_t n) {
  std::vector<double> abs_rows(n, 0.0);
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t c = 0; c < n; ++c) abs_rows[s] += std::fabs(A[s * n + c]);
  }
  std::vector<double> column(n);
  double largest = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    // Row r of A'A: (A'A)_{rc} = sum_s A_{sr} A_{sc}.
    std::fill(column.begin(), column.end(), 0.0);
    double rounding = 0.0;
    for (std::size_t s = 0; s < n; ++s) {
      const double a = A[s * n + r];
      const double* row = A.data() + s * n;
      for (std::size_t c = 0; c < n; ++c) column[c] += a * row[c];
      rounding += std::fabs(a) * abs_rows[s];
    }
    double sum = 0.0;
    for (std::size_t c = 0; c < n; ++c) sum += std::fabs(column[c]);
    largest = std::max(largest, up(sum, n) + up(gamma(n) * rounding, n));
  }
  return up(std::sqrt(up(largest, n)), 2);
}

// One stage of the sweep for `block` directions (row-major in l, n each): g = E' l (p
// each) and next = A' l (n each), both zeroed by the caller. Eight rows of A and E at a
// time; each entry still adds its products by increasing row, as transpose_times does, so
// the sums are the same bit for bit. On x86-64 GCC also builds an AVX2 version picked at
// load time: wider vectors of the same IEEE multiplications and additions (no fused
// multiply-add, which the build's -ffp-contract=off rules out), hence the same results.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void pull_back_block(const double* A, const double* E, std::size_t n, std::size_t p,
                     const double* l, std::size_t block, double* g, double* next) {
  std::size_t r = 0;
  for (; r + 8 <= n; r += 8) {
    const double* E0 = E + r * p;
    const double* A0 = A + r * n;
    for (std::size_t d = 0; d < block; ++d) {
      const double* ld = l + d * n + r;
      const double v0 = ld[0], v1 = ld[1], v2 = ld[2], v3 = ld[3];
      const double v4 = ld[4], v5 = ld[5], v6 = ld[6], v7 = ld[7];
      double* gd = g + d * p;
      for (std::size_t c = 0; c < p; ++c) {
        gd[c] = (((((((gd[c] + E0[c] * v0) + E0[p + c] * v1) + E0[2 * p + c] * v2) +
                    E0[3 * p + c] * v3) + E0[4 * p + c] * v4) + E0[5 * p + c] * v5) +
                 E0[6 * p + c] * v6) + E0[7 * p + c] * v7;
      }
      double* nd = next + d * n;
      for (std::size_t c = 0; c < n; ++c) {
        nd[c] = (((((((nd[c] + A0[c] * v0) + A0[n + c] * v1) + A0[2 * n + c] * v2) +
                    A0[3 * n + c] * v3) + A0[4 * n + c] * v4) + A0[5 * n + c] * v5) +
                 A0[6 * n + c] * v6) + A0[7 * n + c] * v7;
      }
    }
  }
  for (; r < n; ++r) {
    const double* row_E = E + r * p;
    const double* row_A = A + r * n;
    for (std::size_t d = 0; d < block; ++d) {
      const double v = l[d * n + r];
      double* gd = g + d * p;
      for (std::size_t c = 0; c < p; ++c) gd[c] = gd[c] + row_E[c] * v;
      double* nd = next + d * n;
      for (std::size_t c = 0; c < n; ++c) nd[c] = nd[c] + row_A[c] * v;
    }
  }
}

}  // namespace

SupportSums::SupportSums(const FixedPlanRequest& request, const SupportInputs& inputs)
    : initial_(inputs.initial) {
  const model::SystemDimensions dimensions = request.system.dimensions();
  n_ = dimensions.state;
  m_ = dimensions.control;
  p_ = dimensions.external;
  T_ = request.system.stage_count();
  const auto& dynamics = request.system.storage().dynamics;
  const bool one_model = std::holds_alternative<model::DynamicsCoefficients>(dynamics);
  const std::size_t model_count = T_ == 0 ? 0 : (one_model ? 1 : T_);
  steps_.reserve(model_count);
  for (std::size_t i = 0; i < model_count; ++i) {
    const model::DynamicsCoefficients& coefficients = model::lookup(dynamics, i);
    Step step;
    step.A = dense(coefficients.A);
    step.B = dense(coefficients.B);
    step.E = dense(coefficients.E);
    const auto offset = coefficients.offset.values();
    step.offset.assign(offset.begin(), offset.end());
    steps_.push_back(std::move(step));
  }
  step_of_.resize(T_);
  for (std::size_t i = 0; i < T_; ++i) step_of_[i] = one_model ? 0 : i;
  controls_.reserve(T_ * m_);
  for (const auto& u : request.controls) controls_.insert(controls_.end(), u.begin(), u.end());

  bool shared = true;
  for (std::size_t i = 1; i < T_; ++i) {
    shared = shared && request.disturbances[i].shared_storage() ==
                           request.disturbances[0].shared_storage();
  }
  disturbance_of_.resize(T_);
  if (shared && T_ > 0) {
    disturbances_.push_back(inputs.disturbances[0]);
  } else {
    disturbances_ = inputs.disturbances;
  }
  for (std::size_t i = 0; i < T_; ++i) disturbance_of_[i] = disturbances_.size() == 1 ? 0 : i;
  has_polytope_ = initial_.form() == sets::SupportForm::Polytope ||
                  std::any_of(disturbances_.begin(), disturbances_.end(), [](const auto& w) {
                    return w.form() == sets::SupportForm::Polytope;
                  });
  time_invariant_ = steps_.size() <= 1 && disturbances_.size() <= 1 &&
                    (T_ == 0 || !disturbances_[0].empty());

  // The zero-disturbance trajectory from the origin under the plan and the offsets.
  nominal_.assign((T_ + 1) * n_, 0.0);
  for (std::size_t i = 0; i < T_; ++i) {
    const Step& s = step(i);
    const double* x = nominal_.data() + i * n_;
    const double* u = controls_.data() + i * m_;
    double* next = nominal_.data() + (i + 1) * n_;
    for (std::size_t r = 0; r < n_; ++r) {
      double sum = 0.0;
      for (std::size_t c = 0; c < n_; ++c) sum = sum + s.A[r * n_ + c] * x[c];
      for (std::size_t c = 0; c < m_; ++c) sum = sum + s.B[r * m_ + c] * u[c];
      next[r] = sum + s.offset[r];
    }
  }

  // Euclidean magnitudes stage by stage: z the zero-plan part of a state, x a reached state
  // (with its rounding, absorbed by the growth factors of up()).
  initial_max_ = initial_.norm_bound();
  max_z_.assign(T_ + 1, 0.0);
  max_w_.assign(T_ + 1, 0.0);
  max_step_.assign(T_ + 1, 0.0);
  state_.assign(T_ + 1, 0.0);
  std::vector<double> spectral(steps_.size()), frob_A(steps_.size()), frob_B(steps_.size()),
      frob_E(steps_.size()), offsets(steps_.size());
  for (std::size_t s = 0; s < steps_.size(); ++s) {
    spectral[s] = spectral_bound(steps_[s].A, n_);
    frob_A[s] = frobenius(steps_[s].A);
    frob_B[s] = frobenius(steps_[s].B);
    frob_E[s] = frobenius(steps_[s].E);
    offsets[s] = norm2(steps_[s].offset.data(), n_);
  }
  std::vector<double> disturbance_norms(disturbances_.size());
  for (std::size_t d = 0; d < disturbances_.size(); ++d) {
    disturbance_norms[d] = disturbances_[d].norm_bound();
  }
  double z = initial_max_;
  double x = initial_max_;
  state_[0] = x;
  const std::size_t width = n_ + m_ + p_ + 1;
  for (std::size_t i = 0; i < T_; ++i) {
    const std::size_t s = step_of_[i];
    const double u = norm2(controls_.data() + i * m_, m_);
    const double w = disturbance_norms[disturbance_of_[i]];
    const double nominal = norm2(nominal_.data() + i * n_, n_);
    const double step_error =
        gamma(width) * up(frob_A[s] * x + frob_B[s] * u + frob_E[s] * w + offsets[s], width);
    const double nominal_error =
        gamma(width) * up(frob_A[s] * nominal + frob_B[s] * u + offsets[s], width);
    max_z_[i + 1] = std::max(max_z_[i], up(frob_A[s] * z + frob_E[s] * w, 4));
    max_w_[i + 1] = std::max(max_w_[i], w);
    max_step_[i + 1] = std::max(max_step_[i], up(step_error + nominal_error, 2));
    z = up(spectral[s] * z + frob_E[s] * w, 4);
    x = up(spectral[s] * x + frob_B[s] * u + frob_E[s] * w + offsets[s], width) + step_error;
    state_[i + 1] = x;
  }
}

double SupportSums::bound(std::size_t k, const Magnitudes& sums, double initial_support,
                          double plan, double initial_rounding, double direction_length) const {
  const double nominal = norm2(nominal_.data() + k * n_, n_);
  // Per transition stage i < k, with l = l_{i+1}: the rounding of l_i = A_i' l and of
  // g = E_i' l (gamma_n |A_i|'|l| and gamma_n |E_i|'|l|) moves the value by at most their
  // product with the zero-plan state and the disturbance; the support in g is within its
  // own rounding bound; the replayed step and the nominal step each add a local error that
  // l carries to stage k. Then the initial support's own bound, the plan term and the
  // test's own dot product of a with a reached state, and the sum of the k + 2 terms.
  const double total =
      gamma(n_) * sums.length * max_z_[k] + sums.evaluation +
      sums.length * max_step_[k] + initial_rounding +
      gamma(n_) * direction_length * (nominal + state_[k]) +
      gamma(k + 3) * (sums.supports + std::fabs(initial_support) + std::fabs(plan));
  // Twice the first-order bound covers the second-order terms (products of two rounding
  // errors, and norms taken of computed rather than exact directions and states).
  return 2.0 * up(total, 8);
}

SupportTerms SupportSums::terms(std::uint64_t k, std::span<const double> direction,
                                std::vector<double>* directions, bool with_points) const {
  SupportTerms terms;
  terms.disturbance_indices.assign(k, 0);
  if (with_points) terms.disturbance_points.assign(k, std::vector<double>(p_));
  std::vector<double> l(direction.begin(), direction.end());
  std::vector<double> next(n_);
  std::vector<double> g(p_);
  if (directions != nullptr) {
    directions->assign((k + 1) * n_, 0.0);
    std::copy(l.begin(), l.end(), directions->begin() + static_cast<std::ptrdiff_t>(k * n_));
  }
  Magnitudes sums;
  double disturbance_sum = 0.0;
  for (std::size_t i = k; i-- > 0;) {
    const Step& s = step(i);
    transpose_times(s.E, n_, p_, l.data(), g.data());
    const sets::SupportEvaluation found = disturbance(i).evaluate(
        g, with_points ? std::span<double>(terms.disturbance_points[i]) : std::span<double>());
    disturbance_sum = disturbance_sum + found.value;
    terms.disturbance_indices[i] = found.index;
    sums.length += norm2(l.data(), n_);
    sums.evaluation += found.rounding_bound;
    sums.supports += std::fabs(found.value);
    transpose_times(s.A, n_, n_, l.data(), next.data());
    l.swap(next);
    if (directions != nullptr) {
      std::copy(l.begin(), l.end(), directions->begin() + static_cast<std::ptrdiff_t>(i * n_));
    }
  }
  if (with_points) terms.initial_point.assign(n_, 0.0);
  const sets::SupportEvaluation initial = initial_.evaluate(
      l, with_points ? std::span<double>(terms.initial_point) : std::span<double>());
  terms.initial = initial.value;
  terms.initial_index = initial.index;
  terms.disturbance = disturbance_sum;
  terms.plan = dot(direction.data(), nominal_.data() + k * n_, n_);
  terms.value = (terms.initial + terms.disturbance) + terms.plan;
  terms.rounding_bound = bound(k, sums, terms.initial, terms.plan, initial.rounding_bound,
                               norm2(direction.data(), n_));
  return terms;
}

void SupportSums::sweep(std::span<const double> directions, std::size_t count,
                        std::uint64_t last, std::vector<double>& largest,
                        std::vector<double>& smallest, std::vector<double>& largest_bounds,
                        std::vector<double>& smallest_bounds) const {
  const std::size_t span = last + 1;
  largest.assign(count * span, 0.0);
  smallest.assign(count * span, 0.0);
  largest_bounds.assign(count * span, 0.0);
  smallest_bounds.assign(count * span, 0.0);
  // Directions in blocks, so that each row of A is read once per block and step.
  constexpr std::size_t kBlock = 8;
  std::vector<double> l(kBlock * n_), next(kBlock * n_), g(kBlock * p_);
  for (std::size_t first = 0; first < count; first += kBlock) {
    const std::size_t block = std::min(kBlock, count - first);
    std::copy(directions.begin() + static_cast<std::ptrdiff_t>(first * n_),
              directions.begin() + static_cast<std::ptrdiff_t>((first + block) * n_), l.begin());
    Magnitudes up_sums[kBlock], down_sums[kBlock];
    double up_sum[kBlock] = {}, down_sum[kBlock] = {};
    for (std::size_t j = 0;; ++j) {
      // Stage j of every direction of the block: l holds the direction pulled back j steps.
      for (std::size_t d = 0; d < block; ++d) {
        const double* a = directions.data() + (first + d) * n_;
        const double* ld = l.data() + d * n_;
        const auto initial = initial_.evaluate_range(std::span<const double>(ld, n_));
        const double plan = dot(a, nominal_.data() + j * n_, n_);
        const std::size_t at = (first + d) * span + j;
        const double a1 = norm2(a, n_);
        largest[at] = (initial.largest.value + up_sum[d]) + plan;
        smallest[at] = (initial.smallest.value + down_sum[d]) + -plan;
        largest_bounds[at] = bound(j, up_sums[d], initial.largest.value, plan,
                                   initial.largest.rounding_bound, a1);
        smallest_bounds[at] = bound(j, down_sums[d], initial.smallest.value, -plan,
                                    initial.smallest.rounding_bound, a1);
      }
      if (j == last) break;
      const Step& s = step(0);
      std::fill(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(block * p_), 0.0);
      std::fill(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(block * n_), 0.0);
      pull_back_block(s.A.data(), s.E.data(), n_, p_, l.data(), block, g.data(), next.data());
      for (std::size_t d = 0; d < block; ++d) {
        const double* ld = l.data() + d * n_;
        const double* gd = g.data() + d * p_;
        const auto found = disturbance(0).evaluate_range(std::span<const double>(gd, p_));
        up_sum[d] = up_sum[d] + found.largest.value;
        down_sum[d] = down_sum[d] + found.smallest.value;
        const double length = norm2(ld, n_);
        up_sums[d].length += length;
        down_sums[d].length += length;
        up_sums[d].evaluation += found.largest.rounding_bound;
        down_sums[d].evaluation += found.smallest.rounding_bound;
        up_sums[d].supports += std::fabs(found.largest.value);
        down_sums[d].supports += std::fabs(found.smallest.value);
      }
      l.swap(next);
    }
  }
}

std::variant<std::vector<std::vector<double>>, Diagnostic, Failure> replay(
    const FixedPlanRequest& request, std::span<const double> initial_point,
    const std::vector<std::vector<double>>& disturbance_points) {
  const std::size_t n = request.system.dimensions().state;
  std::vector<std::vector<double>> trajectory;
  trajectory.reserve(disturbance_points.size() + 1);
  trajectory.emplace_back(initial_point.begin(), initial_point.end());
  for (std::size_t k = 0; k < disturbance_points.size(); ++k) {
    std::vector<double> next(n);
    auto stepped = request.system.step_into(k, trajectory.back(), request.controls[k],
                                            disturbance_points[k], next);
    if (auto* refused = std::get_if<Diagnostic>(&stepped)) return std::move(*refused);
    if (auto* failure = std::get_if<Failure>(&stepped)) return std::move(*failure);
    trajectory.push_back(std::move(next));
  }
  return trajectory;
}

}  // namespace rym::detail
