#pragma once

// Admission test of a quadratic form's matrix: symmetric within tolerance and positive
// semidefinite within tolerance. Matrices are never repaired, only admitted, rejected
// or reported unresolved; the evidence of an admission is kept with the objective.

#include <rym/numeric/dense.hpp>
#include <rym/numeric/diagnostics.hpp>

#include <span>
#include <string>

namespace rym::optimization {

inline constexpr const char* kSymmetryMethod = "rym.objectives.symmetry.v1";
inline constexpr const char* kPsdMethod = "rym.objectives.eigen-3.4.0.symmetric-part.v1";

// How the symmetry decision was reached. `max_asymmetry` is the largest
// |Q(r, c) - Q(c, r)|; `method` is kSymmetryMethod.
struct SymmetryEvidence {
  double absolute_tolerance = 0.0;
  double relative_tolerance = 0.0;
  double max_asymmetry = 0.0;
  std::string method;

  friend bool operator==(const SymmetryEvidence&, const SymmetryEvidence&) = default;
};

// How the semidefiniteness decision was reached, on the symmetric part of Q and in the
// units of Q. `reserved` is always 0.0; `method` is kPsdMethod.
struct PsdEvidence {
  double absolute_tolerance = 0.0;
  double relative_tolerance = 0.0;
  double reserved = 0.0;
  std::string method;
  double min_eigenvalue = 0.0;
  double spectral_radius = 0.0;

  friend bool operator==(const PsdEvidence&, const PsdEvidence&) = default;
};

struct QuadraticEvidence {
  SymmetryEvidence symmetry;
  PsdEvidence psd;

  friend bool operator==(const QuadraticEvidence&, const QuadraticEvidence&) = default;
};

// Decides whether the matrix `Q` (finite coefficients, read through rows(), columns() and
// at() only) is admitted as a convex quadratic. Order: Q not square ("objective.square",
// Invalid, before any coefficient is read); n * n beyond the signed 64-bit range
// ("objective.shape", Unsupported); the asymmetry b against
// relative_tolerance * max|Q| + absolute_tolerance ("objective.symmetry", b equal to the
// threshold passes); then the smallest eigenvalue of the symmetric part against minus
// relative_tolerance * spectral radius - absolute_tolerance: below it "objective.psd"
// Invalid, at or above it but negative "objective.psd" Unsupported. Non-finite
// thresholds or measures, underflow of a scaled entry or of the smallest eigenvalue, and
// any eigensolver trouble are a NumericalFailure. The tolerances are not checked here.
[[nodiscard]] Outcome<QuadraticEvidence> check_quadratic(const numeric::Matrix& Q,
                                                         double absolute_tolerance,
                                                         double relative_tolerance);

}  // namespace rym::optimization
