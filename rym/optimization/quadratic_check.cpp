#include <rym/optimization/quadratic_check.hpp>

#include <rym/optimization/detail/quadratic_eigenvalues.hpp>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace rym::optimization {
namespace {

constexpr const char* kNumericalMessage =
    "Nonrepresentable objective arithmetic or eigensolver failure.";

// Beyond these magnitudes x + y may overflow, and below them halving may lose bits.
constexpr double kHalfLargest = std::numeric_limits<double>::max() / 2.0;
constexpr double kTwiceSmallestNormal = std::numeric_limits<double>::min() * 2.0;

Failure numerical_failure() { return Failure{FailureReason::NumericalFailure, kNumericalMessage}; }

bool finite(double value) { return std::isfinite(value); }

// (x + y) / 2 without overflowing for operands near the largest double.
double midpoint(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) {
    return x + y;
  }
  if (std::fabs(x) <= kHalfLargest && std::fabs(y) <= kHalfLargest) {
    return (x + y) * 0.5;
  }
  if (std::fabs(x) < kTwiceSmallestNormal) {
    return x + y * 0.5;
  }
  if (std::fabs(y) < kTwiceSmallestNormal) {
    return x * 0.5 + y;
  }
  return x * 0.5 + y * 0.5;
}

// "smallest eigenvalue -1, threshold 1e-12", in the units of Q (six significant digits).
std::string eigenvalue_detail(double eigenvalue, double threshold) {
  char text[96];
  std::snprintf(text, sizeof text, "smallest eigenvalue %.6g, threshold %.6g", eigenvalue,
                threshold);
  return text;
}

// Compares the smallest eigenvalue with the threshold set by the spectral radius, both
// already in the units of Q.
Outcome<QuadraticEvidence> decide(double min_eigenvalue, double spectral_radius,
                                  double max_asymmetry, double absolute_tolerance,
                                  double relative_tolerance) {
  const double threshold = relative_tolerance * spectral_radius + absolute_tolerance;
  if (!finite(min_eigenvalue) || !finite(spectral_radius) || !finite(threshold)) {
    return numerical_failure();
  }
  if (min_eigenvalue < -threshold) {
    return refuse(DiagnosticKind::Invalid, "objective.psd",
                  "Negative eigenvalue exceeds the PSD tolerance; indefinite quadratic "
                  "unsupported.",
                  eigenvalue_detail(min_eigenvalue, threshold));
  }
  if (min_eigenvalue < 0.0) {
    return refuse(DiagnosticKind::Unsupported, "objective.psd",
                  "Negative eigenvalue within tolerance leaves PSD numerically unresolved; "
                  "coefficients were not repaired.",
                  eigenvalue_detail(min_eigenvalue, threshold));
  }
  return QuadraticEvidence{
      SymmetryEvidence{absolute_tolerance, relative_tolerance, max_asymmetry, kSymmetryMethod},
      PsdEvidence{absolute_tolerance, relative_tolerance, 0.0, kPsdMethod, min_eigenvalue,
                  spectral_radius}};
}

}  // namespace

namespace detail {

Outcome<QuadraticEvidence> assess_eigenvalues(bool solved, std::span<const double> scaled_eigenvalues,
                                           double scale, double max_asymmetry,
                                           double absolute_tolerance, double relative_tolerance) {
  // An empty spectrum has no smallest coefficient to take; only a caller outside
  // check_quadratic can pass one.
  if (!solved || scaled_eigenvalues.empty()) {
    return numerical_failure();
  }
  const Eigen::Map<const Eigen::VectorXd> eigenvalues(
      scaled_eigenvalues.data(), static_cast<Eigen::Index>(scaled_eigenvalues.size()));
  if (!eigenvalues.allFinite()) {
    return numerical_failure();
  }
  const double scaled_min = eigenvalues.minCoeff();
  const double min_eigenvalue = scaled_min * scale;
  if (scaled_min != 0.0 && min_eigenvalue == 0.0) {
    return numerical_failure();
  }
  const double spectral_radius = eigenvalues.cwiseAbs().maxCoeff() * scale;
  return decide(min_eigenvalue, spectral_radius, max_asymmetry, absolute_tolerance,
                relative_tolerance);
}

}  // namespace detail

