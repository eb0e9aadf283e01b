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

std::vector<double> abs_row_sums(const std::vector<double>& values, std::size_t rows,
                                 std::size_t columns) {
  std::vector<double> sums(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) sums[r] += std::fabs(values[r * columns + c]);
  }
  return sums;
}

double max_abs(std::span<const double> values) {
  double largest = 0.0;
  for (const double v : values) largest = std::max(largest, std::fabs(v));
  return largest;
}

double max_of(const std::vector<double>& values) {
  double largest = 0.0;
  for (const double v : values) largest = std::max(largest, v);
  return largest;
}

double dot(const double* a, const double* b, std::size_t count) {
  double sum = 0.0;
  for (std::size_t c = 0; c < count; ++c) sum = sum + a[c] * b[c];
  return sum;
}

// The largest and the smallest dot product of `direction` with the listed points; the
// first point in stored order that reaches the largest.
struct Extremes {
  double largest = -std::numeric_limits<double>::infinity();
  double smallest = std::numeric_limits<double>::infinity();
  std::size_t largest_index = 0;
};

Extremes extremes(const PointList& points, const double* direction, std::size_t width) {
  Extremes found;
  for (std::size_t i = 0; i < points.count; ++i) {
    const double value = dot(direction, points.values.data() + i * width, width);
    if (value > found.largest || i == 0) {
      found.largest = value;
      found.largest_index = i;
    }
    if (value < found.smallest || i == 0) found.smallest = value;
  }
  return found;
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

double abs_dot(const std::vector<double>& weights, const double* l, std::size_t count) {
  double sum = 0.0;
  for (std::size_t r = 0; r < count; ++r) sum += std::fabs(l[r]) * weights[r];
  return sum;
}

double l1(const double* values, std::size_t count) {
  double sum = 0.0;
  for (std::size_t r = 0; r < count; ++r) sum += std::fabs(values[r]);
  return sum;
}

// Grows a magnitude computed in floating point so that it stays an upper bound.
double up(double value, std::size_t terms) { return value * (1.0 + 2.0 * gamma(terms + 2)); }

}  // namespace

SupportSums::SupportSums(const FixedPlanRequest& request, const ValidatedRun& run) {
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
    step.abs_rows_A = abs_row_sums(step.A, n_, n_);
    step.abs_rows_E = abs_row_sums(step.E, n_, p_);
    steps_.push_back(std::move(step));
  }
  step_of_.resize(T_);
  for (std::size_t i = 0; i < T_; ++i) step_of_[i] = one_model ? 0 : i;
  controls_.reserve(T_ * m_);
  for (const auto& u : request.controls) controls_.insert(controls_.end(), u.begin(), u.end());

  initial_ = run.initial;
  bool shared = true;
  for (std::size_t i = 1; i < T_; ++i) {
    shared = shared && request.disturbances[i].shared_storage() ==
                           request.disturbances[0].shared_storage();
  }
  disturbance_of_.resize(T_);
  if (shared && T_ > 0) {
    disturbances_.push_back(run.disturbances[0]);
  } else {
    disturbances_ = run.disturbances;
  }
  for (std::size_t i = 0; i < T_; ++i) disturbance_of_[i] = disturbances_.size() == 1 ? 0 : i;
  time_invariant_ = steps_.size() <= 1 && disturbances_.size() <= 1 &&
                    (T_ == 0 || disturbances_[0].count > 0);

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

  // Magnitudes: z is the zero-plan part of a state, x a whole reached state as System::step
  // computes it, each bounded in the maximum norm stage by stage.
  initial_max_ = max_abs(initial_.values);
  max_z_.assign(T_ + 1, 0.0);
  max_w_.assign(T_ + 1, 0.0);
  max_step_.assign(T_ + 1, 0.0);
  state_.assign(T_ + 1, 0.0);
  double z = initial_max_;
  double x = initial_max_;
  max_z_[0] = z;
  state_[0] = x;
  const std::size_t width = n_ + m_ + p_ + 1;
  for (std::size_t i = 0; i < T_; ++i) {
    const Step& s = step(i);
    const double norm_A = max_of(s.abs_rows_A);
    const double norm_E = max_of(s.abs_rows_E);
    const double norm_B = max_of(abs_row_sums(s.B, n_, m_));
    const double u = max_abs(std::span<const double>(controls_.data() + i * m_, m_));
    const double offset = max_abs(s.offset);
    const double w = max_abs(disturbances_.empty() ? std::span<const double>{}
                                                   : std::span<const double>(
                                                         disturbance(i).values));
    const double nominal = max_abs(std::span<const double>(nominal_.data() + i * n_, n_));
    const double step_size = up(norm_A * x + norm_B * u + norm_E * w + offset, width);
    const double nominal_size = up(norm_A * nominal + norm_B * u + offset, width);
    max_w_[i + 1] = std::max(max_w_[i], w);
    max_step_[i + 1] =
        std::max(max_step_[i], gamma(width) * step_size + gamma(width) * nominal_size);
    z = up(norm_A * z + norm_E * w, width);
    x = up(step_size * (1.0 + gamma(width)), width);
    max_z_[i + 1] = std::max(max_z_[i], z);
    state_[i + 1] = x;
  }
}

