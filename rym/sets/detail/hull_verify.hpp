#pragma once

// Internal to the hull reducer: certified distances from dropped points to the hull of the
// kept ones.

#include <cstddef>
#include <span>
#include <vector>

namespace rym::sets::detail {

// Certifies, in the caller's coordinates, how far points lie from the hull of a kept set:
// each dropped point is written as a weighted mean of kept points (and of the kept
// points' mean), and the distance from the point to that mean, which lies in the kept
// hull, is bounded from above with every rounding of its evaluation accounted for.
class HullCertifier {
 public:
  // `kept` are row indices into `values`. The mean of the kept points is accumulated once.
  HullCertifier(std::span<const double> values, std::size_t dimension,
                const std::vector<std::size_t>& kept);

  // An upper bound on the Euclidean distance |p - z| for p = row `point` and
  // z = (centre_weight * c + sum_l weights[l] * x_l) / W, where c is the exact mean of the
  // kept rows, x_l = row rows[l] and W the sum of all weights: z lies in the kept rows'
  // hull, so this bounds p's distance from it. REQUIRES: weights finite and nonnegative,
  // as many as rows; kept rows nonempty when centre_weight > 0. +infinity when the
  // weights sum to zero.
  [[nodiscard]] double distance(std::size_t point, double centre_weight,
                                std::span<const double> weights,
                                std::span<const std::size_t> rows) const;

 private:
  std::span<const double> values_;
  std::size_t dimension_;
  std::vector<double> reference_;        // the first kept point
  std::vector<long double> mean_;        // computed mean of the kept points, from reference_
  std::vector<long double> mean_error_;  // bound on its error, per coordinate
};

}  // namespace rym::sets::detail