namespace {

// check_quadratic; with `direct_scalar` a 1 x 1 matrix skips the solver, whose answer for
// one row is the scaled entry itself with success (so the decision and the evidence are
// the same either way).
Outcome<QuadraticEvidence> check(const numeric::Matrix& Q, double absolute_tolerance,
                                 double relative_tolerance, bool direct_scalar) {
  if (Q.rows() != Q.columns()) {
    return refuse(DiagnosticKind::Invalid, "objective.square",
                  "Quadratic matrix must be square.",
                  "Q is " + rym::detail::shape_text(Q.rows(), Q.columns()));
  }
  const std::size_t n = Q.rows();
  constexpr auto kLargestIndex = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  if (n > 0 && n > kLargestIndex / n) {
    return refuse(DiagnosticKind::Unsupported, "objective.shape",
                  "Quadratic exceeds native index range.");
  }

  double largest = 0.0;    // a: the largest |Q(r, c)|
  double asymmetry = 0.0;  // b: the largest |Q(r, c) - Q(c, r)|
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      const double entry = Q.at(r, c);
      const double magnitude = std::fabs(entry);
      if (magnitude > largest) {
        largest = magnitude;
      }
      const double difference = std::fabs(entry - Q.at(c, r));
      if (difference > asymmetry) {
        asymmetry = difference;
      }
    }
  }

  const double symmetry_threshold = relative_tolerance * largest + absolute_tolerance;
  if (!finite(symmetry_threshold) || !finite(asymmetry)) {
    return numerical_failure();
  }
  if (asymmetry > symmetry_threshold) {
    return refuse(DiagnosticKind::Invalid, "objective.symmetry",
                  "Quadratic exceeds the symmetry tolerance.");
  }
  if (n == 0 || largest == 0.0) {
    return decide(0.0, 0.0, asymmetry, absolute_tolerance, relative_tolerance);
  }

  if (direct_scalar && n == 1) {
    const double mid = midpoint(Q.at(0, 0), Q.at(0, 0));
    const double entry = mid / largest;
    if (mid != 0.0 && entry == 0.0) {
      return numerical_failure();
    }
    const double spectrum[1] = {entry};
    return detail::assess_eigenvalues(true, spectrum, largest, asymmetry, absolute_tolerance,
                                   relative_tolerance);
  }

  // Dividing by the largest magnitude keeps every entry in [-1, 1], so the solver never
  // sees an overflowing intermediate; the eigenvalues are scaled back afterwards.
  const auto order = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd scaled(order, order);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < n; ++r) {
      const double mid = midpoint(Q.at(r, c), Q.at(c, r));
      const double entry = mid / largest;
      if (mid != 0.0 && entry == 0.0) {
        return numerical_failure();
      }
      scaled(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = entry;
    }
  }

  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(scaled);
  const bool solved = solver.info() == Eigen::Success;
  const auto& eigenvalues = solver.eigenvalues();
  const std::span<const double> spectrum(eigenvalues.data(),
                                         static_cast<std::size_t>(eigenvalues.size()));
  return detail::assess_eigenvalues(solved, spectrum, largest, asymmetry, absolute_tolerance,
                                 relative_tolerance);
}

}  // namespace

Outcome<QuadraticEvidence> check_quadratic(const numeric::Matrix& Q, double absolute_tolerance,
                                           double relative_tolerance) {
  return check(Q, absolute_tolerance, relative_tolerance, true);
}

namespace detail {

Outcome<QuadraticEvidence> check_quadratic_by_solver(const numeric::Matrix& Q,
                                                     double absolute_tolerance,
                                                     double relative_tolerance) {
  return check(Q, absolute_tolerance, relative_tolerance, false);
}

}  // namespace detail

}  // namespace rym::optimization