double SupportSums::bound(std::size_t k, const Magnitudes& sums, double initial_support,
                          double plan, double initial_l1, double direction_l1) const {
  const double nominal = max_abs(std::span<const double>(nominal_.data() + k * n_, n_));
  const double total =
      gamma(n_) * sums.pulled * max_z_[k] +
      (gamma(n_) * sums.pulled_E + gamma(p_) * sums.projected) * max_w_[k] +
      sums.length * max_step_[k] + gamma(n_) * initial_l1 * initial_max_ +
      gamma(n_) * direction_l1 * (nominal + state_[k]) +
      gamma(k + 3) * (sums.supports + std::fabs(initial_support) + std::fabs(plan));
  // Twice the first-order bound covers the second-order terms (products of two rounding
  // errors, and magnitudes taken of computed rather than exact directions).
  return 2.0 * up(total, 8);
}

SupportTerms SupportSums::terms(std::uint64_t k, std::span<const double> direction,
                                std::vector<double>* directions) const {
  SupportTerms terms;
  terms.disturbance_indices.assign(k, 0);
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
    const Extremes found = extremes(disturbance(i), g.data(), p_);
    disturbance_sum = disturbance_sum + found.largest;
    terms.disturbance_indices[i] = found.largest_index;
    sums.pulled += abs_dot(s.abs_rows_A, l.data(), n_);
    sums.pulled_E += abs_dot(s.abs_rows_E, l.data(), n_);
    sums.projected += l1(g.data(), p_);
    sums.length += l1(l.data(), n_);
    sums.supports += std::fabs(found.largest);
    transpose_times(s.A, n_, n_, l.data(), next.data());
    l.swap(next);
    if (directions != nullptr) {
      std::copy(l.begin(), l.end(), directions->begin() + static_cast<std::ptrdiff_t>(i * n_));
    }
  }
  const Extremes initial = extremes(initial_, l.data(), n_);
  terms.initial = initial.largest;
  terms.initial_index = initial.largest_index;
  terms.disturbance = disturbance_sum;
  terms.plan = dot(direction.data(), nominal_.data() + k * n_, n_);
  terms.value = (terms.initial + terms.disturbance) + terms.plan;
  terms.rounding_bound = bound(k, sums, terms.initial, terms.plan, l1(l.data(), n_),
                               l1(direction.data(), n_));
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
        const Extremes initial = extremes(initial_, ld, n_);
        const double plan = dot(a, nominal_.data() + j * n_, n_);
        const std::size_t at = (first + d) * span + j;
        const double l0 = l1(ld, n_);
        const double a1 = l1(a, n_);
        largest[at] = (initial.largest + up_sum[d]) + plan;
        smallest[at] = (-initial.smallest + down_sum[d]) + -plan;
        largest_bounds[at] = bound(j, up_sums[d], initial.largest, plan, l0, a1);
        smallest_bounds[at] = bound(j, down_sums[d], -initial.smallest, -plan, l0, a1);
      }
      if (j == last) break;
      const Step& s = step(0);
      std::fill(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(block * p_), 0.0);
      std::fill(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(block * n_), 0.0);
      for (std::size_t r = 0; r < n_; ++r) {
        const double* row_E = s.E.data() + r * p_;
        const double* row_A = s.A.data() + r * n_;
        for (std::size_t d = 0; d < block; ++d) {
          const double v = l[d * n_ + r];
          double* gd = g.data() + d * p_;
          for (std::size_t c = 0; c < p_; ++c) gd[c] = gd[c] + row_E[c] * v;
          double* nd = next.data() + d * n_;
          for (std::size_t c = 0; c < n_; ++c) nd[c] = nd[c] + row_A[c] * v;
        }
      }
      for (std::size_t d = 0; d < block; ++d) {
        const double* ld = l.data() + d * n_;
        const double* gd = g.data() + d * p_;
        const Extremes found = extremes(disturbance(0), gd, p_);
        up_sum[d] = up_sum[d] + found.largest;
        down_sum[d] = down_sum[d] + -found.smallest;
        const double pulled = abs_dot(s.abs_rows_A, ld, n_);
        const double pulled_E = abs_dot(s.abs_rows_E, ld, n_);
        const double projected = l1(gd, p_);
        const double length = l1(ld, n_);
        for (Magnitudes* sums : {&up_sums[d], &down_sums[d]}) {
          sums->pulled += pulled;
          sums->pulled_E += pulled_E;
          sums->projected += projected;
          sums->length += length;
        }
        up_sums[d].supports += std::fabs(found.largest);
        down_sums[d].supports += std::fabs(found.smallest);
      }
      l.swap(next);
    }
  }
}

std::variant<std::vector<std::vector<double>>, Diagnostic, Failure> replay(
    const FixedPlanRequest& request, const ValidatedRun& run, std::uint64_t initial_index,
    std::span<const std::uint64_t> indices) {
  const std::size_t n = request.system.dimensions().state;
  const std::size_t p = request.system.dimensions().external;
  std::vector<std::vector<double>> trajectory;
  trajectory.reserve(indices.size() + 1);
  const double* x0 = run.initial.values.data() + initial_index * n;
  trajectory.emplace_back(x0, x0 + n);
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const double* w = run.disturbances[k].values.data() + indices[k] * p;
    std::vector<double> next(n);
    auto stepped = request.system.step_into(k, trajectory.back(), request.controls[k],
                                            std::span<const double>(w, p), next);
    if (auto* refused = std::get_if<Diagnostic>(&stepped)) return std::move(*refused);
    if (auto* failure = std::get_if<Failure>(&stepped)) return std::move(*failure);
    trajectory.push_back(std::move(next));
  }
  return trajectory;
}

}  // namespace rym::detail
