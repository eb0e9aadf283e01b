// Certified distances from dropped points to the hull of the kept ones.
//
// Every bound below is the standard one for a sum of L products evaluated in floating
// point: |computed - exact| <= gamma_(L+2) * sum |terms|, gamma_k = k u / (1 - k u), with u
// the unit round-off of long double. The factors are taken twice as large as needed
// (machine epsilon is 2u), which also covers the rounding of the bounds themselves.

#include <rym/sets/detail/hull_verify.hpp>

#include <cmath>
#include <limits>

namespace rym::sets::detail {
namespace {

constexpr long double kEpsilon = std::numeric_limits<long double>::epsilon();

// An upper bound of `x` (nonnegative or infinite) as a double.
double round_up(long double x) {
  if (!(x >= 0.0L)) {
    return std::numeric_limits<double>::infinity();
  }
  const auto nearest = static_cast<double>(x);
  return static_cast<long double>(nearest) >= x
             ? nearest
             : std::nextafter(nearest, std::numeric_limits<double>::infinity());
}

}  // namespace

HullCertifier::HullCertifier(std::span<const double> values, std::size_t dimension,
                             const std::vector<std::size_t>& kept)
    : values_(values), dimension_(dimension), reference_(dimension, 0.0),
      mean_(dimension, 0.0L), mean_error_(dimension, 0.0L) {
  if (kept.empty()) {
    return;
  }
  const auto k = static_cast<long double>(kept.size());
  for (std::size_t j = 0; j < dimension; ++j) {
    reference_[j] = values[kept.front() * dimension + j];
    long double sum = 0.0L;
    long double magnitude = 0.0L;
    for (const std::size_t i : kept) {
      const long double v =
          static_cast<long double>(values[i * dimension + j]) - reference_[j];
      sum += v;
      magnitude += std::fabs(v);
    }
    mean_[j] = sum / k;
    // The differences' rounding, the sum's and the division's, relative to the mean of the
    // differences' magnitudes (each computed difference is within one unit of its own).
    mean_error_[j] = 2.0L * (k + 4.0L) * kEpsilon * (magnitude / k);
  }
}

// Every term is a difference of two doubles, or of one and the reference, rounded once in
// long double: relative to its own magnitude, not to the coordinates', which is what keeps
// the bound independent of where the set sits. The rounding of the differences adds one
// factor to each term's count, hence the larger gamma.
double HullCertifier::distance(std::size_t point, double centre_weight,
                               std::span<const double> weights,
                               std::span<const std::size_t> rows) const {
  const double* p = values_.data() + point * dimension_;
  const long double beta = centre_weight;
  long double total = beta;
  for (const double w : weights) {
    total += w;
  }
  if (!(total > 0.0L) || !std::isfinite(total)) {
    return std::numeric_limits<double>::infinity();
  }
  const auto terms = static_cast<long double>(rows.size() + 1);
  const long double gamma = 2.0L * (terms + 6.0L) * kEpsilon;
  long double squares = 0.0L;
  for (std::size_t j = 0; j < dimension_; ++j) {
    const long double pj = p[j];
    // p - c = (p - reference) - (c - reference), the latter within mean_error_ of mean_.
    const long double from_reference = pj - reference_[j];
    long double sum = beta * (from_reference - mean_[j]);
    long double magnitude = beta * (std::fabs(from_reference) + std::fabs(mean_[j]));
    for (std::size_t l = 0; l < rows.size(); ++l) {
      const long double difference = pj - values_[rows[l] * dimension_ + j];
      sum += weights[l] * difference;
      magnitude += weights[l] * std::fabs(difference);
    }
    const long double bound = std::fabs(sum) + beta * mean_error_[j] + gamma * magnitude;
    squares += bound * bound;
  }
  const long double dims = static_cast<long double>(dimension_);
  const long double norm = std::sqrt(squares) * (1.0L + 2.0L * (dims + 4.0L) * kEpsilon);
  // The weights' sum carries a relative error of at most gamma as well.
  return round_up(norm / (total * (1.0L - gamma)) * (1.0L + 4.0L * kEpsilon));
}

}  // namespace rym::sets::detail
